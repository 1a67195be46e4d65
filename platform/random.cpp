#include "platform/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kelvaris::platform {
namespace {
std::atomic<bool> fail_for_tests{false};
}

bool fill_system_random(void* out, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  bool ok = !fail_for_tests.load();
  // getrandom may return fewer bytes than asked (large requests, signals).
  while (ok && done < size) {
    const ssize_t n = ::getrandom(bytes + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false; else done += static_cast<std::size_t>(n);
  }
  if (!ok && size > 0) std::memset(out, 0, size);
  return ok;
}

void set_system_random_failure_for_tests(bool fail) { fail_for_tests = fail; }

}  // namespace kelvaris::platform
