#pragma once
// The system's file dialogs, asked from any thread. The desktop program
// installs a runner that shows the dialog on the main loop and waits for the
// user; kelvaris-headless may install a file-backed fake. Without a runner
// (no window) every dialog counts as cancelled.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvaris {

enum class FileDialogKind { save_file, pick_folder };

struct FileDialogRequest {
  FileDialogKind kind = FileDialogKind::save_file;
  std::string title;
  std::string suggested_name;  // UTF-8 file name, save only
  // (label, pattern) pairs such as ("Markdown (*.md)", "*.md"); save only.
  std::vector<std::pair<std::string, std::string>> filters;
  // Added, with its dot, to a chosen name that has no extension ("md"); the
  // runner then asks before replacing an existing file of that name.
  std::string default_extension;
};

enum class FileDialogOutcome {
  chosen,
  cancelled,    // the user dismissed it, or it gave no local path
  cannot_open,  // the dialog itself could not be made or shown
};
struct FileDialogResult {
  FileDialogOutcome outcome = FileDialogOutcome::cancelled;
  std::string path;  // chosen only
};

using FileDialogRunner = std::function<FileDialogResult(const FileDialogRequest&)>;

void set_file_dialog_runner(FileDialogRunner runner);  // thread-safe; empty removes it
// Without a runner every dialog is cancelled; a runner that throws could not open.
FileDialogResult show_file_dialog(const FileDialogRequest& request);
// The chosen path, or nothing for any other outcome.
std::optional<std::string> run_file_dialog(const FileDialogRequest& request);

// The request as JSON, for fakes that record what was asked.
nlohmann::json file_dialog_request_json(const FileDialogRequest& request);

// The chosen name with the default extension added when its last component
// has none (a leading dot does not count as one).
std::string with_default_extension(const std::string& path, const std::string& extension);

}  // namespace kelvaris
