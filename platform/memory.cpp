#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace kelvaris::platform {

void advise_large_buffer(void* data, std::size_t size) {
  constexpr std::uintptr_t kLargePage = std::uintptr_t{1} << 21;
  if (data == nullptr || size < 2 * kLargePage) return;
  // Only whole large pages inside the buffer: the allocator may be using the
  // memory on either side.
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t end = (start + size) & ~(kLargePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace kelvaris::platform
