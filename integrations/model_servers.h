#pragma once
// Local model servers: finding (and on request starting) an Ollama or llama.cpp server.
#include <nlohmann/json.hpp>
#include <string_view>

namespace kelvaris {

// body: the page's model-server settings as JSON text (empty counts as "{}").
// Failures come back inside the result.
nlohmann::json handle_ollama_start(std::string_view body);

}  // namespace kelvaris
