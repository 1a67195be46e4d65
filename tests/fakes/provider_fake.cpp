/*
 * Answers each request that reaches either server through one shared function. That function tries
 * the body rules first, then the script for the exact method and path, and last a fixed table of
 * routes that looks only at the request. Rules and scripts sit behind one mutex, so a test can add
 * them while requests are being served. The static reply makers build bodies and headers like
 * those of the default routes, so scripted and default answers can be mixed in one test.
 */
#include "tests/fakes/provider_fake.h"

#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

namespace kelvaris::fakes {
namespace {

using nlohmann::json;

// The values are constant: they do not count down from one request to the next. Scripted chat
// completions and tool calls carry the same set as the default routes.
HeaderList openai_limits() {
  return {{"x-ratelimit-limit-requests", "60"},       {"x-ratelimit-remaining-requests", "59"},
          {"x-ratelimit-reset-requests", "1s"},       {"x-ratelimit-limit-tokens", "200000"},
          {"x-ratelimit-remaining-tokens", "199000"}, {"x-ratelimit-reset-tokens", "6m0s"}};
}

HeaderList anthropic_limits() {
  return {{"anthropic-ratelimit-requests-limit", "50"},
          {"anthropic-ratelimit-requests-remaining", "49"},
          {"anthropic-ratelimit-requests-reset", "2030-01-01T00:00:00Z"},
          {"anthropic-ratelimit-input-tokens-limit", "10000"},
          {"anthropic-ratelimit-input-tokens-remaining", "9000"},
          {"anthropic-ratelimit-output-tokens-limit", "2000"},
          {"anthropic-ratelimit-output-tokens-remaining", "1500"}};
}

// Appends to the headers the reply already has and replaces none of them. Both parameters are
// copies owned by this function, so moving the strings out does not touch the caller's data.
Reply with_headers(Reply reply, HeaderList headers) {
  for (auto& h : headers) reply.headers.push_back(std::move(h));
  return reply;
}

std::string model_of_request(const RecordedRequest& request) {
  // The false argument turns off exceptions: text that is not JSON gives a discarded value, which
  // is no object. An empty GET body or a WAV upload therefore yields an empty model name instead
  // of a throw.
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) return "";
  return body.value("model", std::string());
}

bool starts_with(const std::string& s, const std::string& prefix) {
  // Searching backwards from position 0 can match only at the start, so the rest of the string is
  // not scanned.
  return s.rfind(prefix, 0) == 0;
}
bool ends_with(const std::string& s, const std::string& suffix) {
  // The size test has to come first, because the unsigned subtraction would wrap for a string
  // shorter than the suffix.
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A Gemini request carrying a WAV recording (a dictation to transcribe).
bool is_audio_request(const RecordedRequest& request) {
  const json body = json::parse(request.body, nullptr, false);
  // The parsed value is const, and reading a missing key of a const object with [] is undefined
  // behaviour. That is why contains() comes before each lookup, here and in the loops below.
  if (!body.is_object() || !body.contains("contents") || !body["contents"].is_array()) return false;
  for (const auto& content : body["contents"]) {
    if (!content.is_object() || !content.contains("parts") || !content["parts"].is_array()) continue;
    for (const auto& part : content["parts"]) {
      if (!part.is_object() || !part.contains("inline_data")) continue;
      const auto& data = part["inline_data"];
      // The mime type alone is not enough: the data must also begin with the expected characters.
      // Other parts are passed over, so a text prompt before the recording does not hide it.
      if (data.is_object() && data.value("mime_type", "") == "audio/wav" &&
          data.value("data", "").rfind("UklGR", 0) == 0)
        return true;
    }
  }
  return false;
}

// Both image routes return this one string, under different keys. The two literals join into a
// single value with no break in it.
const std::string png_base64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg"
    "==";

// The default answer of a route, by method and path.
Reply default_reply(const RecordedRequest& r) {
  const std::string path = r.path();
  // The model is read before any route is chosen, and several routes put it into their answer
  // text. A test can thus tell which model name reached the server.
  const std::string model = model_of_request(r);
  // Only the end of the path counts, so /v1/chat/completions and /api/v1/chat/completions both
  // land here whatever prefix a provider uses.
  if (r.method == "POST" && ends_with(path, "/chat/completions")) {
    // In these initializer lists, a list made only of pairs that start with a string becomes a
    // JSON object, and other lists become arrays. The extra braces around index and message
    // therefore make choices an array with one object; dropping them would change the shape.
    json body = {
        {"id", "chatcmpl-fake"},
        {"model", model},
        {"choices",
         {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "Ответ от " + model}}}}}},
        {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 5}, {"total_tokens", 17}}}};
    return with_headers(Reply::json(200, body.dump()), openai_limits());
  }
  if (r.method == "POST" && path == "/v1/responses") {
    json body = {{"model", model},
                 {"output",
                  {{{"type", "message"},
                    {"content", {{{"type", "output_text"}, {"text", "Ответ от " + model}}}}}}},
                 {"usage", {{"input_tokens", 12}, {"output_tokens", 5}, {"total_tokens", 17}}}};
    return with_headers(Reply::json(200, body.dump()), openai_limits());
  }
  // This shape has no total in its usage. A client that wants one has to add 12 and 5 itself.
  if (r.method == "POST" && path == "/v1/messages") {
    json body = {{"model", model},
                 {"content", {{{"type", "text"}, {"text", "Ответ от " + model}}}},
                 {"usage", {{"input_tokens", 12}, {"output_tokens", 5}}}};
    return with_headers(Reply::json(200, body.dump()), anthropic_limits());
  }
  // Both ends of the path are fixed and the account id between them may be anything. "Bearer " is
  // seven characters long, so a header of exactly that length holds no token and gets 401, while
  // "Bearer x" with eight passes. Authorization is judged before the body, so a request wrong in
  // both ways gets 401.
  if (r.method == "POST" && starts_with(path, "/client/v4/accounts/") &&
      ends_with(path, "/ai/run/@cf/openai/whisper-large-v3-turbo")) {
    // Speech to text: a bearer token and a WAV body, as the service demands.
    if (!starts_with(r.header("authorization"), "Bearer ") ||
        r.header("authorization").size() <= 7)
      return Reply::json(401, R"({"success":false,"errors":[{"message":"Authentication error"}]})");
    // The size test runs first, so the comparison at offset 8 cannot go out of range. Bytes 4 to 7
    // lie between the two tags and are not compared.
    if (r.body.size() < 44 || r.body.compare(0, 4, "RIFF") != 0 || r.body.compare(8, 4, "WAVE") != 0)
      return Reply::json(400, R"({"success":false,"errors":[{"message":"Invalid audio"}]})");
    return Reply::json(200, json{{"success", true},
                                 {"result", {{"text", "Распознанная фраза"}}}}.dump());
  }
  // This branch must stay above the next one, which accepts the same paths without looking at the
  // body and would answer a recording with the ordinary text.
  if (r.method == "POST" && starts_with(path, "/v1beta/models/") &&
      ends_with(path, ":generateContent") && is_audio_request(r)) {
    json body = {{"candidates", {{{"content", {{"parts", {{{"text", "Распознанная речь"}}}}}}}}}};
    return Reply::json(200, body.dump());
  }
  if (r.method == "POST" && starts_with(path, "/v1beta/models/") &&
      ends_with(path, ":generateContent")) {
    json body = {
        {"candidates", {{{"content", {{"parts", {{{"text", "Ответ Gemini"}}}}}}}}},
        {"usageMetadata",
         {{"promptTokenCount", 12}, {"candidatesTokenCount", 5}, {"totalTokenCount", 17}}}};
    return Reply::json(200, body.dump());
  }
  if (r.method == "POST" && path == "/v1beta/interactions") {
    json body = {
        {"outputs", {{{"type", "image"}, {"mime_type", "image/png"}, {"data", png_base64}}}}};
    return Reply::json(200, body.dump());
  }
  if (r.method == "POST" && (path == "/v1/images/generations" || path == "/v1/images/edits")) {
    return with_headers(Reply::json(200, json{{"data", {{{"b64_json", png_base64}}}}}.dump()),
                        openai_limits());
  }
  if (r.method == "POST" && path == "/api/chat") {
    // Token counts stand at the top level here, not in a usage object, and done marks this single
    // object as the end of the answer.
    json body = {{"model", model},
                 {"message", {{"role", "assistant"}, {"content", "Ответ Ollama"}}},
                 {"prompt_eval_count", 12},
                 {"eval_count", 5},
                 {"done", true}};
    return Reply::json(200, body.dump());
  }
  if (r.method == "GET" && path == "/api/version") return Reply::json(200, R"({"version":"0.5.0"})");
  if (r.method == "GET" && path == "/api/tags") {
    return Reply::json(200, R"({"models":[{"name":"llama3:8b","model":"llama3:8b"}]})");
  }
  if (r.method == "GET" && path == "/api/v1/key") {
    // Only the presence of the header is tested; any non-empty value gets the key data.
    if (r.header("authorization").empty())
      return ProviderFake::error(401, "No auth credentials found");
    return Reply::json(
        200,
        R"({"data":{"label":"sk-or-v1-fak...","usage":0.25,"limit":null,"limit_remaining":4.75,)"
        R"("is_free_tier":false,"rate_limit":{"requests":20,"interval":"10s"}}})");
  }
  if (r.method == "GET" && path == "/api/v1/models") {
    return Reply::json(
        200,
        R"({"data":[{"id":"openrouter/free","name":"Free"},{"id":"z-ai/glm-5.4","name":"GLM"}]})");
  }
  if (r.method == "GET" && path == "/user/balance") {
    // The amounts are strings, not numbers, and they add up: 10.00 granted and 100.00 topped up
    // make the total of 110.00.
    return Reply::json(
        200, R"({"is_available":true,"balance_infos":[{"currency":"CNY","total_balance":"110.00",)"
             R"("granted_balance":"10.00","topped_up_balance":"100.00"}]})");
  }
  // A known path with the wrong method ends here too: GET /v1/messages gets 404 with "No such
  // route: GET /v1/messages".
  return ProviderFake::error(404, "No such route: " + r.method + " " + path);
}

}  // namespace

