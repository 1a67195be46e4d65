#include "platform/child_processes.h"
#include "platform/spawn_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "platform/net.h"

namespace kelvaris::platform {
namespace {

// Children that must outlive the program (an update installer): never ended at exit.
std::mutex kept_mutex;
std::set<pid_t> kept_children;

void reap_kept_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(kept_mutex);
  kept_children.erase(pid);
}

// The parent's id from /proc/<pid>/stat; -1 when it cannot be read. The
// command name in brackets may hold spaces and brackets: read after the last ")".
pid_t parent_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(file, stat)) return -1;
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return -1;
  char state = 0;
  int parent = -1;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) return -1;
  return parent;
}

}  // namespace

std::vector<pid_t> list_child_processes() {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  if (!proc) return children;
  const pid_t self = getpid();
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (parent_of(static_cast<pid_t>(pid)) == self) children.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return children;
}

void keep_child_process_at_exit(pid_t pid) {
  {
    std::lock_guard lock(kept_mutex);
    kept_children.insert(pid);
  }
  try {
    std::thread(reap_kept_child, pid).detach();
  } catch (const std::system_error&) {
    // No thread to spare: init reaps it once we are gone.
  }
}

namespace {

// The spawn behind start_detached_process and start_outliving_process: 0 and
// the child's id, or the error of the failed start.
int spawn_detached(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& working_folder, int fd_for_3, char* const* envp,
                   pid_t& pid) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return ENOMEM;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return ENOMEM;
  }
  bool ready = true;
  // A copy made onto 3 is inheritable; a source that already is 0..3 would be
  // overwritten by the /dev/null openings, so it is copied out of the way first.
  int source = fd_for_3;
  int moved = -1;
  if (fd_for_3 >= 0 && fd_for_3 <= 3) {
    moved = fcntl(fd_for_3, F_DUPFD_CLOEXEC, 10);
    ready = moved >= 0;
    source = moved;
  }
  for (int fd = 0; ready && fd <= 2; ++fd)
    ready = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                             fd == 0 ? O_RDONLY : O_WRONLY, 0) == 0;
  if (ready && source >= 0) ready = posix_spawn_file_actions_adddup2(&actions, source, 3) == 0;
  if (ready) ready = posix_spawn_file_actions_addclosefrom_np(&actions, source >= 0 ? 4 : 3) == 0;
  if (ready && !working_folder.empty())
    ready = posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str()) == 0;
  if (ready) start_in_own_session(attributes);

  const int error =
      ready ? posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp) : ENOMEM;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (moved >= 0) ::close(moved);
  return error;
}

}  // namespace

std::optional<int> ProcessExitWatch::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  ended_.wait_for(lock, limit, [this] { return code_.has_value(); });
  return code_;
}

void ProcessExitWatch::set(int code) {
  {
    std::lock_guard lock(mutex_);
    code_ = code;
  }
  ended_.notify_all();
}

