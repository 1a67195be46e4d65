/*
 * Runs the workspace browser: JSON commands from the main page create, lay out, navigate and close
 * tabs, and replies and tab states go back as JSON. handle_main_web_message checks the sender and
 * run_command dispatches; a new tab's create is answered later, once the environment and then the
 * view have come in through their callbacks. The tab map, the environment and the generation are
 * shared by all of this without a lock. When the active profile's generation moves on, messages
 * are held back until a reset has discarded the old tabs.
 */
#include "host/desktop/browser_tabs.h"

#include <gio/gio.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "host/core/http_client.h"
#include "host/core/profile.h"
#include "host/server/server.h"

namespace kelvaris {

std::map<std::string, std::shared_ptr<BrowserPage>> browser_tabs;
std::string visible_browser_tab_id;
std::shared_ptr<BrowserEnvironment> browser_environment;
// True from the request for an environment until its answer or a profile reset, so that further
// creates wait for the same one.
bool browser_environment_creating = false;
// The profile generation the tabs and the environment belong to. It starts at 0, below the 1 of a
// default ProfileRef, so the first command under such a profile goes through a reset that adopts
// its generation.
uint64_t browser_generation = 0;

namespace {

using nlohmann::json;

BrowserHost* browser_host = nullptr;

constexpr size_t max_tab_id_bytes = 100;
constexpr size_t max_url_bytes = 16384;
constexpr int64_t max_layout_extent = 10000;

uint64_t active_generation() { return get_active_profile().generation; }

bool shutting_down() { return browser_host && browser_host->shutting_down(); }

// The tab behind a handler's weak reference, while it is live.
std::shared_ptr<BrowserPage> live(const std::weak_ptr<BrowserPage>& weak) {
  std::shared_ptr<BrowserPage> tab = weak.lock();
  // A successful lock is not enough: a closed tab can still be held by someone's shared pointer,
  // for example a copied list.
  return tab && !tab->closed ? tab : nullptr;
}

void answer_pending(BrowserPage& tab, bool ok, const std::string& error) {
  // The id is taken out before the reply, so a create gets one answer; with none pending, the
  // reply below does nothing.
  const std::string request_id = std::move(tab.pending_request_id);
  tab.pending_request_id.clear();
  reply_browser_request(request_id, ok, error);
}

// Hides, marks closed and closes every tab, empties the map, drops the environment.
void discard_all_tabs() {
  hide_browser_tabs();
  for (auto& [id, tab] : browser_tabs) {
    // Marked before the controller closes, so that a handler still holding a weak reference finds
    // the tab dead through live().
    tab->closed = true;
    if (tab->controller) tab->controller->close();
  }
  browser_tabs.clear();
  browser_environment.reset();
}

int64_t clamp(int64_t value, int64_t low, int64_t high) { return std::min(std::max(value, low), high); }

void layout_tab(BrowserPage& tab, const json& command) {
  // Hiding everything first keeps at most one tab visible, and makes a layout without "visible" a
  // plain hide. The caller has checked that the controller exists.
  hide_browser_tabs();
  if (!command.value("visible", false)) return;
  int width = 0, height = 0;
  // With no known client size the rectangle comes out empty and the tab stays hidden.
  if (!browser_host || !browser_host->client_size(width, height)) width = height = 0;
  const json bounds = command.value("bounds", json::object());
  const int64_t x = clamp(bounds.value("x", int64_t{0}), 0, width);
  const int64_t y = clamp(bounds.value("y", int64_t{0}), 0, height);
  const int64_t w = clamp(bounds.value("width", int64_t{0}), 0, max_layout_extent);
  const int64_t h = clamp(bounds.value("height", int64_t{0}), 0, max_layout_extent);
  // The right and bottom edges are cut at the client area: x 1000 and width 500 in a client 1200
  // wide give left 1000 and right 1200. The clamps above keep the sums small enough for the casts.
  tab.bounds = {static_cast<int32_t>(x), static_cast<int32_t>(y),
                static_cast<int32_t>(std::min<int64_t>(x + w, width)),
                static_cast<int32_t>(std::min<int64_t>(y + h, height))};
  tab.visible = tab.bounds.left < tab.bounds.right && tab.bounds.top < tab.bounds.bottom;
  tab.controller->set_bounds(tab.bounds);
  tab.controller->set_visible(tab.visible);
  if (tab.visible) visible_browser_tab_id = tab.id;
}

void create_tab(const std::string& id, const std::string& request_id) {
  std::shared_ptr<BrowserPage> tab;
  if (auto found = browser_tabs.find(id); found != browser_tabs.end()) {
    tab = found->second;
    if (tab->controller && tab->webview) {
      reply_browser_request(request_id, true, "");
      return;
    }
    // The first create keeps its pending id; only this second request gets the error.
    if (tab->starting || !tab->pending_request_id.empty())
      throw std::runtime_error("Browser tab is starting");
  } else {
    if (browser_tabs.size() >= max_browser_tabs) throw std::runtime_error("Close a browser tab first");
    tab = std::make_shared<BrowserPage>();
    tab->id = id;
    browser_tabs.emplace(id, tab);
  }
  // Set before the environment is asked for, because a view that fails to start is answered
  // through this id from inside that call.
  tab->pending_request_id = request_id;
  try {
    ensure_browser_environment();
  } catch (...) {
    // handle_browser_message answers the exception itself, so the id must go or the request could
    // be answered twice. The tab stays in the map, and a later create with its id tries again.
    tab->pending_request_id.clear();
    throw;
  }
}

void run_command(const json& command, const std::string& request_id) {
  // Must come before the version check and the lookup, so that the command meets only tabs of the
  // active profile.
  reset_browser_tabs_on_profile_change();
  const std::string profile_version = command.value("profileVersion", std::string());
  // The version is the bare generation number as text, such as "3". A command for another
  // generation is dropped without a reply.
  if (profile_version != std::to_string(active_generation())) return;
  const std::string action = command.value("action", std::string());
  if (action == "hide") {
    hide_browser_tabs();
    reply_browser_request(request_id, true, "");
    return;
  }
  const std::string id = command.value("id", std::string());
  if (id.empty() || id.size() > max_tab_id_bytes) throw std::runtime_error("Invalid browser tab");
  if (action == "create") {
    create_tab(id, request_id);
    return;
  }
  const auto found = browser_tabs.find(id);
  if (found == browser_tabs.end()) throw std::runtime_error("Browser tab no longer exists");
  // A reference of its own keeps the tab alive even if its map entry goes while a call below runs.
  const std::shared_ptr<BrowserPage> tab = found->second;
  if (action == "close") {
    // This also covers a view still being created: on_browser_view_created then finds no live tab
    // and closes the late controller.
    tab->closed = true;
    if (tab->controller) tab->controller->close();
    if (visible_browser_tab_id == id) visible_browser_tab_id.clear();
    browser_tabs.erase(found);
    reply_browser_request(request_id, true, "");
    return;
  }
  if (!tab->controller || !tab->webview) throw std::runtime_error("Browser tab is not ready");
  if (action == "layout") {
    layout_tab(*tab, command);
  } else if (action == "navigate") {
    const std::string url = command.value("url", std::string());
    if (!is_allowed_browser_url(url))
      throw std::runtime_error("Use an HTTP/HTTPS address outside Kelvaris");
    tab->error.clear();
    if (!tab->webview->navigate(url)) throw std::runtime_error("Could not navigate to the website");
  } else if (action == "back") {
    tab->webview->go_back();
  } else if (action == "forward") {
    tab->webview->go_forward();
  } else if (action == "reload") {
    tab->webview->reload();
  } else if (action == "stop") {
    tab->webview->stop();
  } else if (action == "focus") {
    tab->controller->move_focus();
  } else {
    throw std::runtime_error("Unknown browser action");
  }
  // The answer goes out before the state. Hide, create and close have returned above and send no
  // state from here.
  reply_browser_request(request_id, true, "");
  post_browser_tab_state(*tab);
}

bool has_line_break_or_tab(std::string_view text) {
  return text.find_first_of("\r\n\t") != std::string_view::npos;
}

}  // namespace

void set_browser_host(BrowserHost* host) { browser_host = host; }

// --- Commands ------------------------------------------------------------------

void handle_main_web_message(const std::string& source_uri, const std::string& message_json) {
  // The closing slash is part of the match: with port 8000, a page on port 80001 would otherwise
  // pass as a prefix.
  const std::string expected = "http://127.0.0.1:" + std::to_string(api_server_port) + "/";
  if (source_uri.compare(0, expected.size(), expected) != 0) return;
  try {
    const json message = json::parse(message_json);
    if (!message.is_object()) return;
    if (message.value("kind", std::string()) == "kelvaris.browser") handle_browser_message(message);
  } catch (...) {
    // Dropped without an answer: the page's call times out.
  }
}

void handle_browser_message(const json& command) {
  // A request id of the wrong type is not answered (there is nothing to answer to).
  const std::string request_id = command.value("requestId", std::string());
  // A member of the wrong JSON type also throws from value(), so it ends as an error reply like
  // the explicit refusals.
  try {
    run_command(command, request_id);
  } catch (const std::exception& error) {
    reply_browser_request(request_id, false, error.what());
  }
}

void reply_browser_request(const std::string& request_id, bool ok, const std::string& error) {
  if (request_id.empty()) return;
  post_browser_message({{"requestId", request_id}, {"ok", ok}, {"error", error}});
}

void post_browser_message(json message) {
  if (!browser_host || !browser_host->main_view_exists() || browser_host->shutting_down()) return;
  // Between a profile switch and the reset, the old profile's tab addresses and titles must not
  // reach the page.
  if (active_generation() != browser_generation) return;
  message["kind"] = "kelvaris.browser";
  // Titles come from websites and may hold invalid UTF-8; the strict handler would throw on it,
  // this one substitutes the bad bytes.
  browser_host->post_to_page(message.dump(-1, ' ', false, json::error_handler_t::replace));
}

void post_browser_tab_state(BrowserPage& tab) {
  if (tab.closed || !tab.webview) return;
  // A view that gives no address or title leaves the last known one standing.
  if (std::optional<std::string> source = tab.webview->source()) tab.url = std::move(*source);
  if (std::optional<std::string> title = tab.webview->title()) tab.title = std::move(*title);
  const bool back = tab.webview->can_go_back();
  const bool forward = tab.webview->can_go_forward();
  post_browser_message({{"event", "state"},
                        {"id", tab.id},
                        {"url", tab.url},
                        {"title", tab.title},
                        {"loading", tab.loading},
                        {"canGoBack", back},
                        {"canGoForward", forward},
                        {"error", tab.error}});
}

bool is_allowed_browser_url(std::string_view url) {
  if (url.size() > max_url_bytes || has_line_break_or_tab(url)) return false;
  const std::string text(url);
  // Strict parsing without decoding: what WebKit later loads is this text's
  // own authority, not one that a %-escape could turn into another.
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri) return false;
  const char* scheme = g_uri_get_scheme(uri);
  const char* userinfo = g_uri_get_userinfo(uri);
  const char* host = g_uri_get_host(uri);
  const bool https = scheme && g_ascii_strcasecmp(scheme, "https") == 0;
  const bool http = scheme && g_ascii_strcasecmp(scheme, "http") == 0;
  int port = g_uri_get_port(uri);
  // GLib gives -1 when the address names no port, so the scheme's default is filled in before the
  // comparison with the program's own ports.
  if (port < 0) port = https ? 443 : 80;
  // The port test applies to every host name, not just loopback ones, so another name for this
  // machine does not get around it. An empty user part is accepted.
  const bool allowed = (http || https) && (!userinfo || !*userinfo) && host && *host &&
                       port != api_server_port && !is_agent_server_port(port);
  // The scheme, user and host strings belong to the parsed address, so the verdict is formed
  // before it is released.
  g_uri_unref(uri);
  return allowed;
}

