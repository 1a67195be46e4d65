#pragma once
// Large buffers without a page fault per page.
#include <cstddef>

namespace kelvaris::platform {

// Asks for large pages for the whole 2 MiB stretches of a large buffer that is
// about to be filled. Touching new memory costs a fault per page, and on some
// virtual machines each fault costs many times the work done with the page:
// a large page takes one fault where small pages take 512. Does nothing for
// small buffers or where the system has no large pages for us.
void advise_large_buffer(void* data, std::size_t size);

}  // namespace kelvaris::platform
