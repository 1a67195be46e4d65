// The local model server fakes as a program, for the browser suites: an Ollama
// server and a llama.cpp server on 127.0.0.1. It prints one JSON line
// {"ollama": url, "llamacpp": url} and serves until its standard input closes;
// the line "requests" prints {"ollama": [...], "llamacpp": [...]}, the
// requests each received so far.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tests/fakes/model_server_fake.h"

using kelvaris::fakes::recorded_requests_json;
using nlohmann::json;

int main() {
  kelvaris::fakes::OllamaFake ollama({"llama3:latest", "qwen3:8b"});
  kelvaris::fakes::LlamaCppFake llama(
      std::vector<std::pair<std::string, std::string>>{{"models/qwen.gguf", "llamacpp"}});
  std::cout << json{{"ollama", ollama.url()}, {"llamacpp", llama.url()}}.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "requests") continue;
    std::cout << json{{"ollama", json::parse(recorded_requests_json(ollama.server().requests()))},
                      {"llamacpp", json::parse(recorded_requests_json(llama.server().requests()))}}
                     .dump()
              << std::endl;
  }
  return 0;
}
