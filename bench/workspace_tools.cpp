// Workspace tools through "/api/ws/tool" of a running kelvaris-headless:
//  - search_files over 9,000 text files (~90 MB) plus ".git" and
//    "node_modules" trees, warm, against grep -rnF skipping the same folders;
//  - run_command "true" against spawning the same shell "-c true" and waiting.
// Prints medians and ratios.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/fakes/headless_process.h"
#include "tests/support/temp_folder.h"
#include "workspace/workspace_tools.h"

extern char** environ;

namespace {

using namespace kelvaris;
using nlohmann::json;
namespace fs = std::filesystem;

// None of the filler words contains this text, so it occurs only where file_text puts it.
constexpr char kNeedle[] = "kelvaris-needle";

// ~10 KB of lines of words, the needle in a few files only.
std::string file_text(unsigned seed, bool with_needle) {
  // The same seed always gives the same text, so every run of the bench searches an identical
  // tree. The unsigned arithmetic wraps by design.
  static const char* words[] = {"alpha", "beta", "gamma", "delta", "return", "const",
                                "value", "struct", "while", "include", "static", "vector"};
  std::string text;
  unsigned state = seed * 2654435761u + 1;
  int line = 0;
  while (text.size() < 10000) {
    for (int w = 0; w < 12; ++w) {
      state = state * 1103515245u + 12345u;
      // The low bits of such a generator repeat after a short cycle, so the word is picked from
      // the upper half.
      text += words[(state >> 16) % 12];
      text += ' ';
    }
    // The counter moves only when a needle is wanted, and equals 40 once, so such a file holds
    // exactly one match.
    if (with_needle && ++line == 40) text += kNeedle;
    text += '\n';
  }
  return text;
}

void make_tree(const std::string& root) {
  for (int folder = 0; folder < 90; ++folder) {
    const std::string dir = root + "/src" + std::to_string(folder);
    fs::create_directories(dir);
    for (int file = 0; file < 100; ++file) {
      // Numbers the files from 0 to 8999 without repeats: folder 15, file 7 gives 1507.
      const unsigned seed = static_cast<unsigned>(folder * 100 + file);
      // The remainder is 7 for seeds 7, 1507, 3007, 4507, 6007 and 7507, so six of the 9,000 files
      // hold the needle.
      std::ofstream(dir + "/f" + std::to_string(file) + ".txt", std::ios::binary)
          << file_text(seed, seed % 1500 == 7);
    }
  }
  // Every file here holds the needle, so a search that enters these folders finds up to 1,000
  // extra matches, which would show in the warm-up count.
  for (const char* skipped : {".git/objects", "node_modules/pkg"}) {
    fs::create_directories(root + "/" + skipped);
    for (int file = 0; file < 500; ++file)
      std::ofstream(root + "/" + skipped + "/x" + std::to_string(file), std::ios::binary)
          << file_text(static_cast<unsigned>(file), true);
  }
}

// Needs a host that is ready, for its port and token. Returns the reply's body alone, without
// looking at the HTTP status. Building the request and parsing the reply fall inside the caller's
// timing.
std::string post_tool(const testing::HeadlessProcess& host, const json& body) {
  const std::string text = body.dump();
  const std::string request =
      "POST /api/ws/tool HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host.port()) +
      "\r\nX-Kelvaris-Desktop: " + host.token() + "\r\nX-Kelvaris-Profile: 1\r\nContent-Length: " +
      std::to_string(text.size()) + "\r\n\r\n" + text;
  return testing::parse_raw_reply(testing::exchange_raw(host.port(), request, false, 120000)).body;
}

// The first argument must be a path, since posix_spawn does not search PATH. Returns the raw wait
// status, so an exit code of 1 comes back as 256, and -1 when nothing could be spawned. The argv
// pointers refer into `arguments`, which outlives the call.
int spawn_and_wait(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only the output is discarded; input and errors stay those of the bench.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

}  // namespace

int main() {
  testing::TempFolder folder;
  // canonical needs an existing path, so it resolves the folder's symlinks first and the tree, not
  // made yet, is appended after.
  const std::string root = fs::canonical(folder.path()).string() + "/tree";
  std::printf("making 9,000 files plus .git and node_modules under %s ...\n", root.c_str());
  make_tree(root);

  testing::HeadlessProcess host(KELVARIS_HEADLESS_PATH);
  if (!host.ready()) {
    std::printf("kelvaris-headless did not start\n");
    return 1;
  }
  const json search{{"root", root}, {"tool", "search_files"}, {"query", kNeedle}};
  // Untimed, so that the timed rounds find the files in the page cache. A reply that is not JSON
  // throws here and ends the bench.
  const json first = json::parse(post_tool(host, search));
  std::printf("search_files: %zu matches (warm-up)\n", first.value("matches", json::array()).size());

  const int runs = 9;
  std::vector<double> ours, grep;
  const std::string grep_line = "grep -rnF --exclude-dir=.git --exclude-dir=node_modules " +
                                std::string(kNeedle) + " " + root + " > /dev/null";
  // The two sides take turns, so a change in the machine's load falls on both.
  for (int i = 0; i < runs; ++i) {
    auto start = bench::Clock::now();
    post_tool(host, search);
    ours.push_back(bench::since(start));
    start = bench::Clock::now();
    // grep also exits non-zero when it finds nothing, so this catches a tree without needles as
    // well as a real error.
    if (std::system(grep_line.c_str()) != 0) std::printf("grep failed\n");
    grep.push_back(bench::since(start));
  }
  const double ours_ms = bench::median(ours), grep_ms = bench::median(grep);
  std::printf("search_files via /api/ws/tool: %.1f ms (median of %d)\n", ours_ms, runs);
  std::printf("grep -rnF (same skips):       %.1f ms\n", grep_ms);
  std::printf("ratio: %.2fx (target <= 1.5x)\n", ours_ms / grep_ms);

  const CommandShell shell = find_command_shell();
  const json command{{"root", root}, {"tool", "run_command"}, {"cmd", "true"}};
  // One call outside the timing, so that first-use costs in the host stay out of the medians.
  post_tool(host, command);
  std::vector<double> route, direct;
  // Single calls are short and noisy, hence more rounds than for the search; the median is the
  // 21st of the 41 sorted values.
  for (int i = 0; i < 41; ++i) {
    auto start = bench::Clock::now();
    post_tool(host, command);
    route.push_back(bench::since(start));
    start = bench::Clock::now();
    spawn_and_wait({shell.program, "-c", "true"});
    direct.push_back(bench::since(start));
  }
  const double route_ms = bench::median(route), direct_ms = bench::median(direct);
  std::printf("run_command true via /api/ws/tool (%s): %.2f ms (median of 41)\n",
              shell.name.c_str(), route_ms);
  std::printf("%s -c true spawned and waited:        %.2f ms\n", shell.program.c_str(), direct_ms);
  std::printf("ratio: %.2fx (target <= 3x)\n", route_ms / direct_ms);
  return 0;
}