int start_outliving_process(const std::string& program, const std::vector<std::string>& arguments,
                            const std::vector<std::string>& environment,
                            const std::string& working_folder,
                            std::shared_ptr<ProcessExitWatch>& watch) {
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int error = spawn_detached(program, arguments, working_folder, -1, envp.data(), pid);
  if (error != 0) return error;
  watch = std::make_shared<ProcessExitWatch>();
  {
    std::lock_guard lock(kept_mutex);
    kept_children.insert(pid);
  }
  try {
    std::thread([pid, watch] {
      int status = 0;
      pid_t done = -1;
      while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      {
        std::lock_guard lock(kept_mutex);
        kept_children.erase(pid);
      }
      if (done != pid) watch->set(-1);
      else watch->set(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the waiter: init reaps it once we are gone, and the
    // caller only learns that it has not ended.
  }
  return 0;
}

bool start_detached_process(const std::string& program, const std::vector<std::string>& arguments,
                            const std::string& working_folder, int fd_for_3, bool outlive_us) {
  pid_t pid = -1;
  if (spawn_detached(program, arguments, working_folder, fd_for_3, environ, pid) != 0)
    return false;
  if (outlive_us) {
    keep_child_process_at_exit(pid);
    return true;
  }
  try {
    std::thread([pid] {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the reaper: the child stays a zombie until we exit.
  }
  return true;
}

void end_child_processes(std::chrono::milliseconds grace) {
  std::vector<pid_t> children = list_child_processes();
  {
    std::lock_guard lock(kept_mutex);
    std::erase_if(children, [](pid_t child) { return kept_children.count(child) > 0; });
  }
  for (pid_t child : children) kill(child, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!children.empty()) {
    std::erase_if(children, [](pid_t child) {
      // Reaped here, or already by whoever else waits for it.
      const pid_t done = waitpid(child, nullptr, WNOHANG);
      return done == child || (done < 0 && parent_of(child) != getpid());
    });
    if (children.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (pid_t child : children) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
}

// --- The piped child ---------------------------------------------------------
namespace {

// Through the system calls: Debian 12's C library declares the wrappers
// without C linkage, so a C++ program cannot link them.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_kill(int pidfd) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0));
}

struct ProcStat {
  char state = 0;
  pid_t parent = -1;
  pid_t group = -1;
};

bool read_proc_stat(pid_t pid, ProcStat& out) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(file, stat)) return false;
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  int parent = -1, group = -1;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &out.state, &parent, &group) != 3)
    return false;
  out.parent = parent;
  out.group = group;
  return true;
}

bool is_dead_state(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

template <typename Visit>
void for_each_process(Visit visit) {
  DIR* proc = opendir("/proc");
  if (!proc) return;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid > 0 && *end == '\0') visit(static_cast<pid_t>(pid));
  }
  closedir(proc);
}

// The children of `pid` from its threads' "children" files, which the kernel
// keeps for every thread; false when the kernel does not offer them.
bool read_children_files(pid_t pid, std::vector<pid_t>& children) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* folder = opendir(tasks.c_str());
  if (!folder) return true;  // gone: no children to find
  bool offered = true;
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    const std::string thread = tasks + "/" + entry->d_name;
    std::ifstream file(thread + "/children");
    if (!file) {
      // A thread that just ended has no folder; one without the file means
      // the kernel lacks it.
      if (access(thread.c_str(), F_OK) == 0 && access((thread + "/children").c_str(), F_OK) != 0)
        offered = false;
      continue;
    }
    long child = 0;
    while (file >> child) children.push_back(static_cast<pid_t>(child));
  }
  closedir(folder);
  return offered;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  if (read_children_files(pid, children)) return children;
  children.clear();
  for_each_process([&](pid_t candidate) {
    if (parent_of(candidate) == pid) children.push_back(candidate);
  });
  return children;
}

// Every live descendant of `root`, each as a pidfd so that a signal can never
// reach another process that reused its number. Read while `root` runs: once
// a process has ended, its children belong to init and are out of reach.
std::vector<int> open_descendants(pid_t root) {
  constexpr std::size_t limit = 4096;
  std::vector<int> pidfds;
  std::vector<pid_t> queue{root};
  for (std::size_t i = 0; i < queue.size() && queue.size() < limit; ++i) {
    for (pid_t child : children_of(queue[i])) {
      if (std::find(queue.begin(), queue.end(), child) != queue.end()) continue;
      const int pidfd = pidfd_open(child);
      if (pidfd < 0) continue;
      if (parent_of(child) != queue[i]) {  // ended, and its number taken by another
        close(pidfd);
        continue;
      }
      pidfds.push_back(pidfd);
      queue.push_back(child);
    }
  }
  return pidfds;
}

// True once no process of the group runs. Zombies count as gone: whoever
// adopted them reaps them (or, in some containers, never does).
bool group_has_live_members(pid_t group) {
  if (kill(-group, 0) != 0) return false;  // the usual case: nobody left at all
  bool live = false;
  for_each_process([&](pid_t pid) {
    ProcStat stat;
    if (!live && read_proc_stat(pid, stat) && stat.group == group && !is_dead_state(stat.state))
      live = true;
  });
  return live;
}

