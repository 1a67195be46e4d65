#pragma once
// Local model servers: finding Ollama and llama.cpp servers on the loopback
// interface, and on request starting an Ollama server.
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loopback_ports.h"

namespace kelvaris {

// --- Discovery --------------------------------------------------------------
// settings: {"root","strict","scanAll","lastUrl","knownUrls"}. Answers
// {"checked","ok","servers"[, "portScan"]}; never fails and starts nothing.
nlohmann::json discover_model_servers(const nlohmann::json& settings);

// "http://host:port" for an acceptable loopback address, else "".
std::string normalize_model_server_url(std::string_view text);

// The server entry {"models","protocol","url"[, "version"]} or null.
nlohmann::json probe_model_server(const std::string& url);
// The parsed JSON of a GET of `path` on the host and port of `base_url`, or
// a value that is not an object when anything fails (no proxy, 450 ms
// time-outs, at most 1 MiB read within 2 s).
nlohmann::json fetch_model_server_json(const std::string& base_url, const std::string& path);

// Appends the URLs of the loopback TCP listeners (IPv4, then IPv6).
// `listening_ports`, when given, is set to the ports of every listening
// socket of either family, only when both tables were read and hold any.
void list_listening_loopback_urls(std::vector<std::string>& out,
                                  std::optional<std::set<std::uint16_t>>* listening_ports = nullptr);
// The same URLs from given kernel tables.
std::vector<std::string> loopback_listener_urls(const std::vector<platform::TcpListener>& ipv4,
                                                const std::vector<platform::TcpListener>& ipv6);
// Appends the URL of every open loopback port of the family; the ports tried.
int scan_loopback_ports(bool ipv6, std::vector<std::string>& out);
void run_ipv6_port_scan(std::vector<std::string>* out, int* tried);

// The address the Ollama server last logged it listens on, normalised, or "".
std::string load_ollama_log_address();
// The same taken from a log's text (only its last 128 KiB count).
std::string ollama_log_address_in(std::string_view log);
// OLLAMA_HOST of the process environment (1 to 1023 bytes), else "".
std::string get_ollama_host_setting();
// $XDG_DATA_HOME, else ~/.local/share; "" when neither is known.
std::string get_local_app_data_dir();

// What the candidate list is made of, besides the settings.
struct CandidateSources {
  std::string host_setting;  // normalised OLLAMA_HOST
  std::string last_url;      // ollama_last_url (ignored by a full scan)
  std::string log_address;
  std::vector<std::string> listeners;
  std::vector<std::string> scan_ipv4, scan_ipv6;
};
// The distinct candidates in probing order.
std::vector<std::string> model_server_candidates(const nlohmann::json& settings,
                                                 const CandidateSources& sources);

// --- Start ------------------------------------------------------------------
// body: the page's model-server settings as JSON text (empty counts as "{}").
// Failures come back inside the result.
nlohmann::json handle_ollama_start(std::string_view body);

extern std::mutex ollama_mutex;       // held for every request but a full scan
extern std::mutex ollama_scan_mutex;  // held by a full scan; only try-locked
extern std::string ollama_last_url;   // under ollama_mutex

bool has_server_with_protocol(const std::string& protocol, const nlohmann::json& reply);
// ~/.local/bin/ollama, /usr/local/bin/ollama, then "ollama" along the
// absolute entries of PATH: the first regular executable file, or "".
std::string find_ollama_exe();
// "http://127.0.0.1:<a port just free>", or "".
std::string reserve_loopback_url();
// The child's environment: `own` without OLLAMA_HOST, plus OLLAMA_HOST set to
// `address` without "http://", sorted ignoring case.
std::vector<std::string> build_ollama_environment(const std::string& address,
                                                  const std::vector<std::string>& own);
std::vector<std::string> build_ollama_environment(const std::string& address);

}  // namespace kelvaris
