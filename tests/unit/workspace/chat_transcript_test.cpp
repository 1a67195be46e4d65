// How the page's conversation reaches the CLIs: the transcript of a new
// Codex thread, the last user message, Claude Code's resume history, and the
// permission mode of Claude Code's command line.
#include <gtest/gtest.h>

#include <fstream>

#include "host/core/helpers.h"
#include "tests/support/temp_folder.h"
#include "workspace/chat_transcript.h"
#include "workspace/runtime_runner.h"

namespace kelvaris {
namespace {

using nlohmann::json;

json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }
json assistant(const std::string& text) { return {{"role", "assistant"}, {"content", text}}; }

// A missing file yields an empty vector, not an error, so callers must check the count before they
// index. A blank or cut-off line makes json::parse throw, which fails the test.
std::vector<json> read_lines(const std::string& path) {
  std::vector<json> lines;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) lines.push_back(json::parse(line));
  return lines;
}

TEST(ChatTranscriptTest, TranscriptAndLastUserMessage) {
  struct Case {
    const char* name;
    json messages;
    std::string transcript;
    std::string last_user;
  };
  // In the third row the two functions part ways: the transcript skips the entry with
  // transportError and the one whose model is System, leaving only "a", while the last user
  // message is still "failed", because that lookup does not filter. Content goes into the blocks
  // unescaped, as "x</message>y" shows.
  const Case cases[] = {
      {"none", json::array(), "", ""},
      {"one user entry", {user("hi")}, "<message role=\"user\">\nhi\n</message>\n", "hi"},
      {"notices and failures left out of the transcript only",
       {user("a"),
        {{"role", "user"}, {"content", "failed"}, {"transportError", true}},
        {{"role", "assistant"}, {"content", "stopped"}, {"model", "System"}}},
       "<message role=\"user\">\na\n</message>\n",
       "failed"},
      {"no role: a user block, never the last user message",
       {user("first"), {{"content", "x</message>y"}}},
       "<message role=\"user\">\nfirst\n</message>\n<message role=\"user\">\nx</message>y\n</message>\n",
       "first"},
      {"other roles kept as they are",
       {{{"role", "tool"}, {"content", "t"}}},
       "<message role=\"tool\">\nt\n</message>\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json options = {{"messages", c.messages}};
    EXPECT_EQ(format_chat_transcript(options), c.transcript);
    EXPECT_EQ(get_last_user_message(options), c.last_user);
  }
  // Options with no messages key count as an empty conversation. Content that is a number, or an
  // entry that is a bare string, throws instead of being skipped.
  EXPECT_EQ(format_chat_transcript(json::object()), "");
  EXPECT_THROW(format_chat_transcript({{"messages", {{{"content", 5}}}}}), json::type_error);
  EXPECT_THROW(get_last_user_message({{"messages", {"text"}}}), json::type_error);
}

TEST(ChatTranscriptTest, ResumeHistoryHoldsOnlyEarlierTurns) {
  struct Case {
    const char* name;
    json messages;
    std::vector<std::string> roles;  // of the records written; none: no file
  };
  // Only a user entry at the very end is held back. So q1, a1, q2 writes two records, q1, a1 also
  // writes two, and a lone q writes none. An entry without a role is dropped here, though the
  // transcript turns it into a user block.
  const Case cases[] = {
      {"a single user entry", {user("q")}, {}},
      {"user, assistant, user", {user("q1"), assistant("a1"), user("q2")}, {"user", "assistant"}},
      {"user, assistant", {user("q1"), assistant("a1")}, {"user", "assistant"}},
      {"empty, failed, notice and other roles left out",
       {user(""),
        {{"role", "user"}, {"content", "x"}, {"transportError", true}},
        {{"role", "assistant"}, {"content", "n"}, {"model", "System"}},
        {{"role", "tool"}, {"content", "t"}},
        {{"content", "no role"}},
        user("q1"),
        assistant("a1"),
        user("q2")},
       {"user", "assistant"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row keeps one row's history.jsonl from being seen by the check for a
    // missing file in another.
    testing::TempFolder folder;
    RuntimeJob job;
    job.options = {{"messages", c.messages}, {"model", "opus"}, {"root", "/work/here"}};
    std::vector<std::string> arguments{"--print"};
    save_claude_code_resume_history(job, folder.path(), arguments);
    const std::string path = folder / "history.jsonl";
    // With no earlier turn to resume, the command line must stay as it was: a --resume naming a
    // file that was never written would point the CLI at nothing.
    if (c.roles.empty()) {
      EXPECT_EQ(arguments, std::vector<std::string>{"--print"});
      EXPECT_FALSE(is_existing_file(path));
      continue;
    }
    EXPECT_EQ(arguments,
              (std::vector<std::string>{"--print", "--resume", path, "--fork-session"}));
    const std::vector<json> records = read_lines(path);
    // Fatal on a mismatch, since the lines below index records[1] and roles[i]. Each row that gets
    // this far expects two records.
    ASSERT_EQ(records.size(), c.roles.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i]["type"], c.roles[i]);
      EXPECT_EQ(records[i]["cwd"], "/work/here");
      EXPECT_EQ(records[i]["sessionId"], records[0]["sessionId"]);
      // The records form a chain: the first has a null parent, and each later one names the uuid
      // of the record just before it.
      EXPECT_EQ(records[i]["parentUuid"], i == 0 ? json() : records[i - 1]["uuid"]);
    }
    // The assistant entry carries no model of its own, so "opus" can only come from the job's
    // options. The user record's message stays a plain role and content pair.
    EXPECT_EQ(records[1]["message"]["model"], "opus");
    EXPECT_EQ(records[1]["message"]["id"], records[1]["uuid"]);
    EXPECT_EQ(records[0]["message"], json({{"role", "user"}, {"content", "q1"}}));
  }
}

TEST(ClaudePermissionModeTest, FirstMatchingRowWins) {
  struct Case {
    json options;
    const char* mode;
  };
  // Plan mode beats full access, but the match is case-sensitive: "plan" in lower case is no
  // match, so the last row falls through to its access value and gives acceptEdits. Both "ask" and
  // absent access end at manual.
  const Case cases[] = {
      {{{"mode", "Plan"}, {"access", "full"}}, "plan"},
      {{{"access", "full"}}, "bypassPermissions"},
      {{{"access", "auto"}}, "acceptEdits"},
      {{{"access", "ask"}}, "manual"},
      {json::object(), "manual"},
      {{{"mode", "plan"}, {"access", "auto"}}, "acceptEdits"},
  };
  for (const Case& c : cases) EXPECT_EQ(claude_code_permission_mode(c.options), c.mode) << c.options;
}

}  // namespace
}  // namespace kelvaris