void close_if_open(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

PipedChildLaunch::~PipedChildLaunch() { wipe_environment(); }

void PipedChildLaunch::wipe_environment() {
  for (std::string& entry : environment) explicit_bzero(entry.data(), entry.size());
  environment.clear();
}

TerminalLaunch::~TerminalLaunch() { wipe_environment(); }

void TerminalLaunch::wipe_environment() {
  for (std::string& entry : environment) explicit_bzero(entry.data(), entry.size());
  environment.clear();
}

// --- The child's tree ----------------------------------------------------------

ChildTree::~ChildTree() {
  end_tree();
  close_if_open(pidfd_);
}

void ChildTree::adopt(pid_t pid) {
  pid_ = pid;
  // Without a pidfd (an old kernel) the waits fall back to their time limit.
  pidfd_ = pidfd_open(pid);
}

bool ChildTree::has_ended() {
  if (ended_ || pid_ <= 0) return true;
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == pid_)
    ended_ = true;
  return ended_;
}

int ChildTree::peek_exit_code() const {
  if (pid_ <= 0) return -1;
  if (reaped_) return exit_code_;
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != pid_)
    return -1;
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

bool ChildTree::wait(std::chrono::milliseconds limit, int extra_fd) {
  if (ended_ || pid_ <= 0) return true;
  pollfd fds[2];
  nfds_t count = 0;
  if (extra_fd >= 0) fds[count++] = {extra_fd, POLLIN, 0};
  const nfds_t exit_slot = count;
  if (pidfd_ >= 0) fds[count++] = {pidfd_, POLLIN, 0};
  if (poll(fds, count, static_cast<int>(limit.count())) < 0) return has_ended();  // EINTR
  // A pidfd turns readable only once the process has ended: no need to ask
  // the system while it is not.
  if (pidfd_ >= 0 && (fds[exit_slot].revents & POLLIN) == 0) return false;
  return has_ended();
}

void ChildTree::kill_tree() const {
  if (pid_ <= 0 || reaped_) return;
  // Found while the child still runs: once it has ended, its children belong
  // to init and are out of reach.
  const std::vector<int> others = open_descendants(pid_);
  // The child is not reaped yet, so its number still names its group.
  kill(-pid_, SIGKILL);
  for (int pidfd : others) {
    pidfd_kill(pidfd);
    close(pidfd);
  }
}

void ChildTree::end_tree() {
  if (pid_ <= 0 || reaped_) return;
  std::vector<int> others;
  if (!has_ended()) others = open_descendants(pid_);
  reaped_ = true;
  kill(-pid_, SIGKILL);
  for (int pidfd : others) pidfd_kill(pidfd);

  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  if (done == pid_) {
    if (WIFEXITED(status))
      exit_code_ = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
      exit_code_ = 128 + WTERMSIG(status);
  }
  ended_ = true;

  // A killed process goes within moments unless it is stuck in the kernel;
  // the bound keeps such a one from holding the caller forever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (group_has_live_members(pid_) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  for (int pidfd : others) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fd{pidfd, POLLIN, 0};
    if (left.count() > 0) poll(&fd, 1, static_cast<int>(left.count()));
    close(pidfd);
  }
}

// --- The piped child ---------------------------------------------------------

namespace {

std::vector<char*> pointers_of(std::string& first, std::vector<std::string>& rest) {
  std::vector<char*> pointers;
  pointers.push_back(first.data());
  for (std::string& text : rest) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

std::vector<char*> pointers_of(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Spawns with the actions the caller added, in a session of its own;
// returns the child's id or -1. Every descendant of ours but 0-2 is closed.
pid_t spawn_detached(posix_spawn_file_actions_t& actions, const std::string& program,
                     std::vector<std::string>& arguments, std::vector<std::string>& environment,
                     const std::string& working_folder) {
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return -1;
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!working_folder.empty())
    posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());
  start_in_own_session(attributes);
  std::string program_copy = program;
  std::vector<char*> argv = pointers_of(program_copy, arguments);
  std::vector<char*> envp = pointers_of(environment);
  pid_t pid = -1;
  const int error =
      posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  return error == 0 ? pid : -1;
}

}  // namespace

PipedChild::~PipedChild() {
  tree_.end_tree();
  close_if_open(input_);
  close_if_open(output_);
}

