// Placeholder until the runtime jobs are built: the router answers 501.
#include "workspace/runtime_api.h"

#include "host/core/not_implemented.h"

namespace kelvaris {

nlohmann::json handle_runtime(std::string_view, std::string_view, std::string_view) {
  return not_implemented_result();
}

}  // namespace kelvaris
