#pragma once
// The program's own child processes: found through /proc, ended at exit, and
// the piped child that runs an outside tool to completion.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kelvaris::platform {

// The processes whose parent is this process.
std::vector<pid_t> list_child_processes();

// Asks every child to end (SIGTERM), waits up to `grace` for them to go, then
// kills what is left (SIGKILL) and reaps it. Used at exit, so that no helper
// process of the program outlives it.
void end_child_processes(std::chrono::milliseconds grace);

// A child started to outlive the program: end_child_processes leaves it
// running, and a background thread reaps it should it end while we run.
void keep_child_process_at_exit(pid_t pid);

// What to start. The environment often carries access tokens: its texts are
// wiped once the child has been started, and when the launch is dropped.
struct PipedChildLaunch {
  std::string program;                   // a full path, run as it is (never searched)
  std::vector<std::string> arguments;    // after the program, each passed as it is
  std::vector<std::string> environment;  // "NAME=value": the child's whole environment
  std::string working_folder;

  PipedChildLaunch() = default;
  ~PipedChildLaunch();
  PipedChildLaunch(const PipedChildLaunch&) = delete;
  PipedChildLaunch& operator=(const PipedChildLaunch&) = delete;
  void wipe_environment();
};

// A program started with its standard input on one pipe and its standard
// output and error together on another, in a session (so a process group) of
// its own, with default signal handling and no descriptor of ours but the
// three. The object owns the child: going away, it ends the whole tree.
class PipedChild {
 public:
  enum class Start { started, no_pipes, not_started };

  PipedChild() = default;
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  // Starts the launch (at most once); its environment is wiped whatever the outcome.
  Start start(PipedChildLaunch& launch);

  // The read end of the output pipe, non-blocking.
  int output() const { return output_; }
  // The write end of the input pipe, handed over: the caller closes it.
  int take_input();

  // Waits up to `limit` for the child's exit, and for output when
  // `watch_output`; true once the child has ended (it is not reaped yet).
  bool wait(std::chrono::milliseconds limit, bool watch_output);
  bool has_ended();
  // Bytes the output pipe holds now; -1 when the check fails.
  long output_available() const;

  // Kills the process group and every descendant that left it (found through
  // /proc while the child still runs), waits for each to go, and reaps the
  // child. Later calls do nothing.
  void end_tree();
  // After end_tree: the exit code, 128 + the signal after a signal death, -1
  // when it could not be read.
  int exit_code() const { return exit_code_; }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool ended_ = false;
  bool reaped_ = false;
  int exit_code_ = -1;
};

}  // namespace kelvaris::platform
