#include "host/server/proxy_options.h"

#include <gtest/gtest.h>

namespace kelvaris {
namespace {

struct ProxyOptionsCase {
  const char* body;
  int timeout_ms;
  bool follow_redirects;
};

TEST(ProxyOptions, ClampsTheTimeOutAndKeepsWhatWasReadBeforeAFailure) {
  const ProxyOptionsCase cases[] = {
      {R"({})", 120000, true},
      {R"({"timeoutMs":0})", 1000, true},
      {R"({"timeoutMs":-5})", 1000, true},
      {R"({"timeoutMs":999})", 1000, true},
      {R"({"timeoutMs":5000,"followRedirects":false})", 5000, false},
      {R"({"timeoutMs":300000})", 300000, true},
      {R"({"timeoutMs":1000000})", 300000, true},
      // Values beyond 32 bits must not wrap around into a short time-out.
      {R"({"timeoutMs":4294968296})", 300000, true},
      {R"({"timeoutMs":1e300})", 300000, true},
      {R"({"timeoutMs":-1e300})", 1000, true},
      {R"({"timeoutMs":2500.9})", 2500, true},
      // A member of another type: it and everything after it keep their defaults.
      {R"({"timeoutMs":"5000","followRedirects":false})", 120000, true},
      {R"({"timeoutMs":null})", 120000, true},
      {R"({"timeoutMs":7000,"followRedirects":"no"})", 7000, true},
      {R"({"followRedirects":false})", 120000, false},
      // Not an object, not JSON at all.
      {R"([{"timeoutMs":5000}])", 120000, true},
      {R"({"timeoutMs":5000)", 120000, true},
      {"", 120000, true},
  };
  for (const ProxyOptionsCase& c : cases) {
    const ProxyOptions options = read_proxy_options(c.body);
    EXPECT_EQ(options.timeout_ms, c.timeout_ms) << c.body;
    EXPECT_EQ(options.follow_redirects, c.follow_redirects) << c.body;
  }
}

}  // namespace
}  // namespace kelvaris
