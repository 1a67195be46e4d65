/*
 * Serves the runtime actions as JSON replies. A start checks the request, registers a job and
 * leaves it to a detached thread; later requests find that job by id and read or steer it through
 * its mutex-guarded members and its input queue. The quota action instead runs an unregistered job
 * to its end on the calling thread. The helpers throw on failure, and handle_runtime turns the
 * exception into an error reply.
 */
#include "workspace/runtime_api.h"

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "host/core/helpers.h"
#include "platform/child_processes.h"
#include "subscriptions/subscriptions.h"
#include "workspace/runtime_jobs.h"
#include "workspace/runtime_runner.h"
#include "workspace/terminal_job.h"
#include "workspace/workspace_folder.h"
#include "workspace/workspace_tools.h"

namespace kelvaris {
namespace {

using nlohmann::json;

constexpr std::size_t kWriteLimit = 65536;

json ok_reply() { return json{{"ok", true}}; }

json start_job(json body) {
  const std::string access = body.value("access", std::string("ask"));
  // Refused here because map_access_policy would quietly treat an unknown value as "ask".
  if (access != "ask" && access != "auto" && access != "full")
    throw std::runtime_error("Invalid access policy");
  RuntimeJobRef job = make_runtime_job(body.value("kind", std::string()));
  const json info = get_workspace_info(body.value("root", std::string()));
  if (info.value("exists", false) != true) throw std::runtime_error("Choose a working folder first");
  body["root"] = info["root"];
  // Must be set before the job is registered and its thread started: that thread reads options
  // without a mutex, so they may not change afterwards.
  job->options = std::move(body);
  // Registering comes before the thread, so a full registry or a closing application refuses the
  // job while nothing is running yet.
  register_runtime_job(job);
  try {
    // The thread gets its own shared reference, so the job outlives its removal from the registry.
    std::thread(run_runtime_job, job).detach();
  } catch (...) {
    // A job no thread will ever run would hold its place for good.
    unregister_runtime_job(job->id);
    throw;
  }
  return json{{"ok", true}, {"id", job->id}};
}

// Without a Codex CLI, or while the application closes, the answer is a success with null limits.
// The probe is not registered, so it takes none of the 16 places and has no id to poll.
json run_quota_probe() {
  if (find_codex_exe().empty() || app_closing) return json{{"ok", true}, {"rateLimits", nullptr}};
  RuntimeJobRef job = make_runtime_job("codex");
  // No working folder was chosen for a probe, so the profile's own directory serves as root and is
  // created if needed.
  const std::string profile_dir = get_thread_profile_dir();
  std::filesystem::create_directories(profile_dir);
  job->options = json{{"quotaOnly", true}, {"root", profile_dir}};
  run_runtime_job(job);
  // The profile may have changed during the run, and the limits belong to the account of the one
  // it started with.
  if (!is_profile_ref_current(job->profile)) throw std::runtime_error("Profile changed");
  std::lock_guard lock(job->state_mutex);
  return json{{"ok", true}, {"rateLimits", job->rate_limits}};
}

// The stream offset the page asks for; nullopt when absent or unreadable.
std::optional<uint64_t> read_offset(std::string_view query, bool& absent) {
  const std::string text = get_query_param(query, "offset");
  absent = text.empty();
  uint64_t value = 0;
  // The whole text has to be a number: "12x" leaves a rest, "-1" is no unsigned value and an
  // overflow sets the error, so all three give nullopt. `absent` lets the caller tell a missing
  // offset from these.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (absent || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// All members are copied under one lock, so status, error and text belong to the same moment.
// Agent jobs return their full text on each poll; a terminal returns only what follows the asked
// offset.
json poll_job(RuntimeJob& job, const std::string& id, std::string_view query) {
  std::unique_lock lock(job.state_mutex);
  json reply = {{"ok", true},
                {"id", id},
                {"status", job.status},
                {"error", job.error},
                {"approval", job.approval},
                {"usage", job.usage},
                {"sessionId", job.session_id},
                {"trace", job.trace},
                {"reasoningSummary", job.reasoning_summary},
                {"generatedImages", job.generated_images},
                {"imagePending", !job.pending_images.empty()},
                {"rateLimits", job.rate_limits}};
  if (job.kind != "terminal") {
    reply["text"] = job.text;
    return reply;
  }
  bool absent = false;
  const std::optional<uint64_t> asked = read_offset(query, absent);
  const uint64_t offset = asked.value_or(job.output_dropped);
  // Offsets count from the start of the stream, while text holds only the bytes from
  // output_dropped to output_total. With 1000 and 1500, offset 1200 yields the last 300 bytes; 400
  // is raised to 1000 and yields all 500 with "reset" set, as bytes in between are gone; 9999 is
  // lowered to 1500 and yields nothing.
  const uint64_t start = std::clamp(offset, job.output_dropped, job.output_total);
  const std::string data = job.text.substr(start - job.output_dropped);
  // The end of the stream so far, which is the offset to ask for in the next poll.
  reply["offset"] = job.output_total;
  reply["reset"] = absent || offset < job.output_dropped;
  reply["finished"] = job.finished.load();
  // Encoded after the copy: the output reader must not wait for it.
  lock.unlock();
  reply["dataBase64"] = encode_base64(data);
  return reply;
}

json resize_job(RuntimeJob& job, const json& body) {
  const int columns = clamp_terminal_columns(body.value("cols", 100));
  const int rows = clamp_terminal_rows(body.value("rows", 30));
  // Held over the resize too, because pseudoconsole is guarded by state_mutex and is valid only
  // while the terminal runs.
  std::lock_guard lock(job.state_mutex);
  if (job.kind != "terminal" || job.pseudoconsole < 0)
    throw std::runtime_error("Terminal is not ready");
  if (!platform::resize_terminal(job.pseudoconsole, static_cast<unsigned short>(columns),
                                 static_cast<unsigned short>(rows)))
    throw std::runtime_error("Could not resize terminal");
  return ok_reply();
}

json write_job(RuntimeJob& job, const json& body) {
  if (job.kind != "terminal") throw std::runtime_error("Only terminal sessions accept raw input");
  {
    std::lock_guard lock(job.state_mutex);
    // "starting" is accepted because the bytes are only queued here and can wait for the terminal.
    if (job.status != "running" && job.status != "starting")
      throw std::runtime_error("Terminal is not ready");
  }
  std::string bytes = body.contains("bytesBase64")
                          ? decode_base64(body["bytesBase64"].get<std::string>())
                          : body.value("text", std::string());
  // Counts the decoded bytes, before the carriage return is added: 65536 bytes still pass and are
  // queued as 65537.
  if (bytes.size() > kWriteLimit) throw std::runtime_error("Input too large");
  // A carriage return is what the Enter key sends, so text without "raw" acts as a typed line.
  if (!body.value("raw", false)) bytes += '\r';
  push_runtime_job_input(job, std::move(bytes));
  return ok_reply();
}

// The approval is copied under the lock and answered without it, since queueing takes input_mutex.
// If queueing throws, approval and status stay as they were and the request can be answered again.
json answer_job(RuntimeJob& job, const json& body) {
  json approval;
  std::string mode;
  {
    std::lock_guard lock(job.state_mutex);
    approval = job.approval;
    mode = job.options.is_object() ? job.options.value("mode", std::string()) : std::string();
    const json request_id = body.contains("requestId") ? body["requestId"] : json();
    // The ids must match in JSON type as well as value: a pending 7 is not answered by "7". This
    // keeps a late answer to an earlier request from deciding the current one.
    if (approval.is_null() || !approval.is_object() || approval.value("id", json()) != request_id)
      throw std::runtime_error("Approval is no longer pending");
  }
  // In plan mode nothing may change, whatever the page says.
  const bool allowed = body.value("allow", false) && mode != "Plan";
  if (job.kind == "codex") {
    send_runtime_job_json(
        job, {{"id", approval["id"]}, {"result", {{"decision", allowed ? "accept" : "decline"}}}});
  } else {
    // Allowing sends the approval's own input back unchanged, so what runs is what the user was
    // shown.
    const json response =
        allowed ? json{{"behavior", "allow"}, {"updatedInput", approval.value("input", json())}}
                : json{{"behavior", "deny"}, {"message", "User declined this action"}};
    send_runtime_job_json(job, {{"type", "control_response"},
                                {"response",
                                 {{"subtype", "success"},
                                  {"request_id", approval["id"]},
                                  {"response", response}}}});
  }
  std::lock_guard lock(job.state_mutex);
  job.approval = nullptr;
  job.status = "running";
  return ok_reply();
}

json handle(std::string_view action, std::string_view body_text, std::string_view query) {
  if (!is_profile_ref_current(get_thread_profile())) throw std::runtime_error("Profile changed");
  // An empty body counts as an empty object, so a request can carry its id in the query alone.
  json body = body_text.empty() ? json::object() : json::parse(body_text);

  if (action == "status") {
    return json{{"ok", true},
                {"codexInstalled", !find_codex_exe().empty()},
                {"claudeInstalled", !find_claude_code_exe().empty()},
                {"shell", find_terminal_shell().name},
                // The workspace command tool falls back to sh for a terminal
                // shell it cannot drive: the page tells a model which one runs.
                {"commandShell", find_command_shell().name}};
  }
  if (action == "quota") return run_quota_probe();
  if (action == "start") return start_job(std::move(body));

  const std::string id = body.is_object() && body.contains("id")
                             ? body["id"].get<std::string>()
                             : get_query_param(query, "id");
  // The lookup comes before the action's name is tested, so an unknown action with an unknown id
  // reports "Session not found".
  const RuntimeJobRef job = find_runtime_job(id);
  if (action == "poll") return poll_job(*job, id, query);
  if (action == "resize") return resize_job(*job, body);
  if (action == "stop") {
    stop_runtime_job(*job);
    return ok_reply();
  }
  if (action == "write") return write_job(*job, body);
  if (action == "answer") return answer_job(*job, body);
  throw std::runtime_error("Unknown runtime action");
}

}  // namespace

json handle_runtime(std::string_view action, std::string_view body, std::string_view query) {
  try {
    return handle(action, body, query);
  } catch (const std::exception& failure) {
    return json{{"ok", false}, {"error", failure.what()}};
  } catch (...) {
    return json{{"ok", false}, {"error", "Runtime request failed"}};
  }
}

}  // namespace kelvaris
