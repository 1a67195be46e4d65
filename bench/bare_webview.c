// The reference for bench/browser_tabs.py: a bare WebKitGTK program that
// makes what a browser tab needs (a web context with its own data manager, and
// a view in a window) and loads a page several times. Prints one JSON line
// {"createMs": N, "navigateMs": [N, ...]}.
//
//     bench_bare_webview <data folder> <url> <loads>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

// Times how long a bare WebKitGTK view takes to create and then to load a page several times in a
// row. main shows the window first, times only the web objects, and enters the main loop, where an
// idle callback issues the first load. Each finished load records its time and starts the next
// one, until the wanted number is reached, the figures are printed and the loop quits. The
// callbacks share one Bench on main's stack, which stays valid because gtk_main returns before
// main does.
typedef struct {
  WebKitWebView* view;
  const char* url;
  int loads, done;
  gint64 started;
  double create_ms;
  GString* figures;
} Bench;

static void load_next(Bench* bench) {
  // The counter makes each address differ (?n=0, ?n=1 and so on), so no load repeats an earlier
  // one. The given URL must not have a query of its own.
  char* url = g_strdup_printf("%s?n=%d", bench->url, bench->done);
  bench->started = g_get_monotonic_time();
  webkit_web_view_load_uri(bench->view, url);
  g_free(url);
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  Bench* bench = data;
  // The signal fires for several stages of one load, and only the last one ends the measurement.
  if (event != WEBKIT_LOAD_FINISHED) return;
  const double ms = (double)(g_get_monotonic_time() - bench->started) / 1000.0;
  g_string_append_printf(bench->figures, "%s%.2f", bench->done ? "," : "", ms);
  // Counted up before load_next, which puts the new value in the address: with 3 loads the
  // addresses end in 0, 1 and 2. As the test follows a load, a count of 0 still loads once.
  if (++bench->done < bench->loads) {
    load_next(bench);
  } else {
    printf("{\"createMs\":%.2f,\"navigateMs\":[%s]}\n", bench->create_ms, bench->figures->str);
    fflush(stdout);
    gtk_main_quit();
  }
}

static gboolean start(gpointer data) {
  Bench* bench = data;
  load_next(bench);
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  if (argc != 4 || !gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "usage: bench_bare_webview <data folder> <url> <loads> (with a display)\n");
    return 2;
  }
  Bench bench = {0};
  bench.url = argv[2];
  bench.loads = atoi(argv[3]);
  bench.figures = g_string_new("");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window), overlay);
  gtk_widget_show_all(window);

  // Started after the window is shown, so the creation figure leaves out the cost of the window
  // itself.
  const gint64 t0 = g_get_monotonic_time();
  char* cache = g_strdup_printf("%s/Cache", argv[1]);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", argv[1], "base-cache-directory", cache, NULL);
  g_free(cache);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager, so this one can go.
  g_object_unref(data);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, NULL));
  g_object_unref(content);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), view);
  bench.create_ms = (double)(g_get_monotonic_time() - t0) / 1000.0;
  gtk_widget_show(view);
  bench.view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &bench);
  g_idle_add(start, &bench);
  gtk_main();
  g_object_unref(context);
  g_string_free(bench.figures, TRUE);
  return 0;
}
