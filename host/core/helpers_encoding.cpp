// Encodings, escaping, argument quoting and the raw JSON field scanners
// declared in host/core/helpers.h.
#include <array>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "host/core/helpers.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#if defined(__GNUC__) && defined(__x86_64__)
// Sixteen bytes with escapes among them are widened by one byte shuffle where
// the processor has it (checked when the program runs).
#define KELVARIS_SHUFFLE_ESCAPE 1
#include <tmmintrin.h>
#endif
#endif

namespace kelvaris {
namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of a standard base64 character, or -1.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The value of a hex digit of either case, or -1.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of a lower-case hex digit, or -1 (upper case is refused: every hex
// text this program writes and reads back is lower case).
int lower_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Strict standard base64: alphabet characters, then at most two "=" that end
// the text, length a multiple of 4. False when the text is not of that form.
bool decode_base64_strict(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  std::size_t data = text.size();
  while (data > 0 && text.size() - data < 2 && text[data - 1] == '=') --data;
  if (data % 4 == 1) return false;
  for (std::size_t i = 0; i < data; ++i)
    if (base64_value(static_cast<unsigned char>(text[i])) < 0) return false;
  out = decode_base64(text.substr(0, data));
  return true;
}


// Four hex digits at `pos`, or -1 when fewer remain or one is not a digit.
int32_t read_hex4(std::string_view text, std::size_t pos) {
  if (pos + 4 > text.size()) return -1;
  int32_t value = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int digit = hex_value(text[pos + k]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// The position right after the ":" that follows the first quoted `key`, or
// npos when there is none.
std::size_t find_field_value(std::string_view json, std::string_view key) {
  std::string quoted;
  quoted.reserve(key.size() + 2);
  quoted.push_back('"');
  quoted.append(key);
  quoted.push_back('"');
  const std::size_t at = json.find(quoted);
  if (at == std::string_view::npos) return at;
  const std::size_t colon = json.find(':', at + quoted.size());
  if (colon == std::string_view::npos) return colon;
  return colon + 1;
}

std::size_t skip_space(std::string_view text, std::size_t pos) {
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  return pos;
}

}  // namespace

std::string decode_hex(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() % 2 != 0 || text.size() / 2 > max_bytes) return {};
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int h = lower_hex_value(text[i]), l = lower_hex_value(text[i + 1]);
    if (h < 0 || l < 0) return {};
    out.push_back(static_cast<char>(h * 16 + l));
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kBase64Alphabet[(n >> 18) & 63]);
    out.push_back(kBase64Alphabet[(n >> 12) & 63]);
    out.push_back(kBase64Alphabet[(n >> 6) & 63]);
    out.push_back(kBase64Alphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kBase64Alphabet[(n >> 18) & 63]);
    out.push_back(kBase64Alphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string decode_base64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : text) {
    const int value = base64_value(c);
    if (value < 0) continue;
    bits = ((bits << 6) | static_cast<uint32_t>(value)) & 0xFFFFFF;
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

std::string encode_base64url(std::string_view bytes) {
  std::string out = encode_base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

nlohmann::json decode_jwt_payload(std::string_view token) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return nlohmann::json::object();
  const std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos) return nlohmann::json::object();
  std::string segment(token.substr(first + 1, second - first - 1));
  for (char& c : segment) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (segment.size() % 4 != 0) segment.push_back('=');
  std::string payload;
  if (!decode_base64_strict(segment, payload)) return nlohmann::json::object();
  nlohmann::json value = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return nlohmann::json::object();
  return value;
}

std::string encode_url_component(std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() + 16);
  for (unsigned char c : bytes) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string decode_url_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string get_query_param(std::string_view query, std::string_view name) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view item = query.substr(start, end - start);
    const std::size_t equals = item.find('=');
    if (equals != std::string_view::npos && item.substr(0, equals) == name)
      return decode_url_component(item.substr(equals + 1));
    start = end + 1;
  }
  return {};
}

namespace {
// How escape_json_string writes each byte: 0 as it is, 'u' as \u00XX, any
// other letter as a backslash and that letter.
constexpr std::array<char, 256> make_json_escape_table() {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}
constexpr std::array<char, 256> json_escape_table = make_json_escape_table();
}  // namespace

