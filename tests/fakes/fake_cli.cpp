/*
 * Gives a test one program under several tool names and talks to it through files in a temporary
 * folder. set_scenario() writes the file the environment variable points to; record() reads back
 * what the runs wrote, and runs() and recorded_pids() filter that afresh on each call.
 */
#include "tests/fakes/fake_cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace kelvaris::testing {

FakeCli::FakeCli(const std::string& program)
    : bin_(folder_ / "bin"),
      scenario_path_(folder_ / "scenario.json"),
      scenario_env_("KELVARIS_FAKE_CLI_SCENARIO", folder_ / "scenario.json") {
  if (::mkdir(bin_.c_str(), 0700) != 0) throw std::runtime_error("cannot create " + bin_);
  for (const char* name : {"claude", "agy", "grok", "codex", "x-terminal-emulator"}) {
    if (::symlink(program.c_str(), path(name).c_str()) != 0)
      throw std::runtime_error("cannot link " + path(name));
  }
  set_scenario(nlohmann::json::object());
}

void FakeCli::set_scenario(nlohmann::json scenario) {
  // A scenario naming its own record file is left alone, but record() reads only this default one.
  if (!scenario.contains("record")) scenario["record"] = folder_ / "record.jsonl";
  std::ofstream(scenario_path_, std::ios::trunc) << scenario.dump();
}

void FakeCli::set_actions(const nlohmann::json& actions) { set_scenario({{"default", actions}}); }

std::vector<nlohmann::json> FakeCli::record() const {
  // No file yet means an empty list; a line that is not JSON becomes a discarded value, which the
  // contains() tests in runs() and recorded_pids() skip.
  std::vector<nlohmann::json> lines;
  std::ifstream file(folder_ / "record.jsonl");
  std::string line;
  while (std::getline(file, line)) lines.push_back(nlohmann::json::parse(line, nullptr, false));
  return lines;
}

std::vector<nlohmann::json> FakeCli::runs() const {
  std::vector<nlohmann::json> runs;
  for (const nlohmann::json& line : record())
    if (line.contains("program")) runs.push_back(line);
  return runs;
}

std::vector<pid_t> FakeCli::recorded_pids() const {
  std::vector<pid_t> pids;
  for (const nlohmann::json& line : record()) {
    if (line.contains("pid")) pids.push_back(line["pid"].get<pid_t>());
    if (line.contains("grandchild")) pids.push_back(line["grandchild"].get<pid_t>());
  }
  return pids;
}

bool is_process_running(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(file, stat)) return false;
  // The name in parentheses may itself hold ')' or spaces, so the last one counts: in "42 (a) b) Z
  // 1" it is at 8 and the state at 10.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

}  // namespace kelvaris::testing