// --- Views ---------------------------------------------------------------------

void ensure_browser_environment() {
  if (browser_environment) {
    // Copied: a completion never runs inside these calls, but a map that
    // changes under an iteration is not worth the risk.
    std::vector<std::shared_ptr<BrowserPage>> tabs;
    for (auto& [id, tab] : browser_tabs) tabs.push_back(tab);
    // Goes over all tabs, not just the newest: those that waited for the environment get their
    // views now, and those started or finished are skipped.
    for (auto& tab : tabs) create_browser_tab_controller(tab);
    return;
  }
  // The tab keeps its pending id and is picked up when the running request completes.
  if (browser_environment_creating) return;
  if (!browser_host) throw std::runtime_error("WebView2 browser is unavailable");
  const ProfileRef profile = get_active_profile();
  // Tabs of an older generation must not get an environment in the new profile's folder.
  if (profile.generation != browser_generation) return;
  const std::string profile_dir = get_profile_dir(profile);
  std::error_code error;
  std::filesystem::create_directories(profile_dir, error);
  if (error || !std::filesystem::is_directory(profile_dir, error))
    throw std::runtime_error("Could not initialize browser profile");
  browser_environment_creating = true;
  if (!browser_host->create_environment(profile_dir + "/BrowserWebView2", profile.generation)) {
    // Dropped again so that a later create can retry instead of waiting for an answer.
    browser_environment_creating = false;
    throw std::runtime_error("Could not initialize browser environment");
  }
}