namespace {
// Writes the escape of one byte at `next` (at most 6 bytes); returns the end.
[[gnu::always_inline]] inline char* write_json_escaped_byte(char* next, unsigned char byte) {
  static constexpr char digits[] = "0123456789abcdef";
  const char how = json_escape_table[byte];
  if (how == 0) {
    *next++ = static_cast<char>(byte);
    return next;
  }
  *next++ = '\\';
  if (how != 'u') {
    *next++ = how;
    return next;
  }
  *next++ = 'u';
  *next++ = '0';
  *next++ = '0';
  *next++ = digits[byte >> 4];
  *next++ = digits[byte & 15];
  return next;
}

#if defined(KELVARIS_SHUFFLE_ESCAPE)
// For each pattern of escaped bytes among eight (bit i: byte i): where each
// byte of the widened eight comes from (0-7: the byte, or its escape letter;
// 8: a backslash; 0x80: nothing), and how many bytes the eight become.
struct WidenPatterns {
  std::array<std::array<std::uint8_t, 16>, 256> from{};
  std::array<std::uint8_t, 256> length{};
};
constexpr WidenPatterns make_widen_patterns() {
  WidenPatterns patterns{};
  for (int mask = 0; mask < 256; ++mask) {
    int out = 0;
    for (int i = 0; i < 8; ++i) {
      if ((mask >> i) & 1) patterns.from[mask][out++] = 8;
      patterns.from[mask][out++] = static_cast<std::uint8_t>(i);
    }
    patterns.length[mask] = static_cast<std::uint8_t>(out);
    for (; out < 16; ++out) patterns.from[mask][out] = 0x80;
  }
  return patterns;
}
constexpr WidenPatterns widen_patterns = make_widen_patterns();

// Escapes the sixteen bytes of `block`, whose special bytes are `mask`, when
// each of them has a two-byte escape (a quote, a backslash, \b \t \n \f \r):
// writes at most 32 bytes at `next` and returns their end. Null, with
// nothing written, when one needs the six-byte \u00XX.
__attribute__((target("ssse3"))) char* escape_block_widened(char* next, __m128i block,
                                                            unsigned mask) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8(0x1f)), block);
  // The letters of the short control escapes, by byte value 0-15; a shuffle
  // reads only the low four bits, so bytes 16-31 are told apart below.
  const __m128i letter = _mm_shuffle_epi8(
      _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0), block);
  const __m128i below_16 = _mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8(0x0f)), block);
  const __m128i short_control =
      _mm_andnot_si128(_mm_cmpeq_epi8(letter, zero), _mm_and_si128(control, below_16));
  if (_mm_movemask_epi8(_mm_andnot_si128(short_control, control)) != 0) return nullptr;
  // A quote and a backslash are their own letters.
  const __m128i letters =
      _mm_or_si128(_mm_andnot_si128(control, block), _mm_and_si128(control, letter));
  const __m128i backslashes = _mm_set1_epi8('\\');
  const unsigned low = mask & 0xff, high = mask >> 8;
  const __m128i low_out = _mm_shuffle_epi8(
      _mm_unpacklo_epi64(letters, backslashes),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(widen_patterns.from[low].data())));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(next), low_out);
  next += widen_patterns.length[low];
  const __m128i high_out = _mm_shuffle_epi8(
      _mm_unpackhi_epi64(letters, backslashes),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(widen_patterns.from[high].data())));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(next), high_out);
  return next + widen_patterns.length[high];
}

// Read during the program's start; escaping before it (from another start-up
// initializer) takes the byte-wise path.
const bool can_widen_blocks = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") != 0;
}();
#endif
}  // namespace

namespace {
// Room the escaping keeps ahead of its writing: one step writes at most 32
// bytes (sixteen widened), and an escaped byte at most 6.
constexpr std::ptrdiff_t escape_headroom = 64;

// Escapes from `in` until the text ends or less than escape_headroom bytes of
// room are left before `room_end`; returns the end of what it wrote.
template <bool widen>
[[gnu::always_inline]] inline char* escape_some(const char*& in, const char* const in_end,
                                                char* next, const char* const room_end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1f);
#endif
  while (in < in_end && room_end - next >= escape_headroom) {
#if defined(__SSE2__)
    if (in_end - in >= 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
      const __m128i special = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
          _mm_cmpeq_epi8(_mm_min_epu8(block, control_max), block));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(next), block);
      if (mask == 0) {
        in += 16;
        next += 16;
        continue;
      }
#if defined(KELVARIS_SHUFFLE_ESCAPE)
      // Provider replies that carry JSON in JSON have a quote every few bytes.
      if constexpr (widen) {
        if (char* const end = escape_block_widened(next, block, mask)) {
          in += 16;
          next = end;
          continue;
        }
      }
#endif
      // The plain bytes before the first special one are already in place.
      const auto plain = static_cast<std::size_t>(__builtin_ctz(mask));
      in += plain;
      next += plain;
    }
