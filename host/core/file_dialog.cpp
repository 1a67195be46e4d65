/*
 * Hands each dialog request to one process-wide runner and reduces its answer to an outcome and a
 * path. The mutex guards only the pointer to the runner, which show_file_dialog copies before
 * calling it; run_file_dialog builds on that result. The last two functions are pure and need no
 * runner.
 */
#include "host/core/file_dialog.h"

#include <memory>
#include <mutex>

namespace kelvaris {
namespace {
std::mutex runner_mutex;
std::shared_ptr<FileDialogRunner> installed_runner;
}  // namespace

void set_file_dialog_runner(FileDialogRunner runner) {
  std::lock_guard lock(runner_mutex);
  installed_runner = runner ? std::make_shared<FileDialogRunner>(std::move(runner)) : nullptr;
}

FileDialogResult show_file_dialog(const FileDialogRequest& request) {
  std::shared_ptr<FileDialogRunner> runner;
  {
    std::lock_guard lock(runner_mutex);
    // The copy keeps a runner alive even if it is replaced mid-dialog, and the call below runs
    // unlocked, so waiting for the user does not block set_file_dialog_runner.
    runner = installed_runner;
  }
  if (!runner) return {};
  try {
    FileDialogResult result = (*runner)(request);
    if (result.outcome == FileDialogOutcome::chosen && result.path.empty())
      result.outcome = FileDialogOutcome::cancelled;
    return result;
  } catch (...) {
    return {FileDialogOutcome::cannot_open, {}};
  }
}

std::optional<std::string> run_file_dialog(const FileDialogRequest& request) {
  FileDialogResult result = show_file_dialog(request);
  if (result.outcome != FileDialogOutcome::chosen) return std::nullopt;
  return std::move(result.path);
}

nlohmann::json file_dialog_request_json(const FileDialogRequest& request) {
  nlohmann::json filters = nlohmann::json::array();
  for (const auto& [label, pattern] : request.filters) filters.push_back({label, pattern});
  return {{"kind", request.kind == FileDialogKind::save_file ? "save" : "folder"},
          {"title", request.title},
          {"suggestedName", request.suggested_name},
          {"filters", filters},
          {"defaultExtension", request.default_extension}};
}

std::string with_default_extension(const std::string& path, const std::string& extension) {
  if (extension.empty()) return path;
  const auto slash = path.find_last_of('/');
  // Only the last component counts: with "md", "/a.b/notes" becomes "/a.b/notes.md", while
  // "notes.txt" stays.
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) return path;
  return path + "." + extension;
}

}  // namespace kelvaris
