#pragma once
// Built-in settings: every outside endpoint and deployment value the program
// uses, each with its default, each overridable by an environment variable
// KELVARIS_<NAME in upper case> (which is how tests reach fake peers).
#include <string>
#include <string_view>

namespace kelvaris {

// The setting's value; throws std::logic_error for a name that is not in the table.
std::string get_setting(std::string_view name);

}  // namespace kelvaris
