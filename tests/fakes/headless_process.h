#pragma once
// Runs kelvaris-headless as a child process for tests and benchmarks: its data
// root in a fresh temporary folder, its standard input a pipe we hold, its
// ready line read back as the port and the token.
#include <sys/types.h>

#include <map>
#include <string>

namespace kelvaris::testing {

class HeadlessProcess {
 public:
  // Starts `program` with XDG_CONFIG_HOME and HOME pointed at a new temporary
  // folder, plus `extra_env`. Waits up to 10 s for the ready line.
  explicit HeadlessProcess(const std::string& program,
                           const std::map<std::string, std::string>& extra_env = {});
  ~HeadlessProcess();
  HeadlessProcess(const HeadlessProcess&) = delete;
  HeadlessProcess& operator=(const HeadlessProcess&) = delete;

  bool ready() const { return port_ > 0; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::string& home() const { return home_; }
  const std::string& ready_line() const { return ready_line_; }

  void send_signal(int signal_number);
  void close_stdin();
  // The exit code, or -1 when it has not ended within the time or died by a signal.
  int wait_exit(int timeout_ms);
  // Whatever the program wrote on standard error (read after it ended).
  std::string read_stderr();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1, stdout_fd_ = -1, stderr_fd_ = -1;
  int port_ = 0;
  std::string token_, home_, ready_line_;
  bool exited_ = false;
};

// Sends `request` to 127.0.0.1:port, optionally says it sends nothing more,
// and returns every byte of the reply until the server closes (or timeout).
std::string exchange_raw(int port, const std::string& request, bool half_close,
                         int timeout_ms = 5000);

// An HTTP reply taken apart; a bytes run that is no reply gives the status
// "<no reply> " followed by those bytes.
struct RawReply {
  std::string status, content_type, body;
  std::string head;  // the whole head, status line included
};
RawReply parse_raw_reply(const std::string& raw);

}  // namespace kelvaris::testing
