// Placeholder until the subscription routes are built: the router answers 501.
#include "subscriptions/subscription_routes.h"

#include "host/core/not_implemented.h"

namespace kelvaris {

nlohmann::json handle_subscriptions(std::string_view, std::string_view, std::string_view) {
  return not_implemented_result();
}

}  // namespace kelvaris
