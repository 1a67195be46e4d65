// The workspace browser tabs on WebKitGTK: one web context per profile
// generation with its data under the profile's folder, and one web view per
// tab placed over the main view by the window's overlay. The tabs' context has
// no web-process extension, script or message handler: a tab's pages never
// get the desktop token, the shim or the bridge. Main thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "host/desktop/browser_tabs.h"
#include "host/desktop/desktop_gtk.h"

namespace kelvaris {
namespace {

constexpr const char* link_key = "kelvaris-browser-tab";

// Runs `task` once from the main loop: the completions arrive as the
// engine's asynchronous ones would, never inside the call that asked.
void run_idle(std::function<void()> task) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// What a tab's view signals know: the tab, its bounds, and the current load.
struct ViewLink {
  std::weak_ptr<BrowserPage> tab;
  BrowserRect bounds;
  bool load_completed = true;
};

ViewLink* link_of(gpointer view) {
  return static_cast<ViewLink*>(g_object_get_data(G_OBJECT(view), link_key));
}

void complete_load(ViewLink* link, bool success, int status) {
  if (link->load_completed) return;
  link->load_completed = true;
  on_browser_navigation_completed(link->tab, success, status);
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // The engine's own parse of the address, redirects included.
  if (is_allowed_browser_url(uri ? uri : "")) return FALSE;
  webkit_policy_decision_ignore(decision);
  if (ViewLink* link = link_of(view)) on_browser_navigation_starting(link->tab, uri ? uri : "");
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  ViewLink* link = link_of(view);
  if (!link) return;
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) {
    link->load_completed = false;
    const char* uri = webkit_web_view_get_uri(view);
    on_browser_navigation_starting(link->tab, uri ? uri : "");
  } else if (event == WEBKIT_LOAD_FINISHED) {
    complete_load(link, true, 0);
  }
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar*, GError* error, gpointer) {
  if (ViewLink* link = link_of(view)) {
    complete_load(link, false,
                  error ? navigation_error_status(g_quark_to_string(error->domain), error->code)
                        : 16);
  }
  return TRUE;  // no built-in error page: the page shows the tab's error
}

gboolean on_load_failed_tls(WebKitWebView* view, gchar*, GTlsCertificate*, GTlsCertificateFlags,
                            gpointer) {
  if (ViewLink* link = link_of(view)) complete_load(link, false, web_error_certificate);
  return TRUE;
}

void on_uri_changed(GObject* view, GParamSpec*, gpointer) {
  if (ViewLink* link = link_of(view)) on_browser_source_changed(link->tab);
}

void on_title_changed(GObject* view, GParamSpec*, gpointer) {
  if (ViewLink* link = link_of(view)) on_browser_title_changed(link->tab);
}

void on_history_changed(WebKitBackForwardList*, WebKitBackForwardListItem*, gpointer, gpointer view) {
  if (ViewLink* link = link_of(view)) on_browser_history_changed(link->tab);
}

GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (ViewLink* link = link_of(view); link && uri) on_browser_new_window(link->tab, uri);
  return nullptr;  // never a window of its own
}

class GtkBrowserView final : public BrowserController, public BrowserCoreView {
 public:
  explicit GtkBrowserView(WebKitWebView* view) : view_(view) {}
  ~GtkBrowserView() override { close(); }

  void close() override {
    if (!view_) return;
    g_object_set_data(G_OBJECT(view_), link_key, nullptr);
    webkit_web_view_terminate_web_process(view_);
    if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view_)))
      gtk_container_remove(GTK_CONTAINER(parent), GTK_WIDGET(view_));
    gtk_widget_destroy(GTK_WIDGET(view_));
    g_clear_object(&view_);
  }
  void set_visible(bool visible) override {
    if (!view_) return;
    gtk_widget_set_visible(GTK_WIDGET(view_), visible);
    relayout();
  }
  void set_bounds(const BrowserRect& bounds) override {
    if (!view_) return;
    if (ViewLink* link = link_of(view_)) link->bounds = bounds;
    relayout();
  }
  void move_focus() override {
    if (view_) gtk_widget_grab_focus(GTK_WIDGET(view_));
  }
  bool navigate(const std::string& url) override {
    if (!view_) return false;
    webkit_web_view_load_uri(view_, url.c_str());
    return true;
  }
  void go_back() override {
    if (view_) webkit_web_view_go_back(view_);
  }
  void go_forward() override {
    if (view_) webkit_web_view_go_forward(view_);
  }
  void reload() override {
    if (view_) webkit_web_view_reload(view_);
  }
  void stop() override {
    if (view_) webkit_web_view_stop_loading(view_);
  }
  std::optional<std::string> source() override {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    if (!uri) return std::nullopt;
    return std::string(uri);
  }
  std::optional<std::string> title() override {
    const char* text = view_ ? webkit_web_view_get_title(view_) : nullptr;
    if (!text) return std::nullopt;
    return std::string(text);
  }
  bool can_go_back() override { return view_ && webkit_web_view_can_go_back(view_); }
  bool can_go_forward() override { return view_ && webkit_web_view_can_go_forward(view_); }

 private:
  // The overlay places its children only when it is itself allocated again,
  // which a queued resize alone does not bring about here: allocate it now.
  void relayout() {
    GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view_));
    if (!parent || !gtk_widget_get_realized(parent)) return;
    gtk_widget_queue_resize(parent);
    GtkAllocation allocation;
    gtk_widget_get_allocation(parent, &allocation);
    gtk_widget_size_allocate(parent, &allocation);
  }

  WebKitWebView* view_;
};

