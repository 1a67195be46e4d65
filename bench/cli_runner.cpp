// What the command-line tool runner costs over starting the same program by
// hand: the fake tool printing one line, and the fake writing 10 MiB, each run
// through run_cli_process and through a bare posix_spawn + read + waitpid in
// the same run, alternating, and the medians compared (targets: at most 1.3x
// for the line, 1.5x for the 10 MiB, of which the runner keeps the first
// 4 MiB and reads the rest to drop it).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/core/globals.h"
#include "subscriptions/subscriptions.h"
#include "tests/fakes/fake_cli.h"
#include "tests/support/temp_folder.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kKept = 4194304;
constexpr std::size_t kTenMiB = 10 * 1024 * 1024;

double ms_since(Clock::time_point started) {
  return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

// The program's output read in 4 KiB reads (keeping what the runner keeps),
// then its exit waited for; milliseconds.
double run_directly(const std::string& program, const std::string& argument, std::size_t& size) {
  const auto started = Clock::now();
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()),
                          nullptr};
  pid_t pid = -1;
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (error != 0) return -1;
  std::string output;
  char buffer[4096];
  ssize_t got;
  while ((got = read(out[0], buffer, sizeof buffer)) > 0)
    if (output.size() < kKept) output.append(buffer, static_cast<std::size_t>(got));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  size = output.size();
  return ms_since(started);
}

double run_through_runner(const std::string& program, const std::string& argument,
                          std::size_t& size) {
  const auto started = Clock::now();
  const kelvaris::ProcessResult result =
      kelvaris::run_cli_process({argument}, "", {}, false, program, false, nullptr, false, 0);
  const double took = ms_since(started);
  size = result["output"].get_ref<const std::string&>().size();
  return result["ok"] == true ? took : -1;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void compare(const char* name, const std::string& program, const std::string& argument, int rounds,
             double target) {
  std::vector<double> direct, runner;
  std::size_t direct_size = 0, runner_size = 0;
  for (int round = 0; round < rounds; ++round) {
    direct.push_back(run_directly(program, argument, direct_size));
    runner.push_back(run_through_runner(program, argument, runner_size));
  }
  if (std::count(direct.begin(), direct.end(), -1.0) +
          std::count(runner.begin(), runner.end(), -1.0) >
      0) {
    std::printf("%s: a run failed\n", name);
    return;
  }
  const double ratio = median(runner) / median(direct);
  std::printf(
      "%-22s direct %8.3f ms  runner %8.3f ms  ratio %.2fx (target <= %.1fx)  kept %zu / %zu "
      "bytes\n",
      name, median(direct), median(runner), ratio, target, direct_size, runner_size);
}

}  // namespace

int main() {
  kelvaris::testing::TempFolder data;
  kelvaris::data_root = data.path();
  kelvaris::testing::FakeCli cli(KELVARIS_FAKE_CLI_PATH);
  cli.set_scenario({{"record", ""},
                    {"rules",
                     {{{"args", {"line"}}, {"actions", {{{"print", "Claude Code 2.0.0\n"}}}}},
                      {{"args", {"spew"}}, {"actions", {{{"spew", kTenMiB}}}}}}}});
  const std::string program = cli.path("claude");
  // One untimed run each way, so that both start from warm caches.
  std::size_t ignored = 0;
  run_directly(program, "line", ignored);
  run_through_runner(program, "line", ignored);

  compare("one line", program, "line", 301, 1.3);
  compare("10 MiB writer", program, "spew", 21, 1.5);
  kelvaris::data_root.clear();
  return 0;
}
