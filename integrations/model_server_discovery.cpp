// Finding local model servers: the candidate addresses, their probes and the
// discovery reply.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "host/core/helpers.h"
#include "host/core/settings.h"
#include "integrations/model_servers.h"

namespace kelvaris {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t max_body_bytes = 1048576;
constexpr std::size_t log_tail_bytes = 131072;
constexpr std::size_t known_url_limit = 128;
constexpr int probe_threads = 8;
constexpr auto step_timeout = std::chrono::milliseconds(450);
constexpr auto body_time_limit = std::chrono::seconds(2);
constexpr auto helper_grace = std::chrono::milliseconds(2);

const std::regex& address_pattern() {
  static const std::regex pattern(
      R"(^http://(localhost|127(?:\.[0-9]{1,3}){3}|0\.0\.0\.0|\[::1?\])(?::([0-9]{1,5}))?(?:/v1)?/?$)",
      std::regex::ECMAScript | std::regex::icase);
  return pattern;
}

// One GET under the fetch's limits. libcurl's own time-outs are whole-second
// or whole-transfer ones, so the wait for each step is watched here.
struct Transfer {
  std::string body;
  bool too_big = false;
  Clock::time_point last_activity = Clock::now();
  Clock::time_point body_asked{};

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    t->last_activity = Clock::now();
    if (t->body.size() + n > max_body_bytes) {
      t->too_big = true;
      return 0;  // ends the transfer with an error
    }
    t->body.append(data, n);
    return n;
  }
  static std::size_t on_header(char*, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    // The body is asked for once the head has come; its 2 s run from there.
    t->last_activity = Clock::now();
    t->body_asked = t->last_activity;
    return size * count;
  }
};

bool is_loopback_v4(const std::array<std::uint8_t, 16>& a) { return a[0] == 127; }
bool is_any_v4(const std::array<std::uint8_t, 16>& a) {
  return a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
}
bool is_any_or_loopback_v6(const std::array<std::uint8_t, 16>& a) {
  for (int i = 0; i < 15; ++i)
    if (a[static_cast<std::size_t>(i)] != 0) return false;
  return a[15] == 0 || a[15] == 1;
}

// The candidates of one discovery and their results. Shared with the probe
// threads, which may take it up only after its caller has returned.
struct ProbeJob {
  std::vector<std::string> candidates;
  // The ports some socket listens on, when the kernel's tables said so.
  std::optional<std::set<std::uint16_t>> listening_ports;
  std::vector<json> slots;
  std::atomic<std::uint64_t> next{0};
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t done = 0;
};

