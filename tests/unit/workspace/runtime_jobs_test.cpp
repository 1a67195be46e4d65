// The runtime job registry and the operations every job shares: the purge
// rule at a start, the trace and input bounds, the slices written to a
// child, the terminal's output buffer and the API's paging of it.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "host/core/helpers.h"
#include "host/core/profile.h"
#include "workspace/runtime_api.h"
#include "workspace/runtime_jobs.h"
#include "workspace/terminal_job.h"

namespace kelvaris {
namespace {

using nlohmann::json;

// The registry is a global shared by all tests in the process, so it is emptied both before and
// after each one. The profile is set back to guest too, since one test switches it.
class RuntimeRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_active_profile_for_tests({"guest", 1}, 0);
    clear();
  }
  void TearDown() override { clear(); }
  static void clear() {
    std::lock_guard lock(runtime_jobs_mutex);
    runtime_jobs.clear();
  }
  // Goes through the real registration, so it is bound by the same limit of 16 and throws when the
  // registry is full of live jobs.
  static RuntimeJobRef add(const std::string& status) {
    RuntimeJobRef job = make_runtime_job("codex");
    job->status = status;
    register_runtime_job(job);
    return job;
  }
  static std::size_t count() {
    std::lock_guard lock(runtime_jobs_mutex);
    return runtime_jobs.size();
  }
};

TEST_F(RuntimeRegistryTest, FullRegistryPurgesOnlyFinishedJobs) {
  struct Case {
    const char* name;
    std::vector<std::string> statuses;
    bool accepted;
    std::size_t after;
  };
  const std::vector<std::string> live = {"running", "starting", "approval", "installing"};
  // Repeats the statuses in turn: 15 entries over four live ones give each status at least three
  // times, so every live status is tried against the purge.
  auto fill = [](std::size_t n, const std::vector<std::string>& cycle) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(cycle[i % cycle.size()]);
    return out;
  };
  // Fifteen live and one completed make 16, which is full. The purge takes the completed one and
  // the new job fills its place, so the count stays 16.
  std::vector<std::string> one_completed = fill(15, live);
  one_completed.push_back("completed");
  // Twelve live and three finished make 15. There is still room for one, so no purge happens and
  // the finished jobs stay, giving 16.
  std::vector<std::string> fifteen_with_finished = fill(12, live);
  fifteen_with_finished.insert(fifteen_with_finished.end(), {"completed", "error", "stopped"});
  const Case cases[] = {
      {"16 with one completed", one_completed, true, 16},
      {"16 live", fill(16, live), false, 16},
      {"15 with finished ones", fifteen_with_finished, true, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    std::vector<RuntimeJobRef> jobs;
    // Filling never triggers a purge itself: the sixteenth registration still sees only 15 jobs.
    for (const std::string& status : c.statuses) jobs.push_back(add(status));
    RuntimeJobRef next = make_runtime_job("terminal");
    if (c.accepted) {
      EXPECT_NO_THROW(register_runtime_job(next));
    } else {
      try {
        register_runtime_job(next);
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Close an existing runtime tab first");
      }
    }
    EXPECT_EQ(count(), c.after);
    // Every job that was there stays unless it was finished and made room.
    for (const RuntimeJobRef& job : jobs) {
      const bool kept = [&] {
        std::lock_guard lock(runtime_jobs_mutex);
        return runtime_jobs.count(job->id) == 1;
      }();
      // A job may be missing only if the registry was full, the new job was accepted and this job
      // was finished. Across the three rows that is true of a single job, the completed one in the
      // first row.
      EXPECT_EQ(kept, !(c.accepted && c.statuses.size() == 16 && job->is_final()));
    }
  }
}

TEST_F(RuntimeRegistryTest, LookupHidesOtherProfilesAndUnknownIds) {
  RuntimeJobRef job = add("running");
  EXPECT_EQ(find_runtime_job(job->id), job);
  EXPECT_THROW(find_runtime_job("nope"), std::runtime_error);
  // The job stays registered and only the active profile changes. The lookup then fails with a
  // plain "Session not found", which does not reveal that the id exists under another profile.
  set_active_profile_for_tests({"account-" + std::string(64, 'c'), 2}, get_tick_count_ms() + 60000);
  try {
    find_runtime_job(job->id);
    ADD_FAILURE() << "found";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Session not found");
  }
}

