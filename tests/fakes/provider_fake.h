#pragma once
// A fake of the outside model providers: one TLS server that answers under
// every provider's real host name (reach it with connect_to_rules() and the
// test authority), and one plain server on 127.0.0.1 for the local model
// servers (Ollama and llama.cpp).
//
//   kelvaris::fakes::ProviderFake providers;
//   ScopedEnv ca("KELVARIS_CA_BUNDLE", test_ca_file());
//   ScopedEnv to("KELVARIS_CONNECT_TO", providers.connect_to_rules());
//   providers.script("POST", "/v1/chat/completions", {ProviderFake::status(503), ...});
//   ... send to https://api.openai.com/v1/chat/completions ...
//
// Every route has a default answer in its provider's shape, with the
// provider's rate-limit headers. A script replaces the answers of one method
// and path: its replies are used in turn and the last one repeats.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/fakes/fake_server.h"

namespace kelvaris::fakes {

class ProviderFake {
 public:
  ProviderFake();
  ~ProviderFake();
  ProviderFake(const ProviderFake&) = delete;
  ProviderFake& operator=(const ProviderFake&) = delete;

  // The public provider hosts this fake answers for.
  static const std::vector<std::string>& hosts();
  // "host:443:127.0.0.1:port" for every provider host, joined by ",".
  std::string connect_to_rules() const;
  // "http://127.0.0.1:<port>" of the local model server.
  std::string local_url() const;

  void script(const std::string& method, const std::string& path, std::vector<Reply> replies);
  // Replies for the requests of a method and path (any path when empty) whose
  // body contains `needle`; these rules are tried before the route's script,
  // in the order they were added, so that concurrent calls of one route (a
  // planner, its workers and a synthesis) each get their own answer.
  void script_body(const std::string& method, const std::string& path, const std::string& needle,
                   std::vector<Reply> replies);
  // Requests of both servers, in arrival order per server (remote first).
  std::vector<RecordedRequest> requests() const;

  // Reply makers in the providers' shapes.
  static Reply chat_completion(const std::string& text, int prompt_tokens = 12,
                               int completion_tokens = 5);
  static Reply error(int status, const std::string& message, HeaderList headers = {});
  // A chat completion that asks for tool calls: {function name, arguments as JSON text}.
  static Reply tool_calls(const std::vector<std::pair<std::string, std::string>>& calls);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvaris::fakes
