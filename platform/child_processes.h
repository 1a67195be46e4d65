#pragma once
// The program's own child processes: found through /proc, ended at exit, and
// the piped child that runs an outside tool to completion.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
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

// Starts `program` (a full path) with `arguments` detached from this program:
// a session of its own, default signal handling, /dev/null on 0..2,
// `fd_for_3` (when not -1) as descriptor 3 and no other descriptor, our
// environment, and `working_folder` as its folder unless empty. The child is
// reaped in the background; with `outlive_us` end_child_processes leaves it
// running. False when it could not be started.
bool start_detached_process(const std::string& program, const std::vector<std::string>& arguments,
                            const std::string& working_folder, int fd_for_3, bool outlive_us);

// How a process started to outlive the program ended, as its waiter thread
// (which reaps it while we run) saw it.
class ProcessExitWatch {
 public:
  // The exit code (128 + the signal after a signal death) once the process
  // has ended within `limit`; nothing while it runs.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  void set(int code);

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<int> code_;
};

// Starts `program` with `arguments` and exactly `environment` ("NAME=value"),
// in `working_folder`, detached as start_detached_process does with
// `outlive_us`: its own session, no death signal, /dev/null on 0..2 and no
// other descriptor. 0 with `watch` set, or the error of the failed start.
int start_outliving_process(const std::string& program, const std::vector<std::string>& arguments,
                            const std::vector<std::string>& environment,
                            const std::string& working_folder,
                            std::shared_ptr<ProcessExitWatch>& watch);

// What to start. The environment often carries access tokens: its texts are
// wiped once the child has been started, and when the launch is dropped.
struct PipedChildLaunch {
  std::string program;                   // a full path, run as it is (never searched)
  std::vector<std::string> arguments;    // after the program, each passed as it is
  std::vector<std::string> environment;  // "NAME=value": the child's whole environment
  std::string working_folder;
  // Standard error goes nowhere instead of joining standard output.
  bool discard_errors = false;
  // Standard input is /dev/null instead of a pipe (take_input then gives -1).
  bool input_from_null = false;
  // The folder to start in as a descriptor (O_PATH will do), used instead of
  // `working_folder` when not -1; it stays the caller's.
  int working_folder_fd = -1;

  PipedChildLaunch() = default;
  ~PipedChildLaunch();
  PipedChildLaunch(const PipedChildLaunch&) = delete;
  PipedChildLaunch& operator=(const PipedChildLaunch&) = delete;
  void wipe_environment();
};

// The process tree of one started child: its process group and every
// descendant that left it. The stand-in for a job object that kills on close.
class ChildTree {
 public:
  ChildTree() = default;
  ~ChildTree();
  ChildTree(const ChildTree&) = delete;
  ChildTree& operator=(const ChildTree&) = delete;

  // Takes over a child just started (the leader of its own session).
  void adopt(pid_t pid);
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Waits up to `limit` for the child's exit, and for `extra_fd` to turn
  // readable when it is not -1; true once the child has ended (not reaped yet).
  bool wait(std::chrono::milliseconds limit, int extra_fd);
  bool has_ended();
  // The exit code of an ended child that is not reaped yet (128 + the signal
  // after a signal death); -1 while it runs or when it cannot be read.
  int peek_exit_code() const;

  // Kills the group and the descendants that left it, without reaping. Safe
  // from another thread while the owner has not called end_tree.
  void kill_tree() const;
  // kill_tree, then waits for each to go and reaps the child. Later calls do nothing.
  void end_tree();
  int exit_code() const { return exit_code_; }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool ended_ = false;
  bool reaped_ = false;
  int exit_code_ = -1;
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
  void end_tree() { tree_.end_tree(); }
  // After end_tree: the exit code, 128 + the signal after a signal death, -1
  // when it could not be read.
  int exit_code() const { return tree_.exit_code(); }
  ChildTree& tree() { return tree_; }

 private:
  ChildTree tree_;
  int input_ = -1;
  int output_ = -1;
};

// What to start on a pseudo-terminal.
struct TerminalLaunch {
  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;  // wiped once started, as above
  std::string working_folder;
  unsigned short columns = 100;
  unsigned short rows = 30;

  TerminalLaunch() = default;
  ~TerminalLaunch();
  TerminalLaunch(const TerminalLaunch&) = delete;
  TerminalLaunch& operator=(const TerminalLaunch&) = delete;
  void wipe_environment();
};

// A program on a new pseudo-terminal: it leads a session of its own whose
// controlling terminal is the terminal's far side, with standard input,
// output and error on it. We keep only the near side (the master).
class TerminalChild {
 public:
  enum class Start { started, no_terminal, not_started };

  TerminalChild() = default;
  ~TerminalChild();
  TerminalChild(const TerminalChild&) = delete;
  TerminalChild& operator=(const TerminalChild&) = delete;

  Start start(TerminalLaunch& launch);
  // The near side, non-blocking; owned here until the object goes away.
  int terminal() const { return master_; }
  ChildTree& tree() { return tree_; }

 private:
  ChildTree tree_;
  int master_ = -1;
};

// Sets a terminal's size; false when the system refuses.
bool resize_terminal(int terminal_fd, unsigned short columns, unsigned short rows);

}  // namespace kelvaris::platform