TEST(RuntimeJobTest, TraceKeepsTwoHundredLinesOfTwoThousandBytes) {
  RuntimeJob job;
  // A long line is cut, not refused: 2,500 bytes become 2,000.
  append_runtime_job_trace(job, std::string(2500, 'x'));
  EXPECT_EQ(job.trace[0].get<std::string>().size(), 2000u);
  // With the long line already there, 200 more make 201. The oldest is dropped, so "1" moves to
  // the front.
  for (int i = 1; i <= 200; ++i) append_runtime_job_trace(job, std::to_string(i));
  ASSERT_EQ(job.trace.size(), 200u);
  EXPECT_EQ(job.trace.front(), "1");
  EXPECT_EQ(job.trace.back(), "200");
}

TEST(RuntimeJobTest, InputQueueBoundAndStop) {
  RuntimeJob job;
  // The bound is inclusive: limit - 1 bytes plus one more are accepted, and the next byte is
  // refused. A refused chunk must not be counted, which the check of input_bytes below confirms.
  push_runtime_job_input(job, std::string(kRuntimeInputLimit - 1, 'a'));
  push_runtime_job_input(job, "b");  // exactly the limit
  try {
    push_runtime_job_input(job, "c");
    ADD_FAILURE() << "queued past the limit";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Runtime input queue is full");
  }
  EXPECT_EQ(job.input_bytes, kRuntimeInputLimit);

  // From here both ends of the queue are closed: the two chunks still waiting are not handed out,
  // and new ones are refused with a different message than a full queue gives.
  stop_runtime_job(job);
  std::string chunk;
  EXPECT_FALSE(take_runtime_job_input(job, chunk));  // queued chunks are never written
  try {
    push_runtime_job_input(job, "d");
    ADD_FAILURE() << "queued after a stop";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Session input is closed");
  }
  stop_runtime_job(job);  // a second stop changes nothing
  // Stopping only raises the request; the status is left alone, so it still has its initial value.
  EXPECT_EQ(job.status, "starting");
}

TEST(RuntimeJobTest, StdinWritesInSlicesAndFailsWhenClosed) {
  // As in the program, a write to a closed pipe is an error, not a death.
  ::signal(SIGPIPE, SIG_IGN);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::fcntl(pipe_fds[0], F_SETPIPE_SZ, 1 << 20);
  RuntimeJob job;
  EXPECT_THROW(write_runtime_job_stdin(job, "x"), std::runtime_error);  // no handle yet
  job.stdin_write = pipe_fds[1];
  // Nothing reads while this call writes, so the pipe has to hold all 40,000 bytes at once. That
  // is why its capacity was raised to 1 MiB above.
  write_runtime_job_stdin(job, std::string(40000, 'z'));
  write_runtime_job_stdin(job, "");
  // Larger than what was written, so a stray byte from the empty write would show up in the count
  // instead of being left in the pipe.
  std::string got(50000, '\0');
  EXPECT_EQ(::read(pipe_fds[0], got.data(), got.size()), 40000);
  ::close(pipe_fds[0]);
  try {
    // With the read end closed the write fails with EPIPE. This depends on SIGPIPE being ignored
    // above, or the signal would kill the test process first.
    write_runtime_job_stdin(job, "after the reader left");
    ADD_FAILURE() << "wrote into a closed pipe";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Could not send session input");
  }
  ::close(pipe_fds[1]);
}

TEST(RuntimeJobTest, ShutdownRefusesNewJobsAndReturnsWithoutJobs) {
  // Runs last in this process's view of the flag: nothing after it registers.
  {
    // Jobs made by hand have no worker behind them, so the registry is emptied first and the
    // shutdown has nothing to wait for.
    std::lock_guard lock(runtime_jobs_mutex);
    runtime_jobs.clear();
  }
  stop_all_runtime_jobs();
  try {
    register_runtime_job(make_runtime_job("terminal"));
    ADD_FAILURE() << "registered while closing";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Application is closing");
  }
  // While closing, a quota request is still answered as a success, only with null limits.
  EXPECT_EQ(handle_runtime("quota", "{}", ""), (json{{"ok", true}, {"rateLimits", nullptr}}));
  // The closing flag is global to the process. Left set, it would make register_runtime_job refuse
  // in any test that runs later, for example in a shuffled order.
  app_closing = false;
}

