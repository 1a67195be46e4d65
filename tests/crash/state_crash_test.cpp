// Kills a process that keeps saving the profile state at random moments and
// checks after every kill that the state file still opens to one whole
// document that was saved: the last one acknowledged, or the one in flight.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "host/core/globals.h"
#include "host/core/profile_state.h"
#include "tests/crash/state_document.h"
#include "tests/support/temp_folder.h"

extern char** environ;

namespace kelvaris {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;

struct Child {
  pid_t pid = -1;
  int acks = -1;  // read end of the child's standard output
};

Child start_child(uint64_t first) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  const std::string first_text = std::to_string(first);
  char* argv[] = {const_cast<char*>(STATE_SAVE_CHILD_PATH), data_root.data(),
                  const_cast<char*>(first_text.c_str()), nullptr};
  Child child;
  if (::posix_spawn(&child.pid, STATE_SAVE_CHILD_PATH, &actions, nullptr, argv, environ) != 0)
    child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  child.acks = fds[0];
  return child;
}

// Waits (bounded) for the child's first acknowledged save, so that the random
// delay before the kill falls among saves rather than in the child's start-up,
// which on a loaded machine can take longer than the whole delay.
bool wait_first_ack(int fd, uint64_t& acknowledged, int& count) {
  pollfd wait{fd, POLLIN, 0};
  if (::poll(&wait, 1, 30000) != 1) return false;
  uint64_t n = 0;
  if (::read(fd, &n, sizeof(n)) != static_cast<ssize_t>(sizeof(n))) return false;
  acknowledged = n;
  ++count;
  return true;
}

// The highest number the dead child acknowledged, or `previous` when none.
uint64_t drain_acks(int fd, uint64_t previous, int& count) {
  uint64_t n = 0;
  for (;;) {
    const ssize_t got = ::read(fd, &n, sizeof(n));
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof(n))) break;
    previous = n;
    ++count;
  }
  ::close(fd);
  return previous;
}

TEST(StateCrashSafety, AKilledSaveNeverLeavesATornOrEmptyState) {
  TempFolder temp;
  ScopedEnv xdg("XDG_DATA_HOME", temp / "xdg");
  data_root = temp / "data";
  const ProfileRef guest = get_active_profile();
  ASSERT_TRUE(save_profile_state(guest, crash::make_document(0)));

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 40000);
  SCOPED_TRACE("seed " + std::to_string(seed));

  constexpr int kKills = 250;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  uint64_t acknowledged = 0;
  int kills = 0, saves = 0, in_flight_landed = 0;
  for (; kills < kKills && std::chrono::steady_clock::now() < deadline; ++kills) {
    const Child child = start_child(acknowledged + 1);
    ASSERT_GT(child.pid, 0);
    const uint64_t before = acknowledged;
    const bool started = wait_first_ack(child.acks, acknowledged, saves);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    ASSERT_TRUE(started) << "the child saved nothing within 30 s after kill " << kills;
    acknowledged = drain_acks(child.acks, acknowledged, saves);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended by itself with status " << status << " after kill " << kills;

    const std::string state = load_profile_state(guest);
    ASSERT_FALSE(state.empty()) << "the state does not open after kill " << kills;
    const std::optional<uint64_t> n = crash::check_document(state);
    ASSERT_TRUE(n) << "a torn or foreign document after kill " << kills;
    ASSERT_TRUE(*n == acknowledged || *n == acknowledged + 1)
        << "document " << *n << " after acknowledged " << acknowledged << " (was " << before << ")";
    if (*n == acknowledged + 1) ++in_flight_landed;
    acknowledged = *n;
  }
  std::printf("%d kills, %d acknowledged saves, %d saves done but not yet acknowledged\n", kills,
              saves, in_flight_landed);
  EXPECT_GE(kills, 200) << "too slow to reach the planned number of kills";
  EXPECT_GE(saves, 100) << "the child rarely got to save before it was killed";

  // The killed saves' temporary files do not pile up: the next save removes them.
  ASSERT_TRUE(save_profile_state(guest, crash::make_document(acknowledged + 1)));
  int temporaries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(get_profile_dir(guest)))
    if (entry.path().extension() == ".tmp") ++temporaries;
  EXPECT_EQ(temporaries, 0);
  data_root.clear();
}

}  // namespace
}  // namespace kelvaris
