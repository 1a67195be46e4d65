#include "platform/held_file.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/child_processes.h"
#include "platform/spawn_session.h"

extern char** environ;

namespace kelvaris::platform {

HeldFile::~HeldFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool HeldFile::open(const std::string& path) {
  if (fd_ >= 0) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat info{};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool HeldFile::read_all(const std::function<bool(std::string_view)>& piece,
                        std::size_t piece_bytes) const {
  if (fd_ < 0 || piece_bytes == 0) return false;
  std::string buffer(piece_bytes, '\0');
  off_t offset = 0;
  for (;;) {
    const ssize_t got = ::pread(fd_, buffer.data(), buffer.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    offset += got;
    if (!piece(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return false;
  }
}

bool HeldFile::start_detached(const std::string& program,
                              const std::vector<std::string>& arguments,
                              const std::string& working_folder) const {
  if (fd_ < 0) return false;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  bool ready = true;
  // Our descriptor is close-on-exec; a copy made onto 3 is not. When it
  // already is 3, a copy elsewhere first keeps the rule simple.
  int source = fd_;
  int moved = -1;
  if (source <= 3) {
    moved = fcntl(fd_, F_DUPFD_CLOEXEC, 10);
    ready = moved >= 0;
    source = moved;
  }
  for (int fd = 0; ready && fd <= 2; ++fd)
    ready = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                             fd == 0 ? O_RDONLY : O_WRONLY, 0) == 0;
  if (ready) ready = posix_spawn_file_actions_adddup2(&actions, source, 3) == 0;
  if (ready) ready = posix_spawn_file_actions_addclosefrom_np(&actions, 4) == 0;
  if (ready) ready = posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str()) == 0;
  if (ready) start_in_own_session(attributes);

  pid_t pid = -1;
  const int error =
      ready ? posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ) : -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (moved >= 0) ::close(moved);
  if (error != 0) return false;
  keep_child_process_at_exit(pid);
  return true;
}

}  // namespace kelvaris::platform
