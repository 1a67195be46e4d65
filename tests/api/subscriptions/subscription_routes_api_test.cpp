// "/api/subscriptions/<action>" of the running headless program over real
// sockets: every action's answer on a fresh guest profile, the bodies the page
// may send, the query fallback for the provider, and disconnect/sync on the
// stored file.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/fakes/headless_process.h"

namespace kelvaris {
namespace {

using nlohmann::json;
using testing::exchange_raw;
using testing::HeadlessProcess;

// The body stays raw text here because most checks compare the reply byte for byte.
struct Answer {
  std::string status, body;
};

class SubscriptionRoutesApiTest : public ::testing::Test {
 protected:
  // One program serves the whole suite, so what one test changes is still there in the next. The
  // fresh-profile test is defined first and relies on running first: the other one leaves both
  // sign-ins as "cancelled".
  static void SetUpTestSuite() {
    // No Claude Code on the search path of this program, whatever the machine has.
    host = new HeadlessProcess(KELVARIS_HEADLESS_PATH, {{"PATH", "/usr/bin:/bin"}});
  }
  static void TearDownTestSuite() {
    delete host;
    host = nullptr;
  }
  // Static like the program it talks to. Profile version 1 is fixed in the request because these
  // tests stay on the guest profile.
  static Answer call(const std::string& method, const std::string& target,
                     const std::string& body) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(host->port()) + "\r\n";
    request += "X-Kelvaris-Desktop: " + host->token() + "\r\nX-Kelvaris-Profile: 1\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string raw = exchange_raw(host->port(), request, false, 20000);
    const std::size_t end = raw.find("\r\n\r\n");
    // Anything that is not an HTTP reply comes back as "<no reply>" with the raw bytes, so the
    // failure message shows what arrived.
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return {"<no reply>", raw};
    return {raw.substr(9, raw.find("\r\n") - 9), raw.substr(end + 4)};
  }
  // Static because the suite's set-up and tear-down run without a fixture object.
  static HeadlessProcess* host;
};
HeadlessProcess* SubscriptionRoutesApiTest::host = nullptr;

TEST_F(SubscriptionRoutesApiTest, EveryActionAnswersOnAFreshGuestProfile) {
  // Checked inside the test because the program was started in the suite's set-up, outside any
  // single test.
  ASSERT_TRUE(host->ready());
  // The JSON library sorts object keys, so the replies can be compared as fixed text with the keys
  // in alphabetical order.
  const std::string fresh_status =
      R"({"claudeLogin":{"status":"off"},"login":{"error":"","expires":0,"ok":true,"status":"off"},)"
      R"("ok":true,"providers":{"anthropic":{"cliInstalled":false,"connected":false,"status":"off"},)"
      R"("openai":{"connected":false,"status":"off"}}})";
  const std::string no_subscription =
      R"({"error":"Подписка не подключена или локальная сессия истекла. Откройте официальный CLI, )"
      R"(чтобы обновить её.","ok":false})";
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* status;
    std::string reply;
  };
  // Errors also come with "200 OK"; the "ok" field tells them apart. Some replies quote the JSON
  // library's own messages, so a change of its wording would show up here. The cut-off body has 12
  // characters, which is why the error names column 13. An empty body counts as an empty object.
  // With "gemini" in the query and "openai" in the body the reply is about the missing
  // subscription, so the body wins.
  const Case cases[] = {
      {"GET", "/api/subscriptions/status", "", "200 OK", fresh_status},
      {"POST", "/api/subscriptions/status", "", "200 OK", fresh_status},
      {"POST", "/api/subscriptions/status", "{}", "200 OK", fresh_status},
      // Bodies: not an object, not JSON.
      {"POST", "/api/subscriptions/status", "[]", "200 OK",
       R"({"error":"[json.exception.type_error.306] cannot use value() with array","ok":false})"},
      {"POST", "/api/subscriptions/sync", "{\"provider\":", "200 OK",
       R"({"error":"[json.exception.parse_error.101] parse error at line 1, column 13: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal","ok":false})"},
      {"POST", "/api/subscriptions/sync", "", "200 OK", R"({"errors":[],"ok":true})"},
      // Providers: the body's, else the query's; only the two subscriptions.
      {"POST", "/api/subscriptions/start", R"({"provider":"gemini"})", "200 OK",
       R"({"error":"Unknown subscription provider","ok":false})"},
      {"POST", "/api/subscriptions/request", R"({"provider":"xai"})", "200 OK",
       R"({"error":"Unknown subscription provider","ok":false})"},
      {"POST", "/api/subscriptions/request", "{}", "200 OK",
       R"({"error":"Unknown subscription provider","ok":false})"},
      {"GET", "/api/subscriptions/models?provider=gemini", "", "200 OK",
       R"({"error":"Unknown subscription provider","ok":false})"},
      {"GET", "/api/subscriptions/models", "", "200 OK",
       R"({"error":"Unknown subscription provider","ok":false})"},
      {"POST", "/api/subscriptions/models?provider=gemini", R"({"provider":"openai"})", "200 OK",
       no_subscription},
      {"GET", "/api/subscriptions/models?provider=openai", "", "200 OK", no_subscription},
      // A Claude turn needs the subscription first.
      {"POST", "/api/subscriptions/request", R"({"provider":"anthropic"})", "200 OK",
       no_subscription},
      // The command-line tools of other providers.
      {"POST", "/api/subscriptions/cli-status", R"({"provider":"openai"})", "200 OK",
       R"({"error":"Unknown CLI provider","ok":false})"},
      {"POST", "/api/subscriptions/cli-login", "{}", "200 OK",
       R"({"error":"Unknown CLI provider","ok":false})"},
      {"POST", "/api/subscriptions/cli-status", R"({"provider":"gemini"})", "200 OK",
       R"({"connected":false,"installed":false,"ok":true})"},
      {"POST", "/api/subscriptions/antigravity-quota", "{}", "200 OK", R"({"groups":[],"ok":true})"},
      // Sign-in actions with nothing running.
      {"POST", "/api/subscriptions/claude-code", R"({"code":"123"})", "200 OK",
       R"({"error":"Нет активного входа Claude.","ok":false})"},
      {"POST", "/api/subscriptions/browser", R"({"url":"http://auth.openai.com/"})", "200 OK",
       R"({"error":"Не удалось открыть страницу входа в браузере.","ok":false})"},
      {"POST", "/api/subscriptions/import-claude", "{}", "200 OK",
       R"({"error":"Сначала выполните вход в Claude Code или нажмите «Войти через Claude Code».","ok":false})"},
      {"POST", "/api/subscriptions/Status", "{}", "200 OK",
       R"({"error":"Unknown subscription action","ok":false})"},
      {"POST", "/api/subscriptions/", "{}", "200 OK",
       R"({"error":"Unknown subscription action","ok":false})"},
  };
  // The cases share one running program, so a new one must not leave a sign-in or a stored
  // subscription behind for those after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    const Answer answer = call(c.method, c.target, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.reply);
  }
}

