// The main view on WebKitGTK: its web context under the data root, the
// web-process extension that adds the desktop header, the document scripts,
// settings and policies, and the watchdog's hooks into it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "host/desktop/desktop_gtk.h"
#include "host/desktop/desktop_hooks.h"
#include "host/core/globals.h"
#include "host/server/server.h"
#include "host/desktop/view_rules.h"
#include "services/dropped_files.h"
#include "host/desktop/watchdog.h"
#include "host/desktop/webview_scripts.h"
#include "host/desktop/gpu_probe.h"

namespace kelvaris {
namespace {

// The extension lives in a folder of its own next to the program: WebKit
// loads every library of the folder it is given.
constexpr const char* extension_folder = "kelvaris-webext";
constexpr const char* extension_file = "libkelvaris-webext.so";
// Our scripts' own world: the page cannot reach what runs there.
constexpr const char* host_world = "kelvaris-host";
constexpr const char* message_handler = "kelvarisWebview";

const auto process_start = std::chrono::steady_clock::now();

// The program's own folder (the extension ships beside it).
std::string program_dir() {
  gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
  gchar* dir = exe ? g_path_get_dirname(exe) : nullptr;
  std::string out = dir ? dir : ".";
  g_free(dir);
  g_free(exe);
  return out;
}

std::string extension_dir() { return program_dir() + "/" + extension_folder; }

std::string string_from_js(JSCValue* value) {
  if (!value || !jsc_value_is_string(value)) return {};
  gchar* text = jsc_value_to_string(value);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

struct ProbeData {
  int32_t tag;
  bool startup_report;
};

}  // namespace

bool GtkDesktop::create_main_webview() {
  // Without the extension the page would get no desktop token.
  if (!g_file_test((extension_dir() + "/" + extension_file).c_str(), G_FILE_TEST_IS_REGULAR)) {
    return false;
  }
  set_timer(TIMER_PROFILE_SESSION, 5000);
  build_view();
  return true;
}

void GtkDesktop::build_view() {
  if (!app_running.load() || window_destroyed_) return;
  const std::string folder = data_root + "/WebView2";
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", folder.c_str(), "base-cache-directory",
                                      (folder + "/Cache").c_str(), nullptr);
  WebKitWebContext* context =
      data ? webkit_web_context_new_with_website_data_manager(data) : nullptr;
  if (data) g_object_unref(data);
  if (!context) {
    show_error_box(window_, environment_failed_message);
    return;
  }
  if (context_) g_object_unref(context_);
  context_ = context;
  webkit_web_context_set_web_extensions_directory(context_, extension_dir().c_str());
  // Starts the network process now, alongside the page's own process.
  webkit_web_context_prefetch_dns(context_, "127.0.0.1");
  webkit_web_context_set_web_extensions_initialization_user_data(
      context_, g_variant_new("(ss)", desktop_token.c_str(), api_prefix(api_server_port).c_str()));

  content_ = webkit_user_content_manager_new();
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  GtkWidget* widget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                              content_, "website-policies", policies, nullptr));
  g_object_unref(policies);
  if (!widget) {
    g_clear_object(&content_);
    show_error_box(window_, controller_failed_message);
    return;
  }
  view_ = WEBKIT_WEB_VIEW(widget);
  g_object_ref_sink(view_);
  // Late answers find their way back only while this view is ours.
  g_object_set_data(G_OBJECT(view_), "kelvaris-desktop", this);
  configure_view();
}

