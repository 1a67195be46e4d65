// The sign-in window on GTK: one window over the main window that shows the
// main page's pop-ups (sign-in pages above all) in a private view of its own,
// and closes itself shortly after the site hands the sign-in back to a
// loopback address. Main thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "host/desktop/auth_window.h"
#include "host/desktop/desktop_gtk.h"
#include "host/desktop/desktop_hooks.h"
#include "host/desktop/gpu_probe.h"

namespace kelvaris {
namespace {

constexpr const char* auth_window_css = "window.kelvaris-auth { background-color: #090b10; }";

GtkWindow* owner_window = nullptr;  // the main window, not owned
GtkWindow* auth_window = nullptr;   // owned by GTK as a toplevel
WebKitWebView* auth_view = nullptr;  // a child of auth_window
std::string auth_window_url;
guint close_timer = 0;

WindowRect owner_rect() {
  WindowRect rect;
  if (!owner_window) return rect;
  gtk_window_get_position(owner_window, &rect.x, &rect.y);
  gtk_window_get_size(owner_window, &rect.width, &rect.height);
  return rect;
}

// Closed from the loop, not from inside the view's own signal; a window that
// was closed and replaced meanwhile is left alone.
void post_close(GtkWindow* window) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) {
        if (data == auth_window) gtk_widget_destroy(GTK_WIDGET(data));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(window), g_object_unref);
}

void arm_close_timer() {
  // A second callback address starts the delay again.
  if (close_timer) g_source_remove(close_timer);
  close_timer = g_timeout_add(auth_close_delay_ms, [](gpointer) {
    close_timer = 0;
    if (auth_window) gtk_widget_destroy(GTK_WIDGET(auth_window));
    return G_SOURCE_REMOVE;
  }, nullptr);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    // The loopback page still loads and shows until the window goes.
    if (uri && navigation_ends_sign_in(uri)) arm_close_timer();
  }
  return FALSE;  // the engine's own handling
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // pop-ups of a sign-in page open nothing
}

void on_close_request(WebKitWebView* view, gpointer) {
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (GTK_IS_WINDOW(window)) post_close(GTK_WINDOW(window));
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  // Ended by us on the way out; otherwise the page is gone and the window
  // is of no more use.
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) on_close_request(view, data);
}

void on_window_destroy(GtkWidget* window, gpointer) {
  if (GTK_WINDOW(window) != auth_window) return;
  if (close_timer) g_source_remove(close_timer);
  close_timer = 0;
  auth_window = nullptr;
  auth_window_url.clear();
  // The page's process ends now rather than when WebKit notices.
  if (auth_view) webkit_web_view_terminate_web_process(auth_view);
  auth_view = nullptr;
}

// A fresh private view: its own ephemeral context, so no cookie or storage
// of the main view or of an earlier sign-in is there, and no extension,
// script or message handler, so the desktop token never reaches it.
WebKitWebView* new_private_view() {
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_website_data_manager_set_tls_errors_policy(
      webkit_web_context_get_website_data_manager(context), WEBKIT_TLS_ERRORS_POLICY_FAIL);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  g_object_unref(context);  // the view keeps it
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // As the main view: a software GL costs the page's process far more memory
  // and CPU than drawing without GL, so the GPU is used only where there is one.
  webkit_settings_set_hardware_acceleration_policy(
      settings, gpu_probe_answer().value_or(false) ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                   : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(on_close_request), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  return view;
}

void apply_auth_window_look(GtkWindow* window) {
  apply_dark_window_frame(window);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, auth_window_css, -1, nullptr);
  GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(window));
  gtk_style_context_add_class(style, "kelvaris-auth");
  // Above the main window's colour that the dark frame brings.
  gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  g_object_unref(provider);
}

}  // namespace

void set_auth_window_owner(GtkWindow* owner) { owner_window = owner; }

void open_auth_window(const std::string& url) {
  if (url.empty()) return;
  auth_window_url = url;
  if (auth_window) {
    webkit_web_view_load_uri(auth_view, auth_window_url.c_str());
    gtk_window_present(auth_window);
    return;
  }

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, auth_window_title);
  gtk_window_set_default_size(window, auth_window_width, auth_window_height);
  // A dialog of the main window: no task-bar entry, no minimise or maximise.
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  if (owner_window) gtk_window_set_transient_for(window, owner_window);
  const ScreenPoint origin = auth_window_origin(owner_rect());
  gtk_window_move(window, origin.x, origin.y);
  apply_auth_window_look(window);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), nullptr);

  auth_window = window;
  auth_view = new_private_view();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(auth_view));
  webkit_web_view_load_uri(auth_view, auth_window_url.c_str());
  gtk_widget_show_all(GTK_WIDGET(window));
  gtk_widget_grab_focus(GTK_WIDGET(auth_view));
  gtk_window_present(window);
}

void close_auth_window() {
  if (auth_window) gtk_widget_destroy(GTK_WIDGET(auth_window));
}

}  // namespace kelvaris
