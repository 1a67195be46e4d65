// Saves documents first, first+1, ... as the guest profile's state under the
// data root given as the first argument, writing each saved number (8 bytes)
// to standard output, until it is killed. Exits 2 when a save is refused.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/core/globals.h"
#include "host/core/profile_state.h"
#include "tests/crash/state_document.h"

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  kelvaris::data_root = argv[1];
  const kelvaris::ProfileRef guest = kelvaris::get_active_profile();
  for (uint64_t n = std::strtoull(argv[2], nullptr, 10);; ++n) {
    if (!kelvaris::save_profile_state(guest, kelvaris::crash::make_document(n))) return 2;
    if (::write(STDOUT_FILENO, &n, sizeof(n)) != static_cast<ssize_t>(sizeof(n))) return 3;
  }
}