void on_browser_environment_created(uint64_t generation,
                                    std::shared_ptr<BrowserEnvironment> environment) {
  // An answer for an earlier profile is ignored. The creating flag is left alone, since it may by
  // now belong to a newer request.
  if (shutting_down() || browser_generation != generation || active_generation() != generation)
    return;
  browser_environment_creating = false;
  if (environment) {
    browser_environment = std::move(environment);
    ensure_browser_environment();
    return;
  }
  std::vector<std::shared_ptr<BrowserPage>> tabs;
  for (auto& [id, tab] : browser_tabs) tabs.push_back(tab);
  // The tabs stay in the map without a view or a pending id, so a create with the same id can try
  // again.
  for (auto& tab : tabs) {
    if (!tab->pending_request_id.empty())
      answer_pending(*tab, false, "Could not initialize browser profile");
  }
}

void create_browser_tab_controller(const std::shared_ptr<BrowserPage>& tab) {
  // These guards make repeated calls harmless, which ensure_browser_environment relies on when it
  // passes every tab.
  if (!browser_environment || tab->starting || tab->closed || tab->controller) return;
  tab->starting = true;
  if (!browser_environment->create_view(tab)) {
    tab->starting = false;
    answer_pending(*tab, false, "Could not start workspace browser");
  }
}

