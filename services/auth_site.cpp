// Placeholder until the website sign-in is built: the router answers 501.
#include "services/auth_site.h"

#include "host/not_implemented.h"

namespace kelvaris {

nlohmann::json handle_auth_site(std::string_view, std::string_view, std::string_view) {
  return not_implemented_result();
}

const std::string site_callback_html = not_implemented_text();
const std::string site_callback_js = not_implemented_text();

}  // namespace kelvaris
