#include "platform/shell_open.h"
#include "platform/spawn_session.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace kelvaris::platform {
namespace {

constexpr auto result_wait_limit = std::chrono::seconds(10);

// The child's pid, or -1 when the program could not be started.
pid_t spawn_detached(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  start_in_own_session(attributes);

  pid_t pid = -1;
  const int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

void wait_for_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void reap_in_background(pid_t pid) {
  try {
    std::thread(wait_for_exit, pid).detach();
  } catch (const std::system_error&) {
    wait_for_exit(pid);  // no thread to spare: wait here rather than leave a zombie
  }
}

}  // namespace

bool shell_open(const std::string& target, ShellOpenWait wait) {
  // A target that starts with "-" would be read as an option by the launcher.
  const std::string argument = !target.empty() && target[0] == '-' ? "./" + target : target;
  pid_t pid = spawn_detached({"gio", "open", argument});
  if (pid < 0) pid = spawn_detached({"xdg-open", argument});
  if (pid < 0) return false;
  if (wait == ShellOpenWait::no) {
    reap_in_background(pid);
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + result_wait_limit;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      reap_in_background(pid);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kelvaris::platform
