#pragma once
// The OpenRouter key check: the key's limits and usage as the service reports them.
#include <string>
#include <string_view>

namespace kelvaris {

// key: the API key as UTF-8 text. Returns the reply as JSON text; raises nothing.
std::string handle_openrouter_key(std::string_view key);

}  // namespace kelvaris
