// Saves and loads a 20 MiB page state document through the real profile-state
// path (JSON check, sealing, atomic write with its fsyncs; read, unsealing,
// JSON check), and compares it with an atomic write and a read of the same
// bytes without any of that. Prints throughput and the ratio.
// Then answers GET "/api/state" of a 29 MiB state over the loopback server, as
// at start-up (a state file this run did not write itself), and compares the
// time to the reply's first byte with reading, unsealing and checking it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/core/globals.h"
#include "host/core/helpers.h"
#include "host/core/json_object_check.h"
#include "host/core/profile_state.h"
#include "host/server/server.h"
#include "platform/data_protection.h"
#include "platform/net.h"

namespace {

constexpr std::size_t kStateSize = 20u << 20;
constexpr std::size_t kGetStateSize = 29u << 20;
constexpr int kRounds = 7;

// Chats with messages of mixed Latin and Cyrillic text, like a heavy user's state.
std::string make_state_document(std::size_t target_size) {
  nlohmann::json chats = nlohmann::json::array();
  std::size_t size = 0;
  for (int chat = 0; size < target_size; ++chat) {
    nlohmann::json messages = nlohmann::json::array();
    for (int m = 0; m < 40; ++m) {
      std::string text = "Message " + std::to_string(m) + " of chat " + std::to_string(chat) +
                         ": \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82, ";
      while (text.size() < 600) text += "the quick brown fox jumps over the lazy dog \"quoted\"\n";
      size += text.size() + 80;
      messages.push_back({{"role", m % 2 ? "assistant" : "user"},
                          {"content", text},
                          {"ts", 1700000000000LL + m},
                          {"tokens", m * 13}});
    }
    chats.push_back({{"id", "c" + std::to_string(chat)},
                     {"title", "Chat " + std::to_string(chat)},
                     {"messages", messages}});
  }
  return nlohmann::json{{"chats", chats}, {"lang", "en"}, {"version", 3}}.dump();
}

double seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The plain baseline reads the way the state load does: one sized buffer.
std::string read_all(const std::string& path) {
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) return bytes;
  bytes.resize(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(done);
  return bytes;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/kelvaris-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string folder = pattern;
  ::setenv("XDG_DATA_HOME", (folder + "/xdg").c_str(), 1);
  kelvaris::data_root = folder + "/data";
  const kelvaris::ProfileRef guest = kelvaris::get_active_profile();
  const std::string document = make_state_document(kStateSize);
  const std::string plain_path = folder + "/plain.json";
  const double mb = static_cast<double>(document.size()) / (1 << 20);

  std::vector<double> save, load, plain_save, plain_load;
  bool ok = kelvaris::save_profile_state(guest, document);  // warm-up, creates the key
  for (int round = 0; round < kRounds && ok; ++round) {
    save.push_back(seconds([&] { ok = ok && kelvaris::save_profile_state(guest, document); }));
    std::string loaded;
    load.push_back(seconds([&] { loaded = kelvaris::load_profile_state(guest); }));
    ok = ok && loaded == document;
    plain_save.push_back(
        seconds([&] { ok = ok && kelvaris::save_file_atomically(plain_path, document); }));
    std::string plain;
    plain_load.push_back(seconds([&] { plain = read_all(plain_path); }));
    ok = ok && plain == document;
  }
  // GET "/api/state" of a larger state, sealed the way the program seals it
  // but not by this run, so nothing of it is known before it is read.
  std::vector<double> get_first_byte, get_whole, read_unseal_check;
  const std::string big = make_state_document(kGetStateSize);
  const std::string entropy("g\0u\0e\0s\0t\0", 10);  // the guest profile's id in UTF-16LE
  const std::string state_file = kelvaris::get_profile_dir(guest) + "/state.dpapi";
  ok = ok && kelvaris::save_file_atomically(
                 state_file, kelvaris::data_protection::protect(big, entropy, "Kelvaris profile"));
  ok = ok && kelvaris::start_api_server();
  const std::string request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(kelvaris::api_server_port) +
                              "\r\nX-Kelvaris-Desktop: " + kelvaris::desktop_token +
                              "\r\nX-Kelvaris-Profile: " +
                              kelvaris::format_profile_version(guest) + "\r\n\r\n";
  std::vector<char> buffer(1 << 20);
  for (int round = 0; round < kRounds && ok; ++round) {
    read_unseal_check.push_back(seconds([&] {
      const std::string blob = read_all(state_file);
      const auto plain = kelvaris::data_protection::unprotect(blob, entropy);
      ok = ok && plain && kelvaris::is_json_object_text(plain->view(), 1000);
    }));
    const auto start = std::chrono::steady_clock::now();
    kelvaris::net::UniqueSocket socket(kelvaris::net::connect_loopback(kelvaris::api_server_port));
    ok = ok && socket.valid() &&
         kelvaris::net::send_some(socket.get(), request.data(), request.size()) ==
             static_cast<long>(request.size());
    std::size_t received = 0;
    std::string head;
    for (bool first = true; ok;) {
      const long n = kelvaris::net::receive_some(socket.get(), buffer.data(), buffer.size());
      if (n <= 0) break;
      if (first) {
        get_first_byte.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        head.assign(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(n), 16));
        first = false;
      }
      received += static_cast<std::size_t>(n);
    }
    get_whole.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    ok = ok && head.starts_with("HTTP/1.1 200 OK") && received > big.size();
  }
  kelvaris::app_running = false;

  std::filesystem::remove_all(folder);
  if (!ok) {
    std::fprintf(stderr, "state_save: a save, load or GET failed\n");
    return 1;
  }

  const double s = median(save), l = median(load), ps = median(plain_save), pl = median(plain_load);
  std::printf("document: %.1f MiB, median of %d rounds\n", mb, kRounds);
  std::printf("state save:        %7.1f ms  %7.1f MB/s\n", s * 1e3, mb / s);
  std::printf("state load:        %7.1f ms  %7.1f MB/s\n", l * 1e3, mb / l);
  std::printf("state save+load:   %7.1f ms  %7.1f MB/s\n", (s + l) * 1e3, mb / (s + l));
  std::printf("plain atomic write:%7.1f ms  %7.1f MB/s\n", ps * 1e3, mb / ps);
  std::printf("plain read:        %7.1f ms  %7.1f MB/s\n", pl * 1e3, mb / pl);
  std::printf("ratio save / plain write:           %.2fx\n", s / ps);
  std::printf("ratio save+load / plain write+read: %.2fx (target <= 1.30x)\n", (s + l) / (ps + pl));
  const double first = median(get_first_byte), whole = median(get_whole),
               base = median(read_unseal_check);
  std::printf("GET /api/state of %.1f MiB: first byte %7.1f ms, whole reply %7.1f ms\n",
              static_cast<double>(big.size()) / (1 << 20), first * 1e3, whole * 1e3);
  std::printf("read + unseal + check:   %7.1f ms\n", base * 1e3);
  std::printf("ratio GET first byte / read+unseal+check: %.2fx (target <= 2.00x)\n", first / base);
  // The first round meets memory the process never used before, as the one
  // GET at start-up does.
  std::printf("first round: GET first byte %7.1f ms, read + unseal + check %7.1f ms\n",
              get_first_byte.front() * 1e3, read_unseal_check.front() * 1e3);
  return 0;
}