// A plain-HTTP address of this computer's loopback with an explicit port on
// which no socket listens. Any other address is probed as it is.
bool is_unheard_loopback_url(std::string_view url, const std::set<std::uint16_t>& listening) {
  constexpr std::string_view scheme = "http://";
  if (url.substr(0, scheme.size()) != scheme) return false;
  url.remove_prefix(scheme.size());
  for (std::string_view host : {"127.0.0.1:", "localhost:", "[::1]:"}) {
    if (url.substr(0, host.size()) != host) continue;
    const std::string_view port = url.substr(host.size());
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (const char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535 && !listening.count(static_cast<std::uint16_t>(value));
  }
  return false;
}

void run_model_server_probe_worker(ProbeJob& job) {
  for (;;) {
    const std::uint64_t index = job.next.fetch_add(1);
    if (index >= job.candidates.size()) return;
    const std::string& url = job.candidates[index];
    // Nothing listens there: the connection would only be refused.
    json result = job.listening_ports && is_unheard_loopback_url(url, *job.listening_ports)
                      ? json(nullptr)
                      : probe_model_server(url);
    std::lock_guard lock(job.mutex);
    job.slots[index] = std::move(result);
    if (++job.done == job.candidates.size()) job.finished.notify_all();
  }
}

// The probing threads beside the caller, started on first use and kept:
// starting them anew for each discovery cost more than a chat turn's probes.
// Helpers join a job only once it has run for `helper_grace`: the usual list
// (one server and a few refused addresses) is done by the caller alone in a
// fraction of that, and waking several threads for it took longer than the
// probes themselves. A slow or silent candidate still gets the others probed
// beside it after the grace.
class ProbePool {
 public:
  // Never destroyed: its threads wait on it until the process ends.
  static ProbePool& get() {
    static ProbePool* pool = new ProbePool();
    return *pool;
  }
  // Offers the job to up to `helpers` of the threads: one of them waits out
  // the grace and, if work is left, calls in the rest. One that comes to the
  // job after the caller has finished the list finds nothing left and goes on.
  void help(const std::shared_ptr<ProbeJob>& job, std::size_t helpers) {
    if (threads_ == 0 || helpers == 0) return;
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back({job, std::min(helpers, threads_)});
    }
    wake_.notify_one();
  }

 private:
  struct Offer {
    std::shared_ptr<ProbeJob> job;
    std::size_t helpers;  // more than 0 for the one that waits out the grace
  };

  ProbePool() {
    for (int i = 1; i < probe_threads; ++i) {
      try {
        std::thread(&ProbePool::serve, this).detach();
        ++threads_;
      } catch (const std::system_error&) {
        break;  // the caller probes on its own
      }
    }
  }
  static bool work_left(const ProbeJob& job) { return job.next.load() < job.candidates.size(); }
  void serve() {
    for (;;) {
      Offer offer;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !waiting_.empty(); });
        offer = std::move(waiting_.front());
        waiting_.pop_front();
      }
      if (offer.helpers > 0) {
        std::this_thread::sleep_for(helper_grace);
        if (!work_left(*offer.job)) continue;
        if (offer.helpers > 1) {
          {
            std::lock_guard lock(mutex_);
            for (std::size_t i = 1; i < offer.helpers; ++i) waiting_.push_back({offer.job, 0});
          }
          wake_.notify_all();
        }
      }
      run_model_server_probe_worker(*offer.job);
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Offer> waiting_;
  std::size_t threads_ = 0;
};

}  // namespace

std::string normalize_model_server_url(std::string_view input) {
  if (input.empty()) return {};
  std::string text(input);
  if (text.size() < 3 || text.find("://") == std::string::npos) text = "http://" + text;
  std::smatch match;
  if (!std::regex_match(text, match, address_pattern())) return {};
  long port = 11434;
  if (match[2].matched) port = std::strtol(match[2].str().c_str(), nullptr, 10);
  if (port < 1 || port > 65535) return {};
  std::string host = match[1].str();
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "[::]") host = "[::1]";
  return "http://" + host + ":" + std::to_string(port);
}

namespace {

// Each probing thread keeps its transfer handles: no set-up per request, and
// the connection of a server's first answer serves its second request.
struct ProbeHandles {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  ProbeHandles() {
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 2L);
  }
  ~ProbeHandles() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  ProbeHandles(const ProbeHandles&) = delete;
  ProbeHandles& operator=(const ProbeHandles&) = delete;
};

