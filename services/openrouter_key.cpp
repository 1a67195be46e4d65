// Placeholder until the key check is built: the router answers 501.
#include "services/openrouter_key.h"

#include "host/not_implemented.h"

namespace kelvaris {

std::string handle_openrouter_key(std::string_view) { return not_implemented_text(); }

}  // namespace kelvaris
