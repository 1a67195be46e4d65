// The page's one route for local model servers: discovery, and when asked a
// start of "ollama serve" that outlives this program.
#include "integrations/model_servers.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "host/core/settings.h"
#include "platform/child_processes.h"
#include "platform/user.h"

// Answers one request from the page: it checks the JSON body, runs discovery and, if no listed
// server suits and a start was asked for, launches the found executable and probes it until it
// answers, exits or runs out of time. Ordinary requests hold one mutex from discovery to reply, so
// two of them can't both launch a server. Full port scans take a separate mutex and return
// discovery's reply directly, without launching anything or touching the remembered address.
extern char** environ;

namespace kelvaris {

// Guards ollama_last_url, and is held through the whole start wait, so a second ordinary request
// may block for over 15 seconds.
std::mutex ollama_mutex;
// Only ever tried, not waited on: a second full scan is turned away at once.
std::mutex ollama_scan_mutex;
std::string ollama_last_url;

namespace {

using json = nlohmann::json;

constexpr auto start_wait = std::chrono::seconds(15);
constexpr auto exit_wait = std::chrono::milliseconds(250);

json invalid_settings() { return json{{"ok", false}, {"error", "Invalid Ollama settings"}}; }

// The page never sends another type; one that comes anyway is refused as a
// whole rather than read as a default. "knownUrls" of another type is
// ignored, as discovery does with it.
bool fields_have_their_types(const json& body) {
  static const char* const texts[] = {"root", "lastUrl", "requiredProtocol"};
  static const char* const flags[] = {"strict", "scanAll", "start"};
  // contains() must come first, because operator[] on a const object is undefined for an absent
  // key. An absent field passes; an explicit null is refused.
  for (const char* name : texts)
    if (body.contains(name) && !body[name].is_string()) return false;
  for (const char* name : flags)
    if (body.contains(name) && !body[name].is_boolean()) return false;
  return true;
}

// Follows symbolic links and accepts any one of the three execute bits, so true does not prove
// that this user may run the file. A missing path gives false, not an exception.
bool is_executable_file(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::is_regular_file(status)) return false;
  using std::filesystem::perms;
  return (status.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) !=
         perms::none;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// An empty protocol accepts any successful reply. With "ollama" required, a reply listing only a
// "llamacpp" server gives false although its "ok" is true.
bool has_server_with_protocol(const std::string& protocol, const json& reply) {
  if (!reply.value("ok", false)) return false;
  if (protocol.empty()) return true;
  const auto servers = reply.find("servers");
  if (servers == reply.end() || !servers->is_array()) return false;
  return std::any_of(servers->begin(), servers->end(), [&](const json& entry) {
    return entry.is_object() && entry.value("protocol", std::string()) == protocol;
  });
}

std::string find_ollama_exe() {
  const std::string home = platform::current_user_home();
  if (!home.empty() && is_executable_file(home + "/.local/bin/ollama"))
    return home + "/.local/bin/ollama";
  if (is_executable_file("/usr/local/bin/ollama")) return "/usr/local/bin/ollama";
  // Only absolute entries: an empty or relative one would mean the current
  // folder, where anyone may have left a file of that name.
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  // With PATH set this condition stays true, so the break after the last entry is what ends the
  // loop. "/usr/bin::/opt/x" yields "/usr/bin", an empty entry that is skipped, then "/opt/x".
  while (!rest.empty() || path) {
    const std::size_t colon = rest.find(':');
    const std::string entry(rest.substr(0, colon));
    if (!entry.empty() && entry.front() == '/') {
      const std::string candidate = entry + (entry.back() == '/' ? "" : "/") + "ollama";
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

std::string reserve_loopback_url() {
  const int port = platform::reserve_loopback_port();
  return port > 0 ? "http://127.0.0.1:" + std::to_string(port) : std::string();
}

std::vector<std::string> build_ollama_environment(const std::string& address,
                                                  const std::vector<std::string>& own) {
  std::vector<std::string> entries;
  // The name and its "=" are 12 characters; comparing them in lower case drops every spelling,
  // leaving the child just the entry added below.
  for (const std::string& entry : own)
    if (lower(entry.substr(0, 12)) != "ollama_host=") entries.push_back(entry);
  entries.push_back("OLLAMA_HOST=" + address.substr(std::min<std::size_t>(7, address.size())));
  std::sort(entries.begin(), entries.end(),
            [](const std::string& a, const std::string& b) { return lower(a) < lower(b); });
  return entries;
}

std::vector<std::string> build_ollama_environment(const std::string& address) {
  std::vector<std::string> own;
  for (char** entry = environ; entry && *entry; ++entry) own.emplace_back(*entry);
  return build_ollama_environment(address, own);
}

json handle_ollama_start(std::string_view body_text) {
  try {
    // Parsing reports bad JSON as a discarded value instead of throwing; an empty body counts as
    // an object with no fields.
    json body = json::parse(body_text.empty() ? std::string_view("{}") : body_text, nullptr, false,
                            false);
    if (body.is_discarded() || !body.is_object() || !fields_have_their_types(body))
      return invalid_settings();
    const bool strict = body.value("strict", false);
    const bool scan_all = body.value("scanAll", false);

    if (scan_all && !strict) {
      std::unique_lock scan_lock(ollama_scan_mutex, std::try_to_lock);
      if (!scan_lock.owns_lock()) return json{{"ok", false}, {"reason", "scan_running"}};
      return discover_model_servers(body);
    }

    std::lock_guard lock(ollama_mutex);
    const std::string required = body.value("requiredProtocol", std::string());
    json reply = discover_model_servers(body);
    if (has_server_with_protocol(required, reply)) {
      ollama_last_url = reply["servers"][0].value("url", std::string());
      return reply;
    }
    // Discovery may have set this to true for a server of another protocol; the servers it found
    // stay in the reply.
    reply["ok"] = false;
    const std::string exe = find_ollama_exe();
    if (exe.empty()) {
      reply["reason"] = "not_installed";
      return reply;
    }
    if (!body.value("start", false)) {
      reply["reason"] = "not_running";
      return reply;
    }
    const std::string host_setting = normalize_model_server_url(get_ollama_host_setting());
    const std::string default_url = get_setting("ollama_default_url");
    // A strict request uses only its own root. Otherwise a host setting that doesn't normalise,
    // such as one naming a remote host, counts as unset and the default is used.
    std::string address = strict ? normalize_model_server_url(body.value("root", std::string()))
                                 : (host_setting.empty() ? default_url : host_setting);
    if (address.empty()) {
      reply["reason"] = "invalid_address";
      return reply;
    }
    if (!strict && host_setting.empty()) {
      // Something that is no suitable server holds the default port: start
      // on a free one instead. A user's OLLAMA_HOST or a typed address stays.
      std::vector<std::string> listeners;
      list_listening_loopback_urls(listeners);
      const std::string twin = "http://[::1]:" + address.substr(address.rfind(':') + 1);
      if (std::find(listeners.begin(), listeners.end(), address) != listeners.end() ||
          std::find(listeners.begin(), listeners.end(), twin) != listeners.end()) {
        const std::string reserved = reserve_loopback_url();
        // When no port could be reserved, the launch still goes ahead on the occupied address.
        if (!reserved.empty()) address = reserved;
      }
    }

    std::shared_ptr<platform::ProcessExitWatch> watch;
    const std::string folder = std::filesystem::path(exe).parent_path().string();
    const int error = platform::start_outliving_process(
        exe, {"serve"}, build_ollama_environment(address), folder, watch);
    if (error != 0) {
      reply["reason"] = "launch_failed";
      reply["win32Error"] = static_cast<unsigned>(error);
      reply["address"] = address;
      return reply;
    }
    // Checked only after a probe and a pause, so at least one probe runs and the last round may
    // end past the deadline.
    const auto deadline = std::chrono::steady_clock::now() + start_wait;
    for (;;) {
      // Strict, so each round probes just the new address; this replaces the reply of the first
      // discovery.
      reply = discover_model_servers(json{{"root", address}, {"strict", true}});
      if (reply.value("ok", false)) break;
      std::optional<int> ended;
      // Doubles as the pause between probes and returns early with a value once the process has
      // ended; without a watch, only the deadline stops the loop.
      if (watch) ended = watch->wait_for(exit_wait);
      else std::this_thread::sleep_for(exit_wait);
      if (ended) {
        reply["exitCode"] = static_cast<std::uint32_t>(*ended);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
    if (reply.value("ok", false)) {
      ollama_last_url = address;
      return reply;
    }
    // The launched server never answered, but a suitable one may have appeared elsewhere
    // meanwhile, so the original request is tried once more.
    json again = discover_model_servers(body);
    if (has_server_with_protocol(required, again)) {
      ollama_last_url = again["servers"][0].value("url", std::string());
      return again;
    }
    reply["reason"] = "startup_not_ready";
    reply["address"] = address;
    return reply;
  } catch (const std::exception&) {
    return json{{"ok", false}, {"error", "Ollama request failed"}};
  }
}

}  // namespace kelvaris
