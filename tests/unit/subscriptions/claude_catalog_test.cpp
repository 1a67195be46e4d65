// The Claude model catalogue against the fake Claude Code: the initialize
// request it is sent, which entries count as versioned models, their names,
// aliases and efforts, the early end once the answer is in, and the failures.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "tests/unit/subscriptions/claude_code_fixture.h"

namespace kelvaris {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const char kNoVersionedModels[] =
    "Claude Code did not return versioned models. Update Claude Code and refresh the catalog.";

// The tool's answer line to the catalogue's request, compact as the tool writes it.
std::string control_response(const json& models) {
  return json({{"type", "control_response"},
               {"response",
                {{"subtype", "success"},
                 {"request_id", "kelvaris-catalog"},
                 {"response", {{"commands", json::array()}, {"models", models}}}}}})
             .dump() +
         "\n";
}

// Like the tool: reads the request, answers, then waits for more input for ever.
json answers_and_stays_open(const std::string& output) {
  return json::array({{{"read_line", true}}, {{"print", output}}, {{"hang", true}}});
}

class ClaudeCatalogTest : public ClaudeCodeTest {
 protected:
  json fetch() { return fetch_claude_code_catalog({{"access", kToken}}); }
  std::string fetch_error() {
    try {
      fetch();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "(no error)";
  }
};

TEST_F(ClaudeCatalogTest, VersionedModelsWithNamesAliasesAndEffortsEndingEarly) {
  const json models = json::array({
      // Neither resolved nor versioned: no model, no alias.
      {{"value", "default"}, {"description", "Default (recommended) \xC2\xB7 Opus"}},
      {{"value", "opus"},
       {"resolvedModel", "claude-opus-4-5-20251101"},
       {"description", "Opus 4.5 \xC2\xB7 Most capable for complex work"},
       {"supportedEffortLevels", {"low", {{"level", "medium"}}, 3, "high"}}},
      // Versioned by its value alone; a description without the separator.
      {{"value", "claude-sonnet-4-5"}, {"description", "Sonnet, balanced"}},
      // The same id again: listed once, both aliases, the later name; no
      // effort information leaves the earlier levels.
      {{"value", "opus[1m]"},
       {"resolvedModel", "claude-opus-4-5-20251101"},
       {"description", "Opus 1M \xC2\xB7 Long context"}},
      // Too short a description to hold the separator; no effort at all.
      {{"value", "haiku"},
       {"resolvedModel", "claude-haiku-4-5"},
       {"description", "Hi"},
       {"supportsEffort", false}},
      {{"resolvedModel", "claude-3-7-sonnet"}},
  });
  cli_.set_actions(
      answers_and_stays_open("Loading\n{\"type\":\"system\"}\n" + control_response(models)));
  const auto started = Clock::now();
  const json reply = fetch();
  // The tool never ends by itself; waiting out the 10 s limit would be the fault.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));

  EXPECT_EQ(reply, json({{"ok", true},
                         {"models",
                          {"claude-opus-4-5-20251101", "claude-sonnet-4-5", "claude-haiku-4-5",
                           "claude-3-7-sonnet"}},
                         {"names",
                          {{"claude-opus-4-5-20251101", "Opus 1M"},
                           {"claude-sonnet-4-5", "claude-sonnet-4-5"},
                           {"claude-haiku-4-5", "claude-haiku-4-5"},
                           {"claude-3-7-sonnet", "claude-3-7-sonnet"}}},
                         {"aliases",
                          {{"opus", "claude-opus-4-5-20251101"},
                           {"opus[1m]", "claude-opus-4-5-20251101"},
                           {"claude-sonnet-4-5", "claude-sonnet-4-5"},
                           {"haiku", "claude-haiku-4-5"},
                           {"claude-3-7-sonnet", "claude-3-7-sonnet"}}},
                         {"efforts",
                          {{"claude-opus-4-5-20251101", {"low", "medium", "high"}},
                           {"claude-haiku-4-5", json::array()}}},
                         {"source", "Claude Code initialize catalog"}}));

  const std::vector<json> runs = cli_.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["args"],
            json({"--print", "--input-format", "stream-json", "--output-format", "stream-json",
                  "--verbose", "--permission-prompt-tool", "stdio", "--strict-mcp-config",
                  "--setting-sources", "", "--no-session-persistence"}));
  EXPECT_EQ(runs[0]["env"]["CLAUDE_CODE_OAUTH_TOKEN"], kToken);
  EXPECT_EQ(runs[0]["env"]["CLAUDE_CONFIG_DIR"], runtime());
  EXPECT_FALSE(runs[0]["env"].contains("ANTHROPIC_API_KEY"));
  EXPECT_EQ(recorded_stdin(),
            std::vector<std::string>{
                R"({"request":{"hooks":{},"subtype":"initialize"},"request_id":"kelvaris-catalog",)"
                R"("type":"control_request"})"});
  for (pid_t pid : cli_.recorded_pids()) EXPECT_FALSE(testing::is_process_running(pid));
}

TEST_F(ClaudeCatalogTest, NoVersionedModelIsAnErrorNotAnEmptyList) {
  const struct {
    const char* what;
    json actions;
  } cases[] = {
      {"aliases only",
       answers_and_stays_open(control_response({{{"value", "default"}, {"description", "x"}}}))},
      {"no control response",
       json::array({{{"read_line", true}}, {{"print", "{\"type\":\"system\"}\n"}}})},
      {"an old tool that refuses the options",
       json::array({{{"stderr", "error: unknown option '--setting-sources'\n"}}, {{"exit", 1}}})},
      {"a models list of the wrong place",
       answers_and_stays_open(
           R"({"type":"control_response","response":{"request_id":"kelvaris-catalog","models":[{"value":"claude-x"}]}})"
           "\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cli_.set_actions(c.actions);
    EXPECT_EQ(fetch_error(), kNoVersionedModels);
  }
}

TEST_F(ClaudeCatalogTest, AnEntryOfTheWrongShapeIsTheJsonLibrarysError) {
  for (const json& models : {json::array({"claude-opus"}), json::array({{{"resolvedModel", 5}}}),
                             json::array({{{"resolvedModel", "claude-a"}, {"description", 1}}})}) {
    SCOPED_TRACE(models.dump());
    cli_.set_actions(answers_and_stays_open(control_response(models)));
    EXPECT_THROW(fetch(), json::type_error);
  }
}

}  // namespace
}  // namespace kelvaris
