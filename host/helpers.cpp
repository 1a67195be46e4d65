/*
 * Small building blocks for text, time, hashing, randomness and files. Failure is told by an empty
 * string or false, not by an exception of their own, so callers must check. The random hex serves
 * both as token and as the unique part of a temporary file name, which makes saving a file depend
 * on the random source.
 */
#include "host/helpers.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>

namespace kelvaris {
namespace {
// Atomic because any thread may read the clock while a test shifts it.
std::atomic<int64_t> tick_offset_ms{0};
}

// Text of whitespace alone gives an empty string. The casts matter because std::isspace is
// undefined for negative char values.
std::string trim_whitespace(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

// Wall-clock time, which can jump when the system clock is set; intervals belong to
// get_tick_count_ms.
int64_t get_time_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

uint64_t get_tick_count_ms() {
  using namespace std::chrono;
  const int64_t now = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  return static_cast<uint64_t>(now + tick_offset_ms.load());
}

void set_tick_count_offset_for_tests(int64_t offset_ms) { tick_offset_ms = offset_ms; }

// The result is 32 raw bytes, not text; encode_hex makes it printable.
std::string compute_sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string encode_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Read as unsigned, byte 0x4f gives the indexes 4 and 15, hence "4f"; a negative char would
  // index outside the table.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Asking for zero bytes also gives an empty string, the same as a failure.
std::string make_random_hex(std::size_t byte_count) {
  std::string bytes(byte_count, '\0');
  if (byte_count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(byte_count)) != 1)
    return {};
  std::string hex = encode_hex(bytes);
  // The raw bytes are wiped in a way the compiler may not drop; the hex text stays with the
  // caller.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return hex;
}

std::string make_random_token() { return make_random_hex(32); }

// The bytes go to a temporary file that is then renamed over the target, so a reader sees the old
// content or the new, never a part.
bool save_file_atomically(const std::string& path, std::string_view bytes) {
  // A unique temporary name beside the target, created exclusively and never
  // through a link, so a planted link or a second writer cannot mix bytes in.
  const std::size_t slash = path.rfind('/');
  // "a/b.txt" gives "a", "/b.txt" gives "/" and "b.txt" gives ".".
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string suffix = make_random_hex(8);
  if (suffix.empty()) return false;
  const std::string temp = path + "." + suffix + ".tmp";
  // The saved file ends up with this mode, whatever the replaced one had.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write is repeated, and a short one continues from done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false; else done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // Syncing the folder makes the rename itself durable. The new file is already in place, so a
  // failure here does not change the result.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace kelvaris
