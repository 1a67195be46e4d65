// The Codex app-server dialogue: sign-in with the profile's ChatGPT tokens,
// one thread and one turn (or only the rate limits for a quota probe), and
// the server's notifications and requests turned into the job's members.
#include <stdexcept>
#include <string>

#include "subscriptions/subscriptions.h"
#include "workspace/chat_transcript.h"
#include "workspace/runtime_messages.h"

namespace kelvaris {
namespace {

using nlohmann::json;

constexpr std::size_t kSummaryLimit = 16000;
constexpr std::size_t kImageLimit = 6;
constexpr std::size_t kErrorTraceLimit = 1500;

// A response carries no method, so handle_response tells by the id alone which request it answers;
// the values must stay distinct.
enum RequestId : int { kInitialize = 1, kLogin = 2, kThread = 3, kTurn = 4, kRateLimits = 6 };

const char* const kRequestFailed = "Codex request failed";

// The first `limit` bytes, shortened so that no UTF-8 sequence is split.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte cut off. While it is a continuation byte the cut lies inside a
  // sequence and moves back: for "abc" plus a two-byte letter and limit 4, text[4] continues the
  // letter, so end becomes 3 and "abc" is returned.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The outcome is stored before the stop is asked for, so a thread woken by the stop finds a final
// status. The lock ends first because request_runtime_job_stop takes input_mutex, and two mutexes
// of one job are never held together.
void finish_turn(RuntimeJob& job, bool completed, const char* error) {
  {
    std::lock_guard lock(job.state_mutex);
    job.status = completed ? "completed" : "error";
    if (!completed && error != nullptr) job.error = error;
  }
  request_runtime_job_stop(job);
}

void handle_item(RuntimeJob& job, const std::string& method, const json& params) {
  const json item = params.value("item", json::object());
  const std::string type = item.value("type", std::string("item"));
  const bool started = method == "item/started";
  if (type == "imageGeneration") {
    const std::string id = item.value("id", std::string());
    std::lock_guard lock(job.state_mutex);
    if (started) {
      // An id stays here from the item's start to its completion; poll_job reports "imagePending"
      // while the set is not empty.
      job.pending_images.insert(id);
    } else {
      job.pending_images.erase(id);
      const json path = item.value("savedPath", json());
      // Only a non-empty string not yet listed is kept, so a repeated completion adds nothing, and
      // with six paths stored a seventh is dropped.
      if (path.is_string() && !path.get_ref<const std::string&>().empty() &&
          job.generated_images.size() < kImageLimit &&
          std::find(job.generated_images.begin(), job.generated_images.end(), path) ==
              job.generated_images.end())
        job.generated_images.push_back(path);
    }
  } else if (type == "fileChange") {
    const std::string id = item.value("id", std::string());
    std::lock_guard lock(job.state_mutex);
    if (started) {
      job.file_changes[id] = item.value("changes", json::array());
    } else {
      job.file_changes.erase(id);
    }
  }
  if (!started && type == "reasoning") {
    const json summary = item.value("summary", json());
    if (summary.is_array()) {
      std::lock_guard lock(job.state_mutex);
      for (const json& part : summary) {
        if (!part.is_string()) continue;
        const std::string& text = part.get_ref<const std::string&>();
        // The 2 is the blank line between parts and is counted for the first part too, so a lone
        // part may have 15998 bytes. A part that does not fit is skipped whole, and a later,
        // shorter one may still be added.
        if (text.empty() || text.size() + 2 + job.reasoning_summary.size() > kSummaryLimit)
          continue;
        if (!job.reasoning_summary.empty()) job.reasoning_summary += "\n\n";
        job.reasoning_summary += text;
      }
    }
  }
  // Runs after the locks above have ended, since append_runtime_job_trace takes state_mutex
  // itself. An item without a command leaves just its type and a colon.
  if (started) append_runtime_job_trace(job, type + ": " + item.value("command", std::string()));
}

// Methods without a branch here are ignored. A fatal "error" leaves as an exception through
// handle_codex_message, so the caller has to end the job; a finished turn ends it here through
// finish_turn.
void handle_notification(RuntimeJob& job, const std::string& method, const json& params) {
  if (method == "item/agentMessage/delta") {
    const std::string delta = params.value("delta", std::string());
    std::lock_guard lock(job.state_mutex);
    // The size is checked before the append, so the text can pass the limit by part of one delta;
    // after that nothing more is added.
    if (job.text.size() < kAgentTextLimit) job.text += delta;
  } else if (method == "item/started" || method == "item/completed") {
    handle_item(job, method, params);
  } else if (method == "turn/completed") {
    const json turn = params.value("turn", json::object());
    // Only the exact status "completed" counts as success; a missing or different one ends the job
    // with this error text.
    finish_turn(job, turn.value("status", std::string()) == "completed",
                "Codex did not complete the turn. Check the account limit and model.");
  } else if (method == "thread/tokenUsage/updated") {
    const json total = params.value("tokenUsage", json::object()).value("total", json::object());
    // The totals replace job.usage rather than being added to it. "cached_tokens" is set only when
    // the server reports it, so an unknown count is not shown as zero.
    json usage = {{"input_tokens", total.value("inputTokens", int64_t{0})},
                  {"output_tokens", total.value("outputTokens", int64_t{0})}};
    if (total.contains("cachedInputTokens"))
      usage["cached_tokens"] = total["cachedInputTokens"].get<int64_t>();
    std::lock_guard lock(job.state_mutex);
    job.usage = std::move(usage);
  } else if (method == "error") {
    // With its prefix the entry has at most 1507 bytes, below the 2000 at which
    // append_runtime_job_trace would cut it again, so the end chosen by utf8_prefix stands.
    append_runtime_job_trace(job, "error: " + std::string(utf8_prefix(params.dump(), kErrorTraceLimit)));
    // The server goes on by itself after such an error, so it is only traced and the turn stays
    // open.
    if (params.value("willRetry", false)) return;
    const json error = params.value("error", json());
    if (error.is_object() && error.contains("message"))
      throw std::runtime_error(error["message"].get<std::string>());
    if (error.is_string()) throw std::runtime_error(error.get<std::string>());
    throw std::runtime_error("Codex runtime error");
  }
}

// A request needs an answer carrying its own id. Approvals are parked in the job until answer_job
// replies, a token refresh is answered at once, and the rest get an error so that the server is
// not left waiting.
void handle_server_request(RuntimeJob& job, const std::string& method, const json& message,
                           const json& params) {
  if (method == "item/commandExecution/requestApproval" ||
      method == "item/fileChange/requestApproval") {
    const bool command = method == "item/commandExecution/requestApproval";
    json input = params;
    std::lock_guard lock(job.state_mutex);
    // The changes noted by handle_item at the item's start are added here. When the item is
    // unknown the input stays without them; changes the server did send are kept.
    if (!command && input.is_object() && !input.contains("changes")) {
      const auto found = job.file_changes.find(params.value("itemId", std::string()));
      if (found != job.file_changes.end()) input["changes"] = *found;
    }
    // The id is stored as received, because answer_job compares it with the page's "requestId" and
    // returns it to the server. Approval and status change under one lock, so a poll cannot see
    // one without the other.
    job.approval = {{"id", message["id"]},
                    {"tool", command ? "run_command" : "file_change"},
                    {"input", std::move(input)}};
    job.status = "approval";
    return;
  }
  if (method == "account/chatgptAuthTokens/refresh") {
    {
      // The app-server holds tokens it was refused with: the stored ones must
      // not be handed back, so the lookup is made to renew them.
      std::lock_guard lock(subscription_store_mutex);
      SubscriptionStore store = load_subscription_store();
      if (store.contains("openai")) {
        store["openai"]["expires"] = 0;
        save_subscription_store(store);
      }
    }
    // build_openai_auth_tokens locks subscription_store_mutex itself and loads the store anew, so
    // the block above must have ended, with its save done, before this call.
    send_runtime_job_json(job, {{"id", message["id"]}, {"result", build_openai_auth_tokens()}});
    return;
  }
  send_runtime_job_json(
      job, {{"id", message["id"]},
            {"error", {{"code", -32601}, {"message", "This host does not support this request"}}}});
}

// A resumed session already holds the earlier messages, so only the last user message is sent; a
// new one gets the whole transcript as its single text input.
json build_turn_request(const RuntimeJob& job, const std::string& thread_id) {
  const bool resumed = !job.options.value("sessionId", std::string()).empty();
  json params = {{"threadId", thread_id},
                 {"input", json::array({{{"type", "text"},
                                         {"text", resumed ? get_last_user_message(job.options)
                                                          : format_chat_transcript(job.options)}}})}};
  const std::string effort = normalize_reasoning_effort(job.options, false);
  if (!effort.empty()) params["effort"] = effort;
  return {{"id", kTurn}, {"method", "turn/start"}, {"params", std::move(params)}};
}

// Drives the dialogue one reply at a time: initialize leads to login, login to the thread (or the
// rate limits for a probe), the thread to the turn. The reply to kTurn needs no step, since the
// turn's outcome arrives as "turn/completed".
void handle_response(RuntimeJob& job, const json& message) {
  const json& id = message["id"];
  const bool quota_only = job.options.value("quotaOnly", false);
  // Handled before the general error check, so a refused rate-limit request does not throw. For a
  // probe it ends the job: with no result and no limits received earlier, rate_limits is still
  // null and the status becomes "error".
  if (id == kRateLimits) {
    {
      std::lock_guard lock(job.state_mutex);
      if (message.contains("result") && message["result"].is_object())
        job.rate_limits = message["result"];
      if (quota_only) job.status = job.rate_limits.is_object() ? "completed" : "error";
    }
    if (quota_only) request_runtime_job_stop(job);
    return;
  }
  if (message.contains("error")) {
    throw std::runtime_error(message["error"].value("message", std::string(kRequestFailed)));
  }
  if (id == kInitialize) {
    // The input queue keeps its order, so "initialized" reaches the server before the login
    // request.
    send_runtime_job_json(job, {{"method", "initialized"}});
    json params = build_openai_auth_tokens();
    params["type"] = "chatgptAuthTokens";
    send_runtime_job_json(
        job, {{"id", kLogin}, {"method", "account/login/start"}, {"params", std::move(params)}});
  } else if (id == kLogin) {
    send_runtime_job_json(job, quota_only ? json{{"id", kRateLimits},
                                                 {"method", "account/rateLimits/read"}}
                                          : build_codex_thread_request(job.options));
  } else if (id == kThread) {
    // json::value throws a type error on a value that is not an object, so each level is checked
    // first and a malformed reply ends in the one failure below.
    const json result = message.value("result", json());
    const json thread = result.is_object() ? result.value("thread", json()) : json();
    const json thread_id = thread.is_object() ? thread.value("id", json()) : json();
    // A thread without an id cannot take a turn.
    if (!thread_id.is_string()) throw std::runtime_error(kRequestFailed);
    {
      std::lock_guard lock(job.state_mutex);
      job.session_id = thread_id.get<std::string>();
    }
    send_runtime_job_json(job, build_turn_request(job, thread_id.get<std::string>()));
  }
}

}  // namespace

// The credential is copied out under the mutex and the reply built after it is released. A missing
// field becomes an empty string instead of a failure.
json build_openai_auth_tokens() {
  SubscriptionCredential credential;
  {
    std::lock_guard lock(subscription_store_mutex);
    SubscriptionStore store = load_subscription_store();
    credential = get_usable_credential(store, "openai");
  }
  return {{"accessToken", credential.value("access", std::string())},
          {"chatgptAccountId", credential.value("accountId", std::string())}};
}

// Plan mode is tested first and wins over the access level: "Plan" with "full" still gives a
// read-only sandbox. A value other than "full" or "auto" gets the same policy as "ask".
json map_access_policy(const json& options) {
  if (options.value("mode", std::string()) == "Plan")
    return {{"approvalPolicy", "on-request"}, {"sandbox", "read-only"}};
  const std::string access = options.value("access", std::string("ask"));
  if (access == "full") return {{"approvalPolicy", "never"}, {"sandbox", "danger-full-access"}};
  if (access == "auto") return {{"approvalPolicy", "on-request"}, {"sandbox", "workspace-write"}};
  return {{"approvalPolicy", "untrusted"}, {"sandbox", "workspace-write"}};
}

// One id serves both methods, so handle_response treats a started and a resumed thread alike. The
// session id of an earlier job, sent back as "sessionId", is what selects "thread/resume".
json build_codex_thread_request(const json& options) {
  const std::string session = options.value("sessionId", std::string());
  json params = map_access_policy(options);
  params["cwd"] = options.value("root", std::string());
  params["developerInstructions"] = options.value("system", std::string());
  params["config"] = {{"mcp_servers", json::object()}};
  // The app-server refuses an empty model instead of taking its default.
  const std::string model = options.value("model", std::string());
  if (!model.empty()) params["model"] = model;
  if (!session.empty()) params["threadId"] = session;
  return {{"id", kThread},
          {"method", session.empty() ? "thread/start" : "thread/resume"},
          {"params", std::move(params)}};
}

// An update may be partial: a null does not erase a known value, and nested objects are merged key
// by key. {"a":{"x":1,"y":2}} updated with {"a":{"x":5,"y":null}} gives {"a":{"x":5,"y":2}}.
// Arrays and plain values are replaced whole.
json merge_rate_limits(const json& snapshot, const json& update) {
  // Also covers the first update, when the snapshot is still null and the update is taken as it
  // is.
  if (!snapshot.is_object() || !update.is_object()) return update;
  json merged = snapshot;
  for (const auto& [key, value] : update.items()) {
    if (value.is_null() && merged.contains(key)) continue;
    merged[key] = merged.contains(key) ? merge_rate_limits(merged[key], value) : value;
  }
  return merged;
}

void handle_codex_message(RuntimeJob& job, const json& message) {
  // An id without a method marks a reply to the host, a method without an id a notification, and
  // both together a request from the server that expects an answer.
  if (message.contains("id") && !message.contains("method")) {
    handle_response(job, message);
    return;
  }
  const std::string method = message.value("method", std::string());
  const json params = message.value("params", json::object());
  // Merged here for a running turn as well as for a probe; handle_notification has no branch for
  // this method and lets it pass.
  if (method == "account/rateLimits/updated" && params.is_object()) {
    std::lock_guard lock(job.state_mutex);
    job.rate_limits = merge_rate_limits(job.rate_limits, params);
  }
  if (!message.contains("id")) {
    handle_notification(job, method, params);
  } else {
    handle_server_request(job, method, message, params);
  }
}

}  // namespace kelvaris
