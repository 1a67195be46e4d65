#pragma once
// The options of the page's relay route "/api/proxy" that are read from its
// JSON body (the text fields are read raw, by the route itself).
#include <string_view>

namespace kelvaris {

// What "/api/proxy" takes from its body besides the raw text fields: the time-out
// ("timeoutMs", default 120,000, clamped to 1,000..300,000) and "followRedirects"
// (default true). A body that is not a JSON object, or a member of another type,
// leaves the values read before it and the defaults for the rest.
struct ProxyOptions {
  int timeout_ms = 120000;
  bool follow_redirects = true;
};
ProxyOptions read_proxy_options(std::string_view body);

}  // namespace kelvaris
