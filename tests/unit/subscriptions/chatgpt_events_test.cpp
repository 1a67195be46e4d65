// Reading the ChatGPT backend's buffered event stream into the page's reply.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "subscriptions/chatgpt_requests.h"

namespace kelvaris {
namespace {

using nlohmann::json;

// Feeds hand-made event streams to read_chatgpt_event_stream() and compares the JSON it returns.
// The helpers below each write one event line, tests join these lines into a body, and read()
// passes it on with status 200 and these headers, which must come back unchanged. Text is gathered
// from the delta events, the summary from finished parts and the usage from the last completion
// event. A stream ends as a reply with text, a reply with ok false when no text came, or an
// exception.
const json kHeaders = {{"x-codex-primary-used-percent", "42"}};

// dump() without an indent keeps the event on one line, which matters because the reader works
// line by line. No blank line follows, so the reader may not depend on one between events.
std::string data(const json& event) { return "data: " + event.dump() + "\n"; }
std::string delta(const std::string& text) {
  return data({{"type", "response.output_text.delta"}, {"delta", text}});
}
// The type is a parameter so that a test can send a part that must be ignored.
std::string summary(const std::string& text, const std::string& type = "summary_text") {
  return data({{"type", "response.reasoning_summary_part.done"},
               {"part", {{"type", type}, {"text", text}}}});
}
std::string completed(const json& usage, const std::string& type = "response.completed") {
  return data({{"type", type}, {"response", {{"usage", usage}}}});
}

// Status and headers only pass through to the reply; the outcome depends on the body.
json read(const std::string& body) { return read_chatgpt_event_stream(body, 200, kHeaders); }

TEST(ChatGptEventStream, SuccessReplyCarriesTextSummaryStatusHeadersAndUsage) {
  // The two deltas join with nothing between them. The total of 20 is deliberately not 10 + 5,
  // which shows that a received total is used and not recomputed.
  const json reply = read(delta("Hel") + delta("lo") + summary("Thinking.") +
                          completed({{"input_tokens", 10},
                                     {"output_tokens", 5},
                                     {"total_tokens", 20},
                                     {"input_tokens_details", {{"cached_tokens", 4}}}}));
  EXPECT_EQ(reply, json({{"ok", true},
                         {"text", "Hello"},
                         {"reasoningSummary", "Thinking."},
                         {"httpStatus", 200},
                         {"headers", kHeaders},
                         {"usage",
                          {{"promptTokens", 10},
                           {"completionTokens", 5},
                           {"totalTokens", 20},
                           {"estimated", false},
                           {"cachedTokens", 4}}}}));
}

TEST(ChatGptEventStream, LinesThatAreNotEventsAreSkipped) {
  // Only a, b and c may count. X is lost because its line does not start with "data:", and Y
  // because the prefix is in upper case. The space after the colon is optional, and a tab,
  // trailing space or carriage return does no harm. The response.output_text.done event repeats
  // the whole text, so counting it would double the answer.
  const std::string body =
      "event: response.output_text.delta\n"
      ": a comment\n"
      "\n"
      "data:\n"
      "data: [DONE]\n"
      "data: {not json\n"
      "dat\n"
      "junk line data: " +
      json({{"type", "response.output_text.delta"}, {"delta", "X"}}).dump() +
      "\n"
      "DATA: " +
      json({{"type", "response.output_text.delta"}, {"delta", "Y"}}).dump() + "\n" +
      "data:" + json({{"type", "response.output_text.delta"}, {"delta", "a"}}).dump() + "\r\n" +
      "data: \t" + json({{"type", "response.output_text.delta"}, {"delta", "b"}}).dump() + " \r\n" +
      data({{"type", "response.created"}}) + data({{"delta", "ignored: no type"}}) +
      data({{"type", "response.output_text.done"}, {"text", "ab"}}) +
      // The last line needs no line break.
      "data: " + json({{"type", "response.output_text.delta"}, {"delta", "c"}}).dump();
  EXPECT_EQ(read(body)["text"], "abc");
}

TEST(ChatGptEventStream, SummaryPartsJoinUpToTheLimit) {
  // The limit is 16,000 bytes and each part costs two more for the separator. After a, b would
  // need 10,000 + 2 + 6,000 = 16,002 and is dropped; c needs 10,000 + 2 + 3,000 = 13,002 and fits.
  // A part that is too long is left out whole and does not stop later ones.
  const std::string a(10000, 'a'), b(6000, 'b'), c(3000, 'c');
  // The delta is needed in each of these bodies: without any text the reply would be the failure,
  // which has no reasoningSummary.
  const json reply = read(delta("x") + summary(a) + summary(b) + summary(c));
  EXPECT_EQ(reply["reasoningSummary"], a + "\n\n" + c);

  // Parts of another type, empty parts, parts without a "part" are left out.
  EXPECT_EQ(read(delta("x") + summary("one") + summary("skip", "other") + summary("") +
                 data({{"type", "response.reasoning_summary_part.done"}}) +
                 summary("two"))["reasoningSummary"],
            "one\n\ntwo");
  // The separator counts even for the first part: 15,999 bytes do not fit.
  EXPECT_EQ(read(delta("x") + summary(std::string(15999, 's')))["reasoningSummary"], "");
  // 15,998 + 2 is exactly 16,000, the longest single part that still fits.
  EXPECT_EQ(read(delta("x") + summary(std::string(15998, 's')))["reasoningSummary"],
            std::string(15998, 's'));
}

TEST(ChatGptEventStream, UsageFromTheLastCompletedEvent) {
  // The usage counts as estimated unless both input and output tokens came; a missing total is
  // then filled with the sum, as in 10 + 5 = 15. The last completion event replaces the earlier
  // one entirely, even when it carries no usage. cachedTokens is copied without conversion, so the
  // text "6" stays a text, and is left out when it was not sent.
  const struct {
    const char* name;
    std::string events;
    json usage;
  } cases[] = {
      {"no completed event",
       "",
       {{"promptTokens", 0}, {"completionTokens", 0}, {"totalTokens", 0}, {"estimated", true}}},
      {"no total: the sum, not estimated",
       completed({{"input_tokens", 10}, {"output_tokens", 5}}),
       {{"promptTokens", 10}, {"completionTokens", 5}, {"totalTokens", 15}, {"estimated", false}}},
      {"only input: estimated",
       completed({{"input_tokens", 7}}),
       {{"promptTokens", 7}, {"completionTokens", 0}, {"totalTokens", 7}, {"estimated", true}}},
      {"response.done counts and a later event replaces an earlier one",
       completed({{"input_tokens", 1}, {"output_tokens", 1}}) +
           completed({{"input_tokens", 3}, {"output_tokens", 2}, {"total_tokens", 9}},
                     "response.done"),
       {{"promptTokens", 3}, {"completionTokens", 2}, {"totalTokens", 9}, {"estimated", false}}},
      {"a completed event without a response resets it",
       completed({{"input_tokens", 1}, {"output_tokens", 1}}) +
           data({{"type", "response.completed"}}),
       {{"promptTokens", 0}, {"completionTokens", 0}, {"totalTokens", 0}, {"estimated", true}}},
      {"cached tokens copied as received",
       completed({{"input_tokens", 8},
                  {"output_tokens", 2},
                  {"input_tokens_details", {{"cached_tokens", "6"}}}}),
       {{"promptTokens", 8},
        {"completionTokens", 2},
        {"totalTokens", 10},
        {"estimated", false},
        {"cachedTokens", "6"}}},
      {"details without cached tokens",
       completed(
           {{"input_tokens", 8}, {"output_tokens", 2}, {"input_tokens_details", json::object()}}),
       {{"promptTokens", 8}, {"completionTokens", 2}, {"totalTokens", 10}, {"estimated", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The delta makes the reply a success, as a failure reply would carry no usage to compare.
    EXPECT_EQ(read(delta("t") + c.events)["usage"], c.usage);
  }
}

TEST(ChatGptEventStream, ErrorEventsEndTheRequestAndDiscardTheText) {
  for (const char* type : {"error", "response.failed"}) {
    try {
      read(delta("partial ") + data({{"type", type}}) + delta("after"));
      // Reached only if the call returned. ADD_FAILURE() records the failure without throwing, so
      // the catch below cannot hide it.
      ADD_FAILURE() << type << " was not an error";
    } catch (const std::runtime_error& e) {
      // The exception carries this fixed message alone; the text received before the error event
      // is lost on purpose, and what follows the event is not read into a reply.
      EXPECT_STREQ(e.what(),
                   "ChatGPT завершил запрос с ошибкой. Проверьте подписку и выбранную модель.");
    }
  }
}

TEST(ChatGptEventStream, NoTextGivesTheFailureWithStatusAndHeaders) {
  // The failure has no text, usage or summary member, even if the stream brought a summary and
  // usage. The status is still 200, so a caller must look at ok and not at the status.
  const json expected = {{"ok", false},
                         {"error", "ChatGPT не вернул текст ответа."},
                         {"httpStatus", 200},
                         {"headers", kHeaders}};
  EXPECT_EQ(read(""), expected);
  // An empty delta is a text event without text and does not turn the reply into a success.
  EXPECT_EQ(read(summary("only thinking") + delta("") +
                 completed({{"input_tokens", 1}, {"output_tokens", 0}})),
            expected);
}

TEST(ChatGptEventStream, EventsOfTheWrongShapeRaiseTheJsonLibraryError) {
  // These lines are valid JSON of the wrong type and therefore raise an error, unlike "data: {not
  // json", which is skipped. A null delta counts as a wrong type too.
  const std::string cases[] = {
      "data: 5\n",
      "data: null\n",
      "data: [1,2]\n",
      "data: \"text\"\n",
      data({{"type", 3}}),
      data({{"type", "response.output_text.delta"}, {"delta", 3}}),
      data({{"type", "response.output_text.delta"}, {"delta", nullptr}}),
  };
  // Text comes first, so that the missing-text failure plays no part. json::exception is unrelated
  // to the std::runtime_error of error events, so the two cannot be confused here.
  for (const std::string& line : cases)
    EXPECT_THROW(read(delta("ok") + line), json::exception) << line;
}

}  // namespace
}  // namespace kelvaris