// A GET's JSON as fetch_model_server_json answers it; `refused` tells whether
// nothing listened at the address, so no other path there needs asking.
json fetch_json(const std::string& base_url, const std::string& path, bool* refused) {
  if (refused) *refused = false;
  CURLU* parts = curl_url();
  if (!parts) return nullptr;
  bool usable = curl_url_set(parts, CURLUPART_URL, base_url.c_str(), 0) == CURLUE_OK;
  char* host = nullptr;
  if (usable) usable = curl_url_get(parts, CURLUPART_HOST, &host, 0) == CURLUE_OK && host &&
                       *host && std::strlen(host) <= 256;
  if (host) curl_free(host);
  if (usable) usable = curl_url_set(parts, CURLUPART_PATH, path.c_str(), 0) == CURLUE_OK &&
                       curl_url_set(parts, CURLUPART_QUERY, nullptr, 0) == CURLUE_OK;
  char* url = nullptr;
  if (usable) usable = curl_url_get(parts, CURLUPART_URL, &url, 0) == CURLUE_OK;
  curl_url_cleanup(parts);
  if (!usable) {
    if (url) curl_free(url);
    return nullptr;
  }
  const std::string target(url);
  curl_free(url);

  thread_local ProbeHandles handles;
  CURL* easy = handles.easy;
  CURLM* multi = handles.multi;
  if (!easy || !multi) return nullptr;
  curl_easy_reset(easy);
  Transfer t;
  json result = nullptr;
  curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "Kelvaris Ollama discovery");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return nullptr;
  int running = 1;
  bool failed = false;
  t.last_activity = Clock::now();
  while (running > 0) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      failed = true;
      break;
    }
    if (running == 0) break;
    const auto now = Clock::now();
    // Each wait (the connection, the answer's head, each further piece)
    // may take 450 ms; the body as a whole 2 s.
    if (now - t.last_activity > step_timeout) {
      failed = true;
      break;
    }
    if (t.body_asked != Clock::time_point{} && now - t.body_asked > body_time_limit) {
      failed = true;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 20, nullptr);
  }
  CURLcode code = CURLE_OK;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left))
    if (message->msg == CURLMSG_DONE) code = message->data.result;
  if (refused && !failed && running == 0) *refused = code == CURLE_COULDNT_CONNECT;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (!failed && running == 0 && code == CURLE_OK && status == 200 && !t.too_big)
    result = json::parse(t.body, nullptr, false, false);
  if (result.is_discarded()) result = nullptr;
  curl_multi_remove_handle(multi, easy);
  return result;
}

}  // namespace

json fetch_model_server_json(const std::string& base_url, const std::string& path) {
  return fetch_json(base_url, path, nullptr);
}

json probe_model_server(const std::string& url) {
  bool refused = false;
  const json version = fetch_json(url, "/api/version", &refused);
  if (refused) return nullptr;
  if (version.is_object() && version.contains("version") && version["version"].is_string()) {
    json tags = fetch_model_server_json(url, "/api/tags");
    if (tags.is_object() && tags.contains("models") && tags["models"].is_array())
      return json{{"url", url},
                  {"protocol", "ollama"},
                  {"models", std::move(tags["models"])},
                  {"version", version["version"]}};
  }
  const json list = fetch_model_server_json(url, "/v1/models");
  if (list.is_object() && list.contains("data") && list["data"].is_array()) {
    json models = json::array();
    for (const json& item : list["data"]) {
      if (!item.is_object()) continue;
      const auto id = item.find("id");
      const auto owner = item.find("owned_by");
      if (id == item.end() || !id->is_string() || owner == item.end() || !owner->is_string())
        continue;
      const std::string& by = owner->get_ref<const std::string&>();
      if (by == "llamacpp" || by == "llama.cpp") models.push_back(json{{"name", *id}});
    }
    if (!models.empty())
      return json{{"url", url}, {"protocol", "llamacpp"}, {"models", std::move(models)}};
  }
  return nullptr;
}

std::vector<std::string> loopback_listener_urls(const std::vector<platform::TcpListener>& ipv4,
                                                const std::vector<platform::TcpListener>& ipv6) {
  std::vector<std::string> urls;
  for (const platform::TcpListener& l : ipv4) {
    if (!is_any_v4(l.address) && !is_loopback_v4(l.address)) continue;
    std::string host = "127.0.0.1";
    if (!is_any_v4(l.address))
      host = std::to_string(l.address[0]) + "." + std::to_string(l.address[1]) + "." +
             std::to_string(l.address[2]) + "." + std::to_string(l.address[3]);
    urls.push_back("http://" + host + ":" + std::to_string(l.port));
  }
  for (const platform::TcpListener& l : ipv6)
    if (is_any_or_loopback_v6(l.address)) urls.push_back("http://[::1]:" + std::to_string(l.port));
  return urls;
}

