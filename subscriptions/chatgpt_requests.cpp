/*
 * Turns a page's chat request into a single POST to the ChatGPT backend and folds the buffered
 * event stream that comes back into one reply object. Control runs from picking a credential under
 * the store's mutex, through building the JSON body and headers, to sending and reading the
 * answer. Non-2xx statuses and answers with no text come back as objects with "ok" false, while
 * malformed requests and error events are thrown. The model-name and reasoning-effort rules are
 * also kept here, for use by other subscription code.
 */
#include "subscriptions/chatgpt_requests.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "host/core/http_client.h"
#include "host/core/settings.h"
#include "subscriptions/credential_store.h"

namespace kelvaris {
namespace {

using nlohmann::json;

constexpr std::string_view responses_path = "/backend-api/codex/responses";
constexpr int request_timeout_ms = 120000;
constexpr std::size_t summary_limit_bytes = 16000;
constexpr const char* default_instructions = "You are a helpful assistant.";
constexpr const char* service_model_error =
    "codex-auto-review — служебная модель. Обновите список и выберите пользовательскую модель "
    "ChatGPT.";
constexpr const char* failed_event_error =
    "ChatGPT завершил запрос с ошибкой. Проверьте подписку и выбранную модель.";
constexpr const char* no_text_error = "ChatGPT не вернул текст ответа.";

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// A member that must be a string when present ("" when absent); any other
// type raises the JSON library's type error.
const std::string& string_member(const json& object, const char* key) {
  // Static, because the function returns a reference and an absent member needs something that
  // outlives the call. A found member's reference is valid as long as `object` is unchanged.
  static const std::string empty;
  // value() raises the library's own error for what is not an object.
  if (!object.is_object()) static_cast<void>(object.value(key, empty));
  const auto it = object.find(key);
  return it == object.end() ? empty : it->get_ref<const std::string&>();
}

// Header values travel inside one CR LF separated block: a control byte in
// one would start a header line of its own (or corrupt the block).
bool has_control_bytes(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

// Answers nothing when a credential value holds a control byte; the sender turns that into a 401
// reply without contacting the backend.
std::optional<std::string> build_header_block(const SubscriptionCredential& credential) {
  const std::string access = credential.value("access", std::string());
  const std::string account_id = credential.value("accountId", std::string());
  if (has_control_bytes(access) || has_control_bytes(account_id)) return std::nullopt;
  return "Authorization: Bearer " + access + "\r\nChatGPT-Account-Id: " + account_id +
         "\r\nContent-Type: application/json\r\nAccept: text/event-stream";
}

json failed_answer(int status, std::string error, json headers) {
  return json{{"ok", false},
              {"error", std::move(error)},
              {"httpStatus", status},
              {"headers", std::move(headers)}};
}

json usage_reply(const json& usage) {
  const bool has_input = usage.contains("input_tokens");
  const bool has_output = usage.contains("output_tokens");
  const std::int64_t prompt = usage.value("input_tokens", std::int64_t{0});
  const std::int64_t completion = usage.value("output_tokens", std::int64_t{0});
  // With 120 input and 30 output tokens and no total, this gives 150. If either count is missing
  // it counts as 0 and the reply is marked estimated.
  const std::int64_t total = usage.value("total_tokens", prompt + completion);
  json reply = {{"promptTokens", prompt},
                {"completionTokens", completion},
                {"totalTokens", total},
                {"estimated", !(has_input && has_output)}};
  const auto details = usage.find("input_tokens_details");
  if (details != usage.end() && details->is_object() && details->contains("cached_tokens"))
    reply["cachedTokens"] = (*details)["cached_tokens"];
  return reply;
}

}  // namespace

// The order matters: "openai/chatgpt/x" becomes "x", but "chatgpt/openai/x" becomes "openai/x".
// The numbers are the prefix lengths.
std::string strip_openai_model_prefix(std::string_view model) {
  if (starts_with(model, "openai/")) model.remove_prefix(7);
  if (starts_with(model, "chatgpt/")) model.remove_prefix(8);
  return std::string(model);
}

// An empty result means the caller leaves effort out. "extra" is an alias of "xhigh"; "none" and
// "minimal" are dropped for Claude; an unknown word is dropped too. A "reasoning" that is not a
// string raises a type error.
std::string normalize_reasoning_effort(const json& request, bool for_claude) {
  std::string effort = request.value("reasoning", std::string());
  if (effort == "extra") effort = "xhigh";
  if (effort == "low" || effort == "medium" || effort == "high" || effort == "xhigh" ||
      effort == "max")
    return effort;
  if (!for_claude && (effort == "none" || effort == "minimal")) return effort;
  return {};
}

std::string build_chatgpt_request_body(const json& request) {
  const std::string model = strip_openai_model_prefix(request.value("model", std::string()));
  // Tested after the prefixes are gone, so "openai/codex-auto-review" is refused too.
  if (model == "codex-auto-review") throw std::runtime_error(service_model_error);

  std::string instructions = request.value("system", std::string());
  json input = json::array();
  const json no_messages = json::array();
  const auto messages_it = request.find("messages");
  const json& messages = messages_it == request.end() ? no_messages : *messages_it;
  for (const json& message : messages.get_ref<const json::array_t&>()) {
    const std::string role = message.value("role", std::string("user"));
    const std::string& text = string_member(message, "content");
    // System and developer text moves into the instructions in message order, since `input` holds
    // the conversation turns: "A" followed by "B" becomes "A\nB".
    if (role == "system" || role == "developer") {
      instructions += '\n';
      instructions += text;
      continue;
    }
    const bool assistant = role == "assistant";
    json parts = json::array();
    // Empty user text adds no part, so a message of pictures alone sends just the pictures; an
    // assistant turn keeps its part even when empty.
    if (!text.empty() || assistant)
      parts.push_back({{"type", assistant ? "output_text" : "input_text"}, {"text", text}});
    const auto images = message.find("images");
    if (!assistant && images != message.end() && images->is_array()) {
      for (const json& image : *images)
        if (image.is_string() && !image.get_ref<const std::string&>().empty())
          parts.push_back({{"type", "input_image"}, {"image_url", image}});
    }
    // Keeps the content array from being empty when a message has neither text nor usable images.
    if (parts.empty()) parts.push_back({{"type", "input_text"}, {"text", ""}});
    input.push_back({{"role", role}, {"content", std::move(parts)}});
  }

  json body = {{"model", model},
               {"instructions",
                instructions.empty() ? std::string(default_instructions) : std::move(instructions)},
               {"input", std::move(input)},
               {"store", false},
               {"stream", true}};
  const std::string effort = normalize_reasoning_effort(request, false);
  if (!effort.empty()) body["reasoning"] = {{"effort", effort}};
  return body.dump();
}

json read_chatgpt_event_stream(std::string_view body, int http_status, const json& headers) {
  std::string text, summary;
  json usage = json::object();
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    const std::string_view line = body.substr(0, end);
    // npos means a last line without a newline: substr takes the rest and the view is emptied,
    // which ends the loop.
    body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
    if (line.size() < 5 || !starts_with(line, "data:")) continue;
    // A closing "[DONE]" or a cut-off line is not JSON and is skipped, not thrown. Trimming also
    // removes the CR of a CR LF ending.
    const json event = json::parse(trimmed(line.substr(5)), nullptr, false);
    if (event.is_discarded()) continue;
    const std::string& type = string_member(event, "type");
    if (type == "response.output_text.delta") {
      text += string_member(event, "delta");
    } else if (type == "response.reasoning_summary_part.done") {
      const auto part = event.find("part");
      if (part == event.end()) continue;
      const std::string& part_text = string_member(*part, "text");
      if (string_member(*part, "type") != "summary_text" || part_text.empty()) continue;
      // A part that would pass the limit is dropped whole, and a later shorter one may still fit.
      // The 2 stands for the separator and is counted for the first part too, which may thus have
      // up to 15,998 bytes.
      if (summary.size() + 2 + part_text.size() > summary_limit_bytes) continue;
      if (!summary.empty()) summary += "\n\n";
      summary += part_text;
    } else if (type == "response.completed" || type == "response.done") {
      // The last completion event decides: one without a response resets the usage, and the reply
      // then shows zero counts marked as estimated.
      const auto response = event.find("response");
      if (response == event.end()) {
        usage = json::object();
        continue;
      }
      usage = response->value("usage", json::object());
    } else if (type == "error" || type == "response.failed") {
      throw std::runtime_error(failed_event_error);
    }
  }
  // A reasoning summary alone does not count as an answer.
  if (text.empty()) return failed_answer(http_status, no_text_error, headers);
  return json{{"ok", true},
              {"text", std::move(text)},
              {"reasoningSummary", std::move(summary)},
              {"httpStatus", http_status},
              {"headers", headers},
              {"usage", usage_reply(usage)}};
}

json send_openai_chat_request(const json& request, const SubscriptionCredential& credential) {
  // Built first, so a malformed request throws before the credential is looked at.
  const std::string body = build_chatgpt_request_body(request);
  const std::optional<std::string> header_block = build_header_block(credential);
  // A credential that cannot be sent as it is counts as one the backend refused.
  if (!header_block) return failed_answer(401, describe_provider_http_error(401), json::object());

  std::string answer;
  json headers = json::object();
  const int status =
      send_http_request_unpacked(get_setting("chatgpt_backend_url") + std::string(responses_path),
                                 "POST", *header_block, body, answer, request_timeout_ms, &headers);
  if (status < 200 || status > 299)
    return failed_answer(status, describe_provider_http_error(status), std::move(headers));
  return read_chatgpt_event_stream(answer, status, headers);
}

json run_openai_chat_request(const json& request) {
  SubscriptionCredential credential;
  {
    // The lock covers loading the store and picking the credential but ends before the request,
    // which may take up to 120 seconds, so other users of the store do not wait for it.
    std::lock_guard lock(subscription_store_mutex);
    SubscriptionStore store = load_subscription_store();
    credential = get_usable_credential(store, "openai");
  }
  return send_openai_chat_request(request, credential);
}

}  // namespace kelvaris
