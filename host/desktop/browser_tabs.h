#pragma once
// Workspace browser tabs: up to 12 web views that the page lays over regions
// of itself and drives with "kelvaris.browser" web messages. This module holds
// the commands, the tab records and their state machine; the views themselves
// come from a BrowserHost (WebKitGTK in the desktop program, a fake in tests).
// Main thread only: no lock guards anything here.
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kelvaris {

struct BrowserRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// A view's place in the window.
class BrowserController {
 public:
  virtual ~BrowserController() = default;
  virtual void close() = 0;
  virtual void set_visible(bool visible) = 0;
  // Physical pixels of the main window's client area.
  virtual void set_bounds(const BrowserRect& bounds) = 0;
  virtual void move_focus() = 0;
};

// What runs the shown page.
class BrowserCoreView {
 public:
  virtual ~BrowserCoreView() = default;
  virtual bool navigate(const std::string& url) = 0;
  virtual void go_back() = 0;
  virtual void go_forward() = 0;
  virtual void reload() = 0;
  virtual void stop() = 0;
  virtual std::optional<std::string> source() = 0;  // nothing when the query fails
  virtual std::optional<std::string> title() = 0;
  virtual bool can_go_back() = 0;
  virtual bool can_go_forward() = 0;
};

struct BrowserPage {
  std::string id;
  std::string url;
  std::string title;
  std::string error;
  std::string pending_request_id;
  std::shared_ptr<BrowserController> controller;
  std::shared_ptr<BrowserCoreView> webview;  // released before the controller
  BrowserRect bounds;
  bool closed = false;
  bool starting = false;
  bool visible = false;
  bool loading = false;
};

// The environment all tabs of one profile generation share.
class BrowserEnvironment {
 public:
  virtual ~BrowserEnvironment() = default;
  // Starts a view for `tab`; its completion reaches on_browser_view_created
  // later, never inside this call. False when the request fails at once.
  virtual bool create_view(std::weak_ptr<BrowserPage> tab) = 0;
};

// What the tabs need of the main window and its view.
class BrowserHost {
 public:
  virtual ~BrowserHost() = default;
  virtual bool main_view_exists() = 0;
  virtual bool shutting_down() = 0;
  // Hands a message (JSON text) to the main page.
  virtual void post_to_page(const std::string& json) = 0;
  // The main window's client area in physical pixels.
  virtual bool client_size(int& width, int& height) = 0;
  // Starts an environment whose data lives in `folder`; its completion
  // reaches on_browser_environment_created later with `generation`. False
  // when the creation cannot be started.
  virtual bool create_environment(const std::string& folder, uint64_t generation) = 0;
};

// Installed by the desktop program while its window lives; without one,
// "create" is answered "WebView2 browser is unavailable".
void set_browser_host(BrowserHost* host);

// --- State (main thread) -------------------------------------------------------
extern std::map<std::string, std::shared_ptr<BrowserPage>> browser_tabs;
extern std::string visible_browser_tab_id;
extern std::shared_ptr<BrowserEnvironment> browser_environment;
extern bool browser_environment_creating;
extern uint64_t browser_generation;

inline constexpr size_t max_browser_tabs = 12;
inline constexpr const char* browser_refused_text =
    "Only HTTP/HTTPS websites outside the Kelvaris app origin are allowed";

// --- Commands ------------------------------------------------------------------
// A web message of the main view with the address of the document that sent it.
void handle_main_web_message(const std::string& source_uri, const std::string& message_json);
void handle_browser_message(const nlohmann::json& command);
void reply_browser_request(const std::string& request_id, bool ok, const std::string& error);
void post_browser_message(nlohmann::json message);
void post_browser_tab_state(BrowserPage& tab);
// The address rule of every tab navigation.
bool is_allowed_browser_url(std::string_view url);

// --- Views ---------------------------------------------------------------------
void ensure_browser_environment();
void create_browser_tab_controller(const std::shared_ptr<BrowserPage>& tab);
void hide_browser_tabs();
void reset_browser_tabs_on_profile_change();
// Shutdown: hide, mark closed and close every tab, empty the map, release the
// environment.
void close_browser_tabs();

// Completions; `environment` or `view` null on failure.
void on_browser_environment_created(uint64_t generation,
                                    std::shared_ptr<BrowserEnvironment> environment);
void on_browser_view_created(const std::weak_ptr<BrowserPage>& tab,
                             std::shared_ptr<BrowserController> controller,
                             std::shared_ptr<BrowserCoreView> webview);

// View events. Navigation starting answers whether the navigation may go on.
bool on_browser_navigation_starting(const std::weak_ptr<BrowserPage>& tab, const std::string& uri);
// `web_error_status` as navigation_error_status gives it; ignored on success.
void on_browser_navigation_completed(const std::weak_ptr<BrowserPage>& tab, bool success,
                                     int web_error_status);
void on_browser_source_changed(const std::weak_ptr<BrowserPage>& tab);
void on_browser_history_changed(const std::weak_ptr<BrowserPage>& tab);
void on_browser_title_changed(const std::weak_ptr<BrowserPage>& tab);
void on_browser_new_window(const std::weak_ptr<BrowserPage>& tab, const std::string& uri);

// The status number of a failed load from its error's domain (the GLib quark
// text) and code: cancelled 14, host not resolved 13, cannot connect 12,
// time-out 7, certificate 5, anything else 16.
inline constexpr int web_error_cancelled = 14;
inline constexpr int web_error_certificate = 5;
int navigation_error_status(std::string_view domain, int code);

}  // namespace kelvaris
