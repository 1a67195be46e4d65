// The router: an ordered table of rows, tried top to bottom; the first row whose
// method and path match handles the request. Paths compare byte for byte,
// case-sensitively, without percent-decoding; the query is passed on raw.
// The request gates (token, profile guard) have run before the router.
#include "host/server/router.h"

#include <array>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "host/core/globals.h"
#include "host/core/helpers.h"
#include "host/server/inline_routes.h"
#include "host/core/not_implemented.h"
#include "host/core/profile_state.h"
#include "host/core/resources.h"
#include "host/server/server.h"
#include "host/server/window_seam.h"
#include "integrations/model_servers.h"
#include "integrations/vaults.h"
#include "platform/data_protection.h"
#include "services/auth_site.h"
#include "services/export.h"
#include "services/openrouter_key.h"
#include "services/update.h"
#include "subscriptions/subscription_routes.h"
#include "workspace/runtime_api.h"
#include "workspace/workspace_folder.h"
#include "workspace/workspace_tools.h"

namespace kelvaris {
namespace {

constexpr std::string_view json_type = "application/json";
constexpr std::string_view json_utf8_type = "application/json; charset=utf-8";
constexpr std::string_view html_type = "text/html; charset=utf-8";
constexpr std::string_view js_type = "application/javascript; charset=utf-8";
constexpr std::string_view css_type = "text/css; charset=utf-8";

// --- Replies ----------------------------------------------------------------


// Compact, non-ASCII as it is, keys in the library's sorted order. Invalid
// UTF-8 inside strings becomes U+FFFD: the families that relay bytes of files,
// programs or peers (auth/site, subscriptions, runtime, obsidian, ws/tool)
// need that; the other handlers give valid UTF-8, for which it changes
// nothing, and a stray invalid byte there must not fail the reply either.
HttpReply json_reply(const nlohmann::json& value, std::string_view content_type) {
  if (is_not_implemented_result(value)) return not_implemented_reply();
  return make_http_reply("200 OK", content_type,
                    value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// A handler's reply that is already JSON text (or a built-in page), sent unchanged.
HttpReply text_reply(std::string text, std::string_view content_type) {
  if (text == not_implemented_body) return not_implemented_reply();
  return make_http_reply("200 OK", content_type, std::move(text));
}

// --- Assets -----------------------------------------------------------------

struct AssetRow {
  std::string_view path;
  int resource;
  std::string_view content_type;
};

constexpr std::array<AssetRow, 17> asset_table = {{
    {"/assets/tailwind.css", 103, css_type},
    {"/assets/fflate.js", 104, js_type},
    {"/assets/file-support.js", 105, js_type},
    {"/assets/pdf.min.mjs", 106, js_type},
    {"/assets/pdf.worker.min.mjs", 107, js_type},
    {"/assets/desktop-features.js", 108, js_type},
    {"/assets/workbench.js", 109, js_type},
    {"/assets/xterm.js", 110, js_type},
    {"/assets/xterm.css", 111, css_type},
    {"/assets/xterm-fit.js", 112, js_type},
    {"/assets/obsidian.js", 113, js_type},
    {"/assets/splash.html", 114, html_type},
    {"/assets/obsidian-talix.html", 115, html_type},
    {"/assets/hexaforge.html", 116, html_type},
    {"/assets/zip-worker.js", 117, js_type},
    {"/assets/hexaforge-carried.js", 118, js_type},
    {"/assets/main.js", 119, js_type},
}};

// --- Row handlers -----------------------------------------------------------
// Each takes the request and the action (the path rest after a family's prefix).

using RouteHandler = HttpReply (*)(const ApiRequest& request, std::string_view action);

HttpReply site_callback_page(const ApiRequest&, std::string_view) {
  return text_reply(site_callback_html, html_type);
}
HttpReply site_callback_script(const ApiRequest&, std::string_view) {
  return text_reply(site_callback_js, js_type);
}
HttpReply auth_site_route(const ApiRequest& r, std::string_view action) {
  return json_reply(handle_auth_site(action, r.body, r.query), json_utf8_type);
}
HttpReply main_page(const ApiRequest&, std::string_view) {
  return make_http_reply("200 OK", html_type, main_page_html);
}
HttpReply asset(const ApiRequest& r, std::string_view) {
  for (const AssetRow& row : asset_table)
    if (row.path == r.path)
      return make_http_reply("200 OK", row.content_type, load_rcdata_resource(row.resource));
  return make_http_reply("404 Not Found", js_type, "");
}
HttpReply subscriptions_route(const ApiRequest& r, std::string_view action) {
  return json_reply(handle_subscriptions(action, r.body, r.query), json_utf8_type);
}
HttpReply ollama_start_route(const ApiRequest& r, std::string_view) {
  return json_reply(handle_ollama_start(r.body), json_type);
}
HttpReply runtime_route(const ApiRequest& r, std::string_view action) {
  return json_reply(handle_runtime(action, r.body, r.query), json_type);
}
HttpReply entity_open_route(const ApiRequest& r, std::string_view) {
  return handle_entity_open(r.body);
}
// The local agent servers and plug-ins are switched off: fixed replies only.
HttpReply agents_status(const ApiRequest&, std::string_view) {
  return make_http_reply("200 OK", json_type,
                    R"({"ok":true,"opencode":{"disabled":true,"running":false}})");
}
HttpReply agent_server_status(const ApiRequest&, std::string_view) {
  return make_http_reply("200 OK", json_type, R"({"ok":true,"disabled":true,"running":false})");
}
HttpReply plugins_status(const ApiRequest&, std::string_view) {
  return make_http_reply("200 OK", json_type, R"({"ok":true,"disabled":true,"plugins":[]})");
}
HttpReply legacy_bridge_refusal(const ApiRequest&, std::string_view) {
  return make_http_reply("403 Forbidden", json_type, R"({"ok":false,"error":"legacy_bridge_disabled"})");
}
HttpReply obsidian_route(const ApiRequest& r, std::string_view action) {
  return json_reply(handle_obsidian(action, r.body, r.query), json_utf8_type);
}
HttpReply chat_images_read_route(const ApiRequest& r, std::string_view) {
  return handle_chat_images(r, false);
}
HttpReply chat_images_store_route(const ApiRequest& r, std::string_view) {
  return handle_chat_images(r, true);
}
HttpReply ws_info_route(const ApiRequest& r, std::string_view) {
  return json_reply(get_workspace_info(get_query_param(r.query, "root")), json_utf8_type);
}
HttpReply ws_pick_route(const ApiRequest&, std::string_view) {
  return json_reply(handle_ws_pick(), json_utf8_type);
}
HttpReply ws_tool_route(const ApiRequest& r, std::string_view) {
  return json_reply(handle_ws_tool(r.body), json_utf8_type);
}
// The update reaches the main window through the window seam.
UpdateWindow update_window() {
  UpdateWindow window;
  window.ask = [](const std::string& caption, const std::string& text) {
    const std::shared_ptr<MainWindowControl> control = get_main_window_control();
    return control && control->ask_question(caption, text);
  };
  window.close = [] {
    if (const std::shared_ptr<MainWindowControl> control = get_main_window_control())
      control->apply_action("close");
  };
  return window;
}
HttpReply update_check_route(const ApiRequest& r, std::string_view) {
  return json_reply(handle_update(false, r.body, update_window()), json_type);
}
HttpReply update_install_route(const ApiRequest& r, std::string_view) {
  return json_reply(handle_update(true, r.body, update_window()), json_type);
}
HttpReply info_route(const ApiRequest& r, std::string_view) { return handle_info(r.snapshot); }
HttpReply state_get_route(const ApiRequest& r, std::string_view) {
  return handle_state_get(r.snapshot);
}
HttpReply state_post_route(const ApiRequest& r, std::string_view) {
  return handle_state_post(r.snapshot,
                           get_request_header(r.raw, r.header_end, "x-kelvaris-profile"), r.body);
}
HttpReply proxy_route(const ApiRequest& r, std::string_view) {
  return handle_proxy(r.body, r.socket);
}
HttpReply transcribe_route(const ApiRequest& r, std::string_view) {
  return handle_transcribe(r.body);
}
HttpReply openrouter_key_route(const ApiRequest& r, std::string_view) {
  return text_reply(handle_openrouter_key(parse_json_string_field(r.body, "secret")),
                    json_utf8_type);
}
HttpReply save_zip_route(const ApiRequest& r, std::string_view) {
  return text_reply(handle_save_zip(parse_json_string_field(r.body, "filename"),
                                    parse_json_string_field(r.body, "base64")),
                    json_utf8_type);
}
HttpReply export_route(const ApiRequest& r, std::string_view) {
  return text_reply(handle_export(parse_json_string_field(r.body, "filename"),
                                  parse_json_string_field(r.body, "content")),
                    json_utf8_type);
}
HttpReply window_action_route(const ApiRequest& r, std::string_view) {
  return handle_window_action(r.body);
}
HttpReply window_state_route(const ApiRequest&, std::string_view) { return handle_window_state(); }
HttpReply open_folder_route(const ApiRequest& r, std::string_view) {
  return handle_open_folder(r.snapshot);
}

// --- The table --------------------------------------------------------------

enum MethodBits : unsigned { get = 1, post = 2, other = 4, get_or_post = get | post, any = 7 };

unsigned method_bit(std::string_view method) {
  if (method == "GET") return get;
  if (method == "POST") return post;
  return other;  // HEAD, PUT, ... (compared case-sensitively)
}

enum class Match : std::uint8_t { none, exact, prefix };

struct PathPattern {
  Match match = Match::none;
  std::string_view text;
};

// The method rule inside a route family: GET takes only the listed actions;
// POST takes every action, or (post_takes_get_actions false) every other
// action. Any other combination is refused "405 Method Not Allowed".
struct ActionRule {
  std::array<std::string_view, 2> get_actions;
  bool post_takes_get_actions;
  std::string_view refusal_body;
};

constexpr ActionRule auth_site_rule{{"status", ""}, false, "{}"};
constexpr ActionRule subscriptions_rule{{"status", "models"}, true, R"({"ok":false})"};
constexpr ActionRule runtime_rule{{"poll", "status"}, true, "{}"};
constexpr ActionRule obsidian_rule{{"status", ""}, true, R"({"ok":false})"};

struct RouteRow {
  unsigned methods;
  std::array<PathPattern, 4> paths;
  const ActionRule* action_rule;  // nullptr: the row takes every action it matches
  RouteHandler handler;
};

constexpr PathPattern exact(std::string_view text) { return {Match::exact, text}; }
constexpr PathPattern prefix(std::string_view text) { return {Match::prefix, text}; }

// Order matters: the fixed status replies come before the refusal of the
// switched-off families, which comes before everything else under "/api/".
constexpr RouteRow route_table[] = {
    {get, {exact("/oauth/site/callback")}, nullptr, site_callback_page},
    {get, {exact("/oauth/site/callback.js")}, nullptr, site_callback_script},
    {any, {prefix("/api/auth/site/")}, &auth_site_rule, auth_site_route},
    {get,
     {exact("/"), exact("/index.html"), prefix("/projects/"), prefix("/chats/")},
     nullptr,
     main_page},
    {get, {prefix("/assets/")}, nullptr, asset},
    {get_or_post, {prefix("/api/subscriptions/")}, &subscriptions_rule, subscriptions_route},
    {post, {exact("/api/ollama/start")}, nullptr, ollama_start_route},
    {get_or_post, {prefix("/api/runtime/")}, &runtime_rule, runtime_route},
    {post, {exact("/api/entity/open")}, nullptr, entity_open_route},
    {get, {exact("/api/agents/status")}, nullptr, agents_status},
    {get,
     {exact("/api/opencode/status"), exact("/api/antigravity/status")},
     nullptr,
     agent_server_status},
    {get, {exact("/api/plugins/status")}, nullptr, plugins_status},
    {any,
     {prefix("/api/opencode/"), prefix("/api/antigravity/"), prefix("/api/plugins/"),
      exact("/api/agents/install-opencode")},
     nullptr,
     legacy_bridge_refusal},
    {get_or_post, {prefix("/api/obsidian/")}, &obsidian_rule, obsidian_route},
    {post, {exact("/api/chat-images/read")}, nullptr, chat_images_read_route},
    {post, {exact("/api/chat-images/store")}, nullptr, chat_images_store_route},
    {get, {exact("/api/ws/info")}, nullptr, ws_info_route},
    {post, {exact("/api/ws/pick")}, nullptr, ws_pick_route},
    {post, {exact("/api/ws/tool")}, nullptr, ws_tool_route},
    {get, {exact("/api/update/check")}, nullptr, update_check_route},
    {post, {exact("/api/update/install")}, nullptr, update_install_route},
    {get, {exact("/api/info")}, nullptr, info_route},
    {get, {exact("/api/state")}, nullptr, state_get_route},
    {post, {exact("/api/state")}, nullptr, state_post_route},
    {post, {exact("/api/proxy")}, nullptr, proxy_route},
    {post, {exact("/api/transcribe")}, nullptr, transcribe_route},
    {post, {exact("/api/openrouter-key")}, nullptr, openrouter_key_route},
    {post, {exact("/api/save-zip")}, nullptr, save_zip_route},
    {post, {exact("/api/export")}, nullptr, export_route},
    {post, {exact("/api/window")}, nullptr, window_action_route},
    {get, {exact("/api/window/state")}, nullptr, window_state_route},
    {post, {exact("/api/open-folder")}, nullptr, open_folder_route},
};

// The matching pattern's action (the rest after a prefix, empty for an exact
// path), or false when no pattern of the row matches.
bool match_path(const RouteRow& row, std::string_view path, std::string_view& action) {
  for (const PathPattern& pattern : row.paths) {
    if (pattern.match == Match::exact && path == pattern.text) {
      action = {};
      return true;
    }
    if (pattern.match == Match::prefix && path.starts_with(pattern.text)) {
      action = path.substr(pattern.text.size());
      return true;
    }
  }
  return false;
}

bool action_allowed(const ActionRule& rule, unsigned method, std::string_view action) {
  bool listed = false;
  for (std::string_view name : rule.get_actions)
    listed = listed || (!name.empty() && name == action);
  if (method == get) return listed;
  if (method == post) return rule.post_takes_get_actions || !listed;
  return false;
}

HttpReply dispatch(const ApiRequest& request) {
  const unsigned method = method_bit(request.method);
  for (const RouteRow& row : route_table) {
    std::string_view action;
    if ((row.methods & method) == 0 || !match_path(row, request.path, action)) continue;
    if (row.action_rule != nullptr && !action_allowed(*row.action_rule, method, action))
      return make_http_reply("405 Method Not Allowed", json_type,
                        std::string(row.action_rule->refusal_body));
    return row.handler(request, action);
  }
  return make_http_reply("404 Not Found", "text/plain; charset=utf-8", "Not Found");
}

}  // namespace

void route_api_request(int socket, const ApiRequest& request) {
  HttpReply reply;
  try {
    reply = dispatch(request);
  } catch (const std::exception&) {
    // Handlers answer their own failures; this is only the last line of defence.
    reply = make_http_reply("200 OK", json_type, R"({"ok":false,"error":"internal_error"})");
  }
  if (reply.sent) return;
  try {
    send_http_reply(socket, reply.status, reply.content_type, reply.body);
  } catch (const std::exception&) {
    // The connection is closed by the caller whatever happened here.
  }
  if (reply.wipe_body) data_protection::wipe(reply.body.data(), reply.body.size());
}

}  // namespace kelvaris
