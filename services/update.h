#pragma once
// The signed update feed: the check and the installer launch.
#include <nlohmann/json.hpp>
#include <string_view>

namespace kelvaris {

// install: false for GET "/api/update/check", true for POST "/api/update/install".
// Answers every failure inside the result; raises nothing.
nlohmann::json handle_update(bool install, std::string_view body);

}  // namespace kelvaris
