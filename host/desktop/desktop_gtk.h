#pragma once
// The desktop program's window and main view on GTK 3 and WebKitGTK 4.1: the
// DesktopPort that MainWindow and the watchdog drive, and the start of both.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>

#include "host/desktop/browser_tabs.h"
#include "host/desktop/desktop_port.h"
#include "host/desktop/desktop_window_actions.h"
#include "host/desktop/window_proc.h"

namespace kelvaris {

inline constexpr const char* loader_missing_message =
    "Не найден WebView2Loader.dll рядом с Kelvaris.exe.";
inline constexpr const char* environment_failed_message =
    "Установите Microsoft Edge WebView2 Runtime для работы окна приложения.";
inline constexpr const char* controller_failed_message =
    "Не удалось инициализировать встроенный WebView2.";
inline constexpr const char* header_filter_failed_message =
    "Could not initialize the secure desktop connection.";

// The dark look of the program's windows.
void apply_dark_window_frame(GtkWindow* window);
// The window that the sign-in window stays over and is centred on; null when
// the main window is gone.
void set_auth_window_owner(GtkWindow* owner);
// A modal error box with the program's title; owner may be null.
void show_error_box(GtkWindow* owner, const std::string& text);
// Shows the file dialogs that requests ask for over `owner`; null removes them
// (every dialog then counts as cancelled).
void install_gtk_file_dialogs(GtkWindow* owner);
// A modal Yes/No question (No the default) owned by `owner`; true only for Yes.
bool ask_yes_no(GtkWindow* owner, const std::string& caption, const std::string& text);

class GtkDesktop;
// The browser tabs' views as children of `overlay` (browser_tabs_gtk.cpp).
std::unique_ptr<BrowserHost> make_gtk_browser_host(GtkDesktop& desktop, GtkOverlay* overlay);

class GtkDesktop final : public DesktopPort {
 public:
  GtkDesktop();
  ~GtkDesktop() override;
  GtkDesktop(const GtkDesktop&) = delete;
  GtkDesktop& operator=(const GtkDesktop&) = delete;

  // Creates, shows and wires the main window. False when it cannot be created.
  bool create_main_window();
  // Creates the view and sends it to the app root (WebKit brings the page's
  // processes up in the background); it joins the window when both exist.
  // False when the view's web-process extension is missing or WebKit cannot
  // be used.
  bool create_main_webview();
  // After the loop: the view and its web context go.
  void shutdown();

  GtkWindow* window() const { return window_; }
  MainWindow& logic() { return logic_; }

  // DesktopPort
  uint64_t tick_count() override;
  void set_timer(int id, unsigned interval_ms) override;
  void kill_timer(int id) override;
  bool is_minimized() override;
  bool is_maximized() override;
  bool is_active() override;
  void restore() override;
  bool client_size(int& width, int& height) override;
  bool left_button_down() override;
  bool cursor_position(ScreenPoint& point) override;
  bool window_origin(ScreenPoint& point) override;
  void move_window(ScreenPoint origin) override;
  void quit_loop() override;
  bool has_controller() override { return view_ != nullptr; }
  bool has_view() override { return view_ != nullptr; }
  void set_view_visible(bool visible) override;
  void set_view_bounds(int width, int height) override;
  void notify_parent_moved_and_redraw() override;
  void run_probe(int32_t tag) override;
  bool reload_view() override;
  void release_view() override;
  bool create_view() override { return create_main_webview(); }
  void navigate_to_app_root() override;
  void execute_script(const std::string& script) override;
  void post_web_message(const std::string& json) override;
  void show_error(const std::string& text) override;
  void close_auth_window() override;
  void hide_browser_tabs() override;
  void close_browser_tabs() override;
  void stop_all_runtime_jobs() override;
  void reset_browser_tabs_on_profile_change() override;

 private:
  struct TimerData {
    GtkDesktop* self;
    int id;
  };

  void build_view();  // context, view, configuration
  void configure_view();
  // WebKit composites on the GPU only where the display has one (gpu_probe.h).
  void apply_acceleration_policy();
  bool install_api_header_filter();
  void add_document_scripts(const std::string& chrome_major);
  void watch_power_events();
  WindowReport window_action(const std::string& action);
  void begin_title_bar_drag();

  static gboolean on_timer(gpointer data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer self);
  static void on_is_active(GObject*, GParamSpec*, gpointer self);
  static gboolean on_view_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer self);
  static void on_responsive_changed(GObject*, GParamSpec*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static void on_probe_done(GObject* source, GAsyncResult* result, gpointer data);
  static void on_sleep_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar*, GVariant* parameters, gpointer self);

  MainWindow logic_;
  GtkWindow* window_ = nullptr;
  // The window's child: the main view with the browser tabs over it.
  GtkOverlay* overlay_ = nullptr;
  std::unique_ptr<BrowserHost> browser_tabs_host_;
  bool window_destroyed_ = false;
  bool minimized_ = false;
  bool maximized_ = false;
  std::map<int, guint> timers_;
  GDBusConnection* system_bus_ = nullptr;
  guint sleep_subscription_ = 0;
  GCancellable* bus_cancellable_ = nullptr;

  WebKitWebContext* context_ = nullptr;  // the environment
  WebKitWebView* view_ = nullptr;        // the controller and view in one
  WebKitUserContentManager* content_ = nullptr;
  int32_t view_generation_ = 0;
  bool report_startup_ = false;
  bool startup_reported_ = false;
  bool test_script_started_ = false;
  guint32 last_press_time_ = 0;
  int last_press_button_ = 0;
  double last_press_root_x_ = 0, last_press_root_y_ = 0;
};

}  // namespace kelvaris
