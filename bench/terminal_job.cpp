// What a terminal job costs over a program on a bare pseudo-terminal:
//  1. "cat" of a 50 MB text file: the job from "start" to "completed" with a
//     poll every 65 ms (as the page polls), against the same program on a
//     bare terminal read to its end (target: at most 1.15x);
//  2. a shell that prints one line: "start" to the first poll (every 1 ms)
//     that holds it, against the first read of it on a bare terminal
//     (target: at most 3x).
// The job's "shell" is a small script, so both sides run the same program.
// Runs alternate and the medians are compared.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "host/core/globals.h"
#include "host/core/helpers.h"
#include "tests/support/temp_folder.h"
#include "workspace/runtime_api.h"

extern char** environ;

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point started) {
  return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs the script on a new bare terminal; reads until the far side is gone,
// or until `until` appears when given. Milliseconds.
double run_bare(const std::string& script, const std::string& until) {
  const auto started = Clock::now();
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  grantpt(master);
  unlockpt(master);
  const std::string name = ptsname(master);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, name.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::vector<char*> argv{const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = -1;
  posix_spawn(&pid, script.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  std::string seen;
  char buffer[16384];
  double elapsed = -1;
  for (;;) {
    const ssize_t count = read(master, buffer, sizeof buffer);
    if (count <= 0) break;
    if (!until.empty()) {
      seen.append(buffer, static_cast<std::size_t>(count));
      if (seen.find(until) != std::string::npos) {
        elapsed = ms_since(started);
        kill(pid, SIGKILL);
        break;
      }
    }
  }
  waitpid(pid, nullptr, 0);
  if (elapsed < 0) elapsed = ms_since(started);
  close(master);
  return elapsed;
}

std::string start_job(const std::string& root) {
  const json reply = kelvaris::handle_runtime(
      "start", json{{"kind", "terminal"}, {"root", root}}.dump(), "");
  return reply.value("id", std::string());
}

double run_job_to_end(const std::string& root) {
  const auto started = Clock::now();
  const std::string id = start_job(root);
  uint64_t offset = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(65));
    const json reply =
        kelvaris::handle_runtime("poll", "", "id=" + id + "&offset=" + std::to_string(offset));
    offset = reply.value("offset", uint64_t{0});
    if (reply.value("status", std::string()) == "completed") break;
  }
  return ms_since(started);
}

double run_job_to_line(const std::string& root, const std::string& line) {
  const auto started = Clock::now();
  const std::string id = start_job(root);
  double elapsed = 0;
  for (;;) {
    const json reply = kelvaris::handle_runtime("poll", "", "id=" + id);
    if (kelvaris::decode_base64(reply.value("dataBase64", std::string())).find(line) !=
        std::string::npos) {
      elapsed = ms_since(started);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kelvaris::handle_runtime("stop", json{{"id", id}}.dump(), "");
  // Finished, so that a later start may take its place.
  while (!kelvaris::handle_runtime("poll", "", "id=" + id).value("finished", false))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return elapsed;
}

void write_script(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  chmod(path.c_str(), 0700);
}

}  // namespace

int main() {
  kelvaris::testing::TempFolder folder;
  kelvaris::data_root = folder.path();

  const std::string text = folder / "big.txt";
  {
    std::ofstream file(text);
    const std::string line(79, 'x');
    for (std::size_t written = 0; written < 50u * 1000 * 1000; written += 80) file << line << '\n';
  }
  const std::string cat_script = folder / "cat.sh";
  write_script(cat_script, "exec cat " + text);
  const std::string line_script = folder / "line.sh";
  write_script(line_script, "echo ready-line; exec sleep 30");
  // The job's shell: no pwsh on this PATH, and SHELL names the script.
  setenv("PATH", "/usr/bin:/bin", 1);

  std::vector<double> job_cat, bare_cat, job_line, bare_line;
  for (int round = 0; round < 5; ++round) {
    setenv("SHELL", cat_script.c_str(), 1);
    bare_cat.push_back(run_bare(cat_script, ""));
    job_cat.push_back(run_job_to_end(folder.path()));
  }
  for (int round = 0; round < 15; ++round) {
    setenv("SHELL", line_script.c_str(), 1);
    bare_line.push_back(run_bare(line_script, "ready-line"));
    job_line.push_back(run_job_to_line(folder.path(), "ready-line"));
  }
  std::printf("cat 50 MB: terminal job %.1f ms, bare terminal %.1f ms: %.2fx (%.1f MB/s bare)\n",
              median(job_cat), median(bare_cat), median(job_cat) / median(bare_cat),
              50000.0 / median(bare_cat));
  std::printf("first line: terminal job %.2f ms, bare terminal %.2f ms: %.2fx\n",
              median(job_line), median(bare_line), median(job_line) / median(bare_line));
  return 0;
}
