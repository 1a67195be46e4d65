// The whole ChatGPT sign-in against the fake sign-in service: the "browser"
// opens the authorize address, follows the redirect to the loopback callback,
// and the credential lands in the profile's store.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "host/core/globals.h"
#include "host/core/http_client.h"
#include "host/core/profile.h"
#include "subscriptions/credential_store.h"
#include "subscriptions/sign_in.h"
#include "subscriptions/subscriptions.h"
#include "tests/fakes/openai_auth_fake.h"
#include "tests/support/temp_folder.h"
#include "tests/unit/subscriptions/sign_in_fixture.h"

namespace kelvaris {
namespace {

using fakes::OpenAiAuthFake;
using fakes::TokenAnswer;
using sign_in_test::page_body;

// Runs a start, the browser's two requests and the token exchange as one chain, then compares the
// page shown, the sign-in state and the stored credential. SetUp points the program at a temporary
// folder and at the fake service before the base fixture picks a port. A test takes the address
// from the start and hands it to browse, which ends on the callback page; by then the outcome is
// settled and snapshot and stored can be read. The callback is served on another thread, so both
// take the matching mutex.
class SignInFlow : public sign_in_test::SignInFixture {
 protected:
  // Members are destroyed in reverse order: the fake first, then the environment entries, and the
  // folder they point into last.
  testing::TempFolder temp;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env;
  std::unique_ptr<OpenAiAuthFake> auth;

  void SetUp() override {
    // libcurl reads proxy variables from the environment by itself, so a proxy set on the
    // developer's machine could otherwise catch a transfer that names none.
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
          "no_proxy", "NO_PROXY", "CODEX_HOME", "CLAUDE_CONFIG_DIR"})
      env.push_back(std::make_unique<testing::ScopedEnv>(name, std::nullopt));
    env.push_back(std::make_unique<testing::ScopedEnv>("HOME", temp / "home"));
    env.push_back(std::make_unique<testing::ScopedEnv>("XDG_DATA_HOME", temp / "xdg"));
    // Has to exist before KELVARIS_CONNECT_TO is set below, because the rules come from this
    // instance.
    auth = std::make_unique<OpenAiAuthFake>();
    env.push_back(
        std::make_unique<testing::ScopedEnv>("KELVARIS_CA_BUNDLE", fakes::test_ca_file()));
    env.push_back(
        std::make_unique<testing::ScopedEnv>("KELVARIS_CONNECT_TO", auth->connect_to_rules()));
    data_root = temp / "data";
    SignInFixture::SetUp();
  }

  void TearDown() override {
    // The base goes first: it cancels and waits for the port to be free, so data_root is not
    // cleared while the callback thread may still be at work.
    SignInFixture::TearDown();
    data_root.clear();
  }

  struct Page {
    long status = 0;
    std::string body;
    std::string redirect;
  };
  static std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  }
  // One GET as a browser sends it, through the program's TLS settings (the
  // test authority and the connect-to rules), without following redirects.
  static Page get(const std::string& url) {
    Page page;
    // Declared before `setup`, so the handle is cleaned up after `setup` is gone.
    const std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    const CurlTransferSetup setup(curl.get(), make_http_timeouts(30000));
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &page.body);
    // A failed transfer returns the page with status 0, which no test here expects.
    if (curl_easy_perform(curl.get()) != CURLE_OK) return page;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &page.status);
    char* redirect = nullptr;
    curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &redirect);
    if (redirect != nullptr) page.redirect = redirect;
    return page;
  }

  // What a browser does with the start's address: the sign-in service sends
  // it on to the loopback callback ("localhost", either family), whose page
  // it shows.
  std::pair<long, std::string> browse(const std::string& url) const {
    const Page authorize = get(url);
    EXPECT_EQ(authorize.status, 302);
    const std::string callback = "http://localhost:" + std::to_string(port) + "/auth/callback?";
    EXPECT_EQ(authorize.redirect.rfind(callback, 0), 0u) << authorize.redirect;
    // The callback page reports the result of the exchange, so this call blocks until the exchange
    // is over.
    const Page page = get(authorize.redirect);
    return {page.status, page.body};
  }

  static SubscriptionStore stored() {
    // Callers must not hold this mutex already. The load follows the active profile, so switching
    // profiles changes which store is returned.
    const std::lock_guard lock(subscription_store_mutex);
    return load_subscription_store();
  }

  std::size_t token_requests() const { return auth->requests("POST", "/oauth/token").size(); }
};

