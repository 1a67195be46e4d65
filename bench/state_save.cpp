// Saves and loads a 20 MiB page state document through the real profile-state
// path (JSON check, sealing, atomic write with its fsyncs; read, unsealing,
// JSON check), and compares it with an atomic write and a read of the same
// bytes without any of that. Prints throughput and the ratio.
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
#include "host/core/profile_state.h"

namespace {

constexpr std::size_t kTargetSize = 20u << 20;
constexpr int kRounds = 7;

// Chats with messages of mixed Latin and Cyrillic text, like a heavy user's state.
std::string make_state_document() {
  nlohmann::json chats = nlohmann::json::array();
  std::size_t size = 0;
  for (int chat = 0; size < kTargetSize; ++chat) {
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
  const std::string document = make_state_document();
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
  std::filesystem::remove_all(folder);
  if (!ok) {
    std::fprintf(stderr, "state_save: a save or load failed\n");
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
  return 0;
}
