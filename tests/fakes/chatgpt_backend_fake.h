#pragma once
// A fake of the ChatGPT backend's Codex responses endpoint: a TLS server that
// answers under the host of the "chatgpt_backend_url" setting (reach it with
// connect_to_rules() and the test authority).
//
//   kelvaris::fakes::ChatGptBackendFake backend;
//   ScopedEnv ca("KELVARIS_CA_BUNDLE", test_ca_file());
//   ScopedEnv to("KELVARIS_CONNECT_TO", backend.connect_to_rules());
//   backend.script({ChatGptBackendFake::events({ChatGptBackendFake::delta("Hi"),
//                                               ChatGptBackendFake::completed(3, 1)})});
//   ... POST https://chatgpt.com/backend-api/codex/responses ...
//   backend.requests()[0].header("chatgpt-account-id")
//
// POST "/backend-api/codex/responses" answers, by default, a short event
// stream (text deltas, a reasoning summary part, the completion with usage)
// with the backend's rate-limit headers, or 401 without a bearer token. A
// script replaces that: its replies are used in turn and the last one repeats.
// GET "/backend-api/codex/models" answers the catalogue set with
// set_models_reply (by default one model with two effort levels).
#include <memory>
#include <string>
#include <vector>

#include "tests/fakes/fake_server.h"

namespace kelvaris::fakes {

class ChatGptBackendFake {
 public:
  ChatGptBackendFake();
  ~ChatGptBackendFake();
  ChatGptBackendFake(const ChatGptBackendFake&) = delete;
  ChatGptBackendFake& operator=(const ChatGptBackendFake&) = delete;

  // The host of the "chatgpt_backend_url" setting.
  static std::string host();
  // "host:443:127.0.0.1:port" for that host.
  std::string connect_to_rules() const;
  // The 127.0.0.1 port it listens on.
  int port() const;

  void script(std::vector<Reply> replies);
  void set_models_reply(Reply reply);
  std::vector<RecordedRequest> requests() const;

  // One "data:" line (with the blank line that ends an event) per event.
  static std::string delta(const std::string& text);
  static std::string summary_part(const std::string& text);
  // "response.completed" with this usage object (as JSON text).
  static std::string completed(const std::string& usage_json);
  static std::string completed(int input_tokens, int output_tokens);
  static std::string failed();       // "response.failed"
  static std::string error_event();  // "error"
  // The "x-codex-*" rate-limit headers the backend sends with every answer.
  static const HeaderList& rate_limit_headers();
  // A whole event stream written at once, with the rate-limit headers.
  static Reply events(const std::vector<std::string>& events, int status = 200);
  // A status with a short JSON error body and the rate-limit headers.
  static Reply status(int status);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvaris::fakes
