#pragma once
// A Claude subscription ready for a turn or a catalogue: a stored "anthropic"
// credential in the guest profile's store, and the fake tools first on PATH
// (so that an empty program path finds the fake "claude").
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/core/helpers.h"
#include "host/core/profile.h"
#include "subscriptions/claude_code.h"
#include "tests/fakes/fake_cli.h"
#include "tests/unit/subscriptions/store_fixture.h"

namespace kelvaris {

class ClaudeCodeTest : public StoreTest {
 protected:
  static constexpr const char* kToken = "claude-stored-access";

  void SetUp() override {
    StoreTest::SetUp();
    std::lock_guard lock(subscription_store_mutex);
    save_subscription_store({{"anthropic",
                              {{"access", kToken},
                               {"refresh", "claude-stored-refresh"},
                               {"expires", get_time_ms() + 3'600'000},
                               {"label", "max"},
                               {"source", "Claude Code"},
                               {"type", "oauth"}}}});
  }

  static std::string runtime() { return get_thread_profile_dir() + "/claude-runtime"; }
  // What is left of the request folders once a turn has ended.
  static std::vector<std::string> request_folders_left() {
    std::vector<std::string> left;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(runtime() + "/requests", error))
      left.push_back(entry.path().string());
    return left;
  }
  // The files the fake recorded, by path.
  std::map<std::string, nlohmann::json> recorded_files() const {
    std::map<std::string, nlohmann::json> files;
    for (const nlohmann::json& line : cli_.record())
      if (line.contains("file")) files[line["file"]] = line;
    return files;
  }
  std::vector<std::string> recorded_stdin() const {
    std::vector<std::string> reads;
    for (const nlohmann::json& line : cli_.record())
      if (line.contains("stdin")) reads.push_back(line["stdin"]);
    return reads;
  }

  testing::FakeCli cli_{KELVARIS_FAKE_CLI_PATH};
  testing::ScopedEnv path_{"PATH", cli_.bin() + ":/usr/bin:/bin"};
  // Must never reach the tool: the turn runs on the subscription alone.
  testing::ScopedEnv api_key_{"ANTHROPIC_API_KEY", "sk-must-not-leak"};
  testing::ScopedEnv auth_token_{"ANTHROPIC_AUTH_TOKEN", "must-not-leak"};
  testing::ScopedEnv nested_{"CLAUDECODE", "1"};
};

}  // namespace kelvaris
