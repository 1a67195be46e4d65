/*
 * Runs a small OAuth server for two providers on one TLS port and builds the login files that
 * their command-line tools keep. An authorize request stores its redirect URI and challenge under
 * a new code; the token request takes that entry out, checks itself against it and gets numbered
 * tokens. Both token endpoints validate first, then build a full success body, and let shape() cut
 * it down or replace it as the test asked. Handlers and setters meet in Impl, whose mutex guards
 * the scripted answers, the open codes and the token counter.
 */
#include "tests/fakes/openai_auth_fake.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "host/core/helpers.h"
#include "host/core/settings.h"

namespace kelvaris::fakes {
namespace {

using nlohmann::json;

// "https://host[:port][/...]" -> {host, port}.
std::pair<std::string, int> host_of(const std::string& url) {
  std::string rest = url.substr(url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
  rest = rest.substr(0, rest.find('/'));
  const std::size_t colon = rest.find(':');
  if (colon == std::string::npos) return {rest, 443};
  return {rest.substr(0, colon), std::stoi(rest.substr(colon + 1))};
}

// Reads the settings anew on each call: once for the server's names at construction and again in
// connect_to_rules(). They must not change in between, or the rules would name hosts the server
// was not set up for.
std::vector<std::pair<std::string, int>> fake_hosts() {
  return {host_of(get_setting("openai_auth_url")), host_of(get_setting("claude_oauth_url"))};
}

std::string query_of(const RecordedRequest& request) {
  const std::size_t mark = request.target.find('?');
  return mark == std::string::npos ? std::string() : request.target.substr(mark + 1);
}

Reply oauth_error(int status, const std::string& error) {
  return Reply::json(status, json{{"error", error}}.dump());
}

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The token endpoint's answer around `body` (the tokens), shaped as asked.
Reply shape(const TokenAnswer& answer, json body) {
  // The status is looked at first, so with a status outside 200-299 the `json` flag and the member
  // flags have no effect.
  Reply reply;
  if (answer.status < 200 || answer.status > 299) {
    reply = oauth_error(answer.status, answer.status == 429 ? "rate_limited" : "invalid_grant");
  } else if (!answer.json) {
    reply = Reply::text(200, "<html><body>Service unavailable</body></html>", "text/html");
  } else {
    if (!answer.access_token) body.erase("access_token");
    if (!answer.refresh_token) body.erase("refresh_token");
    if (!answer.id_token) body.erase("id_token");
    // The caller has already put a lifetime in the body, 3600 when none was asked for, so nullopt
    // has to erase it here.
    if (answer.expires_in)
      body["expires_in"] = *answer.expires_in;
    else
      body.erase("expires_in");
    reply = Reply::json(200, body.dump());
  }
  // The delay travels in the reply and nothing sleeps here, where the callers hold the mutex.
  // Requests rejected before shape() carry no scripted delay.
  reply.delay_ms = answer.delay_ms;
  return reply;
}

}  // namespace

// The result ends in a dot, so a caller can append a signature part directly, as openai_tokens()
// does.
std::string make_unsigned_jwt(const json& payload) {
  return encode_base64url(R"({"alg":"none","typ":"JWT"})") + "." +
         encode_base64url(payload.dump()) + ".";
}

// The mutex guards the members declared after it; the public methods and the request handlers both
// take it before touching them.
struct OpenAiAuthFake::Impl {
  struct Authorization {
    std::string redirect_uri;
    std::string challenge;
  };

  FakeServer server{/*tls=*/true, [] {
                      std::vector<std::string> names{"localhost", "127.0.0.1"};
                      for (const auto& host : fake_hosts()) names.push_back(host.first);
                      return names;
                    }()};
  mutable std::mutex mutex;
  Account account;
  std::string authorize_error;
  bool authorize_error_with_code = false;
  TokenAnswer openai_answer;
  TokenAnswer claude_answer;
  std::map<std::string, Authorization> codes;  // issued, not yet used
  // Shared by both token endpoints: after one OpenAI grant the first Claude token is
  // "claude-access-2". It also counts tokens that shape() then withholds.
  int issued = 0;
  std::string last_access;

  Reply authorize(const RecordedRequest& request) {
    const std::string query = query_of(request);
    const std::string redirect_uri = get_query_param(query, "redirect_uri");
    const std::string state = get_query_param(query, "state");
    const std::string challenge = get_query_param(query, "code_challenge");
    if (get_query_param(query, "response_type") != "code" ||
        get_query_param(query, "client_id") != get_setting("openai_oauth_client_id") ||
        get_query_param(query, "code_challenge_method") != "S256" || redirect_uri.empty() ||
        state.empty() || challenge.empty())
      return Reply::text(400, "Bad authorization request");
    std::lock_guard lock(mutex);
    std::string location = redirect_uri + (redirect_uri.find('?') == std::string::npos ? "?" : "&");
    if (!authorize_error.empty())
      location += "error=" + encode_url_component(authorize_error) + "&";
    if (authorize_error.empty() || authorize_error_with_code) {
      // The number is the count of open codes plus one, so it repeats once a code has been used;
      // the random part keeps the codes apart.
      const std::string code =
          "fake-code-" + std::to_string(codes.size() + 1) + "-" + make_random_hex(8);
      codes[code] = {redirect_uri, challenge};
      location += "code=" + encode_url_component(code) + "&";
    }
    location += "state=" + encode_url_component(state);
    return Reply::redirect(302, location);
  }

