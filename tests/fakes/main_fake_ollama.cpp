// A fake `ollama` program, put first on PATH by the tests. Started as
// `ollama serve`, it appends one JSON line {"argv","ollamaHost","pid","cwd"}
// to $FAKE_OLLAMA_RECORD (when set), then acts as $FAKE_OLLAMA_MODE says:
//   "serve" (the default): answers as an Ollama server on $OLLAMA_HOST;
//   "exit:N": exits at once with code N;
//   "silent": never binds, just waits.
// $FAKE_OLLAMA_MODE_FILE, when set, holds the mode on its first line instead.
// Models come from $FAKE_OLLAMA_MODELS (comma-separated, else "llama3:latest").
// It ends by itself after $FAKE_OLLAMA_LIFETIME_S seconds (default 60).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fakes/model_server_fake.h"

namespace {

// The fallback stands in only for an unset variable. One set to an empty text comes back empty, so
// an empty FAKE_OLLAMA_LIFETIME_S reads as 0 and alarm(0) sets no limit at all.
std::string env(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

// "host:port" with host 127.x.x.x, localhost or [::1]; -1 when it does not bind.
int listen_at(const std::string& host_port) {
  // Splits at the last colon because an IPv6 host has colons of its own: "[::1]:11434" gives the
  // host "[::1]" and the port 11434.
  const std::size_t colon = host_port.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = host_port.substr(0, colon);
  const int port = std::atoi(host_port.c_str() + colon + 1);
  // An opening bracket alone selects IPv6. The text inside is not parsed, and the bind below takes
  // the loopback address.
  const bool v6 = !host.empty() && host.front() == '[';
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Lets a restarted fake bind the same port while connections of the previous run still linger in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  int rc = -1;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (host == "localhost") host = "127.0.0.1";
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  if (rc != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Answers one request and leaves closing the descriptor to the caller. A client that ends or fails
// before its head or body is complete gets no reply.
void serve_one(int fd, const std::vector<std::string>& models) {
  std::string data;
  char buffer[4096];
  std::size_t head_end = std::string::npos;
  // The head may arrive in pieces, so the whole buffer is searched again after each read.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const long n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  kelvaris::fakes::RecordedRequest request;
  std::istringstream head(data.substr(0, head_end));
  head >> request.method >> request.target;
  std::size_t length = 0;
  std::string line;
  // The first line read here is what the extraction above left of the request line, which matches
  // no header.
  while (std::getline(head, line)) {
    if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0)
      length = static_cast<std::size_t>(std::atol(line.c_str() + 15));
  }
  // Reads may have run past the head, so the body starts with those bytes, 4 past head_end to skip
  // the blank line. With a length of 10 and 6 bytes here, the loop waits for 4 more.
  request.body = data.substr(head_end + 4);
  while (request.body.size() < length) {
    const long n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  const kelvaris::fakes::Reply reply = kelvaris::fakes::ollama_fake_reply(request, models, "0.9.1-fake");
  const std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                          (reply.status == 200 ? " OK" : " Not Found") +
                          "\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                          reply.body;
  std::size_t sent = 0;
  while (sent < out.size()) {
    // Without MSG_NOSIGNAL, a client that hung up early would end the whole process by SIGPIPE.
    const long n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Set before anything can block: SIGALRM's default action ends the process even inside pause()
  // or accept().
  alarm(static_cast<unsigned>(std::atoi(env("FAKE_OLLAMA_LIFETIME_S", "60").c_str())));
  const std::string record = env("FAKE_OLLAMA_RECORD");
  if (!record.empty()) {
    nlohmann::json args = nlohmann::json::array();
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    char cwd[PATH_MAX] = {0};
    if (!getcwd(cwd, sizeof(cwd))) cwd[0] = 0;
    // Appended before the mode is looked at, so runs that exit at once or stay silent are recorded
    // too, and repeated starts add lines.
    std::ofstream(record, std::ios::app)
        << nlohmann::json{{"argv", args}, {"ollamaHost", env("OLLAMA_HOST")}, {"pid", getpid()},
                          {"cwd", cwd}}
               .dump()
        << std::endl;
  }
  std::string mode = env("FAKE_OLLAMA_MODE", "serve");
  if (const std::string file = env("FAKE_OLLAMA_MODE_FILE"); !file.empty()) {
    std::ifstream in(file);
    // An empty first line means "serve", while a file that cannot be opened leaves the mode from
    // FAKE_OLLAMA_MODE in place.
    std::getline(in, mode);
    if (mode.empty()) mode = "serve";
  }
  if (mode.rfind("exit:", 0) == 0) return std::atoi(mode.c_str() + 5);
  if (mode == "silent") {
    for (;;) pause();
  }
  std::vector<std::string> models;
  std::stringstream list(env("FAKE_OLLAMA_MODELS", "llama3:latest"));
  // Empty names are dropped: "a,,b" gives two models.
  for (std::string m; std::getline(list, m, ',');)
    if (!m.empty()) models.push_back(m);
  const int listener = listen_at(env("OLLAMA_HOST", "127.0.0.1:11434"));
  if (listener < 0) return 1;
  // Connections are served one at a time; others wait in the listen queue meanwhile.
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    serve_one(fd, models);
    ::close(fd);
  }
}
