// The main window on GTK: creation, the dark frameless look, its events fed
// to MainWindow, timers as main-loop sources, power events from logind, and
// the page's window buttons.
#include <gtk/gtk.h>

#include <string>

#include "host/desktop/desktop_gtk.h"
#include "host/desktop/desktop_hooks.h"
#include "host/desktop/desktop_window_actions.h"
#include "host/core/globals.h"
#include "host/core/helpers.h"
#include "host/core/resources.h"
#include "host/desktop/gpu_probe.h"

namespace kelvaris {
namespace {

// The size serves twice, as the default size and in the centring sum of create_main_window, so
// both follow a change here.
constexpr int main_window_width = 1280;
constexpr int main_window_height = 820;
// The window's own colour behind the view (red 0x0B, green 0x0C, blue 0x0E).
constexpr const char* window_css = "window.kelvaris-main { background-color: #0b0c0e; }";

// An absent or undecodable icon leaves the window without one, and start-up goes on.
void set_window_icon(GtkWindow* window) {
  const std::string icon = load_rcdata_resource(101);
  if (icon.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon.data()), icon.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    // The loader owns the pixbuf, so it is not released here; the window takes its own reference
    // before the loader goes.
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
      gtk_window_set_icon(window, pixbuf);
  } else {
    // A loader must be closed before its last reference is dropped, also after a failed write.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

// The result is borrowed from the seat and must not be released. It is null on a display without a
// seat, which the callers check.
GdkDevice* pointer_device(GtkWindow* window) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

}  // namespace

// The theme preference applies to the whole program, while the CSS provider is attached to this
// window's style context alone. The class added here is what the selector in window_css matches,
// so the two names must change together.
void apply_dark_window_frame(GtkWindow* window) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, window_css, -1, nullptr);
  GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(window));
  gtk_style_context_add_class(style, "kelvaris-main");
  gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context keeps its own reference to the provider.
  g_object_unref(provider);
}

// The text goes through "%s" because the argument is a printf format: a message such as "100%
// full" would otherwise be read as a directive. gtk_dialog_run spins a nested main loop, so timers
// and posted tasks still run while the box is open, and the caller's state may change before it
// returns.
void show_error_box(GtkWindow* owner, const std::string& text) {
  GtkWidget* box = gtk_message_dialog_new(owner, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                          GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), app_title);
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}

bool ask_yes_no(GtkWindow* owner, const std::string& caption, const std::string& text) {
  GtkWidget* box = gtk_message_dialog_new(owner, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                          GTK_BUTTONS_YES_NO, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
  // Enter answers No, so a question is never confirmed by accident.
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_NO);
  const gint response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  // Closing the box or pressing Escape gives another response code, which also counts as no.
  return response == GTK_RESPONSE_YES;
}

GtkDesktop::GtkDesktop() : logic_(*this) {
  const char* report = g_getenv("KELVARIS_REPORT_STARTUP");
  // Unset, empty and "0" mean off; any other value, even "false", turns the report on.
  report_startup_ = report && *report && std::string(report) != "0";
  // The probe may answer before a view exists, and then there is nothing to apply the policy to.
  // The listener captures this object, so shutdown has to remove it.
  set_gpu_probe_listener([this](bool) {
    if (view_) apply_acceleration_policy();
  });
}

// An earlier explicit shutdown does no harm to the pointers released there: each is cleared to
// null, and the second pass skips it.
GtkDesktop::~GtkDesktop() { shutdown(); }

