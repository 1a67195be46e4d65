#pragma once
// A fast answer to "does the JSON library parse this text, without errors, to
// an object?" for documents of many megabytes, without building the document.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvaris {

// True exactly when nlohmann::json::parse(text, nullptr, false) (comments not
// accepted) gives an object: the same grammar, UTF-8 rules, surrogate rules,
// byte order mark, number overflow and end-of-input rules as the library, at a
// fraction of its cost. With `max_depth`, a text whose objects and arrays nest
// deeper than that (the top-level object is depth 1) is refused as well.
bool is_json_object_text(std::string_view text, std::size_t max_depth = SIZE_MAX);

}  // namespace kelvaris
