/*
 * Drives one job thread from launch to cleanup. A terminal job goes to run_terminal_job; for an
 * agent job a plan for Codex or Claude Code is built, the child is started on pipes, and a loop
 * feeds its output lines to handle_runtime_job_message until a stop, the child's exit or the time
 * limit. The loop and the message handling share this one thread, while the input goes out through
 * a writer thread. Status, approval and process data change under state_mutex, the input
 * descriptor under stdin_mutex. Success and failure run through the same teardown, which sets
 * finished last.
 */
#include "workspace/runtime_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include "host/core/helpers.h"
#include "platform/child_processes.h"
#include "subscriptions/claude_code.h"
#include "subscriptions/subscriptions.h"
#include "workspace/chat_transcript.h"
#include "workspace/codex_installer.h"
#include "workspace/runtime_messages.h"
#include "workspace/terminal_job.h"

namespace kelvaris {
namespace {

using nlohmann::json;

constexpr std::size_t kReadSize = 8192;
// The test comes before the buffer is split, so it counts the unfinished line left over plus the
// chunk just read.
constexpr std::size_t kLineLimit = 4194304;
// 64 reads of 8192 bytes let one pass take at most 524288 bytes before the stop, profile and time
// checks run again.
constexpr int kReadsPerPass = 64;
constexpr auto kWaitSlice = std::chrono::milliseconds(30);
// 12 seconds for a "quotaOnly" job; every other agent job gets the 30 minutes below.
constexpr uint64_t kProbeLimitMs = 12000;
constexpr uint64_t kJobLimitMs = 1800000;

// The error of a job whose child ended while no message had set "completed" or "error" and no stop
// was asked for.
const char* const kExitedEarly =
    "Runtime exited before completing the request. Reconnect the provider or update its CLI.";

// Variables that would turn on a CLI's own debug output.
constexpr const char* kDebugVariables[] = {"DEBUG", "RUST_LOG", "CLAUDE_CODE_DEBUG",
                                           "CLAUDE_CODE_DEBUG_LOGS_DIR"};
// Switches that would send Claude Code to another account or provider.
constexpr const char* kClaudeRemoved[] = {
    "CLAUDE_CODE_USE_BEDROCK",   "CLAUDE_CODE_USE_VERTEX",       "CLAUDE_CODE_USE_FOUNDRY",
    "ANTHROPIC_PROFILE",         "ANTHROPIC_ORGANIZATION_ID",    "ANTHROPIC_FEDERATION_RULE_ID",
    "ANTHROPIC_API_KEY",         "ANTHROPIC_AUTH_TOKEN",         "ANTHROPIC_BASE_URL",
    "CLAUDECODE"};

// What an agent job runs: the program, its arguments and the environment
// changes (an empty value removes the variable in any letter case).
struct AgentLaunchPlan {
  std::string program;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment_changes;
  nlohmann::json first_message;
};

void make_private_folder(const std::string& path) {
  std::filesystem::create_directories(path);
  restrict_to_current_user(path);
}

// The error_code overload turns a failing lookup into "no folder" instead of an exception.
bool is_existing_folder(const std::string& path) {
  std::error_code ignored;
  return !path.empty() && std::filesystem::is_directory(path, ignored);
}

AgentLaunchPlan plan_codex(RuntimeJob& job) {
  const bool quota_only = job.options.value("quotaOnly", false);
  // A quota-only job must not set off an installation, so a missing CLI fails it here.
  if (quota_only && find_codex_exe().empty()) throw std::runtime_error("Codex CLI is unavailable");
  if (!quota_only) install_codex_cli(job);
  AgentLaunchPlan plan;
  // Looked up again because the installation above may only now have put the program there.
  plan.program = find_codex_exe();
  plan.arguments = {"app-server", "--listen", "stdio://"};
  const std::string home = get_thread_profile_dir() + "/codex-home";
  make_private_folder(home);
  // The empty values remove an inherited key and address, so the CLI cannot pick them up from this
  // program's environment.
  plan.environment_changes = {{"CODEX_HOME", home}, {"OPENAI_API_KEY", ""}, {"OPENAI_BASE_URL", ""}};
  // The id pairs the reply with this request; requests sent later need other ids, as the thread
  // request has 3.
  plan.first_message = {
      {"id", 1},
      {"method", "initialize"},
      {"params",
       {{"clientInfo", {{"name", "kelvaris"}, {"title", "Kelvaris"}, {"version", "2.12.9"}}},
        {"capabilities", {{"experimentalApi", true}}}}}};
  return plan;
}

AgentLaunchPlan plan_claude(RuntimeJob& job, const std::string& session_folder) {
  AgentLaunchPlan plan;
  plan.program = find_claude_code_exe();
  if (plan.program.empty())
    throw std::runtime_error(
        "Connect Claude Code in subscriptions to install its official runtime first");
  SubscriptionCredential credential;
  {
    // Loading the store and taking the credential form one critical section, so no other holder of
    // the mutex changes the store in between. The lock is gone before the file work below.
    std::lock_guard lock(subscription_store_mutex);
    SubscriptionStore store = load_subscription_store();
    credential = get_usable_credential(store, "anthropic");
  }
  const std::string system_path = session_folder + "/system.txt";
  // Handing the text over as a file keeps it out of the argument list, whose length the system
  // limits.
  save_file_atomically(system_path, job.options.value("system", std::string()));
  restrict_to_current_user(system_path);
  // With stream-json in both directions each line is one JSON object, which is the framing
  // handle_lines relies on.
  plan.arguments = {"--print",
                    "--input-format",
                    "stream-json",
                    "--output-format",
                    "stream-json",
                    "--verbose",
                    "--permission-prompt-tool",
                    "stdio",
                    "--permission-mode",
                    claude_code_permission_mode(job.options),
                    "--model",
                    job.options.value("model", std::string("sonnet")),
                    "--append-system-prompt-file",
                    system_path,
                    "--strict-mcp-config",
                    "--setting-sources",
                    "",
                    "--no-session-persistence"};
  // This call and the next receive the argument list itself, so they must follow the assignment
  // above, which would overwrite anything added earlier.
  append_claude_code_effort_args(plan.arguments, job.options);
  save_claude_code_resume_history(job, session_folder, plan.arguments);
  // A credential without "access" gives an empty value here, and that removes the variable instead
  // of setting it.
  plan.environment_changes["CLAUDE_CODE_OAUTH_TOKEN"] = credential.value("access", std::string());
  plan.environment_changes["CLAUDE_CONFIG_DIR"] = get_thread_profile_dir() + "/claude-runtime";
  // Neither variable set above is in this list; a name added to both would end up removed.
  for (const char* name : kClaudeRemoved) plan.environment_changes[name] = "";
  plan.first_message = {{"type", "control_request"},
                        {"request_id", "kelvaris-init"},
                        {"request", {{"subtype", "initialize"}, {"hooks", json::object()}}}};
  return plan;
}

// Splits the complete lines off the buffer and hands each JSON object on.
// Once the turn is over the rest is dropped: a reply to a late line could
// only fail on the closed input and spoil the status the turn ended with.
void handle_lines(RuntimeJob& job, std::string& buffer) {
  std::size_t start = 0;
  for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
    // Parsing without exceptions yields a discarded value for a blank or malformed line; that is
    // no object, so the line is skipped and the session goes on.
    json message = json::parse(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                               buffer.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
    if (!message.is_object()) continue;
    handle_runtime_job_message(job, message);
    if (job.stop_requested) {
      buffer.clear();
      return;
    }
  }
  // Only the unfinished tail stays for the next read: with "A\nBC" the first line is handled,
  // start is 2 and "BC" remains.
  buffer.erase(0, start);
}

// Reads what the output holds now, at most 8 KiB at a time; a child that
// never pauses still leaves the loop its checks.
void read_output(RuntimeJob& job, int output, std::string& buffer) {
  char chunk[kReadSize];
  for (int reads = 0; reads < kReadsPerPass; ++reads) {
    const ssize_t count = ::read(output, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    // End of output and a failed read only end this pass; whether the child is gone is decided by
    // child.wait in the session loop.
    if (count <= 0) return;
    buffer.append(chunk, static_cast<std::size_t>(count));
    if (buffer.size() > kLineLimit) throw std::runtime_error("Runtime message too large");
    handle_lines(job, buffer);
    if (job.stop_requested) return;
  }
}

// Reports failure by throwing. The child and the writer belong to the caller, so its teardown
// still reaches them after an exception from any step here.
void run_agent_session(const RuntimeJobRef& job, const std::string& session_folder,
                       platform::PipedChild& child, std::thread& writer) {
  const std::string root = job->options.value("root", std::string());
  if (!is_existing_folder(root))
    throw std::runtime_error("Choose an existing working folder before starting Agent or Terminal");
  make_private_folder(session_folder);

  AgentLaunchPlan plan;
  if (job->kind == "codex")
    plan = plan_codex(*job);
  else if (job->kind == "claude")
    plan = plan_claude(*job, session_folder);
  else
    throw std::runtime_error("Unsupported runtime");
  for (const char* name : kDebugVariables) plan.environment_changes[name] = "";
  // Planning may install a CLI or fetch a credential, so a stop can arrive meanwhile; the caller's
  // catch then records "stopped", not "error".
  if (job->stop_requested) throw std::runtime_error("Agent stopped");

  platform::PipedChildLaunch launch;
  launch.program = plan.program;
  launch.arguments = std::move(plan.arguments);
  launch.working_folder = root;
  launch.discard_errors = true;
  launch.environment = build_environment_entries(std::move(plan.environment_changes));
  switch (child.start(launch)) {
    case platform::PipedChild::Start::started:
      break;
    case platform::PipedChild::Start::no_pipes:
      throw std::runtime_error("Cannot create runtime pipes");
    case platform::PipedChild::Start::not_started:
      throw std::runtime_error("Could not launch the official runtime");
  }
  {
    // The descriptor is ours from here on and is closed by run_runtime_job. O_NONBLOCK makes a
    // write to a full pipe return at once when the child does not read.
    const int input = child.take_input();
    ::fcntl(input, F_SETFL, ::fcntl(input, F_GETFL) | O_NONBLOCK);
    std::lock_guard lock(job->stdin_mutex);
    job->stdin_write = input;
  }
  {
    // Publishes a pointer into the caller's local child; it must be cleared again before that
    // object goes away.
    std::lock_guard lock(job->state_mutex);
    job->process = child.tree().pid();
    job->job_object = &child.tree();
  }
  // Needs stdin_write set above, and comes before the writer thread exists.
  send_runtime_job_json(*job, plan.first_message);
  writer = std::thread(run_runtime_job_input_writer, job);
  {
    // No message has been handled yet, since reading starts below on this same thread, so this
    // cannot overwrite a final status.
    std::lock_guard lock(job->state_mutex);
    job->status = "running";
  }

  const uint64_t limit = job->options.value("quotaOnly", false) ? kProbeLimitMs : kJobLimitMs;
  std::string buffer;
  bool exit_seen = false;
  while (!job->stop_requested) {
    // The job works with its profile's folders and credential, so it ends as stopped once that
    // profile is no longer current.
    if (!is_profile_ref_current(job->profile)) {
      request_runtime_job_stop(*job);
      break;
    }
    read_output(*job, child.output(), buffer);
    // Output and the exit both wake this wait; after the exit one more pass
    // takes what was written before it.
    if (child.wait(kWaitSlice, !exit_seen)) {
      if (exit_seen) break;
      // The first true from wait only marks the exit. The next pass reads what is left, waits for
      // the exit alone, and breaks.
      exit_seen = true;
    }
    if (get_tick_count_ms() - job->started_tick > limit)
      throw std::runtime_error("Agent runtime timed out");
  }
  std::lock_guard lock(job->state_mutex);
  // A status set by a message handler wins, even though the end of a turn also raises
  // stop_requested.
  if (job->status != "completed" && job->status != "error") {
    if (job->stop_requested) {
      job->status = "stopped";
    } else {
      job->status = "error";
      job->error = kExitedEarly;
    }
  }
  job->approval = nullptr;
}

}  // namespace

// Plan mode beats any access, so "Plan" with "full" gives "plan". A missing or unknown access
// falls through to "manual".
std::string claude_code_permission_mode(const json& options) {
  if (options.value("mode", std::string()) == "Plan") return "plan";
  const std::string access = options.value("access", std::string("ask"));
  if (access == "full") return "bypassPermissions";
  if (access == "auto") return "acceptEdits";
  return "manual";
}

void run_runtime_job(const RuntimeJobRef& job) {
  // Makes the job's profile the one get_thread_profile_dir answers for on this thread, so it must
  // come before any folder is derived.
  ProfileScope scope(job->profile);
  if (!is_profile_ref_current(job->profile)) {
    {
      std::lock_guard lock(job->state_mutex);
      job->status = "stopped";
    }
    request_runtime_job_stop(*job);
    job->finished = true;
    return;
  }
  // The terminal has its own teardown and sets finished itself, so nothing below may run for it.
  if (job->kind == "terminal") {
    run_terminal_job(job);
    return;
  }

  const std::string session_folder = get_thread_profile_dir() + "/sessions/" + job->id;
  platform::PipedChild child;
  std::thread writer;
  try {
    run_agent_session(job, session_folder, child, writer);
  } catch (const std::exception& failure) {
    std::lock_guard lock(job->state_mutex);
    // Failures after a stop request count as its consequence; the error text is kept in both
    // cases.
    job->status = job->stop_requested ? "stopped" : "error";
    job->error = failure.what();
    job->approval = nullptr;
  }

  request_runtime_job_stop(*job);
  {
    // Cleared before the tree is ended, so a thread that looks under state_mutex no longer finds a
    // process about to vanish.
    std::lock_guard lock(job->state_mutex);
    job->process = -1;
    job->job_object = nullptr;
  }
  // Ending the tree first also ends whatever could keep the writer blocked.
  child.end_tree();
  if (writer.joinable()) writer.join();
  {
    // Closed only after the join: while the writer ran, it could have written to a descriptor
    // number already reused for something else.
    std::lock_guard lock(job->stdin_mutex);
    if (job->stdin_write >= 0) ::close(job->stdin_write);
    job->stdin_write = -1;
  }
  // The child that was given files in this folder has ended by now.
  remove_folder_tree(session_folder);
  {
    std::lock_guard lock(job->state_mutex);
    job->options = json::object();
  }
  // Set last, so whoever sees it finds the child ended, the input closed and the folder removal
  // done.
  job->finished = true;
}

}  // namespace kelvaris
