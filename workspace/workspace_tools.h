#pragma once
// The workspace tools that the page's own agent runs on the chosen folder.
#include <nlohmann/json.hpp>
#include <string_view>

namespace kelvaris {

// body: the request's JSON text naming one tool. Failures come back inside the result.
nlohmann::json handle_ws_tool(std::string_view body);

}  // namespace kelvaris