TEST(TerminalBufferTest, TheHundredAndTwentyNinthReadCutsToOneMebibyte) {
  RuntimeJob job;
  const std::string read(16384, 'r');
  // 128 reads of 16,384 bytes are exactly 2 MiB, the most the buffer holds before it is cut.
  for (int i = 0; i < 128; ++i) append_terminal_output(job, read);
  EXPECT_EQ(job.text.size(), 2097152u);
  EXPECT_EQ(job.output_dropped, 0u);
  append_terminal_output(job, read);
  EXPECT_EQ(job.text.size(), 1048576u);
  // The last read brings the total to 2,113,536 bytes. Keeping 1,048,576 of them leaves 1,064,960
  // dropped. Cutting to half the maximum means the next cut is many reads away.
  EXPECT_EQ(job.output_dropped, 2097152u + 16384u - 1048576u);
  // The rule that paging rests on: the text covers the stream from output_dropped up to
  // output_total, so a stream offset maps to a place in the text by subtraction.
  EXPECT_EQ(job.output_total - job.output_dropped, job.text.size());
}

TEST(TerminalClampTest, SizesStayInRange) {
  // Each table holds a value below, inside and above the range: columns stay within 20 to 500,
  // rows within 5 to 200.
  const std::pair<int, int> columns[] = {{10, 20}, {100, 100}, {1000, 500}};
  for (auto [given, expected] : columns) EXPECT_EQ(clamp_terminal_columns(given), expected);
  const std::pair<int, int> rows[] = {{0, 5}, {30, 30}, {500, 200}};
  for (auto [given, expected] : rows) EXPECT_EQ(clamp_terminal_rows(given), expected);
}