struct ProviderFake::Impl {
  // The lambda is called on the spot to build the name list. It copies hosts() before adding the
  // two local names, so the shared list, and the connect rules made from it, stay limited to the
  // providers.
  FakeServer remote{/*tls=*/true, [] {
                      std::vector<std::string> names = ProviderFake::hosts();
                      names.push_back("localhost");
                      names.push_back("127.0.0.1");
                      return names;
                    }()};
  FakeServer local{/*tls=*/false};
  std::mutex mutex;
  // The key is the method, one space and the path, as in "POST /v1/messages". script() and
  // answer() must build it the same way, and it is matched exactly, unlike the prefix and suffix
  // tests of the default routes.
  std::map<std::string, std::deque<Reply>> scripts;
  struct BodyRule {
    // An empty needle is found in every body, so such a rule selects by method and path alone.
    std::string method, path, needle;
    std::deque<Reply> replies;
  };
  // The first matching rule wins, and its last reply never runs out. A narrow rule must therefore
  // be added before a broader one that would also match, or it is never reached.
  std::vector<BodyRule> body_rules;

  Reply answer(const RecordedRequest& r) {
    {
      // Choosing a reply and removing it happen under one lock, so two concurrent requests cannot
      // consume the same queue entry. The lock ends before the default answer is built, since that
      // needs no shared state.
      std::lock_guard lock(mutex);
      for (BodyRule& rule : body_rules) {
        if (rule.method != r.method || (!rule.path.empty() && rule.path != r.path())) continue;
        // A rule without replies is passed over, because front() on an empty deque is undefined.
        if (rule.replies.empty() || r.body.find(rule.needle) == std::string::npos) continue;
        Reply reply = rule.replies.front();
        // With replies 503 and 200, the first match gets 503 and removes it. The second gets 200,
        // which stays because it is the only one left, and so does every later match.
        if (rule.replies.size() > 1) rule.replies.pop_front();
        return reply;
      }
      auto it = scripts.find(r.method + " " + r.path());
      // A script with an empty list counts as no script, so scripting a route with no replies
      // brings its default answer back.
      if (it != scripts.end() && !it->second.empty()) {
        Reply reply = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
        return reply;
      }
    }
    return default_reply(r);
  }
};

