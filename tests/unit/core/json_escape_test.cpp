// Escaping long texts: the block-wise path must give exactly what escaping
// byte by byte gives, wherever the special bytes fall.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "host/core/helpers.h"

namespace kelvaris {
namespace {

std::string escape_byte_by_byte(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20) {
          char code[8];
          std::snprintf(code, sizeof code, "\\u%04x", c);
          out += code;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

TEST(JsonEscape, LongTextsMatchByteByByteEscaping) {
  // Special bytes at every offset around the 16-byte blocks, the borders of
  // the control range, and bytes above 0x7f (copied unchanged).
  const std::string specials = std::string("\"\\\x00\x01\x1f\n\r", 7);
  for (std::size_t length : {15u, 16u, 17u, 31u, 32u, 33u, 100u}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (char special : specials) {
        std::string text(length, 'a');
        text[at] = special;
        if (at + 1 < length) text[at + 1] = '\x20';
        SCOPED_TRACE(std::to_string(length) + " at " + std::to_string(at));
        ASSERT_EQ(escape_json_string(text), escape_byte_by_byte(text));
      }
    }
  }
  std::mt19937 random(20261217);
  for (int round = 0; round < 200; ++round) {
    std::string text(random() % 5000, '\0');
    // Mostly plain text, sometimes dense with bytes to escape.
    const unsigned density = round % 4 == 0 ? 2 : 40;
    for (char& c : text)
      c = random() % density == 0 ? static_cast<char>(random() % 256)
                                  : static_cast<char>('A' + random() % 26);
    ASSERT_EQ(escape_json_string(text), escape_byte_by_byte(text)) << "round " << round;
  }
}

TEST(JsonEscape, BlocksDenseWithShortEscapesMatchByteByByteEscaping) {
  // Text that carries JSON in JSON: several quotes, backslashes and short
  // control escapes in one 16-byte block, every pattern of them within eight
  // bytes, next to blocks where one byte needs the long \u00XX form, bytes
  // 16-31 that share their low four bits with the short ones, and bytes
  // above 0x7f.
  const std::string short_escaped = "\"\\\b\t\n\f\r";
  for (int pattern = 0; pattern < 256; ++pattern) {
    for (std::size_t offset : {0u, 3u, 8u}) {
      std::string text(48, 'x');
      for (int bit = 0; bit < 8; ++bit)
        if ((pattern >> bit) & 1)
          text[offset + bit] = short_escaped[(pattern + bit) % short_escaped.size()];
      ASSERT_EQ(escape_json_string(text), escape_byte_by_byte(text))
          << "pattern " << pattern << " at " << offset;
    }
  }
  const std::string alphabet = short_escaped + std::string("ab\x01\x18\x1a\x1d\x0b\x7f\xc3\xa9", 10);
  std::mt19937 random(20261218);
  for (int round = 0; round < 300; ++round) {
    std::string text(random() % 600, 'a');
    // Most rounds only plain bytes and short escapes; some with a long one.
    const std::size_t choices = round % 3 == 0 ? alphabet.size() : short_escaped.size() + 2;
    for (char& c : text) c = alphabet[random() % choices];
    ASSERT_EQ(escape_json_string(text), escape_byte_by_byte(text)) << "round " << round;
  }
}

TEST(JsonEscape, AppendsAfterWhatIsThere) {
  std::string out = "{\"body\":\"";
  append_json_escaped(out, std::string(40, 'x') + "\"\n" + std::string(40, 'y'));
  EXPECT_EQ(out, "{\"body\":\"" + std::string(40, 'x') + "\\\"\\n" + std::string(40, 'y'));
  append_json_escaped(out, "");
  EXPECT_EQ(out.size(), 9u + 40 + 4 + 40);
}

}  // namespace
}  // namespace kelvaris