TEST_F(SignInFlow, BrowserRoadEndsConnectedWithTheCredentialStored) {
  auth->set_account({"someone@example.com", "acct-42"});
  const nlohmann::json start = start_openai_sign_in();
  // Read before browsing, because a finished sign-in clears the verifier and the form check below
  // needs it.
  const std::string verifier = snapshot().code_verifier;

  const auto [status, body] = browse(start["url"]);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, page_body("Вход выполнен, вкладку можно закрыть"));

  const OpenAiSignInState state = snapshot();
  EXPECT_EQ(state.status, "connected");
  EXPECT_TRUE(state.code_verifier.empty());
  EXPECT_TRUE(state.error.empty());

  const SubscriptionStore store = stored();
  ASSERT_TRUE(store.contains("openai"));
  EXPECT_EQ(store["openai"]["source"], "Kelvaris PKCE");
  EXPECT_EQ(store["openai"]["label"], "someone@example.com");
  EXPECT_EQ(store["openai"]["accountId"], "acct-42");
  EXPECT_EQ(store["openai"]["access"], auth->last_access_token());
  EXPECT_EQ(store["disabledLocal"]["openai"], false);

  // The exchange is the one form the service checks (it also checked the
  // verifier against the challenge of the authorize request).
  const std::vector<fakes::RecordedRequest> exchanges = auth->requests("POST", "/oauth/token");
  // Fatal, because the next lines index the first element.
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].header("content-type"), "application/x-www-form-urlencoded");
  const std::string& form = exchanges[0].body;
  EXPECT_EQ(
      form.rfind("grant_type=authorization_code&client_id=app_kelvaris_placeholder_000&code=", 0),
      0u);
  EXPECT_NE(form.find("&redirect_uri=http%3A%2F%2Flocalhost%3A" + std::to_string(port) +
                      "%2Fauth%2Fcallback&code_verifier=" + verifier),
            std::string::npos);

  // Over: the listener is gone and a new sign-in may start.
  EXPECT_TRUE(wait_for_port_free());
}

TEST_F(SignInFlow, SignInAfterADisconnectCountsTheCliLoginAgain) {
  {
    // The block releases the lock before browse; the callback thread needs the store to save the
    // credential and would otherwise wait for this test, which waits for its page.
    const std::lock_guard lock(subscription_store_mutex);
    SubscriptionStore store = load_subscription_store();
    store["disabledLocal"] = {{"openai", true}, {"anthropic", true}};
    save_subscription_store(store);
  }
  const auto [status, body] = browse(start_openai_sign_in()["url"]);
  EXPECT_EQ(status, 200);
  const SubscriptionStore store = stored();
  EXPECT_EQ(store["disabledLocal"]["openai"], false);
  // The sign-in resets the flag of its own provider and keeps the other one as it was.
  EXPECT_EQ(store["disabledLocal"]["anthropic"], true);
}

TEST_F(SignInFlow, BrowserErrorWithACodeEndsTheSignInUnexchanged) {
  auth->fail_authorize("access_denied", /*with_code=*/true);
  const auto [status, body] = browse(start_openai_sign_in()["url"]);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, page_body("Вход отклонён в браузере."));
  EXPECT_EQ(snapshot().status, "error");
  EXPECT_EQ(snapshot().error, "Вход отклонён в браузере.");
  // No token request at all shows that the error wins over the code that came with it.
  EXPECT_EQ(token_requests(), 0u);
  EXPECT_FALSE(stored().contains("openai"));
}