bool GtkDesktop::create_main_window() {
  // Dark from the first widget on, so that the theme is not loaded twice.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  if (!window_) return false;
  // GTK owns a toplevel and drops it on destroy. This extra reference keeps window_ a valid
  // pointer until shutdown, so after a close it is window_destroyed_, not null, that tells the
  // window is gone.
  g_object_ref(window_);
  gtk_window_set_title(window_, app_title);
  set_window_icon(window_);
  // The page draws its own title bar and window buttons.
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_default_size(window_, main_window_width, main_window_height);

  // Centred on the primary monitor, with integer division.
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Some displays name no primary monitor; the first one serves then, and with none at all the
  // placing is left to the window manager.
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    GdkRectangle screen;
    gdk_monitor_get_geometry(monitor, &screen);
    // On a 1920 by 1080 monitor at 0,0 this gives x = (1920 - 1280) / 2 = 320 and y = (1080 - 820)
    // / 2 = 130. Adding screen.x and screen.y matters for a monitor that does not start at the
    // desktop's origin.
    gtk_window_move(window_, screen.x + (screen.width - main_window_width) / 2,
                    screen.y + (screen.height - main_window_height) / 2);
  }

  // The handlers are connected before the window is shown, so that its first size and state events
  // reach the logic too.
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "size-allocate", G_CALLBACK(on_size_allocate), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_is_active), this);

  apply_dark_window_frame(window_);
  // The browser tabs lie over the main view, each at the bounds the page gives.
  overlay_ = GTK_OVERLAY(g_object_ref(gtk_overlay_new()));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(overlay_));
  gtk_widget_show(GTK_WIDGET(overlay_));
  // A view made before the window is placed now, as the overlay's base child under the tabs.
  if (view_) gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));
  browser_tabs_host_ = make_gtk_browser_host(*this, overlay_);
  set_browser_host(browser_tabs_host_.get());
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_set_keep_above(window_, FALSE);
  gtk_widget_queue_draw(GTK_WIDGET(window_));

  logic_.watchdog().layout_main_webview(false);
  set_auth_window_owner(window_);
  // From here on, tasks posted by other threads find the logic. This and the handlers below hold
  // pointers to this object, so each needs its counterpart in shutdown.
  set_main_window_logic(&logic_);
  set_main_window_action_handler(
      [this](const std::string& action) { return window_action(action); });
  set_main_window_question_handler([this](const std::string& caption, const std::string& text) {
    return ask_yes_no(window_, caption, text);
  });
  watch_power_events();
  return true;
}

// The order is from the outside in: first the entry points are cut, so no handler or queued task
// reaches a half-dismantled object, then timers and bus, then tabs and view, and last the window
// that contained them.
void GtkDesktop::shutdown() {
  kelvaris::close_auth_window();
  set_auth_window_owner(nullptr);
  set_gpu_probe_listener(nullptr);
  set_main_window_action_handler(nullptr);
  set_main_window_question_handler(nullptr);
  set_main_window_logic(nullptr);
  // Removing a source also frees its TimerData through the destroy notify given in set_timer.
  for (auto& [id, source] : timers_) g_source_remove(source);
  timers_.clear();
  if (bus_cancellable_) {
    // A pending g_bus_get now finishes with an error, so its callback returns without touching
    // this object.
    g_cancellable_cancel(bus_cancellable_);
    g_clear_object(&bus_cancellable_);
  }
  if (system_bus_) {
    if (sleep_subscription_) g_dbus_connection_signal_unsubscribe(system_bus_, sleep_subscription_);
    sleep_subscription_ = 0;
    g_clear_object(&system_bus_);
  }
  close_browser_tabs();
  set_browser_host(nullptr);
  browser_tabs_host_.reset();
  release_view();
  g_clear_object(&overlay_);
  if (window_) {
    // This runs on_destroy, and with it the logic's own teardown, when the user has not closed the
    // window before. A second destroy is avoided by the flag.
    if (!window_destroyed_) gtk_widget_destroy(GTK_WIDGET(window_));
    g_clear_object(&window_);
  }
}

// --- Events --------------------------------------------------------------------

gboolean GtkDesktop::on_delete(GtkWidget*, GdkEvent*, gpointer) {
  return FALSE;  // closing destroys the window
}

void GtkDesktop::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkDesktop*>(data);
  // The flag is set first, so that calls the logic makes back into the port already see the window
  // as gone.
  self->window_destroyed_ = true;
  self->logic_.on_destroy();
}

