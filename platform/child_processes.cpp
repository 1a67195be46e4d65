#include "platform/child_processes.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace kelvaris::platform {
namespace {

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

void end_child_processes(std::chrono::milliseconds grace) {
  std::vector<pid_t> children = list_child_processes();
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

}  // namespace kelvaris::platform
