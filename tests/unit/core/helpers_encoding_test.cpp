// Encodings, escaping, quoting and the raw JSON field scanners.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "host/core/helpers.h"

namespace kelvaris {
namespace {

using namespace std::string_literals;

struct TextCase {
  std::string input;
  std::string expected;
};

TEST(HelpersEncoding, DecodeHexTakesLowerCaseDigitsWithinTheLimit) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // A refusal and an empty input both give an empty string, so a caller cannot tell them apart.
  // The limit counts decoded bytes, not digits: "00ff7f" has six digits but three bytes, so it
  // passes at 3 and is refused at 2.
  const Case cases[] = {
      {"0a", 10, "\x0a"},
      {"0A", 10, ""},  // upper case refused
      {"abc", 10, ""},  // odd length
      {"", 10, ""},
      {"0g", 10, ""},
      {" 0", 10, ""},
      {"00ff7f", 3, "\x00\xff\x7f"s},
      {"00ff7f", 2, ""},  // more than the maximum
  };
  for (const auto& c : cases) EXPECT_EQ(decode_hex(c.text, c.max), c.expected) << c.text;
}

TEST(HelpersEncoding, EncodeHexIsLowerCaseHighHalfFirst) {
  EXPECT_EQ(encode_hex("\x00\x0f\xf0\xff"s), "000ff0ff");
  EXPECT_EQ(encode_hex(""), "");
}

TEST(HelpersEncoding, Base64EncodesWithPadding) {
  // Three bytes become four characters. One byte left over gives two characters and "==", two give
  // three characters and "=".
  const TextCase cases[] = {
      {"", ""},           {"f", "Zg=="},     {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
      {"\x00\x00\x00"s, "AAAA"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_base64(c.input), c.expected) << c.input;
}

TEST(HelpersEncoding, Base64DecodeSkipsEverythingOutsideTheAlphabet) {
  // A character carries six bits, and bits that do not fill a byte are dropped: "YQ" is 12 bits,
  // which gives "a" and leaves four. The URL characters "-" and "_" are outside this alphabet, so
  // they are skipped, not translated.
  const TextCase cases[] = {
      {"aGk=", "hi"},
      {"aG k", "hi"},
      {"YQ", "a"},
      {"-_", ""},
      {"Zm9v\r\nYmFy", "foobar"},
      {"+/8=", "\xfb\xff"},
      {"Z", ""},  // six bits make no byte
      {"", ""},
      {"Zm9v====", "foo"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64(c.input), c.expected) << c.input;
}

TEST(HelpersEncoding, Base64UrlSwapsTheTwoCharactersAndDropsPadding) {
  const TextCase cases[] = {
      {"hi?", "aGk_"}, {"\xfb", "-w"}, {"\xfb\xff", "-_8"}, {"", ""}, {"foo", "Zm9v"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_base64url(c.input), c.expected) << c.input;
}

TEST(HelpersEncoding, JwtPayloadIsDecodedWhateverItsTypeAndEmptyObjectOtherwise) {
  // The header and signature text are the same for every payload, so they play no part in these
  // results.
  const auto jwt = [](const std::string& payload) { return "eyJhbGciOiJub25lIn0." + payload + ".sig"; };
  struct Case {
    std::string token;
    nlohmann::json expected;
  };
  const Case cases[] = {
      {jwt(encode_base64url(R"({"sub":"u1","exp":5})")), {{"sub", "u1"}, {"exp", 5}}},
      {jwt(encode_base64url("[1,2]")), nlohmann::json::array({1, 2})},
      {jwt(encode_base64url("42")), 42},
      {jwt("eyJxIjoiPz8_Pj4-In0"), {{"q", "?\?\?>>>"}}},  // "-", "_" and missing padding
      {jwt("eyJxIjoiPz8_Pj4-In0="), {{"q", "?\?\?>>>"}}},
      {"header.payload-without-second-dot", nlohmann::json::object()},
      {"no dots at all", nlohmann::json::object()},
      {"", nlohmann::json::object()},
      {"h..s", nlohmann::json::object()},
      {jwt("e*yJ"), nlohmann::json::object()},       // not base64
      {jwt("abcde"), nlohmann::json::object()},      // impossible length
      {jwt(encode_base64url("not json")), nlohmann::json::object()},
      {jwt("eyJzIjoi_yJ9"), nlohmann::json::object()},  // invalid UTF-8 in a string
      {jwt(encode_base64url("[[[[")), nlohmann::json::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_jwt_payload(c.token), c.expected) << c.token;
}

TEST(HelpersEncoding, UrlComponentEncodingKeepsOnlyUnreservedBytes) {
  // Encoding works byte by byte with upper-case digits, so a two-byte character becomes two
  // escapes. A space becomes "%20", not "+".
  const TextCase cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"/?#&=+%", "%2F%3F%23%26%3D%2B%25"},
      {"\xc3\xa9", "%C3%A9"},
      {"\x00\x7f\xff"s, "%00%7F%FF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_url_component(c.input), c.expected) << c.input;
}

TEST(HelpersEncoding, UrlComponentDecodingCopiesBrokenEscapes) {
  // A plus sign means a space, so a real plus has to arrive as "%2B". In "%%41" the first percent
  // sign is followed by "%4", which is not two hex digits; it is copied, and decoding goes on with
  // "%41", which gives "A".
  const TextCase cases[] = {
      {"a+b%2", "a b%2"},
      {"%zz", "%zz"},
      {"%41", "A"},
      {"%4a%4A", "JJ"},
      {"%", "%"},
      {"%%41", "%A"},
      {"%C3%A9", "\xc3\xa9"},
      {"%00", "\x00"s},
      {"%2B", "+"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_url_component(c.input), c.expected) << c.input;
}

TEST(HelpersEncoding, QueryParamIsTheFirstExactMatchDecoded) {
  struct Case {
    std::string query, name, expected;
  };
  // An absent name and an empty value both give an empty string. The search ends at the first
  // match even when its value is empty, so "x=&x=2" gives "" and not "2". An item is split at its
  // first "=", which leaves "1=2" as the value in "x=1=2".
  const Case cases[] = {
      {"a=1&root=C%3A%5Cx&root=y", "root", "C:\\x"},
      {"root", "root", ""},
      {"root&root=2", "root", "2"},  // items without "=" are skipped
      {"Root=1", "root", ""},
      {"a%3D=1", "a%3D", "1"},  // the name is compared undecoded
      {"a%3D=1", "a=", ""},
      {"x=1=2", "x", "1=2"},
      {"x=&x=2", "x", ""},
      {"", "x", ""},
      {"&&x=a+b&", "x", "a b"},
      {"xy=1&x=2", "x", "2"},
  };
  for (const auto& c : cases) EXPECT_EQ(get_query_param(c.query, c.name), c.expected) << c.query;
}

TEST(HelpersEncoding, JsonStringEscaping) {
  // The literal is split after \x02 because a hex escape would otherwise swallow the "f" that
  // follows it.
  const TextCase cases[] = {
      {"\x01", "\\u0001"},
      {"\x00\x1f"s, "\\u0000\\u001f"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\"\\", "\\\"\\\\"},
      {"a/b", "a/b"},
      {"ab\"cd\ne\x02" "fg", "ab\\\"cd\\ne\\u0002fg"},  // plain runs between escapes
      {"\xc3\xa9\x7f", "\xc3\xa9\x7f"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_json_string(c.input), c.expected) << c.input;
}

TEST(HelpersEncoding, HtmlEscaping) {
  // The ampersand in the input is escaped once, and those that begin the new entities are left
  // alone; replacing ampersands after the other characters would turn "&lt;" into "&amp;lt;".
  EXPECT_EQ(escape_html("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(escape_html("plain \xc3\xa9"), "plain \xc3\xa9");
}

TEST(HelpersEncoding, WindowsArgumentQuotingEscapesOnlyBackslashesBeforeQuotes) {
  struct Case {
    std::u16string argument, expected;
  };
  // Backslashes are doubled just where a quote follows. In a\"b the one backslash becomes two and
  // the quote gets its own, three in all. Trailing backslashes are doubled too, since the closing
  // quote comes after them; without that the quote would be taken as part of the argument.
  // Backslashes between letters stay as they are.
  const Case cases[] = {
      {u"", u"\"\""},
      {u"abc", u"\"abc\""},
      {u"a b", u"\"a b\""},
      {u"C:\\dir\\", u"\"C:\\dir\\\\\""},
      {u"a\"b", u"\"a\\\"b\""},
      {u"a\\\"b", u"\"a\\\\\\\"b\""},
      {u"a\\\\b", u"\"a\\\\b\""},
      {u"\\\\", u"\"\\\\\\\\\""},
      {u"\u00e9\u20ac", u"\"\u00e9\u20ac\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_windows_argument(c.argument), c.expected);
}

TEST(HelpersEncoding, StringFieldScanner) {
  struct Case {
    std::string json, key, expected;
  };
  // The scan goes by text order and not by depth, so a nested "a" that comes first hides the one
  // at the top. A missing key and a value of another type both give "". A surrogate pair is joined
  // as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; a high half followed by another high half is
  // replaced alone, and the second may still pair up.
  const Case cases[] = {
      {R"({"a":"x"})", "a", "x"},
      {R"({"a" : "x\"y"})", "a", "x\"y"},
      {"{\"a\":\n\t \"x\"}", "a", "x"},
      {R"({"a":5})", "a", ""},
      {R"({"a":null})", "a", ""},
      {R"({"a"})", "a", ""},
      {R"({"b":"x"})", "a", ""},
      {R"({"outer":{"a":"nested"},"a":"top"})", "a", "nested"},
      {R"({"a":"unterminated)", "a", "unterminated"},
      {R"({"a":"\/\\\b\f\n\r\t\q"})", "a", "/\\\b\f\n\r\tq"},
      {R"({"a":"\u0041\u00e9\u20AC"})", "a", "A\xc3\xa9\xe2\x82\xac"},
      {R"({"a":"\u0000"})", "a", "\x00"s},
      {R"({"a":"\uD83D\uDE00"})", "a", "\xf0\x9f\x98\x80"},  // a pair is one code point
      {R"({"a":"\ud83d"})", "a", "\xef\xbf\xbd"},             // lone halves
      {R"({"a":"\uDE00x"})", "a", "\xef\xbf\xbdx"},
      {R"({"a":"\uD83D\u0041"})", "a", "\xef\xbf\xbd" "A"},
      {R"({"a":"\uD83D\uD83D\uDE00"})", "a", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"({"a":"\u12"})", "a", "12"},  // too short: "\u" dropped
      {R"({"a":"\uZZZZ"})", "a", "ZZZZ"},
      {"{\"a\":\"x\\", "a", "x\\"},  // a backslash that ends the text
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json_string_field(c.json, c.key), c.expected) << c.json;
}

TEST(HelpersEncoding, IntFieldScanner) {
  struct Case {
    std::string json, key;
    int expected;
  };
  // -1 stands for a missing field or a value that is not a number, so a stored -1 looks the same
  // to the caller. Reading stops at the decimal point, which makes 12.7 into 12, and a leading
  // plus sign is refused as JSON has none.
  const Case cases[] = {
      {R"({"n": -42})", "n", -42},
      {R"({"n":"-42"})", "n", -1},
      {R"({"n":12.7})", "n", 12},
      {R"({"n":0})", "n", 0},
      {R"({"n":+5})", "n", -1},
      {R"({"n":true})", "n", -1},
      {R"({"n":null})", "n", -1},
      {R"({"n":-})", "n", -1},
      {R"({"n":)", "n", -1},
      {R"({"m":3})", "n", -1},
      {R"({"o":{"n":1},"n":2})", "n", 1},
      {R"({"n":2147483647})", "n", INT_MAX},
      {R"({"n":-2147483648})", "n", INT_MIN},
      {R"({"n":99999999999999999999})", "n", INT_MAX},  // saturates rather than overflowing
      {R"({"n":-99999999999999999999})", "n", INT_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json_int_field(c.json, c.key), c.expected) << c.json;
}

}  // namespace
}  // namespace kelvaris