gboolean GtkDesktop::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkDesktop*>(data);
  // GTK sends this event for focus, tiling and maximising as well. Only a change of the minimised
  // bit is passed on, so the logic sees each minimise and each return once.
  const bool was_minimized = self->minimized_;
  self->minimized_ = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
  self->maximized_ = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  if (self->minimized_ && !was_minimized) self->logic_.on_size(SizeKind::minimized);
  if (!self->minimized_ && was_minimized) self->logic_.on_size(SizeKind::other);
  return FALSE;
}

void GtkDesktop::on_size_allocate(GtkWidget*, GdkRectangle*, gpointer data) {
  auto* self = static_cast<GtkDesktop*>(data);
  // Allocations while minimised are held back: the logic would take one as the window's return and
  // start the health check early.
  if (!self->window_destroyed_ && !self->minimized_) self->logic_.on_size(SizeKind::other);
}

void GtkDesktop::on_is_active(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkDesktop*>(data);
  if (self->window_destroyed_) return;
  self->logic_.on_activate(gtk_window_is_active(self->window_));
}

void GtkDesktop::watch_power_events() {
  // logind announces sleep and wake-up on the system bus; without it there
  // are no power events to follow.
  bus_cancellable_ = g_cancellable_new();
  g_bus_get(
      G_BUS_TYPE_SYSTEM, bus_cancellable_,
      [](GObject*, GAsyncResult* result, gpointer data) {
        GDBusConnection* bus = g_bus_get_finish(result, nullptr);
        if (!bus) return;  // no system bus, or cancelled at shutdown
        // The pointer is used only after the bus check, since a cancelled call may arrive when the
        // object no longer exists.
        auto* self = static_cast<GtkDesktop*>(data);
        // The finish call handed over a reference, which shutdown releases after unsubscribing.
        self->system_bus_ = bus;
        self->sleep_subscription_ = g_dbus_connection_signal_subscribe(
            bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
            "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_sleep_signal, self,
            nullptr);
      },
      this);
}

void GtkDesktop::on_sleep_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant* parameters, gpointer data) {
  // g_variant_get requires a matching type, so a signal with other contents is ignored here.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean going_to_sleep = FALSE;
  g_variant_get(parameters, "(b)", &going_to_sleep);
  // The signal comes twice per sleep: with true just before it and with false after waking.
  static_cast<GtkDesktop*>(data)->logic_.on_power(going_to_sleep ? PowerEvent::suspend
                                                                 : PowerEvent::resume);
}

// --- Timers and the window's state ---------------------------------------------

uint64_t GtkDesktop::tick_count() { return get_tick_count_ms(); }

gboolean GtkDesktop::on_timer(gpointer data) {
  auto* timer = static_cast<TimerData*>(data);
  // Nothing reads the data after this call, so the logic may kill the very timer that is firing,
  // as drag_step does at the end of a drag.
  timer->self->logic_.on_timer(timer->id);
  // Timers repeat until kill_timer, a new set_timer with the same id, or shutdown.
  return G_SOURCE_CONTINUE;
}

void GtkDesktop::set_timer(int id, unsigned interval_ms) {
  // One id has at most one source. Setting a running timer again restarts its interval: a 750 ms
  // timer set anew after 500 ms fires 1250 ms after the first call.
  kill_timer(id);
  auto* data = new TimerData{this, id};
  timers_[id] = g_timeout_add_full(G_PRIORITY_DEFAULT, interval_ms, on_timer, data,
                                   [](gpointer p) { delete static_cast<TimerData*>(p); });
}

void GtkDesktop::kill_timer(int id) {
  auto it = timers_.find(id);
  // An id that is not running is ignored; g_source_remove would complain about an unknown source.
  if (it == timers_.end()) return;
  g_source_remove(it->second);
  timers_.erase(it);
}

bool GtkDesktop::is_minimized() { return minimized_; }
bool GtkDesktop::is_maximized() { return window_ && gtk_window_is_maximized(window_); }
bool GtkDesktop::is_active() {
  return window_ && !window_destroyed_ && gtk_window_is_active(window_);
}
void GtkDesktop::restore() {
  if (window_) gtk_window_unmaximize(window_);
}