// A tab's view in `context`, hidden in the overlay, its signals tied to `tab`.
WebKitWebView* build_tab_view(WebKitWebContext* context, GtkOverlay* overlay,
                              const std::weak_ptr<BrowserPage>& tab) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", content, nullptr));
  g_object_unref(content);
  if (!widget) return nullptr;
  auto* view = WEBKIT_WEB_VIEW(g_object_ref_sink(widget));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Unlike the main view, a tab keeps the engine's own drawing policy even
  // without a GPU: drawn without GL, a shown tab took twice as long as a plain
  // view to show a small page, and a tab draws only when its site changes,
  // not the main page's animation.
  g_object_set_data_full(G_OBJECT(view), link_key, new ViewLink{tab, {}, true},
                         [](gpointer data) { delete static_cast<ViewLink*>(data); });
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_load_failed_tls), nullptr);
  g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_changed), nullptr);
  g_signal_connect_object(webkit_web_view_get_back_forward_list(view), "changed",
                          G_CALLBACK(on_history_changed), view, G_CONNECT_DEFAULT);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title_changed), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  gtk_widget_set_no_show_all(widget, TRUE);
  gtk_overlay_add_overlay(overlay, widget);
  return view;
}

class GtkBrowserEnvironment final : public BrowserEnvironment {
 public:
  explicit GtkBrowserEnvironment(WebKitWebContext* context) : context_(context) {}
  ~GtkBrowserEnvironment() override { g_clear_object(&context_); }

  bool create_view(std::weak_ptr<BrowserPage> tab) override;

  WebKitWebContext* context_;
};

GtkOverlay* live_overlay = nullptr;  // the current window's overlay, while there is one

bool GtkBrowserEnvironment::create_view(std::weak_ptr<BrowserPage> tab) {
  if (!live_overlay) return false;
  WebKitWebContext* context = WEBKIT_WEB_CONTEXT(g_object_ref(context_));
  run_idle([context, tab = std::move(tab)] {
    std::shared_ptr<GtkBrowserView> made;
    if (live_overlay) {
      if (WebKitWebView* view = build_tab_view(context, live_overlay, tab))
        made = std::make_shared<GtkBrowserView>(view);
    }
    g_object_unref(context);
    on_browser_view_created(tab, made, made);
  });
  return true;
}

WebKitWebContext* make_tab_context(const std::string& folder) {
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return nullptr;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", folder.c_str(), "base-cache-directory", (folder + "/Cache").c_str(),
      nullptr);
  if (!data) return nullptr;
  // Cookies outlive the program, per profile.
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                               (folder + "/cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  return context;
}

gboolean on_child_position(GtkOverlay* overlay, GtkWidget* widget, GdkRectangle* allocation,
                           gpointer) {
  ViewLink* link = link_of(widget);
  if (!link) return FALSE;
  // The page speaks physical pixels; GTK lays out in logical ones.
  const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(overlay)));
  allocation->x = link->bounds.left / scale;
  allocation->y = link->bounds.top / scale;
  allocation->width = std::max(0, link->bounds.right - link->bounds.left) / scale;
  allocation->height = std::max(0, link->bounds.bottom - link->bounds.top) / scale;
  return TRUE;
}

class GtkBrowserHost final : public BrowserHost {
 public:
  GtkBrowserHost(GtkDesktop& desktop, GtkOverlay* overlay) : desktop_(desktop), overlay_(overlay) {
    live_overlay = overlay;
    g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), nullptr);
  }
  ~GtkBrowserHost() override { live_overlay = nullptr; }

  bool main_view_exists() override { return desktop_.has_view(); }
  bool shutting_down() override { return desktop_.logic().shutting_down(); }
  void post_to_page(const std::string& json) override { desktop_.post_web_message(json); }
  bool client_size(int& width, int& height) override {
    if (!live_overlay) return false;
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(overlay_));
    width = gtk_widget_get_allocated_width(GTK_WIDGET(overlay_)) * scale;
    height = gtk_widget_get_allocated_height(GTK_WIDGET(overlay_)) * scale;
    return true;
  }
  bool create_environment(const std::string& folder, uint64_t generation) override {
    if (!live_overlay) return false;
    run_idle([folder, generation] {
      std::shared_ptr<GtkBrowserEnvironment> environment;
      if (live_overlay) {
        if (WebKitWebContext* context = make_tab_context(folder))
          environment = std::make_shared<GtkBrowserEnvironment>(context);
      }
      on_browser_environment_created(generation, environment);
    });
    return true;
  }

 private:
  GtkDesktop& desktop_;
  GtkOverlay* overlay_;
};

}  // namespace

std::unique_ptr<BrowserHost> make_gtk_browser_host(GtkDesktop& desktop, GtkOverlay* overlay) {
  return std::make_unique<GtkBrowserHost>(desktop, overlay);
}

}  // namespace kelvaris