void on_browser_view_created(const std::weak_ptr<BrowserPage>& weak,
                             std::shared_ptr<BrowserController> controller,
                             std::shared_ptr<BrowserCoreView> webview) {
  const std::shared_ptr<BrowserPage> tab = live(weak);
  if (!tab || shutting_down()) {
    // The tab was closed while its view was in the making, so nobody else would close this
    // controller.
    if (controller) controller->close();
    return;
  }
  tab->starting = false;
  if (!controller || !webview) {
    if (controller) controller->close();
    answer_pending(*tab, false, "Could not create workspace browser");
    return;
  }
  if (tab->controller) tab->controller->close();
  tab->controller = std::move(controller);
  tab->webview = std::move(webview);
  // A new view stays hidden until a layout command gives it bounds and shows it.
  tab->controller->set_visible(false);
  answer_pending(*tab, true, "");
  post_browser_tab_state(*tab);
}

bool on_browser_navigation_starting(const std::weak_ptr<BrowserPage>& weak, const std::string& uri) {
  const std::shared_ptr<BrowserPage> tab = live(weak);
  // Checked here as well as in run_command, because back, forward and reload carry no address to
  // check there. A dead tab still gets the verdict, but nothing is recorded.
  const bool allowed = is_allowed_browser_url(uri);
  if (!tab) return allowed;
  if (allowed) {
    tab->loading = true;
    tab->error.clear();
  } else {
    tab->error = browser_refused_text;
  }
  post_browser_tab_state(*tab);
  return allowed;
}

