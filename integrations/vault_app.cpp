// The Obsidian desktop app: its own vault list, whether its URL scheme has a
// handler, the Hexaforge page's vault choice, and URLs handed to the app.
#include "integrations/vault_app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "host/core/helpers.h"
#include "integrations/vault_common.h"
#include "platform/beneath.h"
#include "platform/child_processes.h"
#include "platform/local_files.h"
#include "platform/shell_open.h"

extern char** environ;

namespace kelvaris {
namespace {

// The folder of per-user application settings, where the app keeps its list.
std::string app_config_home() {
  std::string folder = resolve_env_dir("XDG_CONFIG_HOME", ".config");
  std::error_code ignored;
  // A relative or missing folder counts as no folder; the desktop handler turns the empty result
  // into a "config" error.
  if (folder.empty() || folder[0] != '/' || !std::filesystem::is_directory(folder, ignored))
    return {};
  return folder;
}

std::string find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string folder(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // Empty and relative entries are skipped, so the result does not depend on the current
    // directory: with PATH "bin::/usr/bin", just /usr/bin is searched.
    if (folder.empty() || folder[0] != '/') continue;
    const std::string candidate = folder + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Whether a desktop entry handles "obsidian://" URLs, as the desktop's own
// launchers decide it: the first line of `xdg-mime query default`.
bool is_app_installed() {
  const std::string program = find_on_path("xdg-mime");
  if (program.empty()) return false;
  platform::PipedChildLaunch launch;
  launch.program = program;
  launch.arguments = {"query", "default", "x-scheme-handler/obsidian"};
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    launch.environment.emplace_back(*entry);
  launch.discard_errors = true;
  platform::PipedChild child;
  if (child.start(launch) != platform::PipedChild::Start::started) return false;
  ::close(child.take_input());
  std::string output;
  // The limit is checked when a read finds no data yet; output that arrived before it is still
  // judged below.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    char buffer[4096];
    const ssize_t got = ::read(child.output(), buffer, sizeof buffer);
    if (got > 0) {
      // Past 64 KiB further output is read but dropped, so the child can go on writing while the
      // string stays bounded.
      if (output.size() < 65536) output.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0 || (errno != EAGAIN && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() > deadline) break;
    child.wait(std::chrono::milliseconds(100), true);
  }
  child.end_tree();
  const std::string line = trim_whitespace(output.substr(0, output.find('\n')));
  // ".desktop" is 8 characters, so the size test demands a name before the suffix; an empty
  // answer, meaning no handler, fails it too.
  return line.size() > 8 && line.ends_with(".desktop");
}

std::string lower(const std::string& text) { return to_lower_invariant_utf8(text); }

}  // namespace

nlohmann::json load_obsidian_vault_registry(const std::string& path) {
  nlohmann::json vaults = nlohmann::json::array();
  // The third argument turns off parse exceptions: damaged text gives a discarded value, which
  // fails the is_object test and ends in an empty list.
  const nlohmann::json list = nlohmann::json::parse(load_file_bytes(path), nullptr, false, false);
  if (!list.is_object() || !list.contains("vaults") || !list["vaults"].is_object()) return vaults;
  for (const auto& [key, value] : list["vaults"].items()) {
    if (!value.is_object() || !value.contains("path") || !value["path"].is_string()) continue;
    try {
      nlohmann::json vault = describe_vault_folder(value["path"].get<std::string>());
      // The app's own key for the vault, kept beside our "id"; the open URL needs this key, while
      // requests and settings use "id".
      vault["desktopId"] = key;
      vaults.push_back(std::move(vault));
    } catch (const std::exception&) {
      // A folder that is gone or not absolute is left out.
    }
  }
  return vaults;
}

nlohmann::json handle_obsidian_desktop_action(std::string_view action, const nlohmann::json& body) {
  const std::string config = app_config_home();
  if (config.empty()) throw ObsidianError("config", "The app settings folder is unavailable.");
  const nlohmann::json vaults = load_obsidian_vault_registry(config + "/obsidian/obsidian.json");
  // Damaged settings fail before the slower handler query runs.
  nlohmann::json settings = load_obsidian_settings();
  const bool installed = is_app_installed();

  const bool select = action == "desktop-select";
  const std::string wanted =
      select ? body_string(body, "vaultId") : body_string(settings, "hexaVaultId");
  const std::string documents = platform::user_special_folder("DOCUMENTS");
  // The automatic match applies while the settings have no "hexaVaultId" key at all. A stored
  // empty string counts as a choice, so someone who picked no vault is not given one again.
  const bool auto_match = !select && !settings.contains("hexaVaultId") && !documents.empty();
  const std::string match_path = lower(documents + "/Kelvaris");
  nlohmann::json selected = nullptr;
  for (const nlohmann::json& vault : vaults) {
    // The two tests cannot compete: automatic matching requires a missing key, and then the wanted
    // id is empty. The path comparison ignores case.
    if ((!wanted.empty() && vault["id"] == wanted) ||
        (auto_match && lower(vault["path"].get<std::string>()) == match_path)) {
      selected = vault;
      break;
    }
  }

  if (action == "desktop-open") {
    const std::string id = body_string(body, "vaultId");
    // Without a "vaultId" the app shows its own vault chooser.
    std::string url = "obsidian://choose-vault";
    if (!id.empty()) {
      const nlohmann::json* found = nullptr;
      for (const nlohmann::json& vault : vaults)
        if (vault["id"] == id) found = &vault;
      if (found == nullptr)
        throw ObsidianError("unavailable", "Open this folder as a vault in Obsidian first.");
      url = "obsidian://open?vault=" + encode_url_component((*found)["desktopId"].get<std::string>());
    }
    if (!installed || !platform::shell_open(url, platform::ShellOpenWait::for_result))
      throw ObsidianError("app_unavailable", "Obsidian is not installed.");
    return nlohmann::json{{"ok", true}};
  }
  if (select && !wanted.empty() && selected.is_null())
    throw ObsidianError("unavailable", "Vault no longer available");
  // An automatic match is saved as well, so a plain "desktop" request can write the settings;
  // later ones then find the vault by id. An explicit selection with an empty id stores "".
  if (select || (auto_match && !selected.is_null())) {
    settings["hexaVaultId"] = selected.is_null() ? std::string() : selected["id"].get<std::string>();
    if (!selected.is_null()) {
      if (!settings.contains("projectVaults") || !settings["projectVaults"].is_object())
        settings["projectVaults"] = nlohmann::json::object();
      settings["projectVaults"][selected["id"].get<std::string>()] = selected;
    }
    if (!save_obsidian_settings(settings)) throw ObsidianError("config", "Could not save vault selection");
  }
  return nlohmann::json{{"ok", true}, {"installed", installed}, {"vaults", vaults}, {"vault", selected}};
}

nlohmann::json handle_note_open(int root_fd, const NotePath& note) {
  // O_PATH yields a descriptor good enough for fstat without opening the note for reading, so a
  // note this process may not read still passes.
  const int opened = platform::open_beneath(root_fd, note.relative, O_PATH);
  struct stat info {};
  const bool regular = opened >= 0 && ::fstat(opened, &info) == 0 && S_ISREG(info.st_mode);
  if (opened >= 0) ::close(opened);
  if (!regular) throw ObsidianError("not_found", "Save the note before opening it in Obsidian.");
  const std::string url = "obsidian://open?path=" + encode_url_component(note.full);
  if (!platform::shell_open(url, platform::ShellOpenWait::for_result))
    throw ObsidianError("app_unavailable", "The desktop Obsidian app is not registered on this PC.");
  return nlohmann::json{{"ok", true}};
}

}  // namespace kelvaris
