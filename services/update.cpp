// Placeholder until the update check is built: the router answers 501.
#include "services/update.h"

#include "host/core/not_implemented.h"

namespace kelvaris {

nlohmann::json handle_update(bool, std::string_view) { return not_implemented_result(); }

}  // namespace kelvaris
