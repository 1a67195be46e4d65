// What a Codex agent job costs over a plain program driving the same fake
// app-server over its pipes:
//  1. turn latency: the four-request dialogue and one delta, from "start" to
//     the first poll (every 1 ms) that shows "completed", against the plain
//     driver from its spawn to the "turn/completed" line (target: at most 3x);
//  2. streaming: a turn of 20,000 deltas of 100 bytes, from the first poll
//     that shows text to the one that shows "completed", against the plain
//     driver's read-and-parse loop from the first delta line to the
//     "turn/completed" line (target: at most 1.5x).
// Runs alternate and the medians are compared.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "host/core/globals.h"
#include "host/core/profile.h"
#include "subscriptions/subscriptions.h"
#include "tests/support/temp_folder.h"
#include "workspace/runtime_api.h"
#include "workspace/runtime_jobs.h"

// Times one agent turn two ways against the same scripted fake. run_plain spawns the program and
// answers its lines over two pipes, while run_job starts a job through handle_runtime and polls it
// to its end. main first prepares a temporary home, a PATH whose codex is a link to the fake, a
// stored subscription and one script folder per workload, and only then runs the rounds, because
// the drivers rely on that setup. Both drivers return a Times, of which the short turn uses the
// total and the long one the streaming figure.
extern char** environ;

namespace {

using nlohmann::json;
using kelvaris::bench::Clock;
using kelvaris::bench::median;
using kelvaris::bench::since;

// One step of the script. The repeat count keeps the 20,000 deltas a single entry in the file.
json send(const json& value, int times = 1) { return {{"send", value}, {"times", times}}; }

// The replies carry the fixed ids 1 to 4, the numbers run_plain gives its requests, so the order
// here and the order there must change together. The "initialized" notice that run_plain sends has
// no step of its own. The last step is a hang, which is why run_plain kills the fake instead of
// waiting for it to exit.
json script(int deltas) {
  const json delta = {{"method", "item/agentMessage/delta"},
                      {"params", {{"delta", std::string(100, 'x')}}}};
  return json::array(
      {{{"expect", "initialize"}}, send({{"id", 1}, {"result", json::object()}}),
       {{"expect", "account/login/start"}}, send({{"id", 2}, {"result", json::object()}}),
       {{"expect", "thread/start"}}, send({{"id", 3}, {"result", {{"thread", {{"id", "t"}}}}}}),
       {{"expect", "turn/start"}}, send({{"id", 4}, {"result", json::object()}}),
       send(delta, deltas),
       send({{"method", "turn/completed"}, {"params", {{"turn", {{"status", "completed"}}}}}}),
       {{"hang", true}}});
}

struct Times {
  double total = 0;      // start to completed
  double streaming = 0;  // first delta to completed
};

// The plain driver: the same requests, each line parsed with the same JSON
// library, on the fake's pipes.
Times run_plain(const std::string& program, const std::string& root) {
  // Taken before the pipes and the spawn, so that process start-up counts in the total, just as
  // run_job's clock starts before its "start" call.
  const auto started = Clock::now();
  int input[2], output[2];
  // With O_CLOEXEC the child keeps only the two ends that dup2 puts on its descriptors 0 and 1.
  // Otherwise it would also hold the write end of its own input and could never see that input
  // end.
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  // The child starts in root, the folder where main wrote the script for this workload.
  posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("app-server"),
                          nullptr};
  pid_t pid = -1;
  posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here too: while this process holds output[1], read would block
  // instead of reporting the end if the child exits early.
  close(input[0]);
  close(output[1]);
  const auto say = [&](const json& line) {
    const std::string text = line.dump() + "\n";
    if (write(input[1], text.data(), text.size()) < 0) std::abort();
  };
  // Only this request goes out unasked. Each later one is sent from the loop when the reply to the
  // id before it arrives.
  say({{"id", 1}, {"method", "initialize"}, {"params", {{"clientInfo", {{"name", "kelvaris"}}}}}});
  Times times;
  Clock::time_point first_delta;
  bool delta_seen = false;
  std::string buffer;
  char chunk[8192];
  bool done = false;
  std::string text;
  while (!done) {
    const ssize_t count = read(output[0], chunk, sizeof chunk);
    if (count <= 0) break;
    // A read can stop in the middle of a line, so bytes gather in the buffer and only what ends in
    // a line break is parsed.
    buffer.append(chunk, static_cast<std::size_t>(count));
    std::size_t start = 0;
    for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
      const json message = json::parse(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                                       buffer.begin() + static_cast<std::ptrdiff_t>(end), nullptr,
                                       false);
      // A message without an id yields null here, which equals none of the numbers below, so
      // notifications fall through to the checks on method. The reply with id 4 matches no branch
      // and is passed over, as nothing has to be sent after it.
      const json id = message.value("id", json());
      const std::string method = message.value("method", std::string());
      if (id == 1) {
        say({{"method", "initialized"}});
        say({{"id", 2}, {"method", "account/login/start"}, {"params", {{"accessToken", "a"}}}});
      } else if (id == 2) {
        say({{"id", 3}, {"method", "thread/start"}, {"params", {{"cwd", root}}}});
      } else if (id == 3) {
        say({{"id", 4}, {"method", "turn/start"}, {"params", {{"threadId", "t"}}}});
      } else if (method == "item/agentMessage/delta") {
        if (!delta_seen) first_delta = Clock::now();
        delta_seen = true;
        text += message["params"]["delta"].get<std::string>();
      } else if (method == "turn/completed") {
        // The flag ends the outer loop and the break the inner one. The break skips the advance of
        // start, so this line stays in the buffer, which is not read again.
        done = true;
        break;
      }
    }
    // Handled lines are dropped once per chunk, not one by one: 8192 bytes hold about 50 delta
    // lines, and erasing after each would move the rest of the buffer every time.
    buffer.erase(0, start);
  }
  // Both figures are taken before the kill and the wait, so tearing down the child is in neither.
  times.total = since(started);
  times.streaming = since(first_delta);
  // The child is reaped below after the kill, so that the 30 rounds leave no zombie processes
  // behind.
  kill(pid, SIGKILL);
  close(input[1]);
  close(output[0]);
  waitpid(pid, nullptr, 0);
  return times;
}

