/*
 * Answers HTTP requests the way two kinds of local model server do, from a model list fixed at
 * construction. Both constructors install one fallback handler that picks the reply by method and
 * path and ends in a 404 with that server's own error body. The handlers change nothing between
 * requests, so the order of calls doesn't matter. The Ollama answers sit in a free function that
 * needs no server object.
 */
#include "tests/fakes/model_server_fake.h"

#include <nlohmann/json.hpp>

namespace kelvaris::fakes {

using nlohmann::json;

Reply ollama_fake_reply(const RecordedRequest& r, const std::vector<std::string>& models,
                        const std::string& version) {
  const std::string path = r.path();
  if (r.method == "GET" && path == "/api/version") return Reply::json(200, json{{"version", version}}.dump());
  if (r.method == "GET" && path == "/api/tags") {
    json list = json::array();
    for (const std::string& m : models) list.push_back(json{{"name", m}, {"model", m}, {"size", 1}});
    return Reply::json(200, json{{"models", list}}.dump());
  }
  if (r.method == "POST" && path == "/api/chat") {
    // Parsing with exceptions off turns a malformed body into a discarded value, which is not an
    // object, so the reply is still 200 but with an empty model name.
    const json body = json::parse(r.body, nullptr, false);
    const std::string model = body.is_object() ? body.value("model", std::string()) : std::string();
    return Reply::json(200, json{{"model", model},
                                 {"message", {{"role", "assistant"}, {"content", "Ollama: " + model}}},
                                 {"prompt_eval_count", 7},
                                 {"eval_count", 3},
                                 {"done", true}}
                                .dump());
  }
  return Reply::json(404, R"({"error":"404 page not found"})");
}

OllamaFake::OllamaFake(std::vector<std::string> models, std::string version) {
  // Captured by value because the handler outlives the constructor's parameters.
  server_.set_fallback([models, version](const RecordedRequest& r) {
    return ollama_fake_reply(r, models, version);
  });
}

LlamaCppFake::LlamaCppFake(std::vector<std::pair<std::string, std::string>> models) {
  server_.set_fallback([models](const RecordedRequest& r) {
    const std::string path = r.path();
    if (r.method == "GET" && path == "/v1/models") {
      json data = json::array();
      for (const auto& [id, owner] : models)
        data.push_back(json{{"id", id}, {"object", "model"}, {"owned_by", owner}});
      return Reply::json(200, json{{"object", "list"}, {"data", data}}.dump());
    }
    if (r.method == "POST" && path == "/v1/chat/completions") {
      const json body = json::parse(r.body, nullptr, false);
      const std::string model = body.is_object() ? body.value("model", std::string()) : std::string();
      // The additional braces around the choice make "choices" an array of one object instead of
      // the object itself. The usage adds up: 9 + 4 = 13.
      return Reply::json(
          200, json{{"model", model},
                    {"choices", {{{"index", 0},
                                  {"message", {{"role", "assistant"}, {"content", "llama.cpp: " + model}}},
                                  {"finish_reason", "stop"}}}},
                    {"usage", {{"prompt_tokens", 9}, {"completion_tokens", 4}, {"total_tokens", 13}}}}
                   .dump());
    }
    return Reply::json(404, R"({"error":{"code":404,"message":"File Not Found"}})");
  });
}

}  // namespace kelvaris::fakes