#endif
    next = write_json_escaped_byte(next, static_cast<unsigned char>(*in++));
  }
  return next;
}

char* escape_some_plain(const char*& in, const char* in_end, char* next, const char* room_end) {
  return escape_some<false>(in, in_end, next, room_end);
}

#if defined(KELVARIS_SHUFFLE_ESCAPE)
__attribute__((target("ssse3"))) char* escape_some_widened(const char*& in, const char* in_end,
                                                           char* next, const char* room_end) {
  return escape_some<true>(in, in_end, next, room_end);
}
#endif
}  // namespace

void append_json_escaped(std::string& out, std::string_view text) {
  // Provider replies of many megabytes pass through here on their way to the
  // page, so bytes that need no escape are copied sixteen at a time where the
  // processor allows it. The buffer grows ahead of the writing.
  const char* in = text.data();
  const char* const in_end = in + text.size();
  std::size_t used = out.size();
  out.resize(used + text.size() + text.size() / 4 + escape_headroom);
  char* next = out.data() + used;
  for (;;) {
    const char* const room_end = out.data() + out.size();
#if defined(KELVARIS_SHUFFLE_ESCAPE)
    next = can_widen_blocks ? escape_some_widened(in, in_end, next, room_end)
                            : escape_some_plain(in, in_end, next, room_end);
#else
    next = escape_some_plain(in, in_end, next, room_end);
#endif
    if (in == in_end) break;
    used = static_cast<std::size_t>(next - out.data());
    const auto left = static_cast<std::size_t>(in_end - in);
    out.resize(out.size() + left + left / 2 + escape_headroom);
    next = out.data() + used;
  }
  out.resize(static_cast<std::size_t>(next - out.data()));
}

std::string escape_json_string(std::string_view text) {
  std::string out;
  append_json_escaped(out, text);
  return out;
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::u16string quote_windows_argument(std::u16string_view argument) {
  std::u16string out;
  out.reserve(argument.size() + 2);
  out.push_back(u'"');
  std::size_t backslashes = 0;
  for (char16_t c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only right before a quote.
    if (c == u'"') out.append(backslashes * 2 + 1, u'\\');
    else out.append(backslashes, u'\\');
    backslashes = 0;
    out.push_back(c);
  }
  // Trailing backslashes are doubled so that they do not escape the closing quote.
  out.append(backslashes * 2, u'\\');
  out.push_back(u'"');
  return out;
}

std::string parse_json_string_field(std::string_view json, std::string_view key) {
  std::size_t pos = find_field_value(json, key);
  if (pos == std::string_view::npos) return {};
  pos = skip_space(json, pos);
  if (pos >= json.size() || json[pos] != '"') return {};
  ++pos;
  std::string out;
  while (pos < json.size() && json[pos] != '"') {
    const char c = json[pos++];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (pos >= json.size()) {
      out.push_back('\\');  // a trailing backslash stays as it is
      break;
    }
    const char e = json[pos++];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        const int32_t unit = read_hex4(json, pos);
        if (unit < 0) break;  // "\u" dropped; what follows is read as text
        pos += 4;
        if (unit >= 0xD800 && unit <= 0xDBFF && pos + 1 < json.size() && json[pos] == '\\' &&
            json[pos + 1] == 'u') {
          const int32_t low = read_hex4(json, pos + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                                 (static_cast<uint32_t>(low) - 0xDC00));
            pos += 6;
            break;
          }
        }
        // A surrogate half on its own is no character; encoding it would give
        // invalid UTF-8.
        append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : static_cast<uint32_t>(unit));
        break;
      }
      default: out.push_back(e); break;  // \" \/ \\ and any other character
    }
  }
  return out;
}

int parse_json_int_field(std::string_view json, std::string_view key) {
  std::size_t pos = find_field_value(json, key);
  if (pos == std::string_view::npos) return -1;
  pos = skip_space(json, pos);
  bool negative = false;
  if (pos < json.size() && json[pos] == '-') {
    negative = true;
    ++pos;
  }
  if (pos >= json.size() || !std::isdigit(static_cast<unsigned char>(json[pos]))) return -1;
  // Out-of-range values saturate instead of overflowing.
  int64_t value = 0;
  for (; pos < json.size() && std::isdigit(static_cast<unsigned char>(json[pos])); ++pos) {
    if (value <= static_cast<int64_t>(INT_MAX) + 1) value = value * 10 + (json[pos] - '0');
  }
  if (negative) return value > static_cast<int64_t>(INT_MAX) + 1 ? INT_MIN : static_cast<int>(-value);
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

}  // namespace kelvaris
