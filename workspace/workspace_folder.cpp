/*
 * Finds, stores and guards the workspace folder. get_workspace_info and handle_ws_pick read and
 * write the profile's workspace.txt under one mutex. resolve_workspace_path turns a caller's path
 * into an absolute one and lets relative_to_workspace decide whether it is inside; that test
 * compares names only, so the root must already be free of links.
 */
#include "workspace/workspace_folder.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

#include "host/core/file_dialog.h"
#include "host/core/helpers.h"
#include "host/core/profile.h"

namespace kelvaris {

std::mutex workspace_mutex;

namespace {

namespace fs = std::filesystem;

constexpr char kUseRelative[] = "Use a relative workspace path";
constexpr char kLeaves[] = "Path leaves the workspace";

// A path's elements without the empty one a trailing "/" leaves.
std::vector<std::string> elements_of(const fs::path& path) {
  // "/a/b/" gives "/", "a", "b", the same as "/a/b".
  std::vector<std::string> out;
  for (const fs::path& element : path)
    if (!element.empty()) out.push_back(element.string());
  return out;
}

// Matches "C:x" as well as "C:/x"; the colon must directly follow one ASCII letter.
bool starts_with_drive(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

}  // namespace

nlohmann::json get_workspace_info(std::string_view root) {
  std::lock_guard lock(workspace_mutex);
  std::string folder(root);
  if (folder.empty())
    folder = trim_whitespace(load_file_bytes(get_thread_profile_dir() + "/workspace.txt"));
  std::error_code ignored;
  // A missing folder is still an "ok" reply, so callers must look at "exists" before they use the
  // root.
  const bool exists = !folder.empty() && std::filesystem::is_directory(folder, ignored);
  return nlohmann::json{{"ok", true}, {"root", folder}, {"exists", exists}};
}

nlohmann::json handle_ws_pick() {
  FileDialogRequest request;
  request.kind = FileDialogKind::pick_folder;
  request.title = "Kelvaris \u2014 рабочая папка";
  // Shown before the lock is taken, so an open dialog does not hold up others that need the
  // workspace file.
  const FileDialogResult chosen = show_file_dialog(request);
  if (chosen.outcome == FileDialogOutcome::cannot_open)
    return {{"ok", false}, {"error", "Не удалось открыть выбор папки"}};
  if (chosen.outcome != FileDialogOutcome::chosen) return {{"ok", false}, {"cancelled", true}};
  bool saved = false;
  {
    std::lock_guard lock(workspace_mutex);
    const std::string profile_dir = get_thread_profile_dir();
    std::error_code error;
    fs::create_directories(profile_dir, error);
    // A folder that could not be created skips the write, and both failures end in the same error
    // reply.
    saved = !error && save_file_atomically(profile_dir + "/workspace.txt", chosen.path);
  }
  if (!saved) return {{"ok", false}, {"error", "Could not save this profile's workspace"}};
  return {{"ok", true}, {"root", chosen.path}, {"exists", true}};
}

// With root "/w/a", "/w/a/x/y" gives "x/y" while "/w/ab" gives nullopt, because "a" and "ab"
// differ as elements; a plain string prefix would accept it.
std::optional<std::string> relative_to_workspace(const std::string& root,
                                                 const std::string& absolute) {
  const std::vector<std::string> base = elements_of(root);
  const std::vector<std::string> full = elements_of(absolute);
  if (full.size() < base.size()) return std::nullopt;
  for (std::size_t i = 0; i < base.size(); ++i)
    if (base[i] != full[i]) return std::nullopt;
  std::string relative;
  for (std::size_t i = base.size(); i < full.size(); ++i) {
    if (!relative.empty()) relative += '/';
    relative += full[i];
  }
  return relative.empty() ? "." : relative;
}

std::string resolve_workspace_path(const std::string& root, std::string_view relative,
                                   bool full_access) {
  std::string path(relative.empty() ? std::string_view(".") : relative);
  // Must come before the tests below: a leading pair of backslashes is recognised as a "//" start
  // only after this.
  for (char& c : path)
    if (c == '\\') c = '/';
  // A drive or a "//" start (a network share, a device) names another root,
  // never a place inside this one.
  if (!full_access && (starts_with_drive(path) || path.starts_with("//")))
    throw std::runtime_error(kUseRelative);
  // An absolute path replaces the root in the join; containment judges it.
  const fs::path result = fs::weakly_canonical(fs::path(root) / fs::path(path));
  // By now ".." and links are resolved: with root "/w", "a/../../x" has become "/x" and fails
  // here.
  if (!full_access && !relative_to_workspace(root, result.string()))
    throw std::runtime_error(kLeaves);
  // A trailing slash can survive for a part that does not exist yet; the size test keeps "/"
  // itself.
  std::string absolute = result.string();
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  return absolute;
}

}  // namespace kelvaris