ProviderFake::ProviderFake() : impl_(std::make_unique<Impl>()) {
  // The callbacks keep this pointer, which stays valid because the class can be neither copied nor
  // moved.
  impl_->remote.set_fallback([this](const RecordedRequest& r) { return impl_->answer(r); });
  impl_->local.set_fallback([this](const RecordedRequest& r) { return impl_->answer(r); });
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
ProviderFake::~ProviderFake() = default;

const std::vector<std::string>& ProviderFake::hosts() {
  // Built once on first use, so the returned reference stays valid for later callers.
  static const std::vector<std::string> names{
      "opencode.ai",       "openrouter.ai", "generativelanguage.googleapis.com",
      "api.openai.com",    "api.x.ai",      "api.deepseek.com",
      "api.anthropic.com", "api.llmtr.com", "api.cloudflare.com",
      "api.cerebras.ai",   "api.mistral.ai"};
  return names;
}

std::string ProviderFake::connect_to_rules() const {
  std::string rules;
  for (const std::string& host : hosts()) {
    // The comma goes before every rule but the first, so the list has no empty entry at either
    // end. The rules point at this object's own TLS server and cannot be reused for another fake.
    if (!rules.empty()) rules += ",";
    rules += impl_->remote.connect_to(host, 443);
  }
  return rules;
}

std::string ProviderFake::local_url() const { return impl_->local.base_url(); }

void ProviderFake::script(const std::string& method, const std::string& path,
                          std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mutex);
  // Assignment drops whatever the earlier script of this route had left, so the new replies start
  // from their first one.
  impl_->scripts[method + " " + path] = std::deque<Reply>(replies.begin(), replies.end());
}

