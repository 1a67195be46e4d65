// The ChatGPT sign-in service and backend fakes as a program, for the browser
// suites. It prints one JSON line {"connectTo": rules for both, "caFile": path,
// "authPort": port, "backendPort": port} and serves until its standard input
// closes. Further input lines:
// - {"deltas":["..."],"summary":"...","usage":[in,out]}: the backend's next
//   answers stream these events (with its rate-limit headers);
// - {"status":N}: the backend's next answers are that status;
// - "requests": prints the backend's requests so far as one JSON line.
// Scripting lines are answered with {"ok":true}.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/fakes/chatgpt_backend_fake.h"
#include "tests/fakes/openai_auth_fake.h"

using kelvaris::fakes::ChatGptBackendFake;
using kelvaris::fakes::OpenAiAuthFake;
using kelvaris::fakes::Reply;
using nlohmann::json;

namespace {

Reply reply_from(const json& spec) {
  if (spec.contains("status") && spec["status"].is_number_integer())
    return ChatGptBackendFake::status(spec["status"].get<int>());
  std::vector<std::string> events;
  if (spec.contains("deltas") && spec["deltas"].is_array()) {
    for (const json& d : spec["deltas"])
      if (d.is_string()) events.push_back(ChatGptBackendFake::delta(d.get<std::string>()));
  }
  if (spec.contains("summary") && spec["summary"].is_string())
    events.push_back(ChatGptBackendFake::summary_part(spec["summary"].get<std::string>()));
  int input = 0;
  int output = 0;
  if (spec.contains("usage") && spec["usage"].is_array() && spec["usage"].size() == 2 &&
      spec["usage"][0].is_number_integer() && spec["usage"][1].is_number_integer()) {
    input = spec["usage"][0].get<int>();
    output = spec["usage"][1].get<int>();
  }
  events.push_back(ChatGptBackendFake::completed(input, output));
  return ChatGptBackendFake::events(events);
}

}  // namespace

int main() {
  OpenAiAuthFake auth;
  ChatGptBackendFake backend;
  std::cout << json{{"connectTo", auth.connect_to_rules() + "," + backend.connect_to_rules()},
                    {"caFile", kelvaris::fakes::test_ca_file()},
                    {"authPort", auth.port()},
                    {"backendPort", backend.port()}}
                   .dump()
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "requests") {
      std::cout << kelvaris::fakes::recorded_requests_json(backend.requests()) << std::endl;
      continue;
    }
    const json spec = json::parse(line, nullptr, false);
    if (!spec.is_object()) continue;
    backend.script({reply_from(spec)});
    std::cout << R"({"ok":true})" << std::endl;
  }
  return 0;
}