// The cases share one fixture, so each round also proves that a new sign-in can start after the
// previous failure.
TEST_F(SignInFlow, FailedExchangeEndsInErrorAndStoresNothing) {
  struct Case {
    const char* name;
    TokenAnswer answer;
    std::string message;
  };
  TokenAnswer unauthorised;
  unauthorised.status = 401;
  TokenAnswer server_error;
  server_error.status = 500;
  TokenAnswer html;
  html.json = false;
  TokenAnswer no_access;
  no_access.access_token = false;
  const std::vector<Case> cases = {
      {"401", unauthorised, "Авторизация истекла или отозвана. Войдите снова."},
      {"500", server_error, "Провайдер не ответил успешно (HTTP 500)."},
      {"not JSON", html, "OpenAI вернул некорректный ответ авторизации."},
      {"no access token", no_access, "OpenAI did not return an access token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auth->set_openai_token_answer(c.answer);
    // The previous round's thread may still hold the port for a moment, so a direct start could be
    // refused.
    const nlohmann::json start = start_when_port_frees();
    // The helper returns an empty value if no start succeeded, and there would be no address to
    // open.
    ASSERT_TRUE(start.contains("url"));
    const auto [status, body] = browse(start["url"]);
    // The callback page answers 400 whatever the service said; a 401 and a 500 differ in the
    // message alone.
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body, page_body(c.message));
    const OpenAiSignInState state = snapshot();
    EXPECT_EQ(state.status, "error");
    EXPECT_EQ(state.error, c.message);
    EXPECT_TRUE(state.code_verifier.empty());
    EXPECT_FALSE(stored().contains("openai"));
  }
}

TEST_F(SignInFlow, CancelDuringTheExchangeStoresNothing) {
  TokenAnswer slow;
  // Holds the token reply back for 1.5 seconds, so that polling every 10 ms can see "exchanging"
  // and cancel in time.
  slow.delay_ms = 1500;
  auth->set_openai_token_answer(slow);
  const std::string url = start_openai_sign_in()["url"];
  // browse blocks until the delayed reply arrives, so it needs its own thread. The future waits
  // for that thread when destroyed, so even a failed assertion leaves `url` alive long enough.
  auto page = std::async(std::launch::async, [&] { return browse(url); });
  ASSERT_TRUE(wait_for_status("exchanging"));
  cancel();

  const auto [status, body] = page.get();
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, page_body("Вход отменён."));
  EXPECT_EQ(snapshot().status, "cancelled");
  // The request was already on its way at the cancel; what is dropped is its result.
  EXPECT_EQ(token_requests(), 1u);
  EXPECT_FALSE(stored().contains("openai"));
}

TEST_F(SignInFlow, ProfileSwitchDuringTheExchangeStoresNothing) {
  TokenAnswer slow;
  slow.delay_ms = 1500;
  auth->set_openai_token_answer(slow);
  const std::string url = start_openai_sign_in()["url"];
  auto page = std::async(std::launch::async, [&] { return browse(url); });
  ASSERT_TRUE(wait_for_status("exchanging"));
  const ProfileRef other{"account-" + std::string(64, 'd'), 2};
  set_active_profile_for_tests(other, 0);

  const auto [status, body] = page.get();
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, page_body("Вход отменён."));
  // Unlike a cancel, which leaves "cancelled", a profile switch ends in "error", though the page
  // text is the same.
  EXPECT_EQ(snapshot().status, "error");
  EXPECT_FALSE(stored().contains("openai"));  // the other profile's store
  // Makes stored() read the store of the profile that began the sign-in, which must be empty as
  // well.
  set_active_profile_for_tests({"guest", 1}, 0);
  EXPECT_FALSE(stored().contains("openai"));
}

}  // namespace
}  // namespace kelvaris
