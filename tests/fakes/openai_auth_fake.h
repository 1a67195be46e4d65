#pragma once
// A fake of the OpenAI sign-in service and of the Claude platform's token
// endpoint: one TLS server that answers under the hosts of the settings
// "openai_auth_url" and "claude_oauth_url" (as they are when it is made).
//
//   kelvaris::fakes::OpenAiAuthFake auth;
//   ScopedEnv ca("KELVARIS_CA_BUNDLE", test_ca_file());
//   ScopedEnv to("KELVARIS_CONNECT_TO", auth.connect_to_rules());
//
// Routes
// - GET "/oauth/authorize?response_type=code&client_id=..&redirect_uri=..
//   &code_challenge=..&code_challenge_method=S256&state=..": 302 to
//   redirect_uri + "?code=<new code>&state=<state>" (state and code encoded).
//   After fail_authorize(error) it redirects with "error=<error>&state=..."
//   instead (plus a code when asked). A wrong client id, response type or
//   challenge method, or a missing redirect_uri, state or challenge: 400.
// - POST "/oauth/token" (form):
//   grant_type=authorization_code with client_id, code, redirect_uri and
//   code_verifier: the code must come from an authorize request of this fake
//   (each code works once), with the same redirect_uri, the configured client
//   id, and base64url(SHA-256(code_verifier)) equal to its code_challenge;
//   otherwise 400 {"error":"invalid_grant"}.
//   grant_type=refresh_token with client_id and a non-empty refresh_token: the
//   client id must be the configured one; any refresh token is accepted.
//   Answer: {"access_token","refresh_token","expires_in":3600,"id_token",
//   "token_type":"Bearer"}; both tokens are unsigned JWTs whose payload holds
//   "email", "exp" and the authorization claim (setting "openai_auth_claim")
//   {"chatgpt_account_id"} of account().
// - POST "/v1/oauth/token" (JSON, the Claude refresh): {"client_id" (the
//   setting "claude_oauth_client_id"), "grant_type":"refresh_token",
//   "refresh_token"} -> {"access_token","refresh_token","expires_in":3600}.
//
// Answers can be shaped per endpoint with TokenAnswer (status, a body that is
// not JSON, members left out, a delay). Issued tokens are counted:
// "openai-access-1", "claude-access-1", ... appear in the JWT payload's "n"
// (OpenAI) or as the token itself (Claude); last_access_token() tells the last.
//
// Files of the users' own CLIs: codex_auth_document / claude_credentials_document
// build the documents, write_codex_auth_json / write_claude_credentials_json
// write them as "<dir>/auth.json" and "<dir>/.credentials.json".
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/fake_server.h"

namespace kelvaris::fakes {

// base64url(header).base64url(payload). with an empty signature ("alg":"none").
std::string make_unsigned_jwt(const nlohmann::json& payload);

// How a token endpoint answers. The default is a successful grant.
struct TokenAnswer {
  int status = 200;                          // another status: {"error":"..."} with it
  bool json = true;                          // false: an HTML page with status 200
  bool access_token = true;                  // false: the member is left out
  bool refresh_token = true;                 // false: the member is left out
  std::optional<int64_t> expires_in = 3600;  // nullopt: left out
  bool id_token = true;                      // OpenAI only
  int delay_ms = 0;                          // before the answer
};

class OpenAiAuthFake {
 public:
  struct Account {
    std::string email = "user@example.com";
    std::string account_id = "acct-fake-1";
  };

  OpenAiAuthFake();
  ~OpenAiAuthFake();
  OpenAiAuthFake(const OpenAiAuthFake&) = delete;
  OpenAiAuthFake& operator=(const OpenAiAuthFake&) = delete;

  // "host:443:127.0.0.1:port" for both hosts, joined by ",".
  std::string connect_to_rules() const;
  int port() const;

  // Who signs in: goes into the id token and the access token's claim.
  void set_account(Account account);
  Account account() const;
  // From now on authorize requests redirect with "error" (plus a code when
  // `with_code`); an empty error gives back the normal redirect.
  void fail_authorize(const std::string& error, bool with_code = false);
  void set_openai_token_answer(TokenAnswer answer);
  void set_claude_token_answer(TokenAnswer answer);

  // The last access token handed out by either token endpoint ("" for none).
  std::string last_access_token() const;
  std::vector<RecordedRequest> requests() const;
  // The recorded requests of one method and path.
  std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The Codex CLI's "auth.json".
struct CodexLogin {
  std::optional<std::string> auth_mode = std::nullopt;  // nullopt: no "auth_mode" member
  std::string email = "cli@example.com";                // the id token's "email"; "" leaves it out
  std::string account_id = "acct-cli";                  // "tokens"."account_id"; "" leaves it out
  std::string claim_account_id = "";        // the access token's claim; "" leaves it out
  int64_t exp = 0;                          // the access token's "exp" (s); 0: now + 1 h
  std::string access_marker = "codex-cli";  // makes the access token recognisable
};
nlohmann::json codex_auth_document(const CodexLogin& login);
// Writes "<dir>/auth.json" (creating dir) and returns its path.
std::string write_codex_auth_json(const std::string& dir, const nlohmann::json& document);

// Claude Code's ".credentials.json".
struct ClaudeLogin {
  std::string access = "claude-cli-access";    // "" leaves it out
  std::string refresh = "claude-cli-refresh";  // "" leaves it out
  int64_t expires_at = 0;                      // ms; 0: now + 1 h
  std::optional<std::string> subscription_type = "max";
};
nlohmann::json claude_credentials_document(const ClaudeLogin& login);
// Writes "<dir>/.credentials.json" (creating dir) and returns its path.
std::string write_claude_credentials_json(const std::string& dir, const nlohmann::json& document);

}  // namespace kelvaris::fakes
