// Placeholder until the vaults are built: the router answers 501.
#include "integrations/vaults.h"

#include "host/core/not_implemented.h"

namespace kelvaris {

nlohmann::json handle_obsidian(std::string_view, std::string_view, std::string_view) {
  return not_implemented_result();
}

}  // namespace kelvaris