TEST_F(SubscriptionRoutesApiTest, DisconnectStoresTheOptOutAndCancelEndsTheSignIn) {
  ASSERT_TRUE(host->ready());
  // The file belongs to the guest profile, the one active after a start without an account.
  const std::string store =
      host->home() + "/Kelvaris/profiles-v1/guest/secure/subscriptions.dpapi";
  EXPECT_EQ(call("POST", "/api/subscriptions/disconnect", R"({"provider":"openai"})").body,
            R"({"ok":true,"syncError":""})");
  // Nothing was ever connected, yet disconnecting writes the file: the choice itself is stored.
  EXPECT_TRUE(std::filesystem::is_regular_file(store)) << store;
  // Any provider text is accepted; the status still shows both as off.
  EXPECT_EQ(call("POST", "/api/subscriptions/disconnect?provider=gemini", "").body,
            R"({"ok":true,"syncError":""})");
  // Parsed here because only one provider's entry matters, unlike the full-text comparisons above.
  const json status = json::parse(call("GET", "/api/subscriptions/status", "").body);
  EXPECT_EQ(status["providers"]["openai"], json({{"connected", false}, {"status", "off"}}));
  // A sync after the disconnect still has nothing to report, as on the fresh profile.
  EXPECT_EQ(call("POST", "/api/subscriptions/sync", "{}").body, R"({"errors":[],"ok":true})");

  // The ChatGPT sign-in belongs to this profile from the start: cancelling it
  // is allowed and shows as cancelled.
  EXPECT_EQ(call("POST", "/api/subscriptions/cancel", R"({"provider":"openai"})").body,
            R"({"ok":true})");
  EXPECT_EQ(json::parse(call("GET", "/api/subscriptions/status", "").body)["login"]["status"],
            "cancelled");
  // Without a provider the cancel goes to the Claude sign-in, as the changed "claudeLogin" below
  // shows.
  EXPECT_EQ(call("POST", "/api/subscriptions/cancel", "{}").body, R"({"ok":true})");
  // Comparing the whole object also shows that the entry has no field besides the status, which
  // was "off" on the fresh profile.
  EXPECT_EQ(json::parse(call("GET", "/api/subscriptions/status", "").body)["claudeLogin"],
            json({{"status", "cancelled"}}));
}

}  // namespace
}  // namespace kelvaris