void list_listening_loopback_urls(std::vector<std::string>& out,
                                  std::optional<std::set<std::uint16_t>>* listening_ports) {
  const auto ipv4 = platform::try_read_tcp_listeners(false);
  const auto ipv6 = platform::try_read_tcp_listeners(true);
  const std::vector<platform::TcpListener> none;
  for (std::string& url : loopback_listener_urls(ipv4 ? *ipv4 : none, ipv6 ? *ipv6 : none))
    out.push_back(std::move(url));
  // Empty tables are not trusted: a sandbox may answer the query with
  // nothing, and every loopback candidate would then go unprobed.
  if (!listening_ports || !ipv4 || !ipv6 || (ipv4->empty() && ipv6->empty())) return;
  listening_ports->emplace();
  for (const auto* table : {&*ipv4, &*ipv6})
    for (const platform::TcpListener& l : *table) (*listening_ports)->insert(l.port);
}

int scan_loopback_ports(bool ipv6, std::vector<std::string>& out) {
  std::vector<int> ports;
  const int tried = platform::scan_loopback_ports(ipv6, ports);
  const std::string prefix = ipv6 ? "http://[::1]:" : "http://127.0.0.1:";
  for (int port : ports) out.push_back(prefix + std::to_string(port));
  return tried;
}

void run_ipv6_port_scan(std::vector<std::string>* out, int* tried) {
  *tried = scan_loopback_ports(true, *out);
}

std::string ollama_log_address_in(std::string_view log) {
  if (log.size() > log_tail_bytes) log = log.substr(log.size() - log_tail_bytes);
  static const std::regex pattern(
      R"(Listening on ((?:localhost|127(?:\.[0-9]{1,3}){3}|0\.0\.0\.0|\[::1?\]):[0-9]{1,5})\b)",
      std::regex::ECMAScript | std::regex::icase);
  std::string result;
  for (auto it = std::cregex_iterator(log.data(), log.data() + log.size(), pattern);
       it != std::cregex_iterator(); ++it)
    result = normalize_model_server_url((*it)[1].str());
  return result;
}

std::string load_ollama_log_address() {
  const std::string folder = get_local_app_data_dir();
  if (folder.empty()) return {};
  std::ifstream file(folder + "/Ollama/server.log", std::ios::binary);
  if (!file) return {};
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  if (size <= 0) return {};
  const std::streamoff start =
      size > static_cast<std::streamoff>(log_tail_bytes) ? size - static_cast<std::streamoff>(log_tail_bytes) : 0;
  file.seekg(start);
  std::string tail(static_cast<std::size_t>(size - start), '\0');
  file.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  tail.resize(static_cast<std::size_t>(file.gcount()));
  return ollama_log_address_in(tail);
}

std::string get_ollama_host_setting() {
  const char* value = std::getenv("OLLAMA_HOST");
  if (!value) return {};
  const std::size_t size = std::strlen(value);
  return size >= 1 && size <= 1023 ? std::string(value) : std::string();
}

std::string get_local_app_data_dir() { return resolve_env_dir("XDG_DATA_HOME", ".local/share"); }

