#pragma once
// The runtime jobs' routes: "/api/runtime/<action>" (agent sessions, terminals).
#include <nlohmann/json.hpp>
#include <string_view>

namespace kelvaris {

// action: the path rest after "/api/runtime/"; query: the raw query text.
// Answers every failure inside the result; raises nothing.
nlohmann::json handle_runtime(std::string_view action, std::string_view body,
                              std::string_view query);

}  // namespace kelvaris