// The job is seen only through polls, so its figures are as coarse as the poll interval. If a
// single poll shows both the first text and "completed", streaming comes out near zero; that does
// not matter for the one-delta turn, of which main uses only the total.
Times run_job(const std::string& root) {
  const auto started = Clock::now();
  const json reply =
      kelvaris::handle_runtime("start", json{{"kind", "codex"}, {"root", root}}.dump(), "");
  const std::string id = reply.value("id", std::string());
  if (id.empty()) {
    std::fprintf(stderr, "start failed: %s\n", reply.dump().c_str());
    std::exit(1);
  }
  Times times;
  Clock::time_point first_text;
  bool text_seen = false;
  for (;;) {
    const json poll = kelvaris::handle_runtime("poll", "", "id=" + id);
    // Checked before the status, so that text which first shows up together with "completed" still
    // sets the starting point of the streaming figure.
    if (!text_seen && !poll.value("text", std::string()).empty()) {
      first_text = Clock::now();
      text_seen = true;
    }
    const std::string status = poll.value("status", std::string());
    if (status == "completed") break;
    // Without this check a job that ended in either of these states would be polled on, waiting
    // for a "completed" that is not its result.
    if (status == "error" || status == "stopped") {
      std::fprintf(stderr, "job ended %s\n", poll.dump().c_str());
      std::exit(1);
    }
    // This pause can add about a millisecond to the job's figures. The plain driver has no such
    // step, as its read wakes when data arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The clock stops at the poll that showed "completed"; the wait for the job to be finished comes
  // after it and is not measured.
  times.total = since(started);
  times.streaming = since(first_text);
  // Finished, so that a later start may take its place.
  while (!kelvaris::find_runtime_job(id)->finished)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return times;
}

}  // namespace

int main() {
  kelvaris::testing::TempFolder folder;
  kelvaris::data_root = folder / "data";
  // Home and data folders point into the temporary folder and CODEX_HOME is removed, so that
  // lookups through these variables do not reach the user's own settings.
  setenv("HOME", (folder / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (folder / "xdg").c_str(), 1);
  unsetenv("CODEX_HOME");
  const std::string bin = folder / "bin";
  mkdir(bin.c_str(), 0700);
  const std::string program = bin + "/codex";
  if (symlink(KELVARIS_FAKE_CLI_PATH, program.c_str()) != 0) return 1;
  // The folder with the link comes first, so a search for codex finds the fake before an installed
  // one.
  setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  {
    // The store is written under its mutex, and the enclosing block releases it before the first
    // job starts.
    std::lock_guard lock(kelvaris::subscription_store_mutex);
    kelvaris::save_subscription_store(
        {{"openai",
          {{"access", "eyJhbGciOiJub25lIn0.eyJleHAiOjQxMDI0NDQ4MDB9."},
           {"accountId", "acct"},
           {"refresh", "r"},
           {"expires", int64_t{4102444800000}},
           {"type", "oauth"}}}});
  }
  const std::string turn = folder / "turn";
  const std::string stream = folder / "stream";
  // One delta leaves almost nothing but the dialogue to measure; 20,000 deltas of 100 bytes make
  // 2,000,000 bytes of text, against which the dialogue hardly counts.
  for (const auto& [root, deltas] : {std::pair{turn, 1}, std::pair{stream, 20000}}) {
    mkdir(root.c_str(), 0700);
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before a fake is started.
    std::ofstream(root + "/fake-cli.json") << json{{"default", script(deltas)}}.dump();
  }

  std::vector<double> job_turn, plain_turn, job_stream, plain_stream;
  // Odd counts give median a true middle: of 21 sorted values it takes index 10, of the 9 below
  // index 4.
  for (int round = 0; round < 21; ++round) {
    plain_turn.push_back(run_plain(program, turn).total);
    job_turn.push_back(run_job(turn).total);
  }
  for (int round = 0; round < 9; ++round) {
    plain_stream.push_back(run_plain(program, stream).streaming);
    job_stream.push_back(run_job(stream).streaming);
  }
  std::printf("turn latency: job %.2f ms, plain driver %.2f ms: %.2fx (target <= 3x)\n",
              median(job_turn), median(plain_turn), median(job_turn) / median(plain_turn));
  std::printf("streaming 20,000 x 100 B: job %.1f ms, plain loop %.1f ms: %.2fx (target <= 1.5x)\n",
              median(job_stream), median(plain_stream), median(job_stream) / median(plain_stream));
  return 0;
}
