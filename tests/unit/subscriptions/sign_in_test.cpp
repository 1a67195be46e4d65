// The ChatGPT sign-in's loopback listeners, its callback page and its states,
// driven over real sockets on a free port of its own (oauth_callback_port).
#include "subscriptions/sign_in.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/core/helpers.h"
#include "host/core/settings.h"
#include "platform/net.h"
#include "tests/unit/subscriptions/sign_in_fixture.h"

namespace kelvaris {
namespace {

using sign_in_test::fetch;
using sign_in_test::hold_port;
using sign_in_test::page_body;
using sign_in_test::SignInFixture;

// Covers the rules of one sign-in attempt: what a start answers, which requests the listener turns
// away without ending the wait, and what does end it. No sign-in service takes part; tests write
// raw HTTP to the callback port or call complete_openai_sign_in directly. The state moves from
// "off" to "waiting" on a start, and to "error" or "cancelled" when the attempt ends. The listener
// closes slightly later than the state changes, so tests that start again go through
// start_when_port_frees.
class SignIn : public SignInFixture {};

TEST_F(SignIn, StartAnswersTheAuthorizeAddressAndWaits) {
  // Taken before the start so that the deadline can be bracketed: it lies 600000 ms, ten minutes,
  // after some moment between this reading and the one made in the check.
  const int64_t before = get_time_ms();
  const nlohmann::json reply = start_openai_sign_in();
  const OpenAiSignInState state = snapshot();

  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["provider"], "openai");
  EXPECT_EQ(reply["callbackPort"], port);
  EXPECT_EQ(reply["status"], "waiting");
  EXPECT_EQ(state.status, "waiting");
  // SetUp resets the state, so the first start counts from 0 to 1.
  EXPECT_EQ(state.attempt, 1u);
  EXPECT_TRUE(state.error.empty());
  EXPECT_GE(state.deadline_ms, before + 600000);
  EXPECT_LE(state.deadline_ms, get_time_ms() + 600000);
  // Fatal length checks, as the rest of the test builds on both values: 64 hex digits each.
  ASSERT_EQ(state.state.size(), 64u);
  ASSERT_EQ(state.code_verifier.size(), 64u);
  EXPECT_NE(state.state, state.code_verifier);
  EXPECT_EQ(state.state.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The exact query the sign-in service is sent: every value encoded, the
  // challenge the S256 of the verifier's text.
  const std::string challenge = encode_base64url(compute_sha256(state.code_verifier));
  // Comparing the whole address also fixes the order of the parameters, so adding or moving one in
  // the program means changing this text.
  EXPECT_EQ(reply["url"],
            "https://auth.openai.com/oauth/authorize?response_type=code"
            "&client_id=app_kelvaris_placeholder_000"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A" +
                std::to_string(port) +
                "%2Fauth%2Fcallback"
                "&scope=openid%20profile%20email%20offline_access%20api.connectors.read%20api."
                "connectors.invoke"
                "&code_challenge=" +
                challenge + "&code_challenge_method=S256&state=" + state.state +
                "&id_token_add_organizations=true&codex_cli_simplified_flow=true"
                "&originator=kelvaris");
  EXPECT_EQ(get_openai_redirect_uri(),
            "http://localhost:" + std::to_string(port) + "/auth/callback");
}

// There is one sign-in for the whole process, not one per profile, so another profile is refused
// with the same message.
TEST_F(SignIn, SecondStartIsRefusedWhateverProfileAsks) {
  start_openai_sign_in();
  const OpenAiSignInState first = snapshot();
  expect_start_error("Вход уже открыт. Завершите или отмените его.");
  {
    const ProfileScope other(ProfileRef{"account-" + std::string(64, 'a'), 7});
    expect_start_error("Вход уже открыт. Завершите или отмените его.");
  }
  const OpenAiSignInState after = snapshot();
  // The refused starts must not touch the open attempt, or the browser tab already opened would
  // come back with a state that no longer matches.
  EXPECT_EQ(after.attempt, first.attempt);
  EXPECT_EQ(after.state, first.state);
  EXPECT_EQ(after.status, "waiting");
}

TEST_F(SignIn, OtherRequestsGetTheNotFoundPageAndTheSignInWaits) {
  start_openai_sign_in();
  const std::string state = snapshot().state;
  const std::string not_found = page_body("Неизвестный callback");
  // The whole reply, head included, once.
  EXPECT_EQ(fetch(AF_INET, port, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"),
            "HTTP/1.1 404 Not Found\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Content-Length: " +
                std::to_string(not_found.size()) +
                "\r\n"
                "Cache-Control: no-store\r\n"
                "X-Frame-Options: SAMEORIGIN\r\n"
                "X-Content-Type-Options: nosniff\r\n"
                "Referrer-Policy: no-referrer\r\n"
                "Content-Security-Policy: script-src 'self' 'unsafe-inline'; object-src 'none'; "
                "base-uri 'none'; frame-ancestors 'self'\r\n"
                "Cross-Origin-Resource-Policy: same-origin\r\n"
                "Connection: close\r\n"
                "\r\n" +
                not_found);

  struct Case {
    const char* name;
    int family;
    std::string request;
  };
  // Carries the right state and a code, so the first two cases are turned away for their method
  // and nothing else.
  const std::string callback = "/auth/callback?state=" + state + "&code=abc";
  const std::vector<Case> cases = {
      {"POST to the callback", AF_INET,
       "POST " + callback + " HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"},
      {"lower-case method", AF_INET, "get " + callback + " HTTP/1.1\r\n\r\n"},
      {"callback path without a query", AF_INET, "GET /auth/callback HTTP/1.1\r\n\r\n"},
      {"longer path", AF_INET, "GET /auth/callbacks?state=" + state + " HTTP/1.1\r\n\r\n"},
      {"no request line end", AF_INET, "GET"},
      {"over IPv6", AF_INET6, "GET / HTTP/1.1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.family == AF_INET6 && !sign_in_test::ipv6_loopback_available()) continue;
    // Closing the sending side tells the listener that nothing more will come; the bare "GET" case
    // has no line end and would otherwise look like a request still arriving.
    const std::string reply = fetch(c.family, port, c.request, /*close_sending=*/true);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(sign_in_test::reply_body(reply), not_found);
    // Checked after every request, because the listener has to go on serving until the real
    // callback comes.
    EXPECT_EQ(snapshot().status, "waiting");
  }
}

TEST_F(SignIn, RefusedCallbacksKeepTheSignInWaiting) {
  start_openai_sign_in();
  const std::string state = snapshot().state;
  std::string wrong = state;
  // Changes the last digit and keeps the length at 64: a final '0' becomes '1', and any other
  // digit becomes '0'.
  wrong[63] = wrong[63] == '0' ? '1' : '0';

  struct Case {
    const char* name;
    std::string query;
    std::string message;
  };
  // A repeated state counts by its first value, so a wrong one is not rescued by a right one
  // behind it. Empty code and error values are treated like missing ones.
  const std::vector<Case> cases = {
      {"state off by one digit", "state=" + wrong + "&code=abc",
       "Некорректный state. Откройте вход из Kelvaris заново."},
      {"no state", "code=abc", "Некорректный state. Откройте вход из Kelvaris заново."},
      {"state given twice, first wrong", "state=" + wrong + "&state=" + state + "&code=abc",
       "Некорректный state. Откройте вход из Kelvaris заново."},
      {"no code", "state=" + state, "Не получен код авторизации."},
      {"empty code and error", "state=" + state + "&code=&error=", "Не получен код авторизации."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply =
        fetch(AF_INET, port, "GET /auth/callback?" + c.query + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(sign_in_test::reply_body(reply), page_body(c.message));
    const OpenAiSignInState now = snapshot();
    EXPECT_EQ(now.status, "waiting");
    EXPECT_EQ(now.state, state);
    // The verifier has to survive a refused callback, since the genuine one can still follow and
    // needs it for the exchange.
    EXPECT_EQ(now.code_verifier.size(), 64u);
  }
}

// The state is correct here, which is what lets the error end the attempt; a callback with a wrong
// state leaves it waiting.
TEST_F(SignIn, BrowserErrorEndsTheSignInEvenWithACode) {
  start_openai_sign_in();
  const std::string state = snapshot().state;
  const std::string reply =
      fetch(AF_INET, port,
            "GET /auth/callback?code=abc&error=access_denied&state=" + state + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(sign_in_test::reply_body(reply), page_body("Вход отклонён в браузере."));
  const OpenAiSignInState now = snapshot();
  EXPECT_EQ(now.status, "error");
  EXPECT_EQ(now.error, "Вход отклонён в браузере.");
  // The listener goes, and with SO_REUSEADDR the served connection's
  // TIME_WAIT does not keep the next start out of the port.
  start_when_port_frees();
  EXPECT_EQ(snapshot().status, "waiting");
}

TEST_F(SignIn, CallbackOfAnotherAttemptOrProfileIsExpired) {
  start_openai_sign_in();
  const OpenAiSignInState before = snapshot();
  // Valid for the open attempt, so each refusal below comes from the attempt number or the profile
  // alone.
  const std::string query = "state=" + before.state + "&code=abc";
  const std::string expired = "Вход истёк или уже завершён.";

  try {
    // Called directly because a test can then pass an attempt number that differs from the current
    // one, as a late callback would after a cancel and its increment.
    complete_openai_sign_in(query, before.attempt + 1);
    ADD_FAILURE() << "another attempt was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), expired);
  }
  {
    const ProfileScope other(ProfileRef{"account-" + std::string(64, 'b'), 3});
    try {
      complete_openai_sign_in(query, before.attempt);
      ADD_FAILURE() << "another profile's callback was accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), expired);
    }
  }
  const OpenAiSignInState after = snapshot();
  EXPECT_EQ(after.status, "waiting");
  // An expired callback must not use up the verifier of the attempt that is still open.
  EXPECT_EQ(after.code_verifier, before.code_verifier);
}

TEST_F(SignIn, CancelFreesThePortOnceTheListenerNoticesIt) {
  start_openai_sign_in();
  // Keep the callback thread busy with a connection whose request is not
  // complete, so that its listeners are certainly still open below.
  net::UniqueSocket pending(net::connect_loopback(port));
  ASSERT_TRUE(pending.valid());
  // Ends the request line but not the head, which needs an empty line; the thread therefore keeps
  // reading.
  const std::string head = "GET / HTTP/1.1\r\n";
  ASSERT_EQ(net::send_some(pending.get(), head.data(), head.size()),
            static_cast<long>(head.size()));
  // Gives the callback thread time to accept the connection and begin reading before the cancel.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  cancel();
  // The cancel changes the state and leaves the sockets alone, so the refusal now names the busy
  // port instead of an open sign-in.
  expect_start_error(sign_in_test::port_busy_text(port));
  EXPECT_EQ(snapshot().status, "cancelled");

  // Completes the head: together with the first part it reads "GET / HTTP/1.1", a line end and an
  // empty line.
  const std::string rest = "\r\n";
  net::send_some(pending.get(), rest.data(), rest.size());
  // The connection accepted before the cancel still gets its page, and reading to the end waits
  // until the listener has closed it.
  EXPECT_EQ(sign_in_test::reply_body(sign_in_test::read_all(pending.get())),
            page_body("Неизвестный callback"));
  start_when_port_frees();
  EXPECT_EQ(snapshot().status, "waiting");
}

TEST_F(SignIn, PortHeldElsewhereRefusesTheStart) {
  struct Case {
    const char* name;
    int family;
    const char* address;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", AF_INET, "127.0.0.1", sign_in_test::port_busy_text(port)},
      {"0.0.0.0", AF_INET, "0.0.0.0", sign_in_test::port_busy_text(port)},
      {"[::1]", AF_INET6, "::1",
       "Порт " + std::to_string(port) + " занят другим входом на IPv6 localhost."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.family == AF_INET6 && !sign_in_test::ipv6_loopback_available()) continue;
    {
      // Lives in its own block so that the port is released before the check that follows it.
      const net::UniqueSocket holder(hold_port(c.family, c.address, port));
      ASSERT_TRUE(holder.valid());
      expect_start_error(c.message);
      const OpenAiSignInState state = snapshot();
      // A port conflict leaves the state as SetUp made it, with no attempt counted, unlike a
      // failed callback thread, which ends in "error".
      EXPECT_EQ(state.status, "off");
      EXPECT_EQ(state.attempt, 0u);
    }
    // Nothing of the refused start stays open.
    EXPECT_TRUE(sign_in_test::port_is_free(port));
  }
}

TEST_F(SignIn, DeadlineEndsTheWaitAndAllowsANewStart) {
  start_openai_sign_in();
  {
    const std::lock_guard lock(sign_in_mutex);
    // Moves the deadline into the past instead of waiting ten minutes. The lock is needed because
    // the callback thread reads the same state.
    openai_sign_in_state.deadline_ms = get_time_ms() - 1;
  }
  ASSERT_TRUE(wait_for_status("error"));
  EXPECT_EQ(snapshot().error, "Время ожидания входа истекло.");
  start_when_port_frees();
  // The first start made it 1 and the second 2; neither the timeout nor starts refused for a busy
  // port add to it.
  EXPECT_EQ(snapshot().attempt, 2u);
}

// The state is planted by hand with no thread behind it, so nothing would ever end this attempt. A
// start has to judge it by its deadline and not by its status alone.
TEST_F(SignIn, StaleWaitingStatusPastItsDeadlineDoesNotBlockAStart) {
  {
    const std::lock_guard lock(sign_in_mutex);
    openai_sign_in_state.status = "exchanging";
    openai_sign_in_state.deadline_ms = get_time_ms() - 1;
  }
  // Can start directly, without waiting for the port, because no listener was opened before.
  EXPECT_NO_THROW(start_openai_sign_in());
  EXPECT_EQ(snapshot().status, "waiting");
}

TEST_F(SignIn, ProfileSwitchEndsTheWait) {
  start_openai_sign_in();
  // The deadline is still minutes away, so it is the switch that ends the wait, with the same
  // message as a timeout.
  set_active_profile_for_tests({"account-" + std::string(64, 'c'), 2}, 0);
  ASSERT_TRUE(wait_for_status("error"));
  EXPECT_EQ(snapshot().error, "Время ожидания входа истекло.");
  EXPECT_TRUE(wait_for_port_free());
}

TEST_F(SignIn, RefusedCallbackThreadGivesThePortBack) {
  set_callback_thread_failure_for_tests(true);
  EXPECT_THROW(start_openai_sign_in(), std::system_error);
  // Switched off before the checks so that the second start gets its thread; TearDown resets it as
  // well.
  set_callback_thread_failure_for_tests(false);
  const OpenAiSignInState state = snapshot();
  EXPECT_EQ(state.status, "error");
  EXPECT_FALSE(state.error.empty());
  EXPECT_TRUE(state.code_verifier.empty());
  // Checked once, without polling: no thread was started that could let go of the port later, so
  // it must be free when the start has thrown.
  EXPECT_TRUE(sign_in_test::port_is_free(port));
  EXPECT_NO_THROW(start_openai_sign_in());
  EXPECT_EQ(snapshot().status, "waiting");
}

// The one test on the port the program uses by default; CTest runs it under
// a lock of that port (the suite name's ending selects it).
class SignInOnDefaultPort : public SignInFixture {
  // SetUp calls this instead of searching for a free port, so the tests of this class fail if
  // another program holds 1455.
  int choose_port() override { return 1455; }
};

TEST_F(SignInOnDefaultPort, ListensOnAndNamesPort1455) {
  EXPECT_EQ(get_setting("oauth_callback_port"), "1455");
  const nlohmann::json reply = start_openai_sign_in();
  EXPECT_EQ(reply["callbackPort"], 1455);
  EXPECT_EQ(get_openai_redirect_uri(), "http://localhost:1455/auth/callback");
  // The closing "&" is part of the search, so a longer path or an extra suffix would not match.
  EXPECT_NE(reply["url"].get<std::string>().find(
                "&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback&"),
            std::string::npos);
  EXPECT_EQ(sign_in_test::reply_body(fetch(AF_INET, 1455, "GET / HTTP/1.1\r\n\r\n")),
            page_body("Неизвестный callback"));
  cancel();
  // The holder below cannot bind while the cancelled sign-in is still listening, so the port has
  // to be free first.
  ASSERT_TRUE(wait_for_port_free());

  // Closed at the end of the test body, before TearDown waits for the port to be free.
  const net::UniqueSocket holder(hold_port(AF_INET, "127.0.0.1", 1455));
  ASSERT_TRUE(holder.valid());
  expect_start_error("Порт 1455 занят. Завершите другой вход в ChatGPT и повторите попытку.");
}

}  // namespace
}  // namespace kelvaris
