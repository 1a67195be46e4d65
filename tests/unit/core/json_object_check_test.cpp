/*
 * Checks is_json_object_text against nlohmann::json, which serves as the reference for whether a
 * text is a valid JSON object. A fixed table pins down corner cases and tests the library as well
 * as the check, so a wrong table entry shows up separately. Two random loops, one joining JSON
 * fragments and one changing single bytes of a valid document, take their expected answer straight
 * from the library. The nesting limit is tested against fixed answers alone, since the library
 * call used here takes no depth.
 */
#include "host/core/json_object_check.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace kelvaris {
namespace {

// What the check must agree with in every case.
bool library_says_object(const std::string& text) {
  // With no callback and exceptions turned off, a malformed text gives a discarded value instead
  // of a throw. is_object() is false for that value too, so bad syntax and valid non-objects such
  // as [] both come out as false.
  return nlohmann::json::parse(text, nullptr, false).is_object();
}

TEST(JsonObjectCheck, AgreesWithTheLibraryOnTheCornerCases) {
  using namespace std::string_literals;
  // Rows with an embedded NUL need the s suffix: a plain literal would be converted as a C string
  // and cut at the NUL, so "{}\0trailing bytes" would test only "{}". The rows of nines straddle
  // the largest double, about 1.8e308: 308 nines still fit, 309 do not.
  struct Case {
    std::string text;
    bool object;
  } cases[] = {
      {"{}", true},
      {" \t\r\n{ } \n", true},
      {"\xEF\xBB\xBF{}", true},       // byte order mark
      {"\xEF\xBB{}", false},          // broken byte order mark
      {"{}\0trailing bytes"s, true},  // the library stops at a NUL
      {"\0{}"s, false},
      {"{\"a\":1\0}"s, false},
      {"{} {}", false},
      {"{}x", false},
      {"", false},
      {"[]", false},
      {"\"{}\"", false},
      {"1", false},
      {"null", false},
      {"{\"a\":1,}", false},
      {"{\"a\"}", false},
      {"{1:2}", false},
      {"{\"a\":[1,]}", false},
      {"{\"a\":[1,2,[3,{}]],\"b\":{\"c\":null,\"d\":true,\"e\":false}}", true},
      {"{\"a\":tru}", false},
      {"{\"a\":nulll}", false},
      {"{/*c*/}", false},
      {"{\"n\":-0}", true},
      {"{\"n\":01}", false},
      {"{\"n\":1.}", false},
      {"{\"n\":.5}", false},
      {"{\"n\":+1}", false},
      {"{\"n\":-}", false},
      {"{\"n\":1e}", false},
      {"{\"n\":1E+5}", true},
      {"{\"n\":1e400}", false},  // overflows a double
      {"{\"n\":-1e400}", false},
      {"{\"n\":1e-400}", true},  // underflow is fine
      {"{\"n\":" + std::string(309, '9') + "}", false},
      {"{\"n\":" + std::string(308, '9') + ".5}", true},
      {"{\"n\":99999999999999999999999}", true},
      {"{\"s\":\"\\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u00e9\"}", true},
      {"{\"s\":\"\\x\"}", false},
      {"{\"s\":\"\\u00G0\"}", false},
      {"{\"s\":\"\\u12\"}", false},
      {"{\"s\":\"\\uD83D\\uDE00\"}", true},
      {"{\"s\":\"\\uD83D\"}", false},  // lone high surrogate
      {"{\"s\":\"\\uD83Dx\"}", false},
      {"{\"s\":\"\\uD83D\\u0041\"}", false},
      {"{\"s\":\"\\uDE00\"}", false},    // lone low surrogate
      {"{\"s\":\"tab\there\"}", false},  // raw control character
      {"{\"s\":\"\0\"}"s, false},
      {"{\"s\":\"\x7f\"}", true},
      {"{\"s\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}", true},
      {"{\"s\":\"\xC3\"}", false},  // cut short
      {"{\"s\":\"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80\"}",
       true},
      {"{\"s\":\"\xD0\x9F\xD1\x80 \xD0\"}", false},
      {"{\"s\":\"\xC0\xAF\"}", false},          // overlong
      {"{\"s\":\"\xE0\x80\xAF\"}", false},      // overlong
      {"{\"s\":\"\xED\xA0\x80\"}", false},      // encoded surrogate
      {"{\"s\":\"\xF4\x90\x80\x80\"}", false},  // above U+10FFFF
      {"{\"s\":\"\xFF\"}", false},
      {"{\"s\":\"unterminated}", false},
      {"{\"a\":" + std::string(10000, '[') + std::string(10000, ']') + "}", true},
      {"{\"a\":" + std::string(10000, '[') + "}", false},
  };
  for (const Case& c : cases) {
    // Cut to 60 bytes because the nesting rows hold thousands of brackets.
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(library_says_object(c.text), c.object);  // the table itself is right
    // Called without a depth, the check must still accept the row with 10000 arrays inside an
    // object, which is 10001 levels.
    EXPECT_EQ(is_json_object_text(c.text), c.object);
  }
}

// The outermost object counts as level 1, so "{}" needs a limit of 1 and fails with 0. Arrays and
// objects count alike, and siblings do not add up: in {"a":[[1]],"b":{"c":[]}} both branches reach
// level 3, while [[]] under "c" makes it 4.
TEST(JsonObjectCheck, RefusesNestingDeeperThanAskedFor) {
  struct Case {
    const char* text;
    std::size_t max_depth;
    bool object;
  } cases[] = {
      {"{}", 1, true},
      {"{}", 0, false},
      {"{\"a\":{}}", 1, false},
      {"{\"a\":[]}", 1, false},
      {"{\"a\":{}}", 2, true},
      {"{\"a\":[[1]],\"b\":{\"c\":[]}}", 3, true},
      {"{\"a\":[[1]],\"b\":{\"c\":[[]]}}", 3, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_json_object_text(c.text, c.max_depth), c.object) << c.text << " " << c.max_depth;
  }
}

TEST(JsonObjectCheck, AgreesWithTheLibraryOnRandomTexts) {
  // The NUL piece is built by count, since a "\0" literal would convert to an empty string. The
  // literal around \x10 is split because a hex escape would otherwise swallow the letters abcdef
  // as further digits.
  const std::string pieces[] = {"{",
                                "}",
                                "[",
                                "]",
                                ",",
                                ":",
                                " ",
                                "\n",
                                "\"k\"",
                                "\"",
                                "\\",
                                "\\u",
                                "\\uD800",
                                "\\uDC00",
                                "\\n",
                                "0",
                                "1",
                                "-",
                                ".",
                                "e",
                                "E",
                                "+",
                                "1e999",
                                "true",
                                "fals",
                                "null",
                                "x",
                                std::string(1, '\0'),
                                "\xEF\xBB\xBF",
                                "\xC3\xA9",
                                "\xC3",
                                "\xED\xA0\x80",
                                "\xF0\x9F\x98\x80",
                                "\x1f",
                                "\x80",
                                "/",
                                "abcdefghijklmnop",
                                "abcdefg\"hij",
                                "abcde\\nfghijkl",
                                "\"a long key with words\"",
                                "0123456789\x7f"
                                "\x10"
                                "abcdef",
                                "\xD0\x9F\xD1\x80\xD0\xB8 ab",
                                "\xD0\x9F\xD1",
                                "\xD0\x9F\xDF\xBF\xC2"};
  // A new seed each run covers different texts; the trace prints it so that a failing run can be
  // repeated.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Both bounds are inclusive, hence the minus one to stay inside the array.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(1, 14);
  int objects = 0;
  for (int round = 0; round < 200000; ++round) {
    // Odd rounds start with an opening brace, as few random sequences would otherwise get near a
    // valid object.
    std::string text = round % 2 ? "{" : "";
    for (int n = length(random); n > 0; --n) text += pieces[pick(random)];
    const bool expected = library_says_object(text);
    objects += expected;
    // PrintToString escapes unprintable bytes, so control characters and broken UTF-8 stay
    // readable in the failure message.
    ASSERT_EQ(is_json_object_text(text), expected) << testing::PrintToString(text);
  }
  EXPECT_GT(objects, 100);  // the generator does reach valid objects

  // Single-byte changes of a valid document.
  const std::string valid =
      "{\"a\":[1,-2.5e3,true,false,null],\"s\":\"h\\u00e9\xC3\xA9\\uD83D\\uDE00\",\"o\":{}}";
  // Drawn as int and cast later, because the standard does not allow char as the type of this
  // distribution.
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 100000; ++round) {
    std::string text = valid;
    // The index is always that of an existing byte, so all three edits below are in range; an
    // insertion lands before that byte, never after the last one.
    const std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(random);
    switch (round % 3) {
      case 0:
        text[at] = static_cast<char>(byte(random));
        break;
      case 1:
        text.insert(at, 1, static_cast<char>(byte(random)));
        break;
      default:
        // The count of 1 matters: without it erase would drop everything from this position on.
        text.erase(at, 1);
        break;
    }
    // The library is asked again each round because an edit may leave the text valid, for example
    // when a digit replaces another digit.
    ASSERT_EQ(is_json_object_text(text), library_says_object(text)) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace kelvaris