void GtkDesktop::configure_view() {
  view_generation_ = logic_.watchdog().on_view_configured();
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed),
                   this);
  // Web messages reach us only from our own world, which only the top-level
  // document's relay script runs in.
  g_signal_connect(content_, "script-message-received::kelvarisWebview",
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_in_world(content_, message_handler,
                                                                       host_world);

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, TRUE);  // voice input
  // Tests of dictation in the real program have no microphone: WebKit's mock
  // capture device stands in for one when asked.
  if (const char* mock = g_getenv("KELVARIS_TEST_MOCK_CAPTURE"); mock && std::string(mock) == "1")
    g_object_set(settings, "enable-mock-capture-devices", TRUE, nullptr);
  // Every window.open reaches the pop-up rule below, which opens nothing itself.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  apply_acceleration_policy();
  const std::string user_agent =
      strip_edge_user_agent_tokens(webkit_settings_get_user_agent(settings));
  if (!user_agent.empty()) webkit_settings_set_user_agent(settings, user_agent.c_str());
  // No context menus, script dialogs or built-in error pages of the view's own.
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(
      view_, "script-dialog",
      G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog*, gpointer) -> gboolean { return TRUE; }),
      nullptr);
  g_signal_connect(view_, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  GdkRGBA background = {0x0B / 255.0, 0x0C / 255.0, 0x0E / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &background);

  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  add_document_scripts(chrome_major_version(user_agent));

  if (!install_api_header_filter()) {
    show_error_box(window_, header_filter_failed_message);
    return;  // a blank view: no navigation, no probe
  }
  // At start-up the window comes after the view and takes it in then.
  if (overlay_) gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));
  logic_.watchdog().layout_main_webview(false);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_view_button_press), this);
  navigate_to_app_root();
  logic_.on_view_navigated();
}

void GtkDesktop::apply_acceleration_policy() {
  // With a GPU, WebKit composites the page's layers there (an animated layer
  // then costs little). Without one its GL is a software rasterizer, through
  // which every frame costs several times the CPU of drawing without GL; the
  // view draws so until the probe has found a GPU.
  const bool gpu = gpu_probe_answer().value_or(false);
  webkit_settings_set_hardware_acceleration_policy(
      webkit_web_view_get_settings(view_), gpu ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                              : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

bool GtkDesktop::install_api_header_filter() {
  // The extension got the token when the context was made; it has nothing to
  // add without one.
  return view_ && context_ && !desktop_token.empty();
}

void GtkDesktop::add_document_scripts(const std::string& chrome_major) {
  struct Script {
    std::string source;
    WebKitUserContentInjectedFrames frames;
    const char* world;
  };
  const Script scripts[] = {
      // chrome.webview for the bridge, top-level document only.
      {std::string(webview_script("webview_shim.js")), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
       nullptr},
      {std::string(webview_script("bridge.js")), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, nullptr},
      {build_lookalike_script(webview_script("lookalike_body.js"), chrome_major, api_server_port),
       WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, nullptr},
      // The other half of chrome.webview, in our own world.
      {std::string(webview_script("webview_relay.js")), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
       host_world},
      // The title bar's drag region moves the frameless window.
      {std::string(webview_script("title_bar_drag.js")), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
       host_world},
  };
  for (const Script& script : scripts) {
    WebKitUserScript* user_script =
        script.world
            ? webkit_user_script_new_for_world(script.source.c_str(), script.frames,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                               script.world, nullptr, nullptr)
            : webkit_user_script_new(script.source.c_str(), script.frames,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, user_script);
    webkit_user_script_unref(user_script);
  }
}

void GtkDesktop::release_view() {
  if (view_) {
    g_object_set_data(G_OBJECT(view_), "kelvaris-desktop", nullptr);
    webkit_web_view_terminate_web_process(view_);
    if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view_))) {
      gtk_container_remove(GTK_CONTAINER(parent), GTK_WIDGET(view_));
    }
    gtk_widget_destroy(GTK_WIDGET(view_));
    g_clear_object(&view_);
  }
  g_clear_object(&content_);
  g_clear_object(&context_);
}

// --- What the window and the watchdog do to the view ---------------------------------

void GtkDesktop::set_view_visible(bool visible) {
  if (view_) gtk_widget_set_visible(GTK_WIDGET(view_), visible);
}

