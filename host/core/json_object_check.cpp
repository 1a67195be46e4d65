#include "host/core/json_object_check.h"

#include <locale.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvaris {
namespace {

// Skips bytes that neither end nor interrupt a run of plain string characters
// (none below 0x20 or from 0x80, no quote, no backslash), in blocks; the byte
// loop of the caller finishes the run.
const unsigned char* skip_plain_run(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes from 0x80 are negative, so below 0x20 as well.
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(stop);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#else
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  while (end - p >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    const uint64_t quote = v ^ (ones * '"');
    const uint64_t backslash = v ^ (ones * '\\');
    const uint64_t special = v | ((v - ones * 0x20) & ~v) | ((quote - ones) & ~quote) |
                             ((backslash - ones) & ~backslash);
    if ((special & highs) != 0) break;
    p += 8;
  }
#endif
  return p;
}

class Scanner {
 public:
  Scanner(std::string_view text, std::size_t max_depth)
      : p_(reinterpret_cast<const unsigned char*>(text.data())),
        end_(p_ + text.size()),
        max_depth_(max_depth) {}

  bool object_document() {
    // The library skips one UTF-8 byte order mark and refuses a broken one.
    if (p_ < end_ && *p_ == 0xEF) {
      if (end_ - p_ < 3 || p_[1] != 0xBB || p_[2] != 0xBF) return false;
      p_ += 3;
    }
    skip_whitespace();
    if (p_ == end_ || *p_ != '{') return false;
    return document();
  }

 private:
  enum class Next { value, key, after_value };

  void skip_whitespace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Iterative, so deep nesting needs heap, not stack. `open` holds one entry
  // per open container: true for an object, false for an array.
  bool document() {
    std::vector<bool> open;
    Next next = Next::value;
    for (;;) {
      skip_whitespace();
      switch (next) {
        case Next::value:
          if (p_ == end_) return false;
          switch (*p_) {
            case '{':
              if (open.size() >= max_depth_) return false;
              ++p_;
              skip_whitespace();
              if (p_ < end_ && *p_ == '}') {
                ++p_;
                next = Next::after_value;
              } else {
                open.push_back(true);
                next = Next::key;
              }
              continue;
            case '[':
              if (open.size() >= max_depth_) return false;
              ++p_;
              skip_whitespace();
              if (p_ < end_ && *p_ == ']') {
                ++p_;
                next = Next::after_value;
              } else {
                open.push_back(false);
                next = Next::value;
              }
              continue;
            case '"':
              if (!string()) return false;
              break;
            case 't':
              if (!literal("true")) return false;
              break;
            case 'f':
              if (!literal("false")) return false;
              break;
            case 'n':
              if (!literal("null")) return false;
              break;
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
              if (!number()) return false;
              break;
            default:
              return false;
          }
          next = Next::after_value;
          continue;
        case Next::key:
          if (p_ == end_ || *p_ != '"' || !string()) return false;
          skip_whitespace();
          if (p_ == end_ || *p_ != ':') return false;
          ++p_;
          next = Next::value;
          continue;
        case Next::after_value:
          if (open.empty()) {
            // The library reads a NUL byte as the end of its input.
            return p_ == end_ || *p_ == '\0';
          }
          if (p_ == end_) return false;
          if (*p_ == ',') {
            ++p_;
            next = open.back() ? Next::key : Next::value;
          } else if (*p_ == (open.back() ? '}' : ']')) {
            ++p_;
            open.pop_back();
          } else {
            return false;
          }
          continue;
      }
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  int hex4(const unsigned char* at) const {
    if (end_ - at < 4) return -1;
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = at[i];
      int digit;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else
        return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  // `n` continuation bytes, the first in [low, high], the others in 80..BF.
  bool continuation(int n, unsigned char low, unsigned char high) {
    if (end_ - p_ <= n) return false;
    if (p_[1] < low || p_[1] > high) return false;
    for (int i = 2; i <= n; ++i)
      if (p_[i] < 0x80 || p_[i] > 0xBF) return false;
    p_ += n + 1;
    return true;
  }

  bool string() {
    ++p_;  // the opening quote
    for (;;) {
      // The common case first: a run of printable ASCII, many bytes at a time.
      p_ = skip_plain_run(p_, end_);
      while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape()) return false;
        continue;
      }
      if (c < 0x20) return false;  // control characters must be escaped
      if (c >= 0xC2 && c <= 0xDF) {
        // Text in a two-byte script (Cyrillic, Greek, ...) mixed with ASCII:
        // a tight byte loop beats returning to the block scan every character.
        if (end_ - p_ < 2 || (p_[1] & 0xC0) != 0x80) return false;
        p_ += 2;
        while (p_ < end_) {
          const unsigned char b = *p_;
          if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\') {
            ++p_;
            if (b != ' ') break;  // past a word: back to the block scan
          } else if (b >= 0xC2 && b <= 0xDF && end_ - p_ >= 2 && (p_[1] & 0xC0) == 0x80) {
            p_ += 2;
          } else {
            break;
          }
        }
        continue;
      }
      bool ok;
      if (c == 0xE0)
        ok = continuation(2, 0xA0, 0xBF);
      else if (c == 0xED)
        ok = continuation(2, 0x80, 0x9F);
      else if (c >= 0xE1 && c <= 0xEF)
        ok = continuation(2, 0x80, 0xBF);
      else if (c == 0xF0)
        ok = continuation(3, 0x90, 0xBF);
      else if (c >= 0xF1 && c <= 0xF3)
        ok = continuation(3, 0x80, 0xBF);
      else if (c == 0xF4)
        ok = continuation(3, 0x80, 0x8F);
      else
        ok = false;  // 80..C1 and F5..FF never start a character
      if (!ok) return false;
    }
  }

  bool escape() {
    ++p_;  // the backslash
    if (p_ == end_) return false;
    switch (*p_) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p_;
        return true;
      case 'u': {
        const int first = hex4(p_ + 1);
        if (first < 0) return false;
        p_ += 5;
        if (first >= 0xDC00 && first <= 0xDFFF) return false;  // a lone low surrogate
        if (first >= 0xD800 && first <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          const int second = hex4(p_ + 2);
          if (second < 0xDC00 || second > 0xDFFF) return false;
          p_ += 6;
        }
        return true;
      }
      default:
        return false;
    }
  }

  static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

  bool number() {
    const unsigned char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    const unsigned char* int_start = p_;
    if (*p_ == '0')
      ++p_;
    else
      while (p_ < end_ && is_digit(*p_)) ++p_;
    const std::size_t int_digits = static_cast<std::size_t>(p_ - int_start);
    bool exponent = false;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      exponent = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    // The library refuses a number whose double value is infinite. Without an
    // exponent that takes at least 309 digits before the point.
    if (!exponent && int_digits < 309) return true;
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    const std::string token(reinterpret_cast<const char*>(start),
                            static_cast<std::size_t>(p_ - start));
    return std::isfinite(c_locale != nullptr ? strtod_l(token.c_str(), nullptr, c_locale)
                                             : std::strtod(token.c_str(), nullptr));
  }

  const unsigned char* p_;
  const unsigned char* end_;
  std::size_t max_depth_;
};

}  // namespace

bool is_json_object_text(std::string_view text, std::size_t max_depth) {
  return Scanner(text, max_depth).object_document();
}

}  // namespace kelvaris