// On false the two outputs are left as they were, so callers must check the result.
bool GtkDesktop::client_size(int& width, int& height) {
  if (!window_ || window_destroyed_) return false;
  width = gtk_widget_get_allocated_width(GTK_WIDGET(window_));
  height = gtk_widget_get_allocated_height(GTK_WIDGET(window_));
  return true;
}

bool GtkDesktop::left_button_down() {
  GdkDevice* pointer = window_ ? pointer_device(window_) : nullptr;
  GdkWindow* root = window_ ? gdk_screen_get_root_window(gtk_window_get_screen(window_)) : nullptr;
  if (!pointer || !root) return false;
  GdkModifierType mask = static_cast<GdkModifierType>(0);
  // Asked of the root window, the button state does not depend on the pointer being over this
  // window, which a fast drag can leave behind.
  gdk_window_get_device_position(root, pointer, nullptr, nullptr, &mask);
  return mask & GDK_BUTTON1_MASK;
}

bool GtkDesktop::cursor_position(ScreenPoint& point) {
  GdkDevice* pointer = window_ ? pointer_device(window_) : nullptr;
  if (!pointer) return false;
  // These are root coordinates, as in window_origin and move_window, so the drag may add and
  // subtract them freely.
  gdk_device_get_position(pointer, nullptr, &point.x, &point.y);
  return true;
}

bool GtkDesktop::window_origin(ScreenPoint& point) {
  if (!window_ || window_destroyed_) return false;
  gtk_window_get_position(window_, &point.x, &point.y);
  return true;
}

void GtkDesktop::move_window(ScreenPoint origin) {
  if (window_ && !window_destroyed_) gtk_window_move(window_, origin.x, origin.y);
}

void GtkDesktop::quit_loop() {
  // A window destroyed after a start-up failure has no loop to end.
  if (gtk_main_level() > 0) gtk_main_quit();
}

// --- The neighbours' entry points ------------------------------------------------

void GtkDesktop::close_auth_window() { kelvaris::close_auth_window(); }
// The qualifier is needed in these forwarders: the bare name would find the member itself and
// recurse without end.
void GtkDesktop::hide_browser_tabs() { kelvaris::hide_browser_tabs(); }
void GtkDesktop::close_browser_tabs() { kelvaris::close_browser_tabs(); }
void GtkDesktop::stop_all_runtime_jobs() { kelvaris::stop_all_runtime_jobs(); }
void GtkDesktop::reset_browser_tabs_on_profile_change() {
  kelvaris::reset_browser_tabs_on_profile_change();
}
void GtkDesktop::show_error(const std::string& text) { show_error_box(window_, text); }

// --- The page's window buttons --------------------------------------------------

WindowReport GtkDesktop::window_action(const std::string& action) {
  // An empty report tells the caller that there is no window to act on.
  if (!window_ || window_destroyed_) return {};
  if (action == "minimize") {
    gtk_window_iconify(window_);
  } else if (action == "maximize") {
    if (is_maximized()) {
      gtk_window_unmaximize(window_);
    } else {
      gtk_window_maximize(window_);
    }
  } else if (action == "close") {
    // Closed from the loop, after this answer, as a posted close would be.
    GtkWindow* window = GTK_WINDOW(g_object_ref(window_));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer w) {
          gtk_window_close(GTK_WINDOW(w));
          return G_SOURCE_REMOVE;
        },
        window, g_object_unref);
  } else if (action == "drag") {
    // This only records the start and sets a timer, so the answer does not wait for the drag to
    // end.
    logic_.on_start_drag();
  } else if (action == "notopmost") {
    gtk_window_set_keep_above(window_, FALSE);
  }
  // The window manager applies a maximise later; the answer tells what was asked.
  bool maximized = is_maximized();
  // From a normal window maximized_ is still false here, so the answer is true; from a maximised
  // one it is false. An unknown action changes nothing and just reads the state.
  if (action == "maximize") maximized = !maximized_;
  return {true, maximized};
}

}  // namespace kelvaris
