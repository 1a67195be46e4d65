// Placeholder until the workspace tools are built: the router answers 501.
#include "workspace/workspace_tools.h"

#include "host/core/not_implemented.h"

namespace kelvaris {

nlohmann::json handle_ws_tool(std::string_view) { return not_implemented_result(); }

}  // namespace kelvaris
