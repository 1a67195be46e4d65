// The small rules of a ChatGPT chat turn: model prefixes, the effort level and
// the backend request body built from the page's request.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "subscriptions/chatgpt_requests.h"
#include "subscriptions/subscriptions.h"

namespace kelvaris {
namespace {

using nlohmann::json;

// Checks without any network how the page's request turns into the backend's.
// strip_openai_model_prefix() and normalize_reasoning_effort() are tested alone first, then
// through build_chatgpt_request_body(), whose result shows both rules at work. The builder also
// sorts the messages: system and developer texts go into the instructions, the others into the
// input list. A request of the wrong shape raises the JSON library's error, and the service model
// is refused with a std::runtime_error.
TEST(StripOpenAiModelPrefix, RemovesEachPrefixOnceInOrder) {
  // "openai/" is tried first and "chatgpt/" second, each once. So "openai/chatgpt/gpt-5" loses
  // both, while "chatgpt/openai/gpt-5" loses only "chatgpt/", because the turn of "openai/" has
  // passed by then. The match is case-sensitive and needs the slash; "openai/" alone leaves an
  // empty name.
  const struct {
    const char* model;
    const char* expected;
  } cases[] = {
      {"gpt-5", "gpt-5"},
      {"openai/gpt-5", "gpt-5"},
      {"chatgpt/gpt-5", "gpt-5"},
      {"openai/chatgpt/gpt-5", "gpt-5"},
      {"chatgpt/openai/gpt-5", "openai/gpt-5"},
      {"openai/openai/gpt-5", "openai/gpt-5"},
      {"chatgpt/chatgpt/gpt-5", "chatgpt/gpt-5"},
      {"OpenAI/gpt-5", "OpenAI/gpt-5"},
      {"openai", "openai"},
      {"openai/", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_openai_model_prefix(c.model), c.expected) << c.model;
}

TEST(NormalizeReasoningEffort, KnownLevelsPassAndOthersGiveEmpty) {
  // The two services share five levels, and "extra" is another name for "xhigh" in both. "none"
  // and "minimal" exist for ChatGPT only and give an empty text for Claude. Case and spaces are
  // not forgiven.
  const struct {
    json reasoning;  // null: no member
    const char* chatgpt;
    const char* claude;
  } cases[] = {
      {nullptr, "", ""},        {"", "", ""},
      {"low", "low", "low"},    {"medium", "medium", "medium"},
      {"high", "high", "high"}, {"xhigh", "xhigh", "xhigh"},
      {"max", "max", "max"},    {"extra", "xhigh", "xhigh"},
      {"none", "none", ""},     {"minimal", "minimal", ""},
      {"High", "", ""},         {"EXTRA", "", ""},
      {" low", "", ""},         {"ultra", "", ""},
  };
  for (const auto& c : cases) {
    json request = json::object();
    // A null row leaves the member out, since a null that is present would throw, as the next test
    // shows.
    if (!c.reasoning.is_null()) request["reasoning"] = c.reasoning;
    // The flag picks the table of levels: false is ChatGPT, true is Claude.
    EXPECT_EQ(normalize_reasoning_effort(request, false), c.chatgpt) << request.dump();
    EXPECT_EQ(normalize_reasoning_effort(request, true), c.claude) << request.dump();
  }
}

TEST(NormalizeReasoningEffort, NonStringRaisesTheTypeError) {
  // Only a missing member means "no effort". A member that is present must be a string, and even
  // null raises the type error.
  for (const json& reasoning : {json(3), json(true), json::object(), json::array(), json(nullptr)})
    EXPECT_THROW(normalize_reasoning_effort(json{{"reasoning", reasoning}}, false),
                 json::type_error)
        << reasoning.dump();
}

// Parses the body back, so the tests that use it compare members and do not depend on spacing or
// key order.
json body_of(const json& request) { return json::parse(build_chatgpt_request_body(request)); }

// Two different images, so that a swapped order would be noticed.
const std::string kPng1 = "data:image/png;base64,AAAA";
const std::string kPng2 = "data:image/png;base64,BBBB";

TEST(ChatGptRequestBody, InstructionsAndInputFollowTheMessages) {
  const struct {
    const char* name;
    json request;
    // Starts from the system member, and each system or developer message is added after a line
    // break, wherever it stands in the list. An empty start keeps that break, as in "\nBe brief."
    // and "\nlate". The default sentence appears only when neither source gives any text.
    json instructions;
    // Assistant messages become output_text and all other roles input_text under their own name. A
    // user message puts its text first and then its images; of the six image elements in the
    // table, the four that are empty or no string are skipped. Empty text is kept only where the
    // content would otherwise be an empty list, so an image alone gets no text beside it.
    json input;
  } cases[] = {
      {"defaults", json::object(), "You are a helpful assistant.", json::array()},
      {"empty system plus one system message",
       {{"system", ""}, {"messages", {{{"role", "system"}, {"content", "Be brief."}}}}},
       "\nBe brief.",
       json::array()},
      {"system then system and developer messages",
       {{"system", "Base"},
        {"messages",
         {{{"role", "system"}, {"content", "one"}}, {{"role", "developer"}, {"content", "two"}}}}},
       "Base\none\ntwo",
       json::array()},
      {"role defaults to user",
       {{"messages", {{{"content", "hi"}}}}},
       "You are a helpful assistant.",
       {{{"role", "user"}, {"content", {{{"type", "input_text"}, {"text", "hi"}}}}}}},
      {"assistant with empty content keeps an empty output_text",
       {{"messages", {{{"role", "assistant"}, {"content", ""}}}}},
       "You are a helpful assistant.",
       {{{"role", "assistant"}, {"content", {{{"type", "output_text"}, {"text", ""}}}}}}},
      {"user with nothing gets one empty input_text",
       {{"messages", {{{"role", "user"}}}}},
       "You are a helpful assistant.",
       {{{"role", "user"}, {"content", {{{"type", "input_text"}, {"text", ""}}}}}}},
      {"text then images in order; bad image elements skipped",
       {{"messages",
         {{{"role", "user"},
           {"content", "look"},
           {"images", {kPng1, "", 7, nullptr, json::object(), kPng2}}}}}},
       "You are a helpful assistant.",
       {{{"role", "user"},
         {"content",
          {{{"type", "input_text"}, {"text", "look"}},
           {{"type", "input_image"}, {"image_url", kPng1}},
           {{"type", "input_image"}, {"image_url", kPng2}}}}}}},
      {"images alone",
       {{"messages", {{{"role", "user"}, {"images", {kPng1}}}}}},
       "You are a helpful assistant.",
       {{{"role", "user"}, {"content", {{{"type", "input_image"}, {"image_url", kPng1}}}}}}},
      {"images of assistant messages are ignored",
       {{"messages", {{{"role", "assistant"}, {"content", "done"}, {"images", {kPng1}}}}}},
       "You are a helpful assistant.",
       {{{"role", "assistant"}, {"content", {{{"type", "output_text"}, {"text", "done"}}}}}}},
      {"other roles keep their name and send input_text",
       {{"messages",
         {{{"role", "tool"}, {"content", "42"}},
          {{"role", "system"}, {"content", "late"}},
          {{"role", "assistant"}, {"content", "ok"}}}}},
       "\nlate",
       {{{"role", "tool"}, {"content", {{{"type", "input_text"}, {"text", "42"}}}}},
        {{"role", "assistant"}, {"content", {{{"type", "output_text"}, {"text", "ok"}}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json body = body_of(c.request);
    EXPECT_EQ(body["instructions"], c.instructions);
    EXPECT_EQ(body["input"], c.input);
  }
}

TEST(ChatGptRequestBody, FixedMembersModelAndEffort) {
  // Compares the raw text, because parsing it would lose what is checked here: the key order, the
  // spacing and the unescaped UTF-8. The input list is present even though the request has no
  // messages.
  const std::string text = build_chatgpt_request_body(
      {{"model", "openai/chatgpt/gpt-5"}, {"reasoning", "extra"}, {"system", "Привет"}});
  // Compact, sorted keys, UTF-8 as it is.
  EXPECT_EQ(text,
            R"({"input":[],"instructions":"Привет","model":"gpt-5","reasoning":{"effort":"xhigh"},)"
            R"("store":false,"stream":true})");
  // An unknown level drops the whole reasoning member; an empty effort is not sent.
  EXPECT_FALSE(body_of({{"reasoning", "Extra"}}).contains("reasoning"));
  EXPECT_EQ(body_of({{"reasoning", "minimal"}})["reasoning"], json({{"effort", "minimal"}}));
  // A missing model is no error here: the member is still written, with an empty text.
  EXPECT_EQ(body_of(json::object())["model"], "");
}

TEST(ChatGptRequestBody, RefusesTheServiceModelAfterItsPrefixes) {
  // The name is compared after stripping, so no allowed order of prefixes gets round the refusal.
  for (const char* model : {"codex-auto-review", "openai/codex-auto-review",
                            "chatgpt/codex-auto-review", "openai/chatgpt/codex-auto-review"}) {
    try {
      // The builder itself throws, so a refused model never gets as far as a request body.
      build_chatgpt_request_body({{"model", model}});
      ADD_FAILURE() << model << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(),
                   "codex-auto-review — служебная модель. Обновите список и выберите "
                   "пользовательскую модель ChatGPT.");
    }
  }
  // Only the two prefixes in their order are stripped before the check.
  EXPECT_EQ(body_of({{"model", "chatgpt/openai/codex-auto-review"}})["model"],
            "openai/codex-auto-review");
}

TEST(ChatGptRequestBody, MalformedRequestsRaiseTheJsonLibraryError) {
  // One wrong type in each row, at every level from the request's own members down to a message's
  // role and content. A null content is an error, although a message without content is accepted.
  const json cases[] = {
      {{"model", 5}},
      {{"system", json::array()}},
      {{"messages", "hi"}},
      {{"messages", {"not an object"}}},
      {{"messages", {{{"role", 1}, {"content", "x"}}}}},
      {{"messages", {{{"role", "user"}, {"content", 1}}}}},
      {{"messages", {{{"role", "system"}, {"content", nullptr}}}}},
      {{"reasoning", 1}},
  };
  // The std::runtime_error used for the service model is not a json::exception, so such a refusal
  // would not satisfy this check.
  for (const json& request : cases)
    EXPECT_THROW(build_chatgpt_request_body(request), json::exception) << request.dump();
}

}  // namespace
}  // namespace kelvaris
