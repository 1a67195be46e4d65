// Local model servers: (1) a full scan against a plain non-blocking connect
// sweep of the same 2 x 65,535 ports (both families at once, batches of 512);
// (2) a chat turn's request (default address, start true) with an Ollama fake
// on the default port, against direct libcurl GETs of "/api/version" and
// "/api/tags" plus one refused connect per other candidate. Runs in an empty
// network namespace of its own when the system allows one.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <spawn.h>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "integrations/model_servers.h"
#include "platform/loopback_ports.h"

// Measures the model server discovery against hand-written equivalents on loopback. main first
// tries to move into an empty network namespace, then compares full scans with two sweeps running
// side by side, and last starts an Ollama fake and compares a chat turn's request with the same
// probes made directly. The namespace must come first, since the sockets, threads and fake that
// follow have to live inside it. Each round times both sides one after the other, so that they
// meet similar machine load.
extern char** environ;

namespace {

using kelvaris::bench::Clock;
using kelvaris::bench::median;
using kelvaris::bench::since;

// The new user namespace is what lets an ordinary user create the network one. The kernel refuses
// it to a process with several threads, so this has to run before main starts one.
bool enter_empty_network() {
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  // In a new network namespace the loopback interface exists but is down, and connects to it would
  // fail until it is brought up.
  std::strcpy(request.ifr_name, "lo");
  // The current flags are read first, so that the write below adds IFF_UP to them instead of
  // replacing them.
  bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (fd >= 0) close(fd);
  return up;
}

// The reference sweep: every port of one family, batches of 512, 80 ms each.
int sweep(bool ipv6) {
  int open = 0;
  // This makes 128 batches, the last from port 65025 with 511 ports. At 80 ms at most for the wait
  // in each, the waits of one family add up to no more than about 10 seconds.
  for (int first = 1; first <= 65535; first += 512) {
    std::vector<pollfd> set;
    for (int port = first; port < first + 512 && port <= 65535; ++port) {
      const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) continue;
      int rc;
      if (ipv6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
      // A connect to loopback may be decided at once: success counts as open here, a refusal goes
      // to the last branch, and only a pending one joins the poll set.
      if (rc == 0) {
        ++open;
        close(fd);
      } else if (errno == EINPROGRESS) {
        set.push_back({fd, POLLOUT, 0});
      } else {
        close(fd);
      }
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(80);
    while (!set.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // The remaining time shrinks with each pass, so a trickle of answers cannot stretch the
      // batch past its deadline.
      if (left <= 0 || poll(set.data(), set.size(), static_cast<int>(left)) <= 0) break;
      for (std::size_t i = 0; i < set.size();) {
        if (!set[i].revents) {
          ++i;
          continue;
        }
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        // POLLOUT is also raised when a connect has failed, so it does not prove an open port.
        // getpeername succeeds only on a connected socket and tells the two apart.
        if ((set[i].revents & POLLOUT) && getpeername(set[i].fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) ++open;
        close(set[i].fd);
        // The last entry takes the freed place and i stays where it is, so that the moved entry is
        // examined next.
        set[i] = set.back();
        set.pop_back();
      }
    }
    // Ports that gave no answer before the deadline are closed here and count as not open.
    for (const pollfd& p : set) close(p.fd);
  }
  return open;
}

bool refused(const char* address, int port) {
  const bool v6 = std::strchr(address, ':') != nullptr;
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  sockaddr_storage a{};
  socklen_t length;
  if (v6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&a);
    s->sin6_family = AF_INET6;
    inet_pton(AF_INET6, address, &s->sin6_addr);
    s->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof *s;
  } else {
    auto* s = reinterpret_cast<sockaddr_in*>(&a);
    s->sin_family = AF_INET;
    inet_pton(AF_INET, address, &s->sin_addr);
    s->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof *s;
  }
  const bool result = connect(fd, reinterpret_cast<sockaddr*>(&a), length) != 0;
  close(fd);
  return result;
}

void direct_get(CURL* curl, const char* url) {
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url);
  // An empty proxy string turns off proxies, including those set in the environment, so the
  // request goes straight to loopback.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &kelvaris::bench::append_bytes);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(curl);
}

}  // namespace

