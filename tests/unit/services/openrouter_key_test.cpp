// The OpenRouter key check against a fake key endpoint reached under the real
// host name over TLS with the test authority.
#include "services/openrouter_key.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/fakes/fake_server.h"

namespace kelvaris {
namespace {

using fakes::FakeServer;
using fakes::Reply;
using fakes::ScopedEnv;

// Runs the key check against a local TLS server that answers in place of the real host, and
// compares the exact JSON text returned. SetUp removes proxy settings, names the test authority
// and redirects the host's port 443 to the fake server. Tests then set the endpoint's reply, call
// handle_openrouter_key, and look at the recorded requests to see what was sent, or that nothing
// was. The refused-connection test stands outside the fixture because it needs a port where nobody
// listens.
class OpenRouterKey : public ::testing::Test {
 protected:
  FakeServer server{/*tls=*/true};
  // The fixture owns these settings because they must last beyond SetUp. Declared after the
  // server, they are destroyed before it.
  std::vector<std::unique_ptr<ScopedEnv>> env_;

  void SetUp() override {
    // A proxy set on the machine running the tests could draw the request away from the fake
    // server.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                             "ALL_PROXY", "KELVARIS_OPENROUTER_API_URL"})
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    env_.push_back(std::make_unique<ScopedEnv>("KELVARIS_CA_BUNDLE", fakes::test_ca_file()));
    env_.push_back(std::make_unique<ScopedEnv>("KELVARIS_CONNECT_TO",
                                               server.connect_to("openrouter.ai", 443)));
  }
};

TEST_F(OpenRouterKey, DataObjectIsCutFromTheBody) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string reply;
  };
  // The data member loses its wrapper only when it stands alone; with "x":2 after it, the whole
  // body becomes the data. Any 2xx status will do, as 201 shows, but an empty body fails even then
  // and reports its status.
  const std::vector<Case> cases = {
      {"data object", 200, R"({"data":{"label":"x","usage":1}})",
       R"({"ok":true,"data":{"label":"x","usage":1}})"},
      {"trailing blanks", 200, "{\"data\":{\"usage\":1}}\n  \r\n ",
       R"({"ok":true,"data":{"usage":1}})"},
      {"member after data", 200, R"({"data":{"usage":1},"x":2})",
       R"({"ok":true,"data":{"data":{"usage":1},"x":2}})"},
      // The cut ends in a brace but is two values: the whole body goes back.
      {"object member after data", 200, R"({"data":{"a":1},"b":{"c":2}})",
       R"({"ok":true,"data":{"data":{"a":1},"b":{"c":2}}})"},
      {"no data member", 201, R"({"label":"k"})", R"({"ok":true,"data":{"label":"k"}})"},
      {"data null", 200, R"({"data":null})", R"({"ok":false,"error":"Request failed"})"},
      {"not json", 200, "<html>ok</html>", R"({"ok":false,"error":"Request failed"})"},
      {"short body", 200, "[1]", R"({"ok":true,"data":[1]})"},
      {"unauthorised", 401, R"({"error":{"message":"User not found."}})",
       R"({"ok":false,"error":"HTTP 401"})"},
      {"empty 2xx", 200, "", R"({"ok":false,"error":"HTTP 200"})"},
      {"empty 204", 204, "", R"({"ok":false,"error":"HTTP 204"})"},
      {"server error", 503, "busy", R"({"ok":false,"error":"HTTP 503"})"},
  };
  for (const Case& c : cases) {
    server.on("GET", "/api/v1/key", Reply::json(c.status, c.body));
    const std::string reply = handle_openrouter_key("sk-or-v1-abc");
    EXPECT_EQ(reply, c.reply) << c.name;
    // The reply's text is checked by a parser too, since a cut at the wrong brace could leave
    // broken JSON.
    EXPECT_TRUE(nlohmann::json::accept(reply)) << c.name;
  }
  const auto requests = server.requests();
  // One request per case also shows that failures such as 503 are not retried.
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v1/key");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-or-v1-abc");
  EXPECT_EQ(requests[0].header("user-agent"), "Kelvaris/0.1");
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(OpenRouterKey, RefusedKeysSendNothing) {
  // The endpoint stands ready to answer, so the empty request list below proves that the keys were
  // refused before anything was sent.
  server.on("GET", "/api/v1/key", Reply::json(200, R"({"data":{}})"));
  EXPECT_EQ(handle_openrouter_key(""), R"({"ok":false,"error":"Empty key"})");
  // A carriage return or line feed would end the Authorization line early and let the rest of the
  // key pass as a header of its own.
  for (const char* key : {"sk\r\nX-Evil: 1", "sk\nX-Evil: 1", "sk\r"})
    EXPECT_EQ(handle_openrouter_key(key), R"({"ok":false,"error":"Invalid key"})") << key;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(OpenRouterKey, OversizedBodyIsAFailure) {
  // The body is valid JSON with status 200, so its size of just over 2 MiB is the sole reason to
  // fail.
  server.on("GET", "/api/v1/key",
            Reply::json(200, R"({"data":{"x":")" + std::string(2 << 20, 'a') + "\"}}"));
  EXPECT_EQ(handle_openrouter_key("sk"), R"({"ok":false,"error":"Request failed"})");
}

TEST(OpenRouterKeyNetwork, RefusedConnectionIsRequestFailed) {
  const int port = fakes::closed_loopback_port();
  ScopedEnv proxy("https_proxy", std::nullopt);
  ScopedEnv to("KELVARIS_CONNECT_TO",
               "openrouter.ai:443:127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(handle_openrouter_key("sk"), R"({"ok":false,"error":"Request failed"})");
}

}  // namespace
}  // namespace kelvaris