PipedChild::Start PipedChild::start(PipedChildLaunch& launch) {
  struct Wipe {
    PipedChildLaunch& launch;
    ~Wipe() { launch.wipe_environment(); }
  } wipe{launch};
  if (tree_.started()) return Start::not_started;
  // A write to an input the child has closed must be an error, not our death.
  net::ignore_sigpipe();

  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  if (pipe2(input, O_CLOEXEC) != 0) return Start::no_pipes;
  if (pipe2(output, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    return Start::no_pipes;
  }
  fcntl(output[0], F_SETFL, fcntl(output[0], F_GETFL) | O_NONBLOCK);

  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) == 0) {
    // The duplicates lose close-on-exec; every other descriptor is closed.
    if (launch.input_from_null)
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    else
      posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    if (launch.discard_errors)
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    else
      posix_spawn_file_actions_adddup2(&actions, output[1], 2);
    // Before spawn_detached's closefrom, which would close the descriptor.
    if (launch.working_folder_fd >= 0)
      posix_spawn_file_actions_addfchdir_np(&actions, launch.working_folder_fd);
    pid = spawn_detached(actions, launch.program, launch.arguments, launch.environment,
                         launch.working_folder_fd >= 0 ? std::string() : launch.working_folder);
    posix_spawn_file_actions_destroy(&actions);
  }
  launch.wipe_environment();
  close(input[0]);
  close(output[1]);
  if (pid <= 0) {
    close(input[1]);
    close(output[0]);
    return Start::not_started;
  }
  tree_.adopt(pid);
  if (launch.input_from_null) close_if_open(input[1]);
  input_ = input[1];
  output_ = output[0];
  return Start::started;
}

int PipedChild::take_input() {
  const int fd = input_;
  input_ = -1;
  return fd;
}

bool PipedChild::has_ended() { return tree_.has_ended(); }

bool PipedChild::wait(std::chrono::milliseconds limit, bool watch_output) {
  return tree_.wait(limit, watch_output ? output_ : -1);
}

long PipedChild::output_available() const {
  int available = 0;
  if (output_ < 0 || ioctl(output_, FIONREAD, &available) != 0) return -1;
  return available;
}

// --- The child on a pseudo-terminal -----------------------------------------

TerminalChild::~TerminalChild() {
  tree_.end_tree();
  close_if_open(master_);
}

TerminalChild::Start TerminalChild::start(TerminalLaunch& launch) {
  struct Wipe {
    TerminalLaunch& launch;
    ~Wipe() { launch.wipe_environment(); }
  } wipe{launch};
  if (tree_.started()) return Start::not_started;
  net::ignore_sigpipe();

  // posix_openpt + grantpt + unlockpt: what openpty does, but with the near
  // side close-on-exec from the start, so no other child inherits it.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return Start::no_terminal;
  char name[128] = {};
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    close(master);
    return Start::no_terminal;
  }
  // Opened here once, so that the size can be set before the child runs.
  const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    close(master);
    return Start::no_terminal;
  }
  winsize size{};
  size.ws_col = launch.columns;
  size.ws_row = launch.rows;
  ioctl(slave, TIOCSWINSZ, &size);

  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) == 0) {
    // The session is made before the file actions run: opening the far side
    // without O_NOCTTY makes it the new session's controlling terminal.
    posix_spawn_file_actions_addopen(&actions, 0, name, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
    pid = spawn_detached(actions, launch.program, launch.arguments, launch.environment,
                         launch.working_folder);
    posix_spawn_file_actions_destroy(&actions);
  }
  launch.wipe_environment();
  // Only the child holds the far side now: its last holder's end reaches us.
  close(slave);
  if (pid <= 0) {
    close(master);
    return Start::not_started;
  }
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  tree_.adopt(pid);
  master_ = master;
  return Start::started;
}

bool resize_terminal(int terminal_fd, unsigned short columns, unsigned short rows) {
  winsize size{};
  size.ws_col = columns;
  size.ws_row = rows;
  return ioctl(terminal_fd, TIOCSWINSZ, &size) == 0;
}

}  // namespace kelvaris::platform