std::vector<std::string> model_server_candidates(const json& settings,
                                                 const CandidateSources& sources) {
  const auto text_field = [&](const char* name) {
    const auto it = settings.find(name);
    return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const auto flag = [&](const char* name) {
    const auto it = settings.find(name);
    return it != settings.end() && it->is_boolean() && it->get<bool>();
  };
  const std::string root = normalize_model_server_url(text_field("root"));
  const bool strict = flag("strict");
  const bool scan = !strict && flag("scanAll");
  std::vector<std::string> list;
  if (strict) {
    list.push_back(root);
  } else {
    const std::string default_url = get_setting("ollama_default_url");
    if (!root.empty() && root != default_url && root != "http://localhost:11434")
      list.push_back(root);
    list.push_back(sources.host_setting);
    list.push_back(scan ? std::string() : sources.last_url);
    list.push_back(normalize_model_server_url(text_field("lastUrl")));
    list.push_back(root);
    list.push_back(sources.log_address);
    list.push_back(default_url);
    list.push_back("http://[::1]:11434");
    list.push_back("http://127.0.0.1:8080");
    list.push_back("http://[::1]:8080");
    const auto known = settings.find("knownUrls");
    if (known != settings.end() && known->is_array()) {
      std::size_t position = 0;
      for (const json& item : *known) {
        if (position++ >= known_url_limit) break;
        if (item.is_string()) list.push_back(normalize_model_server_url(item.get<std::string>()));
      }
    }
    list.insert(list.end(), sources.listeners.begin(), sources.listeners.end());
    if (scan) {
      list.insert(list.end(), sources.scan_ipv4.begin(), sources.scan_ipv4.end());
      list.insert(list.end(), sources.scan_ipv6.begin(), sources.scan_ipv6.end());
    }
  }
  std::vector<std::string> distinct;
  std::set<std::string> seen;
  for (std::string& url : list)
    if (!url.empty() && seen.insert(url).second) distinct.push_back(std::move(url));
  return distinct;
}

json discover_model_servers(const json& settings) {
  const auto strict_it = settings.find("strict");
  const bool strict = strict_it != settings.end() && strict_it->is_boolean() && strict_it->get<bool>();
  const auto scan_it = settings.find("scanAll");
  const bool scan = !strict && scan_it != settings.end() && scan_it->is_boolean() && scan_it->get<bool>();

  CandidateSources sources;
  std::optional<std::set<std::uint16_t>> listening_ports;
  int tried4 = 0, tried6 = 0;
  if (!strict) {
    sources.host_setting = normalize_model_server_url(get_ollama_host_setting());
    // A full scan runs without ollama_mutex, so it may not read the last URL.
    if (!scan) sources.last_url = ollama_last_url;
    sources.log_address = load_ollama_log_address();
    // A full scan finds servers that started after the tables were read, so
    // only the usual list skips the ports nobody listened on.
    list_listening_loopback_urls(sources.listeners, scan ? nullptr : &listening_ports);
    if (scan) {
      std::thread ipv6;
      try {
        ipv6 = std::thread(run_ipv6_port_scan, &sources.scan_ipv6, &tried6);
      } catch (const std::system_error&) {
        // No thread to spare: the IPv6 half runs after the IPv4 half.
      }
      tried4 = scan_loopback_ports(false, sources.scan_ipv4);
      if (ipv6.joinable()) ipv6.join();
      else run_ipv6_port_scan(&sources.scan_ipv6, &tried6);
    }
  }
  std::vector<std::string> candidates = model_server_candidates(settings, sources);

  auto job = std::make_shared<ProbeJob>();
  job->candidates = std::move(candidates);
  job->listening_ports = std::move(listening_ports);
  job->slots.resize(job->candidates.size());
  // The calling thread is one of the (at most 8) probers, so the first
  // candidate, usually the answer, is probed at once; the others join later
  // when the list takes longer (see ProbePool).
  if (job->candidates.size() > 1) ProbePool::get().help(job, job->candidates.size() - 1);
  run_model_server_probe_worker(*job);
  {
    std::unique_lock lock(job->mutex);
    job->finished.wait(lock, [&] { return job->done == job->candidates.size(); });
  }

  json servers = json::array();
  for (json& slot : job->slots)
    if (slot.is_object()) servers.push_back(std::move(slot));
  json reply{{"checked", job->candidates.size()}, {"ok", !servers.empty()}, {"servers", std::move(servers)}};
  if (scan) reply["portScan"] = json{{"ipv4", tried4}, {"ipv6", tried6}};
  return reply;
}

}  // namespace kelvaris
