#pragma once
// Fakes of the local model servers on 127.0.0.1: an Ollama server
// ("/api/version", "/api/tags", "/api/chat") and a llama.cpp server
// ("/v1/models" with "owned_by", "/v1/chat/completions"). Their routes can be
// scripted through server() like any FakeServer (404, slow, 1 MiB, silent).
//
//   kelvaris::fakes::OllamaFake ollama({"llama3:latest"});
//   kelvaris::fakes::LlamaCppFake llama({{"models/qwen.gguf", "llamacpp"}});
//   llama.server().on("GET", "/v1/models", Reply::json(404, "{}"));
#include <string>
#include <utility>
#include <vector>

#include "tests/fakes/fake_server.h"

namespace kelvaris::fakes {

class OllamaFake {
 public:
  explicit OllamaFake(std::vector<std::string> models = {"llama3:latest"},
                      std::string version = "0.9.1");
  FakeServer& server() { return server_; }
  std::string url() const { return server_.base_url(); }

 private:
  FakeServer server_;
};

class LlamaCppFake {
 public:
  // (model id, "owned_by") pairs, in list order.
  explicit LlamaCppFake(std::vector<std::pair<std::string, std::string>> models = {
                            {"models/qwen.gguf", "llamacpp"}});
  FakeServer& server() { return server_; }
  std::string url() const { return server_.base_url(); }

 private:
  FakeServer server_;
};

// The Ollama answers for one request (also used by the fake `ollama` program).
Reply ollama_fake_reply(const RecordedRequest& request, const std::vector<std::string>& models,
                        const std::string& version);

}  // namespace kelvaris::fakes