  // Both tokens of an OpenAI grant, numbered. Called with the mutex held.
  json openai_tokens(int64_t expires_in) {
    ++issued;
    const std::string claim = get_setting("openai_auth_claim");
    const int64_t exp = now_seconds() + expires_in;
    // The number in "n" makes tokens differ even when they are issued within the same second and
    // share one "exp".
    json access_payload = {{"n", "openai-access-" + std::to_string(issued)},
                           {"exp", exp},
                           {claim, {{"chatgpt_account_id", account.account_id}}}};
    json id_payload = {{"email", account.email},
                       {"exp", exp},
                       {claim, {{"chatgpt_account_id", account.account_id}}}};
    // The official Codex CLI refuses an access token whose signature part is
    // empty, so this one carries a (meaningless) signature.
    json body = {{"access_token", make_unsigned_jwt(access_payload) + "ZmFrZQ"},
                 {"refresh_token", "openai-refresh-" + std::to_string(issued)},
                 {"id_token", make_unsigned_jwt(id_payload)},
                 {"expires_in", expires_in},
                 {"token_type", "Bearer"}};
    return body;
  }

  Reply openai_token(const RecordedRequest& request) {
    const std::string& form = request.body;
    const std::string grant = get_query_param(form, "grant_type");
    const std::string client_id = get_query_param(form, "client_id");
    std::unique_lock lock(mutex);
    const TokenAnswer answer = openai_answer;
    if (grant == "authorization_code") {
      const auto found = codes.find(get_query_param(form, "code"));
      if (found == codes.end()) return oauth_error(400, "invalid_grant");
      // Copied because the erase below invalidates the iterator. The code is gone before the
      // remaining checks run, so a wrong verifier or redirect URI uses it up as well.
      const Authorization authorization = found->second;
      codes.erase(found);  // a code works once
      const std::string verifier = get_query_param(form, "code_verifier");
      if (client_id != get_setting("openai_oauth_client_id") ||
          get_query_param(form, "redirect_uri") != authorization.redirect_uri || verifier.empty() ||
          encode_base64url(compute_sha256(verifier)) != authorization.challenge)
        return oauth_error(400, "invalid_grant");
    } else if (grant == "refresh_token") {
      if (client_id != get_setting("openai_oauth_client_id") ||
          get_query_param(form, "refresh_token").empty())
        return oauth_error(400, "invalid_grant");
    } else {
      return oauth_error(400, "unsupported_grant_type");
    }
    // With nullopt the "exp" claims still lie 3600 s ahead, although shape() drops "expires_in"
    // from the answer. With 10, both the claims and the member say 10 s.
    json body = openai_tokens(answer.expires_in.value_or(3600));
    // Remembered only when shape() will really send the token. These conditions must match the
    // ones there, or last_access_token() would report a token no client received.
    if (answer.access_token && answer.status >= 200 && answer.status <= 299 && answer.json)
      last_access = body["access_token"];
    return shape(answer, std::move(body));
  }

