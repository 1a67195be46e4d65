/*
 * Runs a program as a child process with its own temporary home and pipes on its standard streams,
 * and offers helpers for raw HTTP exchanges with a loopback port. The constructor spawns the child
 * and waits for one JSON line on its stdout, from which it takes the port and token. A failed step
 * does not throw: it leaves the later fields unset, so a test has to check them. The destructor
 * kills a child that has not been reaped, closes the pipes and deletes the home.
 */
#include "tests/fakes/headless_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "platform/net.h"

extern char** environ;

namespace kelvaris::testing {
namespace {

// Reads until a newline arrives or the time runs out.
std::string read_line(int fd, int timeout_ms) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Reading one byte at a time leaves everything after the newline in the pipe for later readers.
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd entry{fd, POLLIN, 0};
    // A timeout and a poll error both end the wait. The text so far is then returned without a
    // newline, while a complete line keeps its own.
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    line.push_back(c);
  }
  return line;
}

}  // namespace

HeadlessProcess::HeadlessProcess(const std::string& program,
                                 const std::map<std::string, std::string>& extra_env) {
  char pattern[] = "/tmp/kelvaris-test-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return;
  home_ = pattern;

  // A map holds one value per name, so later assignments replace inherited ones. The caller's
  // values come last and can override even HOME.
  std::map<std::string, std::string> env;
  for (char** item = environ; *item; ++item) {
    const std::string entry(*item);
    const std::size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["XDG_CONFIG_HOME"] = home_;
  env["HOME"] = home_;
  for (const auto& [name, value] : extra_env) env[name] = value;
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : env) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers refer into env_texts, so this loop starts only once that vector is complete;
  // growing it further could move the strings.
  for (std::string& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child, while the duplicates on 0, 1 and
  // 2 stay open. If the child inherited the write end of its own stdin, close_stdin() would never
  // give it an end of file.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(err, O_CLOEXEC) != 0)
    return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::string program_copy = program;
  char* argv[] = {program_copy.data(), nullptr};
  // posix_spawn does not search PATH, so the program must be given as a path.
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Stored before the result is checked, so the destructor closes them after a failed spawn too.
  // The child's ends are closed above, which lets reads here reach the end once the child's side
  // is gone.
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  ready_line_ = read_line(stdout_fd_, 10000);
  // With exceptions off, bad or empty text gives a discarded value, which fails the is_object()
  // test below.
  const nlohmann::json ready = nlohmann::json::parse(ready_line_, nullptr, false);
  if (ready.is_object() && ready.contains("port") && ready["port"].is_number_integer() &&
      ready.contains("token") && ready["token"].is_string()) {
    port_ = ready["port"].get<int>();
    token_ = ready["token"].get<std::string>();
  }
}

HeadlessProcess::~HeadlessProcess() {
  // Once wait_exit() has reaped the child, its pid may belong to another process, so it must not
  // be signalled again.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {stdin_fd_, stdout_fd_, stderr_fd_})
    if (fd >= 0) ::close(fd);
  if (!home_.empty()) {
    // The error_code form does not throw on a file system error, which matters in a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
}

void HeadlessProcess::send_signal(int signal_number) {
  if (pid_ > 0 && !exited_) ::kill(pid_, signal_number);
}

void HeadlessProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // Marks the descriptor as closed, so neither a second call nor the destructor closes a number
  // that may be in use again.
  stdin_fd_ = -1;
}

// Returns the exit code, or -1 for a timeout, a child ended by a signal or a child that never
// started. It polls every 10 ms, and a timeout of 0 still checks once.
int HeadlessProcess::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string HeadlessProcess::read_stderr() {
  std::string text;
  char buffer[4096];
  ssize_t n;
  // Blocks until every write end of the pipe is closed, so call it once the child has exited or is
  // about to.
  while (stderr_fd_ >= 0 && (n = ::read(stderr_fd_, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

std::string exchange_raw(int port, const std::string& request, bool half_close,
                         int timeout_ms) {
  net::UniqueSocket socket(net::connect_loopback(port));
  if (!socket.valid()) return "<connect failed>";
  std::size_t sent = 0;
  while (sent < request.size()) {
    const long n = net::send_some(socket.get(), request.data() + sent, request.size() - sent);
    // A failed send does not give up, since the peer may have answered before reading the whole
    // request.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (half_close) net::shutdown_sending(socket.get());
  std::string reply;
  char buffer[8192];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The reply counts as complete only when the peer closes. A peer that keeps the connection
    // open gives the bytes so far with this mark added.
    if (left.count() <= 0) return reply + "<timeout>";
    if (net::wait_readable(socket.get(), static_cast<int>(left.count())) ==
        net::WaitResult::timeout)
      continue;
    const long n = net::receive_some(socket.get(), buffer, sizeof buffer);
    if (n <= 0) return reply;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
}

RawReply parse_raw_reply(const std::string& raw) {
  RawReply reply;
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) {
    reply.status = "<no reply> " + raw;
    return reply;
  }
  reply.head = raw.substr(0, head_end);
  // "HTTP/1.1 " has 9 characters, so "HTTP/1.1 200 OK" gives "200 OK".
  reply.status = reply.head.substr(9, reply.head.find("\r\n") - 9);
  const std::size_t type = reply.head.find("\r\nContent-Type: ");
  if (type != std::string::npos) {
    // The searched text is 16 characters long, including the line break before it, which keeps the
    // match at the start of a header line. The case must match exactly.
    const std::size_t begin = type + 16;
    reply.content_type = reply.head.substr(begin, reply.head.find("\r\n", begin) - begin);
  }
  // The body is kept as received, so chunked replies still contain their size lines.
  reply.body = raw.substr(head_end + 4);
  return reply;
}

}  // namespace kelvaris::testing