void ProviderFake::script_body(const std::string& method, const std::string& path,
                               const std::string& needle, std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mutex);
  // The braces fill BodyRule in the order its fields are declared. Three of them are strings, so
  // reordering the fields would still compile and silently mix them up.
  impl_->body_rules.push_back({method, path, needle, std::deque<Reply>(replies.begin(), replies.end())});
}

std::vector<RecordedRequest> ProviderFake::requests() const {
  // The two lists are joined, not merged by time: a local request after a remote one in the result
  // may have arrived earlier.
  std::vector<RecordedRequest> all = impl_->remote.requests();
  for (RecordedRequest& r : impl_->local.requests()) all.push_back(std::move(r));
  return all;
}

Reply ProviderFake::chat_completion(const std::string& text, int prompt_tokens,
                                    int completion_tokens) {
  json body = {
      {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}}}},
      {"usage",
       {{"prompt_tokens", prompt_tokens},
        {"completion_tokens", completion_tokens},
        {"total_tokens", prompt_tokens + completion_tokens}}}};
  return with_headers(Reply::json(200, body.dump()), openai_limits());
}

Reply ProviderFake::tool_calls(const std::vector<std::pair<std::string, std::string>>& calls) {
  // Starting from an explicit array keeps tool_calls an empty list, not null, when no calls are
  // given.
  json list = json::array();
  for (size_t i = 0; i < calls.size(); ++i) {
    // Ids count from 1 within one reply, so two calls become call_1 and call_2, and the next reply
    // starts at call_1 again. The arguments stay a JSON string inside the JSON, not a nested
    // object.
    list.push_back({{"id", "call_" + std::to_string(i + 1)},
                    {"type", "function"},
                    {"function", {{"name", calls[i].first}, {"arguments", calls[i].second}}}});
  }
  json body = {{"choices",
                {{{"index", 0},
                  {"message", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", list}}},
                  {"finish_reason", "tool_calls"}}}},
               {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 5}, {"total_tokens", 17}}}};
  return with_headers(Reply::json(200, body.dump()), openai_limits());
}

// Unlike the success makers, this adds no rate-limit headers of its own; a test that needs some
// passes them in.
Reply ProviderFake::error(int status, const std::string& message, HeaderList headers) {
  return with_headers(Reply::json(status, json{{"error", {{"message", message}}}}.dump()),
                      std::move(headers));
}

}  // namespace kelvaris::fakes
