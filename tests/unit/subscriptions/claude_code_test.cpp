// Claude subscription turns against the fake Claude Code: what a turn hands
// the tool (arguments, environment, input, folder, the system prompt and the
// session log), how its answer and usage read, pictures, every refusal, and
// that the private request folder never outlives the turn.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

#include "subscriptions/subscription_routes.h"
#include "tests/unit/subscriptions/claude_code_fixture.h"

namespace kelvaris {
namespace {

using nlohmann::json;

// One text stands for a failing exit status, a reply marked as an error and output that can't be
// read. The tests compare it in full, so a reworded message has to change here too.
const char kRefused[] =
    "Claude Code отклонил запрос. Проверьте вход, доступность модели и лимит подписки.";
// A turn with pictures fails with its own text, so the error alone tells which of the two ways of
// calling the tool was taken.
const char kImagesRefused[] =
    "Claude Code отклонил запрос с изображениями. Проверьте вход, доступность модели и лимит "
    "подписки.";
const char kNotEndingWithUser[] = "Claude: запрос должен завершаться сообщением пользователя.";
const char kNoImages[] = "Claude: не удалось подготовить изображения для запроса.";
const char kModelLooksLikeOption[] = "Claude: название модели не может начинаться с дефиса.";
const char kPng[] = "data:image/png;base64,iVBORw0KGgo=";

// Print mode: records the files it is given, reads the prompt, prints `output`.
json print_mode(const std::string& output) {
  // The fake has to copy the files named after these two options while it runs: the request folder
  // is gone once the turn returns, so a test couldn't open them afterwards. An option that is
  // absent leaves no record, which is how the tests see that no session log was passed.
  return json::array({{{"record_files_after", {"--append-system-prompt-file", "--resume"}}},
                      {{"read_stdin", true}},
                      {{"print", output}}});
}

// Its usage reads back as 10 + 3 = 13 prompt tokens, 5 completion tokens and 18 in total. There is
// no newline at the end; a test that wants one adds it.
const std::string kAnswer =
    R"({"type":"result","is_error":false,"result":"Hello","usage":{"input_tokens":10,)"
    R"("output_tokens":5,"cache_read_input_tokens":3}})";

// Turns the outcome into a string that can be compared. A turn that succeeds gives "(no error)",
// so a missing refusal shows up as a plain text mismatch.
std::string error_of(const json& request) {
  try {
    run_claude_code_chat_request(request);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

// The simplest turn: a system text and one user message. The system text travels in a file and the
// message on standard input, so neither appears among the arguments.
TEST_F(ClaudeCodeTest, OneUserMessageRunsPrintModeWithThePromptOnInput) {
  // Some versions say something before the document; parsing restarts at "{".
  cli_.set_actions(print_mode("Update available\n" + kAnswer + "\n"));
  const json reply =
      run_claude_code_chat_request({{"system", "Be brief."},
                                    {"model", "opus"},
                                    {"messages", {{{"role", "user"}, {"content", "Hi there"}}}}});

  // Cached input counts as prompt: 10 + 3 = 13, plus 5 gives 18. The 3 is reported again as
  // cachedTokens, and "estimated" is false because the tool gave both input and output counts.
  EXPECT_EQ(reply, json({{"ok", true},
                         {"text", "Hello"},
                         {"usage",
                          {{"promptTokens", 13},
                           {"completionTokens", 5},
                           {"totalTokens", 18},
                           {"estimated", false},
                           {"cachedTokens", 3}}}}));
  const std::vector<json> runs = cli_.runs();
  // Fatal, because runs[0] is read right below; the count also shows that one turn starts the tool
  // once.
  ASSERT_EQ(runs.size(), 1u);
  const auto args = runs[0]["args"].get<std::vector<std::string>>();
  ASSERT_EQ(args.size(), 13u);
  // The folder name differs from turn to turn, so the path is taken from the arguments, checked
  // for its shape, and then used in the expected list. Index 6 is the value after
  // --append-system-prompt-file.
  const std::string system_path = args[6];
  EXPECT_TRUE(
      std::regex_match(system_path, std::regex(runtime() + "/requests/[0-9a-f]{32}/system\\.txt")))
      << system_path;
  // The empty strings are arguments in their own right, the values of --tools and
  // --setting-sources; dropping one would make the next option its value. No --effort follows,
  // since the request has no "reasoning".
  EXPECT_EQ(args, (std::vector<std::string>{"--print", "--output-format", "json", "--model", "opus",
                                            "--append-system-prompt-file", system_path, "--tools",
                                            "", "--strict-mcp-config", "--setting-sources", "",
                                            "--no-session-persistence"}));
  const json& env = runs[0]["env"];
  EXPECT_EQ(env["CLAUDE_CODE_OAUTH_TOKEN"], kToken);
  EXPECT_EQ(env["CLAUDE_CONFIG_DIR"], runtime());
  // The fixture sets all three in the test's own environment, so their absence here means that the
  // turn removed them, not that they were missing from the start.
  for (const char* removed : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDECODE"})
    EXPECT_FALSE(env.contains(removed)) << removed;
  // The tool works in the runtime folder itself, not in the request folder beneath it.
  EXPECT_EQ(runs[0]["cwd"], runtime());
  // The prompt arrives exactly as written, with no newline or role label added.
  EXPECT_EQ(recorded_stdin(), std::vector<std::string>{"Hi there"});

  const auto files = recorded_files();
  ASSERT_EQ(files.size(), 1u) << "no session log for a single message";
  EXPECT_EQ(files.at(system_path)["content"], "Be brief.");
  // A missing "requests" folder also gives an empty list, as the fixture's iterator reports into
  // an error code instead of throwing.
  EXPECT_EQ(request_folders_left(), std::vector<std::string>{});
}

// Five messages take four ways: the developer's joins the system prompt, the tool's is dropped,
// "first" and "second" go to the session log, and "third", the last, goes to standard input.
TEST_F(ClaudeCodeTest, EarlierTurnsBecomeAChainedSessionLogThatIsForked) {
  cli_.set_actions(print_mode(kAnswer));
  const json request = {{"reasoning", "extra"},
                        {"messages",
                         {{{"role", "developer"}, {"content", "Answer in French."}},
                          {{"role", "user"}, {"content", "first"}},
                          {{"role", "tool"}, {"content", "ignored everywhere"}},
                          {{"role", "assistant"}, {"content", "second"}},
                          {{"role", "user"}, {"content", "third"}}}}};
  run_claude_code_chat_request(request);

  const auto args = cli_.runs().at(0)["args"].get<std::vector<std::string>>();
  // The 13 arguments of a plain turn plus five: --resume with its path, --fork-session, and
  // --effort with its level.
  ASSERT_EQ(args.size(), 18u);
  EXPECT_EQ(args[4], "sonnet") << "the default model";
  const std::string system_path = args[6];
  // The log must lie beside system.txt, in the same request folder, so that removing that one
  // folder clears both.
  const std::string history_path = system_path.substr(0, system_path.rfind('/')) + "/history.jsonl";
  // Skips the 13 arguments shared with a plain turn. The page's "extra" reaches the tool as
  // "xhigh".
  EXPECT_EQ(
      std::vector<std::string>(args.begin() + 13, args.end()),
      (std::vector<std::string>{"--resume", history_path, "--fork-session", "--effort", "xhigh"}));
  EXPECT_EQ(recorded_stdin(), std::vector<std::string>{"third"});

  const auto files = recorded_files();
  // Without "system" the prompt begins with the separator.
  EXPECT_EQ(files.at(system_path)["content"], "\n\nAnswer in French.");
  const std::string log = files.at(history_path)["content"];
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');
  std::vector<json> lines;
  // Cuts the log at its newlines and parses each piece by itself, so a record spread over two
  // lines would throw. For "a\nb\n", start goes 0, 2, 4 and stops at the size, 4.
  for (std::size_t start = 0; start < log.size();) {
    const std::size_t end = log.find('\n', start);
    lines.push_back(json::parse(log.substr(start, end - start)));
    start = end + 1;
  }
  // Two records for five messages: the last user message must not be in the log as well, or the
  // tool would be given it twice.
  ASSERT_EQ(lines.size(), 2u);
  const json& user = lines[0];
  const json& assistant = lines[1];
  EXPECT_EQ(user["type"], "user");
  EXPECT_EQ(user["message"], json({{"role", "user"}, {"content", "first"}}));
  // The chain begins with a null parent, and each later record names the one before it; both carry
  // the same session id.
  EXPECT_TRUE(user["parentUuid"].is_null());
  EXPECT_EQ(assistant["type"], "assistant");
  EXPECT_EQ(assistant["parentUuid"], user["uuid"]);
  EXPECT_NE(assistant["uuid"], user["uuid"]);
  EXPECT_EQ(assistant["sessionId"], user["sessionId"]);
  // The assistant's content is a list of blocks, while the user's above is a plain string. The
  // message id repeats the record's uuid, the model is the default used for this turn, and the
  // token counts are zero.
  EXPECT_EQ(assistant["message"], json({{"role", "assistant"},
                                        {"content", {{{"type", "text"}, {"text", "second"}}}},
                                        {"type", "message"},
                                        {"id", assistant["uuid"]},
                                        {"model", "sonnet"},
                                        {"stop_reason", "end_turn"},
                                        {"usage", {{"input_tokens", 0}, {"output_tokens", 0}}}}));
  // A random (version 4) UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const json& line : lines) {
    EXPECT_EQ(line["isSidechain"], false);
    EXPECT_EQ(line["cwd"], runtime());
    // The seven keys are type, message, uuid, parentUuid, sessionId, isSidechain and cwd; an added
    // field fails here.
    EXPECT_EQ(line.size(), 7u) << line;
    for (const char* key : {"uuid", "sessionId"})
      EXPECT_TRUE(std::regex_match(line[key].get<std::string>(), uuid_v4)) << line[key];
  }
  // Compact, keys in the library's order.
  EXPECT_EQ(log.substr(0, log.find('\n')), lines[0].dump());
  EXPECT_EQ(request_folders_left(), std::vector<std::string>{});
}

TEST_F(ClaudeCodeTest, RefusedBeforeClaudeCodeRuns) {
  // A good answer is ready, so a request that slipped past the checks would succeed and show "(no
  // error)" instead of the expected text.
  cli_.set_actions(print_mode(kAnswer));
  // In the last case neither picture can be used, one for its type and one for not being a string,
  // and the text is empty, so nothing is left to send. Elsewhere a bad picture is just left out.
  const struct {
    const char* what;
    json request;
    const char* error;
  } cases[] = {
      {"no messages", json::object(), kNotEndingWithUser},
      {"last from the assistant",
       {{"messages",
         {{{"role", "user"}, {"content", "a"}}, {{"role", "assistant"}, {"content", "b"}}}}},
       kNotEndingWithUser},
      {"last without a role", {{"messages", {{{"content", "a"}}}}}, kNotEndingWithUser},
      {"only an unknown role",
       {{"messages", {{{"role", "tool"}, {"content", "a"}}}}},
       kNotEndingWithUser},
      {"a model that reads as an option",
       {{"model", "--dangerously-skip-permissions"},
        {"messages", {{{"role", "user"}, {"content", "a"}}}}},
       kModelLooksLikeOption},
      {"the same in a turn with pictures",
       {{"model", "-p"}, {"messages", {{{"role", "user"}, {"content", "a"}, {"images", {kPng}}}}}},
       kModelLooksLikeOption},
      {"pictures that all fail and no text",
       {{"messages",
         {{{"role", "user"},
           {"content", ""},
           {"images", {"data:image/svg+xml;base64,PHN2Zz4=", 7}}}}}},
       kNoImages},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of(c.request), c.error);
  }
  // Checked once after the loop, as no case may start the tool.
  EXPECT_TRUE(cli_.runs().empty());
  EXPECT_EQ(request_folders_left(), std::vector<std::string>{});
}

// The cause doesn't reach the user: "Not logged in" and "Invalid API key" both turn into the
// general refusal.
TEST_F(ClaudeCodeTest, WhatClaudeCodeDidNotAnswerWellIsARefusal) {
  const json request = {{"messages", {{{"role", "user"}, {"content", "Hi"}}}}};
  // In the first case the printed answer is good and the exit status alone refuses it. "[1,2]"
  // holds no "{" at which parsing could begin, while the last case has one but breaks off after
  // it.
  const struct {
    const char* what;
    json actions;
  } cases[] = {
      {"error exit", json::array({{{"print", kAnswer}}, {{"exit", 1}}})},
      {"is_error", print_mode(R"({"type":"result","is_error":true,"result":"Not logged in"})")},
      {"no JSON", print_mode("Invalid API key\n")},
      {"not an object", print_mode("[1,2]")},
      {"a broken document", print_mode("note {\"result\":")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cli_.set_actions(c.actions);
    EXPECT_EQ(error_of(request), kRefused);
    // Inside the loop, so a folder left behind is reported under the case that left it.
    EXPECT_EQ(request_folders_left(), std::vector<std::string>{});
  }
}

// A field of the wrong type is neither converted nor turned into one of the refusal texts; the
// library's exception leaves the function as it is. The requests spoil system, content, role,
// messages and model in turn.
TEST_F(ClaudeCodeTest, WrongTypesRaiseTheJsonLibrarysError) {
  cli_.set_actions(print_mode(kAnswer));
  const json user = {{"role", "user"}, {"content", "Hi"}};
  for (const json& request : {json{{"system", 5}, {"messages", {user}}},
                              json{{"messages", {{{"role", "user"}, {"content", 1}}}}},
                              json{{"messages", {{{"role", 2}, {"content", "Hi"}}}}},
                              json{{"messages", "Hi"}}, json{{"model", 4}, {"messages", {user}}}}) {
    SCOPED_TRACE(request.dump());
    EXPECT_THROW(run_claude_code_chat_request(request), json::type_error);
  }
  EXPECT_EQ(request_folders_left(), std::vector<std::string>{});
}

TEST_F(ClaudeCodeTest, WithoutAStoredCredentialNothingRuns) {
  {
    // Replaces the credential that SetUp stored. The block ends the lock before the turn starts,
    // so it covers the save alone.
    std::lock_guard lock(subscription_store_mutex);
    save_subscription_store(json::object());
  }
  cli_.set_actions(print_mode(kAnswer));
  EXPECT_EQ(error_of({{"messages", {{{"role", "user"}, {"content", "Hi"}}}}}),
            "Подписка не подключена или локальная сессия истекла. Откройте официальный CLI, "
            "чтобы обновить её.");
  EXPECT_TRUE(cli_.runs().empty());
}

// With pictures there is no session log: earlier turns are written into the text of the single
// message. The output is read line by line, skipping what isn't JSON, and the last result counts,
// so "early" is passed over.
TEST_F(ClaudeCodeTest, PicturesGoAsOneStreamJsonMessageWithTheWholeConversation) {
  cli_.set_actions(
      print_mode("{\"type\":\"system\",\"subtype\":\"init\"}\nnot json\n"
                 R"({"type":"result","result":"early"})"
                 "\n"
                 R"({"type":"result","is_error":false,"result":"A cat","usage":{"input_tokens":7}})"
                 "\n"));
  // Four pictures are given and two are sent: the SVG and the number 3 drop out without failing
  // the turn, and the others keep their order.
  const json reply = run_claude_code_chat_request(
      {{"system", "Describe."},
       {"model", "claude-opus-4-5"},
       {"reasoning", "low"},
       {"messages",
        {{{"role", "system"}, {"content", "Be kind."}},
         {{"role", "user"}, {"content", "Earlier"}},
         {{"role", "assistant"}, {"content", "Answer"}},
         {{"role", "user"},
          {"content", "What is this?"},
          {"images", {kPng, "data:image/svg+xml;base64,PHN2Zz4=", 3, "data:image/webp,UklG"}}}}}});
  // With no output count from the tool, completionTokens is 0 and "estimated" is true.
  // cachedTokens is absent, not 0, because no cache figure was given.
  EXPECT_EQ(reply, json({{"ok", true},
                         {"text", "A cat"},
                         {"usage",
                          {{"promptTokens", 7},
                           {"completionTokens", 0},
                           {"totalTokens", 7},
                           {"estimated", true}}}}));

  const auto args = cli_.runs().at(0)["args"].get<std::vector<std::string>>();
  ASSERT_EQ(args.size(), 18u);
  // Index 9 here, against 6 in a text turn: --input-format with its value and --verbose come
  // before it.
  const std::string system_path = args[9];
  EXPECT_EQ(args, (std::vector<std::string>{
                      "--print", "--input-format", "stream-json", "--output-format", "stream-json",
                      "--verbose", "--model", "claude-opus-4-5", "--append-system-prompt-file",
                      system_path, "--tools", "", "--strict-mcp-config", "--setting-sources", "",
                      "--no-session-persistence", "--effort", "low"}));
  // The request's "system" comes first, then the system message after a blank line; that message
  // is not repeated in the conversation text below.
  EXPECT_EQ(recorded_files().at(system_path)["content"], "Describe.\n\nBe kind.");
  const json line = {
      {"type", "user"},
      {"message",
       {{"role", "user"},
        {"content",
         {{{"type", "text"}, {"text", "user: Earlier\n\nassistant: Answer\n\nuser: What is this?"}},
          {{"type", "image"},
           {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBORw0KGgo="}}}},
          {{"type", "image"},
           {"source", {{"type", "base64"}, {"media_type", "image/webp"}, {"data", "UklG"}}}}}}}}};
  // One JSON document on one line, closed by a newline. The dump escapes the line breaks within
  // the text, so they can't split it.
  EXPECT_EQ(recorded_stdin(), std::vector<std::string>{line.dump() + "\n"});
  EXPECT_EQ(request_folders_left(), std::vector<std::string>{});
}

TEST_F(ClaudeCodeTest, APictureTurnWithoutAGoodResultIsRefused) {
  const json request = {
      {"messages", {{{"role", "user"}, {"content", "What?"}, {"images", {kPng}}}}}};
  // Three ways to fail: no result line at all, a result marked as an error, and a good result
  // followed by exit status 2.
  for (const json& actions : {print_mode(R"({"type":"assistant"})"),
                              print_mode(R"({"type":"result","is_error":true,"result":"x"})"),
                              json::array({{{"print", R"({"type":"result","result":"x"})"
                                                      "\n"}},
                                           {{"exit", 2}}})}) {
    SCOPED_TRACE(actions.dump());
    cli_.set_actions(actions);
    EXPECT_EQ(error_of(request), kImagesRefused);
  }
  EXPECT_EQ(request_folders_left(), std::vector<std::string>{});
}

TEST_F(ClaudeCodeTest, TheRouteAnswersAClaudeTurn) {
  cli_.set_actions(print_mode(kAnswer));
  // The route takes the request as JSON text and picks the Claude turn by its "provider".
  const json reply = handle_subscriptions(
      "request", R"({"provider":"anthropic","messages":[{"role":"user","content":"Hi"}]})", "");
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["text"], "Hello");
  cli_.set_actions(print_mode("nothing useful"));
  // What the turn throws comes back from the route as an ordinary reply, with "ok" false and the
  // same text under "error".
  EXPECT_EQ(
      handle_subscriptions(
          "request", R"({"provider":"anthropic","messages":[{"role":"user","content":"Hi"}]})", ""),
      json({{"ok", false}, {"error", kRefused}}));
}

// Prompt tokens are the sum of input, cache read and cache creation. "estimated" is false just
// when both input and output counts are present, and cachedTokens appears whenever a cache read is
// given, even 0. The sum 4,000,000,000 + 2 doesn't fit in 32 bits, so the counts must be kept
// wider.
TEST(ClaudeCodeReply, UsageInThePagesTerms) {
  const struct {
    json result;
    json usage;
  } cases[] = {
      {{{"result", "t"},
        {"usage", {{"input_tokens", 10}, {"output_tokens", 5}, {"cache_read_input_tokens", 3}}}},
       {{"promptTokens", 13},
        {"completionTokens", 5},
        {"totalTokens", 18},
        {"estimated", false},
        {"cachedTokens", 3}}},
      {{{"result", "t"}},
       {{"promptTokens", 0}, {"completionTokens", 0}, {"totalTokens", 0}, {"estimated", true}}},
      {{{"result", "t"},
        {"usage", {{"input_tokens", 4'000'000'000LL}, {"cache_creation_input_tokens", 2}}}},
       {{"promptTokens", 4'000'000'002LL},
        {"completionTokens", 0},
        {"totalTokens", 4'000'000'002LL},
        {"estimated", true}}},
      {{{"result", "t"}, {"usage", {{"output_tokens", 1}, {"cache_read_input_tokens", 0}}}},
       {{"promptTokens", 0},
        {"completionTokens", 1},
        {"totalTokens", 1},
        {"estimated", true},
        {"cachedTokens", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.dump());
    EXPECT_EQ(build_claude_code_reply(c.result),
              json({{"ok", true}, {"text", "t"}, {"usage", c.usage}}));
  }
  // A reply without a "result" reads as empty text, not as an error.
  EXPECT_EQ(build_claude_code_reply(json::object())["text"], "");
  EXPECT_THROW(build_claude_code_reply({{"usage", "many"}}), json::type_error);
  // A number written as a string is refused rather than converted.
  EXPECT_THROW(build_claude_code_reply({{"usage", {{"input_tokens", "10"}}}}), json::type_error);
}

// "extra" is the one level here that is renamed. Unknown levels, including "HIGH" in capitals, add
// nothing, and neither do a non-string level or options that aren't an object; none of these
// throws.
TEST(ClaudeCodeEffort, OnlyLevelsClaudeCodeAcceptsAreAppended) {
  const struct {
    json options;
    std::vector<std::string> added;
  } cases[] = {
      {{{"reasoning", "extra"}}, {"--effort", "xhigh"}},
      {{{"reasoning", "max"}}, {"--effort", "max"}},
      {{{"reasoning", "medium"}}, {"--effort", "medium"}},
      {{{"reasoning", "minimal"}}, {}},
      {{{"reasoning", "none"}}, {}},
      {{{"reasoning", "HIGH"}}, {}},
      {json::object(), {}},
      {{{"reasoning", 3}}, {}},
      {json::array(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.dump());
    // Starts with an argument already in place, to show that the call adds at the end and leaves
    // what was there.
    std::vector<std::string> args = {"--print"};
    append_claude_code_effort_args(args, c.options);
    std::vector<std::string> expected = {"--print"};
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(args, expected);
  }
}

// The address splits at its first comma, so "R0lG,x" keeps its own comma in the payload. ";base64"
// may be left out, but another parameter there is refused, as are an empty payload and a "data:"
// in capitals.
TEST(ClaudeCodeDataUrl, OnlyBase64PicturesOfFourTypesWithAPayload) {
  const struct {
    const char* url;
    const char* media_type;  // nullptr: refused
    const char* payload;
  } cases[] = {
      {"data:image/png;base64,iVBOR", "image/png", "iVBOR"},
      {"data:image/png,iVBOR", "image/png", "iVBOR"},
      {"data:image/jpeg;base64,/9j/", "image/jpeg", "/9j/"},
      {"data:image/gif;base64,R0lG,x", "image/gif", "R0lG,x"},
      {"data:image/svg+xml;base64,PHN2Zz4=", nullptr, nullptr},
      {"data:image/png;charset=utf-8,abc", nullptr, nullptr},
      {"data:image/png;base64;x,abc", nullptr, nullptr},
      {"data:image/png;base64,", nullptr, nullptr},
      {"data:,abc", nullptr, nullptr},
      {"data:;base64,abc", nullptr, nullptr},
      {"DATA:image/png;base64,abc", nullptr, nullptr},
      {"https://example.com/a.png", nullptr, nullptr},
      {"data:image/png;base64abc", nullptr, nullptr},
      {"data", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The placeholders make an accepted address fail if an output was not written. After a refusal
    // the outputs aren't compared, so callers should not count on their content.
    std::string media_type = "unset", payload = "unset";
    const bool accepted = parse_base64_data_url(c.url, media_type, payload);
    EXPECT_EQ(accepted, c.media_type != nullptr);
    if (accepted) {
      EXPECT_EQ(media_type, c.media_type);
      EXPECT_EQ(payload, c.payload);
    }
  }
}

// Covers links at three places: to a folder, to a file one level deeper, and in place of the
// request folder itself. Following one would delete files outside the request.
TEST(ClaudeCodeFolder, RemovalNeverFollowsALink) {
  testing::TempFolder temp;
  const std::string outside = temp / "outside";
  const std::string folder = temp / "request";
  std::filesystem::create_directories(outside + "/kept");
  std::ofstream(outside + "/kept/file.txt") << "keep";
  std::ofstream(outside + "/file.txt") << "keep";
  // Nested and filled, since a folder can be removed only once it is empty; the contents have to
  // go before their parents.
  std::filesystem::create_directories(folder + "/deeper/deepest");
  std::ofstream(folder + "/system.txt") << "x";
  std::ofstream(folder + "/deeper/deepest/file") << "x";
  ASSERT_EQ(::symlink(outside.c_str(), (folder + "/to-folder").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/file.txt").c_str(), (folder + "/deeper/to-file").c_str()), 0);

  remove_folder_tree(folder);
  // symlink_status looks at the path itself, so a link left behind counts as existing even if its
  // target is gone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder)));
  EXPECT_TRUE(std::filesystem::exists(outside + "/kept/file.txt"));
  EXPECT_TRUE(std::filesystem::exists(outside + "/file.txt"));

  // A link in the folder's own place goes, its target stays.
  ASSERT_EQ(::symlink(outside.c_str(), folder.c_str()), 0);
  remove_folder_tree(folder);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder)));
  // Emptying the target through the link would remove this file, so it shows that only the link
  // went.
  EXPECT_TRUE(std::filesystem::exists(outside + "/kept/file.txt"));
}

}  // namespace
}  // namespace kelvaris