int main() {
  const bool isolated = enter_empty_network();
  std::printf("network: %s\n", isolated ? "an empty namespace of its own (loopback only)"
                                        : "the machine's loopback (no namespace could be made)");
  // The two sweeps together can hold 1,024 sockets at once, on top of the descriptors already
  // open, which is more than a common soft limit allows.
  kelvaris::platform::raise_descriptor_limit();
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // (1) Full scan against the reference sweep.
  std::vector<double> ours, reference;
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    int open6 = 0;
    // Both families run at the same time and are joined before the clock is read, so the reference
    // time is that of the slower one. The join also makes open6 ready to read.
    std::thread v6([&] { open6 = sweep(true); });
    const int open4 = sweep(false);
    v6.join();
    reference.push_back(since(start));
    start = Clock::now();
    const auto reply = kelvaris::discover_model_servers(nlohmann::json{{"scanAll", true}});
    ours.push_back(since(start));
    if (round == 0)
      std::printf("full scan: reference found %d open ports; ours %s\n", open4 + open6,
                  reply["portScan"].dump().c_str());
  }
  std::printf("full scan: ours %.0f ms, reference sweep %.0f ms, ratio %.2f (target <= 1.3)\n", median(ours),
              median(reference), median(ours) / median(reference));

  // (2) A chat turn's request with an Ollama fake on the default port.
  pid_t fake = -1;
  // These two entries are the fake's whole environment. The pointers passed to posix_spawn lead
  // into these strings, so they must outlive the call.
  std::vector<std::string> env_text{"OLLAMA_HOST=127.0.0.1:11434", "FAKE_OLLAMA_LIFETIME_S=120"};
  std::vector<char*> env{env_text[0].data(), env_text[1].data(), nullptr};
  char* argv[] = {const_cast<char*>(KELVARIS_FAKE_OLLAMA_PATH), const_cast<char*>("serve"), nullptr};
  if (posix_spawn(&fake, KELVARIS_FAKE_OLLAMA_PATH, nullptr, nullptr, argv, env.data()) != 0) return 1;
  // Waits until the port accepts a connection, at most 200 tries with 10 ms between them, about 2
  // seconds, so that the first round does not measure the fake's start-up.
  for (int i = 0; i < 200 && refused("127.0.0.1", 11434); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Removed from this process so that a value set by the user plays no part in the measured
  // requests.
  unsetenv("OLLAMA_HOST");
  const std::string body = R"({"root":"http://127.0.0.1:11434","start":true,"scanAll":false,"strict":false,)"
                           R"("requiredProtocol":"","lastUrl":"","knownUrls":[]})";
  std::vector<double> request, direct;
  // One handle serves all rounds, which lets libcurl keep its connection open from one GET to the
  // next.
  CURL* curl = curl_easy_init();
  int listed = 0;
  for (int round = 0; round < 40; ++round) {
    auto start = Clock::now();
    const auto reply = kelvaris::handle_ollama_start(body);
    request.push_back(since(start));
    listed = static_cast<int>(reply["servers"].size());
    start = Clock::now();
    direct_get(curl, "http://127.0.0.1:11434/api/version");
    direct_get(curl, "http://127.0.0.1:11434/api/tags");
    // The other candidates: the IPv6 side of the default port, and port 8080 in both families.
    // They are tried one after another, so their times add up.
    refused("::1", 11434);
    refused("127.0.0.1", 8080);
    refused("::1", 8080);
    direct.push_back(since(start));
  }
  curl_easy_cleanup(curl);
  kill(fake, SIGKILL);
  waitpid(fake, nullptr, 0);
  std::printf("chat turn's request: %d server(s) listed; ours %.2f ms, direct %.2f ms, ratio %.2f (target <= 1.5)\n",
              listed, median(request), median(direct), median(request) / median(direct));
  return 0;
}
