#pragma once
// The system's cryptographic random source.
#include <cstddef>

namespace kelvaris::platform {

// Fills `out` with `size` bytes from the operating system's cryptographic
// source. False when the source is unavailable or fails; `out` is then
// zeroed, and callers must not fall back to a weaker generator.
bool fill_system_random(void* out, std::size_t size);

// Makes every later fill_system_random call fail (true) or work again
// (false), so tests can check that callers handle a failing source.
void set_system_random_failure_for_tests(bool fail);

}  // namespace kelvaris::platform
