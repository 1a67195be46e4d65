// The provider fake as a program, for the browser suites: it prints one JSON
// line {"connectTo": rules, "caFile": path, "localUrl": url} and serves until
// its standard input closes. Each further input line scripts one route:
// {"method","path","replies":[{"status","body","headers":{...},"delayMs"}]};
// with "bodyContains" the line adds a rule for the requests whose body holds
// that text, tried before the route's script (the path may then be empty for
// any path). A reply may instead give "text" (a chat completion with that
// answer) or "toolCalls" ([{"name","arguments"}], a chat completion asking for
// those calls). The line "requests" prints the requests received so far as
// one JSON line.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/fakes/provider_fake.h"

using kelvaris::fakes::ProviderFake;
using kelvaris::fakes::Reply;
using nlohmann::json;

namespace {

Reply reply_from(const json& spec) {
  Reply reply = Reply::json(spec.value("status", 200), spec.value("body", std::string("{}")));
  if (spec.contains("text") && spec["text"].is_string()) {
    reply = ProviderFake::chat_completion(spec["text"].get<std::string>());
  } else if (spec.contains("toolCalls") && spec["toolCalls"].is_array()) {
    std::vector<std::pair<std::string, std::string>> calls;
    for (const json& c : spec["toolCalls"]) {
      if (!c.is_object()) continue;
      const json& args = c.contains("arguments") ? c["arguments"] : json::object();
      calls.emplace_back(c.value("name", std::string()),
                         args.is_string() ? args.get<std::string>() : args.dump());
    }
    reply = ProviderFake::tool_calls(calls);
  }
  if (spec.contains("headers") && spec["headers"].is_object()) {
    for (const auto& [name, value] : spec["headers"].items())
      reply.headers.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
  }
  reply.delay_ms = spec.value("delayMs", 0);
  return reply;
}

}  // namespace

int main() {
  ProviderFake providers;
  std::cout << json{{"connectTo", providers.connect_to_rules()},
                    {"caFile", kelvaris::fakes::test_ca_file()},
                    {"localUrl", providers.local_url()}}
                   .dump()
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "requests") {
      std::cout << kelvaris::fakes::recorded_requests_json(providers.requests()) << std::endl;
      continue;
    }
    const json spec = json::parse(line, nullptr, false);
    if (!spec.is_object() || !spec.contains("replies") || !spec["replies"].is_array()) continue;
    std::vector<Reply> replies;
    for (const json& r : spec["replies"]) replies.push_back(reply_from(r));
    if (spec.contains("bodyContains") && spec["bodyContains"].is_string()) {
      providers.script_body(spec.value("method", std::string("POST")),
                            spec.value("path", std::string()),
                            spec["bodyContains"].get<std::string>(), replies);
    } else {
      providers.script(spec.value("method", std::string("POST")),
                       spec.value("path", std::string()), replies);
    }
    std::cout << R"({"ok":true})" << std::endl;
  }
  return 0;
}
