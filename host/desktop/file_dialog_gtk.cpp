// The system's file dialogs on GTK: GtkFileChooserNative (the desktop portal
// where there is one), run on the main loop while the asking thread waits.
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <future>
#include <memory>

#include "host/core/file_dialog.h"
#include "host/desktop/desktop_gtk.h"
#include "host/desktop/window_proc.h"

namespace kelvaris {
namespace {

GtkWindow* dialog_owner = nullptr;  // main thread only

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// GTK asks before replacing only the name the user typed; a name that gets
// the default extension added is asked about here.
bool confirm_replace(GtkWindow* owner, const std::string& path) {
  const std::string name = path.substr(path.find_last_of('/') + 1);
  GtkWidget* box = gtk_message_dialog_new(owner, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                          GTK_BUTTONS_YES_NO,
                                          "A file named \"%s\" already exists. Replace it?",
                                          name.c_str());
  const int answer = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  return answer == GTK_RESPONSE_YES;
}

FileDialogResult show_dialog(const FileDialogRequest& request) {
  const bool save = request.kind == FileDialogKind::save_file;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      request.title.empty() ? nullptr : request.title.c_str(), dialog_owner,
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr,
      nullptr);
  if (dialog == nullptr) return {FileDialogOutcome::cannot_open, {}};
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // A folder the program works in must be a local path, not a remote URI.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // A folder picker starts in the home folder rather than the recent-files
  // list, which holds no folders to pick.
  if (!save) gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
    for (const auto& [label, pattern] : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, label.c_str());
      gtk_file_filter_add_pattern(filter, pattern.c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
  }
  std::optional<std::string> chosen;
  while (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    gchar* file = gtk_file_chooser_get_filename(chooser);
    if (file == nullptr) break;
    std::string path = file;
    g_free(file);
    if (!save) {
      chosen = path;
      break;
    }
    const std::string completed = with_default_extension(path, request.default_extension);
    if (completed == path || !path_exists(completed) || confirm_replace(dialog_owner, completed)) {
      chosen = completed;
      break;
    }
    // Declined: the user picks another name.
    gtk_file_chooser_set_current_name(chooser, completed.substr(completed.find_last_of('/') + 1).c_str());
  }
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
  g_object_unref(dialog);
  if (!chosen) return {};
  return {FileDialogOutcome::chosen, std::move(*chosen)};
}

}  // namespace

void install_gtk_file_dialogs(GtkWindow* owner) {
  dialog_owner = owner;
  if (owner == nullptr) {
    set_file_dialog_runner(nullptr);
    return;
  }
  set_file_dialog_runner([](const FileDialogRequest& request) -> FileDialogResult {
    auto answer = std::make_shared<std::promise<FileDialogResult>>();
    std::future<FileDialogResult> future = answer->get_future();
    // The user decides in their own time: the request waits without a bound.
    // A task dropped unrun (the loop ended) breaks the promise: cancelled.
    const bool posted = post_to_main_thread([answer, request] {
      try {
        answer->set_value(dialog_owner != nullptr
                              ? show_dialog(request)
                              : FileDialogResult{FileDialogOutcome::cannot_open, {}});
      } catch (...) {
        answer->set_value(FileDialogResult{FileDialogOutcome::cannot_open, {}});
      }
    });
    if (!posted) return {FileDialogOutcome::cannot_open, {}};
    try {
      return future.get();
    } catch (...) {
      return {};
    }
  });
}

}  // namespace kelvaris