void on_browser_navigation_completed(const std::weak_ptr<BrowserPage>& weak, bool success,
                                     int web_error_status) {
  const std::shared_ptr<BrowserPage> tab = live(weak);
  if (!tab) return;
  tab->loading = false;
  // A cancelled load leaves the error text as it was, so the refusal set in
  // on_browser_navigation_starting survives the completion that follows it.
  if (!success && web_error_status != web_error_cancelled)
    tab->error = "Navigation failed (" + std::to_string(web_error_status) + ")";
  post_browser_tab_state(*tab);
}

void on_browser_source_changed(const std::weak_ptr<BrowserPage>& weak) {
  if (auto tab = live(weak)) post_browser_tab_state(*tab);
}

void on_browser_history_changed(const std::weak_ptr<BrowserPage>& weak) {
  if (auto tab = live(weak)) post_browser_tab_state(*tab);
}

void on_browser_title_changed(const std::weak_ptr<BrowserPage>& weak) {
  if (auto tab = live(weak)) post_browser_tab_state(*tab);
}

void on_browser_new_window(const std::weak_ptr<BrowserPage>& weak, const std::string& uri) {
  const std::shared_ptr<BrowserPage> tab = live(weak);
  // A pop-up loads in the tab that asked for it, so it cannot exceed the tab limit; a refused
  // address is dropped silently.
  if (tab && tab->webview && is_allowed_browser_url(uri)) tab->webview->navigate(uri);
}

void hide_browser_tabs() {
  visible_browser_tab_id.clear();
  for (auto& [id, tab] : browser_tabs) {
    tab->visible = false;
    if (tab->controller) tab->controller->set_visible(false);
  }
}

void reset_browser_tabs_on_profile_change() {
  const uint64_t active = active_generation();
  if (active == browser_generation) return;
  discard_all_tabs();
  // The answer still on its way will fail the generation check and never clear this flag; left
  // set, it would block every later environment.
  browser_environment_creating = false;
  browser_generation = active;
}

// Leaves browser_generation as it is, so messages for the same profile still pass.
void close_browser_tabs() { discard_all_tabs(); }

int navigation_error_status(std::string_view domain, int code) {
  // The codes of WebKit's network and policy errors and of GIO's errors.
  constexpr int webkit_network_cancelled = 302;
  constexpr int webkit_policy_interrupted = 102;
  // An error code has meaning only within its domain, so both are compared. A load stopped on
  // purpose or interrupted by policy counts as cancelled and shows no error.
  if (domain == "WebKitNetworkError" && code == webkit_network_cancelled) return web_error_cancelled;
  if (domain == "WebKitPolicyError" && code == webkit_policy_interrupted) return web_error_cancelled;
  if (domain == "g-io-error-quark") {
    if (code == G_IO_ERROR_CANCELLED) return web_error_cancelled;
    if (code == G_IO_ERROR_CONNECTION_REFUSED || code == G_IO_ERROR_HOST_UNREACHABLE ||
        code == G_IO_ERROR_NETWORK_UNREACHABLE)
      return 12;
    if (code == G_IO_ERROR_TIMED_OUT) return 7;
    if (code == G_IO_ERROR_HOST_NOT_FOUND) return 13;
  }
  if (domain == "g-resolver-error-quark") return 13;
  if (domain == "g-tls-error-quark") return web_error_certificate;
  // Unknown domains end here, and so do unlisted codes of the known ones; a failed load with this
  // status reads "Navigation failed (16)".
  return 16;
}

}  // namespace kelvaris
