// Placeholder until the workspace folder is built: the router answers 501.
#include "workspace/workspace_folder.h"

#include "host/core/not_implemented.h"

namespace kelvaris {

nlohmann::json get_workspace_info(std::string_view) { return not_implemented_result(); }
nlohmann::json handle_ws_pick() { return not_implemented_result(); }

}  // namespace kelvaris
