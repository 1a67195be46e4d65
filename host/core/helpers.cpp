/*
 * Converts between UTF-8 and UTF-16, reads and protects files, tells the time, finds folders and
 * makes random ids and digests. Both text converters replace malformed input with U+FFFD instead
 * of failing. Atomic replacement, permissions, the home folder and random bytes come from the
 * platform layer. Tokens and UUIDs are built on make_random_hex, so a failed random source
 * surfaces as empty text in them too. The clock offset is the only state that changes between
 * calls.
 */
#include "host/core/helpers.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/files.h"
#include "platform/random.h"
#include "platform/user.h"

namespace kelvaris {
namespace {

std::atomic<int64_t> tick_offset_ms{0};

constexpr char16_t kReplacement = 0xFFFD;
constexpr std::size_t kMaxEnvValue = 32767;


}  // namespace

// The ranges pick one to four bytes, the lead byte taking the top bits and each later byte six
// more: U+20AC gives E2 82 AC. Surrogates are not checked here, so callers must replace them
// first, as wide_to_utf8 does.
void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// --- Text and files ---------------------------------------------------------

std::u16string utf8_to_wide(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    // Length and allowed range of the second byte, which rules out overlong
    // forms, encoded surrogates and values above U+10FFFF.
    std::size_t length = 0;
    // These bounds apply to the second byte only; later bytes may be anything from 0x80 to 0xBF.
    unsigned char low = 0x80, high = 0xBF;
    char32_t code_point = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code_point = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code_point = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    // A broken sequence gives one U+FFFD for its longest valid start, and
    // reading resumes at the byte that broke it.
    std::size_t used = 1;
    bool complete = true;
    for (; used < length; ++used) {
      if (i + used >= text.size()) {
        complete = false;
        break;
      }
      const auto next = static_cast<unsigned char>(text[i + used]);
      const unsigned char min = used == 1 ? low : 0x80;
      const unsigned char max = used == 1 ? high : 0xBF;
      if (next < min || next > max) {
        complete = false;
        break;
      }
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      code_point = (code_point << 6) | (next & 0x3F);
    }
    // At least the lead byte is consumed, so the loop always advances. For E2 82 41, used is 2:
    // one U+FFFD comes out and 41 is then read as "A".
    i += used;
    if (!complete) {
      out.push_back(kReplacement);
    } else if (code_point >= 0x10000) {
      code_point -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code_point));
    }
  }
  return out;
}

std::string wide_to_utf8(std::u16string_view text) {
  std::string out;
  // Three bytes per unit is the most needed, since a surrogate pair turns two units into four
  // bytes.
  out.reserve(text.size() * 3);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra increment below skips the
      // low half, which would otherwise be written again as U+FFFD.
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

std::string load_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // A short last read fails but still reports its count, so 70000 bytes arrive as 65536 and then
  // 4464; the next count of 0 ends the loop.
  std::string bytes;
  char buffer[65536];
  // Read until the end rather than trusting a size: some files report none.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
  return bytes;
}

bool save_file_atomically(const std::string& path, std::string_view bytes,
                          const std::function<bool()>& may_replace) {
  return platform::write_file_atomically(path, bytes, may_replace);
}

void restrict_to_current_user(const std::string& path) {
  // Only ok returns. The final throw serves not_applied and any value the switch does not list, so
  // no failure passes silently.
  switch (platform::restrict_path_to_current_user(path)) {
    case platform::PrivateAccessResult::ok:
      return;
    case platform::PrivateAccessResult::no_process_identity:
      throw std::runtime_error("Cannot protect credential directory");
    case platform::PrivateAccessResult::no_user_identity:
      throw std::runtime_error("Cannot read current user SID");
    case platform::PrivateAccessResult::no_user_text:
      throw std::runtime_error("Cannot protect credentials");
    case platform::PrivateAccessResult::not_applied:
      break;
  }
  throw std::runtime_error("Cannot apply private credential permissions");
}

std::string trim_whitespace(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

// Follows the system clock, which can be set back; measure elapsed time with get_tick_count_ms
// instead.
int64_t get_time_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

uint64_t get_tick_count_ms() {
  using namespace std::chrono;
  const int64_t now = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  // A negative offset larger than the clock reading would wrap to a huge unsigned value.
  return static_cast<uint64_t>(now + tick_offset_ms.load());
}

// Replaces the offset rather than adding to it, so 0 restores the real clock.
void set_tick_count_offset_for_tests(int64_t offset_ms) { tick_offset_ms = offset_ms; }

std::string resolve_env_dir(const char* variable, std::string_view default_subfolder) {
  if (variable != nullptr) {
    if (const char* value = std::getenv(variable)) {
      const std::size_t size = std::strlen(value);
      // A usable value is returned as it stands, without default_subfolder; an empty or overlong
      // one falls through to the home folder.
      if (size >= 1 && size <= kMaxEnvValue) return value;
    }
  }
  std::string path = platform::current_user_home();
  if (path.empty()) return {};
  // Adds a slash only when neither side brings one; an empty subfolder leaves the home path
  // unchanged.
  if (!default_subfolder.empty() && path.back() != '/' && default_subfolder.front() != '/')
    path.push_back('/');
  path.append(default_subfolder);
  return path;
}

// --- Random values and hashing ---------------------------------------------

std::string make_random_hex(std::size_t byte_count) {
  std::string bytes(byte_count, '\0');
  // No weaker fallback: tokens, verifiers and ids are only as good as this.
  if (!platform::fill_system_random(bytes.data(), bytes.size())) return {};
  std::string hex = encode_hex(bytes);
  // Wipes the raw bytes before their memory is released; a plain fill could be optimized away.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return hex;
}

std::string make_random_token() { return make_random_hex(32); }

std::string make_uuid_v4() {
  std::string hex = make_random_hex(16);
  // Stops on the empty text of a failed source, which the fixed indexes and substr calls below
  // could not handle.
  if (hex.size() != 32) return {};
  // Digit 12 is the version and digit 16 the variant, here fixed to 8, which leaves 30 random
  // digits, or 120 bits.
  hex[12] = '4';
  hex[16] = '8';
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
         "-" + hex.substr(20, 12);
}

std::string compute_sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  // The result is raw bytes that may include zeros, hence the explicit size; encode_hex makes it
  // printable.
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string encode_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The loop variable must be unsigned: a negative char would index before the digits. 0xAF gives
  // "af".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

bool is_existing_file(const std::string& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  // A status that cannot be read counts as no file instead of throwing; devices and pipes count as
  // files.
  return !error && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace kelvaris