TEST_F(RuntimeRegistryTest, TerminalPollPagesByStreamOffsets) {
  RuntimeJobRef job = make_runtime_job("terminal");
  job->status = "running";
  // The three fields are set by hand and must agree: 2 bytes dropped plus 4 held make a total of
  // 6.
  job->text = "CDEF";  // bytes 2..5 of the stream
  job->output_dropped = 2;
  job->output_total = 6;
  register_runtime_job(job);
  struct Case {
    const char* offset;  // nullptr: absent
    std::string data;
    bool reset;
  };
  // Offset 4 skips 4 - 2 = 2 bytes and gives "EF". Offset 0 lies before the kept text, so the
  // whole buffer is sent with reset, telling the page to start over. An offset at or past the end
  // gives no data. "abc" also gets the whole buffer, but without reset, unlike an absent or empty
  // offset.
  const Case cases[] = {
      {nullptr, "CDEF", true}, {"", "CDEF", true},  {"6", "", false},  {"4", "EF", false},
      {"0", "CDEF", true},     {"99", "", false},   {"abc", "CDEF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset ? c.offset : "(absent)");
    std::string query = "id=" + job->id;
    if (c.offset) query += std::string("&offset=") + c.offset;
    const json reply = handle_runtime("poll", "", query);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(decode_base64(reply["dataBase64"].get<std::string>()), c.data);
    // The reply names the end of the stream whatever offset was asked for; sent back on the next
    // poll, it fetches only newer output.
    EXPECT_EQ(reply["offset"], 6);
    EXPECT_EQ(reply["reset"], c.reset);
    // Terminal output goes out as base64 only, since a read can end in the middle of a UTF-8
    // character, which JSON text could not carry.
    EXPECT_FALSE(reply.contains("text"));
  }
}

TEST_F(RuntimeRegistryTest, ActionsRefuseWhatDoesNotFit) {
  RuntimeJobRef agent = add("running");
  agent->kind = "claude";
  RuntimeJobRef terminal = make_runtime_job("terminal");
  terminal->status = "running";
  register_runtime_job(terminal);
  // The largest text a write accepts; the same text with one more byte is refused below.
  const std::string big(65536, 'k');
  struct Case {
    const char* action;
    json body;
    const char* error;  // nullptr: ok
  };
  // The first two rows fix an order: an unknown id is reported before an unknown action. Access
  // values are case-sensitive, so "Full" is refused. The resize fails because this terminal was
  // only registered and never started.
  const Case cases[] = {
      {"frob", {{"id", "nope"}}, "Session not found"},
      {"frob", {{"id", agent->id}}, "Unknown runtime action"},
      {"write", {{"id", agent->id}, {"text", "ls"}}, "Only terminal sessions accept raw input"},
      {"resize", {{"id", terminal->id}, {"cols", 80}}, "Terminal is not ready"},
      {"write", {{"id", terminal->id}, {"text", big}}, nullptr},
      {"write", {{"id", terminal->id}, {"text", big + "k"}}, "Input too large"},
      {"answer", {{"id", agent->id}, {"requestId", 1}}, "Approval is no longer pending"},
      {"start", {{"access", "Full"}}, "Invalid access policy"},
      {"start", {{"root", "/no/such/folder"}}, "Choose a working folder first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.body.dump().substr(0, 80));
    const json reply = handle_runtime(c.action, c.body.dump(), "");
    if (c.error == nullptr) {
      EXPECT_EQ(reply, json({{"ok", true}}));
    } else {
      EXPECT_EQ(reply, json({{"ok", false}, {"error", c.error}}));
    }
  }
  // 65,536 bytes and the carriage return added after the size test.
  EXPECT_EQ(terminal->input_bytes, 65537u);
  // A malformed request must come back as a reply, not escape as an exception. Only the ok flag is
  // compared, so the wording of the error stays free.
  EXPECT_EQ(handle_runtime("poll", "{\"id\":5}", "")["ok"], false);  // id of the wrong type
  EXPECT_EQ(handle_runtime("poll", "not json", "")["ok"], false);
}

TEST_F(RuntimeRegistryTest, AnswerInPlanModeAlwaysRefuses) {
  struct Case {
    const char* kind;
    const char* mode;
    bool allow;
    json sent;
  };
  const json input = {{"command", "ls"}};
  // Allow is true in every row, so a refusal can come only from the Plan mode. The two kinds
  // answer in different shapes: codex gets a result with a decision, claude a control_response. An
  // allowed claude request also gets its original input back as updatedInput.
  const Case cases[] = {
      {"codex", "Plan", true, {{"id", 7}, {"result", {{"decision", "decline"}}}}},
      {"codex", "", true, {{"id", 7}, {"result", {{"decision", "accept"}}}}},
      {"claude", "Plan", true,
       {{"type", "control_response"},
        {"response",
         {{"subtype", "success"},
          {"request_id", 7},
          {"response", {{"behavior", "deny"}, {"message", "User declined this action"}}}}}}},
      {"claude", "", true,
       {{"type", "control_response"},
        {"response",
         {{"subtype", "success"},
          {"request_id", 7},
          {"response", {{"behavior", "allow"}, {"updatedInput", input}}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.mode);
    RuntimeJobRef job = make_runtime_job(c.kind);
    job->status = "approval";
    job->options = {{"mode", c.mode}};
    // The id here must equal the requestId in the body, since an answer is accepted only for the
    // approval that is pending.
    job->approval = {{"id", 7}, {"tool", "run_command"}, {"input", input}};
    register_runtime_job(job);
    const json body = {{"id", job->id}, {"requestId", 7}, {"allow", c.allow}};
    EXPECT_EQ(handle_runtime("answer", body.dump(), ""), json({{"ok", true}}));
    // Fatal on failure, because calling front() on an empty queue is undefined.
    ASSERT_EQ(job->input_queue.size(), 1u);
    // The newline is part of the message: the CLIs read one JSON document per line, so without it
    // the answer would not be complete.
    EXPECT_EQ(job->input_queue.front(), c.sent.dump() + "\n");
    EXPECT_EQ(job->status, "running");
    // The first answer uses up the approval, so sending the same body twice, as a double click
    // would, cannot queue a second reply.
    EXPECT_EQ(handle_runtime("answer", body.dump(), "")["error"], "Approval is no longer pending");
  }
}

}  // namespace
}  // namespace kelvaris