void GtkDesktop::set_view_bounds(int, int) {
  // The view fills the window: GTK gives it the whole client area.
  if (view_) gtk_widget_queue_resize(GTK_WIDGET(view_));
}

void GtkDesktop::notify_parent_moved_and_redraw() {
  if (window_ && !window_destroyed_) gtk_widget_queue_draw(GTK_WIDGET(window_));
}

void GtkDesktop::navigate_to_app_root() {
  if (view_) webkit_web_view_load_uri(view_, app_root(api_server_port).c_str());
}

bool GtkDesktop::reload_view() {
  if (!view_) return false;
  webkit_web_view_reload(view_);
  return true;
}

void GtkDesktop::execute_script(const std::string& script) {
  if (view_) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
}

void GtkDesktop::post_web_message(const std::string& json) {
  if (!view_) return;
  // The relay in our world hands the text to the page's chrome.webview.
  const std::string script =
      "globalThis.__kelvarisRelayDeliver?.(" +
      nlohmann::json(json).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ");";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, host_world, nullptr, nullptr,
                                      nullptr, nullptr);
}

void GtkDesktop::run_probe(int32_t tag) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, ui_probe_script, -1, nullptr, nullptr, nullptr,
                                      on_probe_done, new ProbeData{tag, false});
}

void GtkDesktop::on_probe_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ProbeData> probe(static_cast<ProbeData*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  std::string answer;
  if (value) {
    gchar* json = jsc_value_to_json(value, 0);
    answer = json ? json : "";
    g_free(json);
    g_object_unref(value);
  }
  const bool succeeded = error == nullptr;
  g_clear_error(&error);
  auto* self = static_cast<GtkDesktop*>(g_object_get_data(source, "kelvaris-desktop"));
  if (!self) return;
  // With KELVARIS_REPORT_STARTUP, one line for the first good answer, be it
  // the early measurement probe's or the watchdog's own.
  if (answer == "true" && self->report_startup_ && !self->startup_reported_) {
    self->startup_reported_ = true;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - process_start)
                        .count();
    std::fprintf(stderr, "kelvaris: first good probe after %lld ms\n", static_cast<long long>(ms));
  }
  if (probe->startup_report) return;
  self->logic_.watchdog().on_ui_probe_result(probe->tag, succeeded, answer);
}

// --- The view's events -----------------------------------------------------------------

void GtkDesktop::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkDesktop*>(data);
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (self->report_startup_ && !self->startup_reported_) {
    // Measurement only: the same probe as the watchdog's, once the page is in.
    webkit_web_view_evaluate_javascript(view, ui_probe_script, -1, nullptr, nullptr, nullptr,
                                        on_probe_done, new ProbeData{0, true});
  }
  // Test seam: the body of an async function run once in the first page that
  // loads; its JSON result goes to stderr on one line.
  const char* body = g_getenv("KELVARIS_TEST_PAGE_SCRIPT");
  if (!body || !*body || self->test_script_started_) return;
  self->test_script_started_ = true;
  webkit_web_view_call_async_javascript_function(
      view, body, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        gchar* json = value ? jsc_value_to_json(value, 0) : nullptr;
        std::fprintf(stderr, "kelvaris: page script result: %s\n",
                     json ? json : (error ? "error" : "undefined"));
        g_free(json);
        if (value) g_object_unref(value);
        g_clear_error(&error);
      },
      nullptr);
}

gboolean GtkDesktop::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer) {
  WebKitURIRequest* request = nullptr;
  bool top_level_document = false;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    request = action ? webkit_navigation_action_get_request(action) : nullptr;
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // Only here does the engine tell the top-level document from a frame's.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    request = webkit_response_policy_decision_get_request(response);
    top_level_document = true;
  } else {
    return FALSE;  // new windows go to "create"
  }
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string root = app_root(api_server_port);
  const NavigationDecision verdict = top_level_document
                                         ? decide_main_navigation(uri ? uri : "", root)
                                         : decide_navigation_request(uri ? uri : "", root);
  if (verdict.allow) return FALSE;  // the engine's own handling (show or download)
  webkit_policy_decision_ignore(decision);
  if (verdict.import_dropped_file) {
    const std::string path = file_url_to_path(uri);
    if (!path.empty()) std::thread(run_dropped_file_import, path).detach();
  }
  return TRUE;
}

