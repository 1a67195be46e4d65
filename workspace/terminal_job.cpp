/*
 * Runs an interactive shell on a pseudo-terminal for one job. The job's thread launches the shell,
 * then only waits for its exit, a stop or a profile change, while a reader thread moves output
 * into the job's text and a writer thread passes queued input on. Text and status are shared under
 * state_mutex, the input descriptor under stdin_mutex. The teardown order matters: end the process
 * tree, wake the reader, join both threads, and only then close the descriptors.
 */
#include "workspace/terminal_job.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <thread>

#include "platform/child_processes.h"
#include "host/core/helpers.h"
#include "platform/user.h"
#include "subscriptions/subscriptions.h"

namespace kelvaris {
namespace {

constexpr std::size_t kReadSize = 16384;
constexpr std::size_t kBufferLimit = 2097152;
// Cutting to half the limit means another 1 MiB must arrive before the next cut, so the costly
// move of the text stays rare.
constexpr std::size_t kBufferTail = 1048576;
// What the reader still takes once the session is over: an escaped process
// that keeps writing must not keep it reading for ever.
constexpr std::size_t kFinalDrainLimit = kBufferLimit;
constexpr auto kWaitSlice = std::chrono::milliseconds(50);
// Recorded in the trace when the session was stopped instead of ending by itself.
constexpr int kStoppedExitCode = 125;

const char* const kNoTerminal = "Could not create pseudo-terminal";

// "/usr/bin/zsh" gives "zsh"; a path without a slash comes back whole.
std::string base_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Relative paths are refused because their meaning depends on the working folder. X_OK also holds
// for folders, hence the file test after it.
bool is_executable_file(const std::string& path) {
  return !path.empty() && path[0] == '/' && ::access(path.c_str(), X_OK) == 0 &&
         is_existing_file(path);
}

// Reads what the near side holds into the job's buffer. False once the far
// side is gone for good (every holder closed it) or reading fails.
bool read_available(RuntimeJob& job, int terminal, std::size_t budget, bool& drained) {
  char buffer[kReadSize];
  std::size_t taken = 0;
  drained = false;
  // The budget is tested between reads, so the last one may overshoot it by less than kReadSize.
  while (taken < budget) {
    const ssize_t count = ::read(terminal, buffer, sizeof buffer);
    if (count > 0) {
      // Held for one chunk and never during a read, so threads that look at the text wait only
      // briefly.
      std::lock_guard lock(job.state_mutex);
      append_terminal_output(job, std::string_view(buffer, static_cast<std::size_t>(count)));
      taken += static_cast<std::size_t>(count);
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno == EAGAIN) {
      drained = true;
      return true;
    }
    return false;  // 0, or EIO once no process holds the far side
  }
  // The budget is spent and more may be waiting; true sends the caller back to poll.
  return true;
}

// Holds its own reference to the job. The terminal descriptor stays the child's, which is sound
// only because this thread is joined before the child is destroyed.
void run_terminal_output_reader(RuntimeJobRef job, int terminal, int wake) {
  bool drained = false;
  for (;;) {
    // The poll has no timeout, so with a silent shell the wake descriptor is the way out.
    pollfd fds[2] = {{terminal, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the terminal, so a flood of output cannot put off the end.
    if (fds[1].revents != 0) {
      // The session is over: take what is already there, wait for nothing.
      read_available(*job, terminal, kFinalDrainLimit, drained);
      return;
    }
    // At most about 64 KiB is taken before wake is looked at again. A hang-up also sets revents,
    // and the read then returns false.
    if (fds[0].revents != 0 && !read_available(*job, terminal, kReadSize * 4, drained)) return;
  }
}

// An exception that leaves a thread's function ends the whole program, so a failed write becomes a
// stop request instead.
void run_terminal_input_writer(RuntimeJobRef job) {
  try {
    std::string chunk;
    while (take_runtime_job_input(*job, chunk)) write_runtime_job_stdin(*job, chunk);
  } catch (...) {
    // The session then ends as stopped on the wait loop's next pass.
    request_runtime_job_stop(*job);
  }
}

// Resetting the descriptor makes a second call harmless and keeps a reused number from being
// closed.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

TerminalShell find_terminal_shell() {
  TerminalShell shell;
  shell.program = find_executable_on_path("pwsh");
  if (!shell.program.empty()) {
    shell.name = "pwsh";
    shell.powershell = true;
    return shell;
  }
  const char* variable = std::getenv("SHELL");
  std::string candidate = variable != nullptr ? variable : "";
  if (!is_executable_file(candidate)) {
    candidate = platform::current_user_shell();
    const std::string name = base_name(candidate);
    // Both programs are executable and would pass the file test, but they exit at once, so they
    // are refused by name and /bin/sh takes over.
    if (name == "nologin" || name == "false" || !is_executable_file(candidate)) candidate.clear();
  }
  shell.program = candidate.empty() ? "/bin/sh" : candidate;
  // The name, not the path, later selects the shell's no-profile switches.
  shell.name = base_name(shell.program);
  return shell;
}

std::vector<std::string> terminal_shell_arguments(const TerminalShell& shell, bool no_profile) {
  if (shell.powershell) {
    std::vector<std::string> arguments{"-NoLogo", "-NoExit"};
    if (no_profile) arguments.emplace_back("-NoProfile");
    return arguments;
  }
  std::vector<std::string> arguments;
  // Bash wants its long options before single-letter ones, so "-i" is added last: "--noprofile
  // --norc -i". Shells other than bash and zsh get just "-i".
  if (no_profile && shell.name == "bash") arguments = {"--noprofile", "--norc"};
  if (no_profile && shell.name == "zsh") arguments = {"-f"};
  arguments.emplace_back("-i");
  return arguments;
}

// 0 becomes 20 and 1000 becomes 500; the bounds also let the later casts to unsigned short keep
// the value.
int clamp_terminal_columns(int columns) { return std::clamp(columns, 20, 500); }
int clamp_terminal_rows(int rows) { return std::clamp(rows, 5, 200); }

void append_terminal_output(RuntimeJob& job, std::string_view bytes) {
  job.text.append(bytes);
  job.output_total += bytes.size();
  if (job.text.size() > kBufferLimit) {
    // With 2098000 bytes held, cut is 1049424 and the last 1048576 stay. Adding cut to
    // output_dropped keeps output_total minus output_dropped equal to the text's size, so a
    // reader's position in the whole stream can still be mapped.
    const std::size_t cut = job.text.size() - kBufferTail;
    job.text.erase(0, cut);
    job.output_dropped += cut;
  }
}

void run_terminal_job(const RuntimeJobRef& job) {
  platform::TerminalChild child;
  int wake = -1;
  std::thread reader;
  std::thread writer;
  try {
    const nlohmann::json& options = job->options;
    // A member of the wrong type throws the JSON library's type error, which the catch below turns
    // into the job's error.
    const int columns = clamp_terminal_columns(options.value("cols", 100));
    const int rows = clamp_terminal_rows(options.value("rows", 30));
    const std::string root = options.value("root", std::string());
    const bool no_profile = options.value("noProfile", false);

    const TerminalShell shell = find_terminal_shell();
    platform::TerminalLaunch launch;
    launch.program = shell.program;
    launch.arguments = terminal_shell_arguments(shell, no_profile);
    launch.working_folder = root;
    launch.columns = static_cast<unsigned short>(columns);
    launch.rows = static_cast<unsigned short>(rows);
    std::map<std::string, std::string> changes{{"TERM", "xterm-256color"}};
    // Shells without a profile switch of their own read ENV at start.
    if (no_profile && !shell.powershell && shell.name != "bash" && shell.name != "zsh")
      changes["ENV"] = "";
    launch.environment = build_environment_entries(changes);

    switch (child.start(launch)) {
      case platform::TerminalChild::Start::started:
        break;
      case platform::TerminalChild::Start::no_terminal:
        throw std::runtime_error(kNoTerminal);
      case platform::TerminalChild::Start::not_started:
        throw std::runtime_error(shell.powershell ? "Could not launch interactive PowerShell"
                                                  : "Could not launch interactive shell");
    }
    // The writer's own descriptor, closed under stdin_mutex after the
    // threads are joined, independently of the reader's.
    int input = ::fcntl(child.terminal(), F_DUPFD_CLOEXEC, 3);
    wake = ::eventfd(0, EFD_CLOEXEC);
    // Only input needs closing here, as wake is closed at the end of the function. The shell
    // already runs at this point and is ended by the teardown below.
    if (input < 0 || wake < 0) {
      if (input >= 0) ::close(input);
      throw std::runtime_error(kNoTerminal);
    }
    {
      std::lock_guard lock(job->state_mutex);
      job->process = child.tree().pid();
      job->job_object = &child.tree();
      job->pseudoconsole = child.terminal();
      job->status = "running";
    }
    {
      // Must precede the writer thread, which finds its descriptor through the job.
      std::lock_guard lock(job->stdin_mutex);
      job->stdin_write = input;
    }
    reader = std::thread(run_terminal_output_reader, job, child.terminal(), wake);
    writer = std::thread(run_terminal_input_writer, job);

    bool ended = false;
    while (!job->stop_requested) {
      // Each wait lasts at most about 50 ms, which sets how soon a stop or a profile change is
      // noticed.
      if (child.tree().wait(kWaitSlice, -1)) {
        ended = true;
        break;
      }
      if (!is_profile_ref_current(job->profile)) request_runtime_job_stop(*job);
    }
    // The code we caused ourselves is recorded as such, not as the signal.
    const int code =
        ended && !job->stop_requested ? child.tree().peek_exit_code() : kStoppedExitCode;
    // The cast prints a negative code as a large number: -1 shows as 4294967295.
    append_runtime_job_trace(*job, "Terminal exit code: " +
                                       std::to_string(static_cast<unsigned>(code)));
    std::lock_guard lock(job->state_mutex);
    // A shell that ends by itself counts as completed, whatever its exit code.
    job->status = job->stop_requested ? "stopped" : "completed";
  } catch (const std::exception& failure) {
    std::lock_guard lock(job->state_mutex);
    job->status = "error";
    job->error = failure.what();
  }

  // Asked for after a normal exit too, so the writer joined below is not left waiting for more
  // input.
  request_runtime_job_stop(*job);
  {
    // These refer to the local child, which is destroyed on return, so they go before anything is
    // torn down.
    std::lock_guard lock(job->state_mutex);
    job->process = -1;
    job->job_object = nullptr;
    job->pseudoconsole = -1;
  }
  child.tree().end_tree();
  // The reader is woken, never left waiting for an end of output that an
  // escaped process holding the far side could keep back.
  if (wake >= 0) {
    // An eventfd takes exactly an 8-byte integer. The reader never reads it back, so wake stays
    // readable however late the reader polls.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wake, &one, sizeof one);
  }
  if (writer.joinable()) writer.join();
  if (reader.joinable()) reader.join();
  {
    std::lock_guard lock(job->stdin_mutex);
    close_fd(job->stdin_write);
  }
  close_fd(wake);
  // Comes last, after the threads are joined and the descriptors closed.
  job->finished = true;
}

}  // namespace kelvaris
