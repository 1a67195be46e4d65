/*
 * Answers the two Codex paths from a TLS server whose fallback handler leads to Impl::answer. That
 * method picks the models reply, the next scripted reply or a default built for the request. The
 * setters and the handler share script and models under one mutex, so a test may change them while
 * requests are being served. The static builders turn JSON into the text of single events, which
 * events() joins into one reply.
 */
#include "tests/fakes/chatgpt_backend_fake.h"

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "host/core/settings.h"

namespace kelvaris::fakes {
namespace {

using nlohmann::json;

// dump() escapes line breaks inside strings, so a delta with several lines still makes a single
// data line.
std::string event_line(const json& event) { return "data: " + event.dump() + "\n\n"; }

Reply default_reply(const RecordedRequest& r) {
  // "Bearer " is 7 characters, so a header with no token after it gets 401 too; "Bearer x" has 8
  // and passes, whatever the token.
  if (r.header("authorization").rfind("Bearer ", 0) != 0 || r.header("authorization").size() <= 7)
    return ChatGptBackendFake::status(401);
  return ChatGptBackendFake::events(
      {"event: response.created\n" + event_line({{"type", "response.created"}}),
       ChatGptBackendFake::delta("Ответ "), ChatGptBackendFake::delta("ChatGPT"),
       ChatGptBackendFake::summary_part("Думаю."), ChatGptBackendFake::completed(12, 5)});
}

}  // namespace

struct ChatGptBackendFake::Impl {
  // The host is read from the setting once, here, while connect_to_rules() reads it again on each
  // call, so the setting must stay the same in between.
  FakeServer server{/*tls=*/true, {ChatGptBackendFake::host(), "localhost", "127.0.0.1"}};
  std::mutex mutex;
  std::deque<Reply> script;
  Reply models = Reply::json(
      200, R"({"models":[{"slug":"gpt-5","supported_reasoning_levels":[{"effort":"low"},)"
           R"({"effort":"high"}]}]})");

  Reply answer(const RecordedRequest& r) {
    if (r.method == "GET" && r.path() == "/backend-api/codex/models") {
      std::lock_guard lock(mutex);
      return models;
    }
    // Checked before the script, so a request to another path gets 404 without using up a scripted
    // reply.
    if (r.method != "POST" || r.path() != "/backend-api/codex/responses")
      return Reply::json(404, R"({"detail":"Not Found"})");
    {
      std::lock_guard lock(mutex);
      if (!script.empty()) {
        Reply reply = script.front();
        // The last reply stays: a script of A, B answers A, B, B and so on.
        if (script.size() > 1) script.pop_front();
        return reply;
      }
    }
    return default_reply(r);
  }
};

ChatGptBackendFake::ChatGptBackendFake() : impl_(std::make_unique<Impl>()) {
  impl_->server.set_fallback([this](const RecordedRequest& r) { return impl_->answer(r); });
}

ChatGptBackendFake::~ChatGptBackendFake() = default;

std::string ChatGptBackendFake::host() {
  std::string url = get_setting("chatgpt_backend_url");
  const std::size_t scheme = url.find("://");
  if (scheme != std::string::npos) url.erase(0, scheme + 3);
  return url.substr(0, url.find_first_of(":/"));
}

std::string ChatGptBackendFake::connect_to_rules() const {
  return impl_->server.connect_to(host(), 443);
}

int ChatGptBackendFake::port() const { return impl_->server.port(); }

void ChatGptBackendFake::script(std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mutex);
  // An empty list brings back the default reply.
  impl_->script = std::deque<Reply>(replies.begin(), replies.end());
}

void ChatGptBackendFake::set_models_reply(Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->models = std::move(reply);
}

std::vector<RecordedRequest> ChatGptBackendFake::requests() const {
  return impl_->server.requests();
}

std::string ChatGptBackendFake::delta(const std::string& text) {
  return event_line({{"type", "response.output_text.delta"}, {"delta", text}});
}

std::string ChatGptBackendFake::summary_part(const std::string& text) {
  return event_line({{"type", "response.reasoning_summary_part.done"},
                     {"part", {{"type", "summary_text"}, {"text", text}}}});
}

std::string ChatGptBackendFake::completed(const std::string& usage_json) {
  // Parsed so that usage is nested as an object, not as a string; text that is not JSON throws.
  return event_line(
      {{"type", "response.completed"}, {"response", {{"usage", json::parse(usage_json)}}}});
}

std::string ChatGptBackendFake::completed(int input_tokens, int output_tokens) {
  return completed(json{{"input_tokens", input_tokens},
                        {"output_tokens", output_tokens},
                        {"total_tokens", input_tokens + output_tokens}}
                       .dump());
}

std::string ChatGptBackendFake::failed() {
  return event_line(
      {{"type", "response.failed"}, {"response", {{"error", {{"message", "The model failed"}}}}}});
}

std::string ChatGptBackendFake::error_event() {
  return event_line({{"type", "error"}, {"message", "Something went wrong"}});
}

const HeaderList& ChatGptBackendFake::rate_limit_headers() {
  // The primary window gives its reset as a delay and the secondary one as a moment, so a reader
  // of these headers meets both forms.
  static const HeaderList headers{{"x-codex-primary-used-percent", "42"},
                                  {"x-codex-primary-window-minutes", "300"},
                                  {"x-codex-primary-reset-after-seconds", "1200"},
                                  {"x-codex-secondary-used-percent", "7"},
                                  {"x-codex-secondary-window-minutes", "10080"},
                                  {"x-codex-secondary-reset-at", "1900000000"}};
  return headers;
}

Reply ChatGptBackendFake::events(const std::vector<std::string>& events, int status) {
  std::string body;
  // Joined with nothing between, so each event must bring its own blank line.
  for (const std::string& e : events) body += e;
  Reply reply = Reply::text(status, std::move(body), "text/event-stream");
  for (const auto& h : rate_limit_headers()) reply.headers.push_back(h);
  return reply;
}

Reply ChatGptBackendFake::status(int status) {
  Reply reply = Reply::json(status, json{{"detail", "status " + std::to_string(status)}}.dump());
  for (const auto& h : rate_limit_headers()) reply.headers.push_back(h);
  return reply;
}

}  // namespace kelvaris::fakes