GtkWidget* GtkDesktop::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri && popup_goes_to_auth_window(uri)) open_auth_window(uri);
  return nullptr;  // the view never opens a window of its own
}

gboolean GtkDesktop::on_permission(WebKitWebView* view, WebKitPermissionRequest* request,
                                   gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  const bool from_app = decide_main_navigation(uri ? uri : "", app_root(api_server_port)).allow;
  PermissionKind kind = PermissionKind::other;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    const bool audio = webkit_user_media_permission_is_for_audio_device(media);
    const bool video = webkit_user_media_permission_is_for_video_device(media) ||
                       webkit_user_media_permission_is_for_display_device(media);
    kind = video   ? PermissionKind::camera
           : audio ? PermissionKind::microphone
                   : PermissionKind::unknown;
  } else if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
    kind = PermissionKind::clipboard_read;
  } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
    kind = PermissionKind::geolocation;
  } else if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    kind = PermissionKind::notifications;
  }
  if (permission_allowed(kind, from_app)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;  // decided: no prompt of the view's own
}

void GtkDesktop::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                           gpointer data) {
  auto* self = static_cast<GtkDesktop*>(data);
  // Ending it ourselves is not a failure; a crash or the memory limit is the
  // page's process gone, which a reload brings back.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  post_webview_failed(self->view_generation_, FAILED_RENDER_EXITED);
}

void GtkDesktop::on_responsive_changed(GObject* view, GParamSpec*, gpointer data) {
  if (webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(view))) return;
  post_webview_failed(static_cast<GtkDesktop*>(data)->view_generation_, FAILED_RENDER_UNRESPONSIVE);
}

void GtkDesktop::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                   gpointer data) {
  auto* self = static_cast<GtkDesktop*>(data);
  if (!self->view_) return;
  const char* uri = webkit_web_view_get_uri(self->view_);
  const std::string source = uri ? uri : "";
  if (!web_message_source_accepted(true, source, app_root(api_server_port))) return;
  const std::string message = string_from_js(webkit_javascript_result_get_js_value(result));
  if (message.empty()) return;
  const nlohmann::json parsed = nlohmann::json::parse(message, nullptr, false);
  if (parsed.is_object() && parsed.contains("kind") && parsed["kind"] == "kelvaris.window") {
    if (parsed.contains("action") && parsed["action"] == "drag") self->begin_title_bar_drag();
    return;
  }
  handle_main_web_message(source, message);
}

}  // namespace kelvaris

namespace kelvaris {

gboolean GtkDesktop::on_view_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  // Remembered for a drag that the page's title bar may ask for next.
  auto* self = static_cast<GtkDesktop*>(data);
  if (event->type == GDK_BUTTON_PRESS) {
    self->last_press_button_ = static_cast<int>(event->button);
    self->last_press_time_ = event->time;
    self->last_press_root_x_ = event->x_root;
    self->last_press_root_y_ = event->y_root;
  }
  return FALSE;  // the page gets the press as usual
}

void GtkDesktop::begin_title_bar_drag() {
  // As on a system title bar: the window manager moves the window while the
  // primary button stays down.
  if (!window_ || window_destroyed_ || last_press_button_ != GDK_BUTTON_PRIMARY ||
      !left_button_down()) {
    return;
  }
  gtk_window_begin_move_drag(window_, last_press_button_, static_cast<int>(last_press_root_x_),
                             static_cast<int>(last_press_root_y_), last_press_time_);
}

}  // namespace kelvaris
