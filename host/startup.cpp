#include "host/startup.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "host/core/globals.h"
#include "host/core/helpers.h"
#include "host/core/resources.h"
#include "host/server/server.h"
#include "platform/loopback_ports.h"
#include "platform/process_info.h"

namespace kelvaris {
namespace {

constexpr int main_page_resource = 102;

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

}  // namespace

std::string data_root_for(const std::string& xdg_config_home, const std::string& home) {
  if (!xdg_config_home.empty()) return xdg_config_home + "/Kelvaris";
  if (!home.empty()) return home + "/.config/Kelvaris";
  return "./KelvarisData";
}

void init_data_paths() {
  data_root = data_root_for(env_or_empty("XDG_CONFIG_HOME"), env_or_empty("HOME"));
  // Private like the profile folders inside it, whatever the umask. Only the
  // last level is made; one that exists already is left as it is.
  ::mkdir(data_root.c_str(), 0700);
  state_path = data_root + "/state.json";
}

std::string exe_dir_of(const std::string& program_path) {
  const std::size_t slash = program_path.rfind('/');
  if (program_path.empty() || slash == std::string::npos) return ".";
  return program_path.substr(0, slash);
}

std::string get_exe_dir() { return exe_dir_of(platform::program_file_path()); }

void find_agent_server_dir_from(std::string base, const std::string& sub_folder,
                                const std::string& script, std::string& out_folder,
                                std::string& out_root) {
  // The program's folder and its first three ancestors; the nearest wins.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::string candidate = base + "/" + sub_folder;
    if (is_existing_file(candidate + "/" + script)) {
      out_folder = candidate;
      out_root = base;
      return;
    }
    const std::size_t slash = base.rfind('/');
    if (slash == std::string::npos) return;
    base.resize(slash);
  }
}

void find_agent_server_dir(const std::string& sub_folder, const std::string& script,
                           std::string& out_folder, std::string& out_root) {
  find_agent_server_dir_from(get_exe_dir(), sub_folder, script, out_folder, out_root);
}

std::string start_host_core_with(const std::function<std::string()>& load_main_page) {
  // A sweep of the loopback ports holds hundreds of sockets beside the
  // server's own connections: the usual soft limit of 1,024 is too tight.
  platform::raise_descriptor_limit();
  init_data_paths();
  find_agent_server_dir("opencode", "start-opencode.ps1", opencode_dir, opencode_root);
  find_agent_server_dir("antigravity", "start-antigravity.ps1", antigravity_dir,
                        antigravity_root);
  main_page_html = load_main_page();
  if (main_page_html.empty()) return "Не удалось загрузить встроенный ресурс интерфейса.";
  if (!start_api_server()) return "Не удалось запустить локальный сервер.";
  return {};
}

std::string start_host_core() {
  return start_host_core_with([] { return load_rcdata_resource(main_page_resource); });
}

}  // namespace kelvaris
