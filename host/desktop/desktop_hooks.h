#pragma once
// Entry points of neighbouring features that the main window and the main
// view call: the sign-in window, the workspace browser tabs, the runtime jobs
// and the dropped-file importer.
// Main thread only, except run_dropped_file_import, which runs on its own thread.
#include <string>

namespace kelvaris {

// The sign-in window (auth_window_gtk.cpp, the GTK program only): shows the
// address in it, creating it when there is none; closes it when there is one.
void open_auth_window(const std::string& url);
void close_auth_window();

// The workspace browser tabs (browser_tabs.h).
void hide_browser_tabs();
void close_browser_tabs();
void reset_browser_tabs_on_profile_change();
// Defined by the runtime jobs (workspace/runtime_jobs.h).
void stop_all_runtime_jobs();

// A message the page posted through window.chrome.webview, with the address
// of the document that sent it.
void handle_main_web_message(const std::string& source_uri, const std::string& message_json);

// The dropped-file importer's thread body (the path comes from
// file_url_to_path, services/dropped_files.h): posts what it read to the page.
void run_dropped_file_import(const std::string& path);

}  // namespace kelvaris
