#pragma once
// Inside the platform layer only: how every child this program starts is
// detached from it.
#include <signal.h>
#include <spawn.h>

namespace kelvaris::platform {

// The child leads a session (and so a process group) of its own, so that it
// can be ended as a whole and a signal meant for us never reaches it, and it
// starts with default signal handling and nothing blocked.
inline void start_in_own_session(posix_spawnattr_t& attributes) {
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

}  // namespace kelvaris::platform
