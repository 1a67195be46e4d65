#include "host/server/proxy_options.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

namespace kelvaris {

ProxyOptions read_proxy_options(std::string_view body) {
  ProxyOptions options;
  try {
    const nlohmann::json request = nlohmann::json::parse(body);
    if (!request.is_object()) return options;
    if (const auto it = request.find("timeoutMs"); it != request.end()) {
      // Read wide and clamp before narrowing, so that a huge value cannot wrap
      // around into a short (or negative) time-out.
      const double wanted = it->get<double>();
      options.timeout_ms = static_cast<int>(std::clamp(wanted, 1000.0, 300000.0));
    }
    if (const auto it = request.find("followRedirects"); it != request.end())
      options.follow_redirects = it->get<bool>();
  } catch (const std::exception&) {
    // The values read so far stay; nothing is reported.
  }
  return options;
}

}  // namespace kelvaris
