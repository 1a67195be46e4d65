#pragma once
// The fake command-line tools (main_fake_cli.cpp) for a test: a folder of
// links to the fake under each tool's name, the scenario it follows, and what
// each run recorded. The scenario variable is set for the object's life.
#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace kelvaris::testing {

class FakeCli {
 public:
  // `program`: the built fake (tests get KELVARIS_FAKE_CLI_PATH).
  explicit FakeCli(const std::string& program);

  // The folder of links: claude, agy, grok, codex, x-terminal-emulator.
  const std::string& bin() const { return bin_; }
  std::string path(const std::string& name) const { return bin_ + "/" + name; }
  // A folder for the test's own files, beside the links.
  std::string scratch(const std::string& name) const { return folder_ / name; }

  // Writes the scenario (its "record" is filled in when missing).
  void set_scenario(nlohmann::json scenario);
  // Runs of one rule: set_scenario({"default": actions}).
  void set_actions(const nlohmann::json& actions);

  // Every line of the record, in order; and only the runs' start lines.
  std::vector<nlohmann::json> record() const;
  std::vector<nlohmann::json> runs() const;
  // Every process id the record names: the runs and their grandchildren.
  std::vector<pid_t> recorded_pids() const;

 private:
  TempFolder folder_;
  std::string bin_;
  std::string scenario_path_;
  ScopedEnv scenario_env_;
};

// True while a process runs (a zombie has ended).
bool is_process_running(pid_t pid);

}  // namespace kelvaris::testing