  // Unlike openai_token() this reads a JSON body, not a form. A malformed body is not an object
  // and gets the same "invalid_grant" as a wrong client id.
  Reply claude_token(const RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || body.value("grant_type", "") != "refresh_token" ||
        body.value("client_id", "") != get_setting("claude_oauth_client_id") ||
        body.value("refresh_token", "").empty())
      return oauth_error(400, "invalid_grant");
    // Locked after validation, so a rejected request does not use up a token number.
    std::lock_guard lock(mutex);
    ++issued;
    json reply = {{"access_token", "claude-access-" + std::to_string(issued)},
                  {"refresh_token", "claude-refresh-" + std::to_string(issued)},
                  {"expires_in", claude_answer.expires_in.value_or(3600)},
                  {"token_type", "Bearer"}};
    if (claude_answer.access_token && claude_answer.status >= 200 && claude_answer.status <= 299 &&
        claude_answer.json)
      last_access = reply["access_token"];
    return shape(claude_answer, std::move(reply));
  }
};

OpenAiAuthFake::OpenAiAuthFake() : impl_(std::make_unique<Impl>()) {
  // The handlers keep a reference to the heap-allocated Impl, whose address stays the same for the
  // life of the fake.
  Impl& impl = *impl_;
  impl.server.on("GET", "/oauth/authorize",
                 [&impl](const RecordedRequest& r) { return impl.authorize(r); });
  impl.server.on("POST", "/oauth/token",
                 [&impl](const RecordedRequest& r) { return impl.openai_token(r); });
  impl.server.on("POST", "/v1/oauth/token",
                 [&impl](const RecordedRequest& r) { return impl.claude_token(r); });
}

// Defined here because destroying the unique_ptr needs the complete Impl type, which the header
// only declares.
OpenAiAuthFake::~OpenAiAuthFake() = default;

std::string OpenAiAuthFake::connect_to_rules() const {
  std::string rules;
  for (const auto& [host, port] : fake_hosts()) {
    if (!rules.empty()) rules += ",";
    rules += impl_->server.connect_to(host, port);
  }
  return rules;
}

int OpenAiAuthFake::port() const { return impl_->server.port(); }

// The account is read when tokens are issued, not at the authorize step, so a change between the
// two decides who the grant belongs to.
void OpenAiAuthFake::set_account(Account account) {
  std::lock_guard lock(impl_->mutex);
  impl_->account = std::move(account);
}

OpenAiAuthFake::Account OpenAiAuthFake::account() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->account;
}

void OpenAiAuthFake::fail_authorize(const std::string& error, bool with_code) {
  std::lock_guard lock(impl_->mutex);
  impl_->authorize_error = error;
  impl_->authorize_error_with_code = with_code;
}

// Stays in force for later grants until it is set again. The request's own checks come first: an
// invalid request gets their error, and a valid code is used up even if the scripted status is a
// failure.
void OpenAiAuthFake::set_openai_token_answer(TokenAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->openai_answer = answer;
}

void OpenAiAuthFake::set_claude_token_answer(TokenAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->claude_answer = answer;
}

std::string OpenAiAuthFake::last_access_token() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last_access;
}

std::vector<RecordedRequest> OpenAiAuthFake::requests() const { return impl_->server.requests(); }

std::vector<RecordedRequest> OpenAiAuthFake::requests(const std::string& method,
                                                      const std::string& path) const {
  std::vector<RecordedRequest> matching;
  for (RecordedRequest& request : impl_->server.requests())
    if (request.method == method && request.path() == path) matching.push_back(std::move(request));
  return matching;
}

namespace {

// Replaces an existing file. The stream is a temporary that closes at the end of its statement, so
// the content is written out before the path is returned.
std::string write_document(const std::string& dir, const std::string& name, const json& document) {
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << document.dump(2);
  return path;
}

}  // namespace

// The account id in the token's claim and the one beside the tokens are set independently, so a
// test can supply either, both or neither.
json codex_auth_document(const CodexLogin& login) {
  json access_payload = {{"exp", login.exp != 0 ? login.exp : now_seconds() + 3600},
                         {"n", login.access_marker}};
  if (!login.claim_account_id.empty())
    access_payload[get_setting("openai_auth_claim")] = {
        {"chatgpt_account_id", login.claim_account_id}};
  // Starts as an explicit object so that without an e-mail the payload is {} and not null.
  json id_payload = json::object();
  if (!login.email.empty()) id_payload["email"] = login.email;
  json tokens = {{"access_token", make_unsigned_jwt(access_payload)},
                 {"id_token", make_unsigned_jwt(id_payload)},
                 {"refresh_token", "codex-cli-refresh"}};
  if (!login.account_id.empty()) tokens["account_id"] = login.account_id;
  json document = {
      {"OPENAI_API_KEY", nullptr}, {"tokens", tokens}, {"last_refresh", "2025-01-01T00:00:00Z"}};
  if (login.auth_mode) document["auth_mode"] = *login.auth_mode;
  return document;
}

std::string write_codex_auth_json(const std::string& dir, const json& document) {
  return write_document(dir, "auth.json", document);
}

json claude_credentials_document(const ClaudeLogin& login) {
  // Milliseconds here, while the Codex "exp" is in seconds: a clock at 1700000000 s gives
  // 1700000000000 + 3600000 = 1700003600000.
  json oauth = {
      {"expiresAt", login.expires_at != 0 ? login.expires_at : now_seconds() * 1000 + 3600000},
      {"scopes", {"user:inference", "user:profile"}}};
  if (!login.access.empty()) oauth["accessToken"] = login.access;
  if (!login.refresh.empty()) oauth["refreshToken"] = login.refresh;
  if (login.subscription_type) oauth["subscriptionType"] = *login.subscription_type;
  return json{{"claudeAiOauth", oauth}};
}

std::string write_claude_credentials_json(const std::string& dir, const json& document) {
  return write_document(dir, ".credentials.json", document);
}

}  // namespace kelvaris::fakes
