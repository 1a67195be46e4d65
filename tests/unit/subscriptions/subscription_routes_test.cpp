// The route handler's own rules that need a profile other than the fresh guest
// or a running Claude Code login: the account-profile gate, the stale-profile
// check, and handing the Claude code to the login without ever blocking.
#include "subscriptions/subscription_routes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "host/core/globals.h"
#include "host/core/helpers.h"
#include "host/core/profile.h"
#include "subscriptions/sign_in.h"
#include "tests/support/temp_folder.h"

namespace kelvaris {
namespace {

using nlohmann::json;

const ProfileRef kAccount{"account-" + std::string(64, 'a'), 3};

class SubscriptionRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_root = temp_.path();
    set_active_profile_for_tests({"guest", 1}, 0);
  }
  void TearDown() override {
    {
      std::lock_guard lock(sign_in_mutex);
      claude_code_sign_in_stdin = -1;
      claude_code_sign_in_profile = {"guest", 1};
      claude_code_sign_in_state = {{"status", "off"}};
    }
    set_active_profile_for_tests({"guest", 1}, 0);
    data_root.clear();
  }
  static json call(const std::string& action, const std::string& body) {
    return handle_subscriptions(action, body, "");
  }
  testing::TempFolder temp_;
};

TEST_F(SubscriptionRoutesTest, AccountProfileNeverReachesTheUsersOwnCommandLineTools) {
  set_active_profile_for_tests(kAccount, get_tick_count_ms() + 60000);
  ProfileScope scope(kAccount);
  EXPECT_EQ(call("cli-status", R"({"provider":"gemini"})"),
            json({{"ok", true}, {"installed", false}, {"connected", false}}));
  // Even a provider the guest would be refused gets the same quiet answer.
  EXPECT_EQ(call("cli-status", R"({"provider":"nobody"})")["installed"], false);
  for (const char* action : {"cli-login", "grok-request", "antigravity-quota", "install-agy"}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(call(action, R"({"provider":"xai"})"),
              json({{"ok", false},
                    {"error",
                     "Общая сессия Linux недоступна в профиле. Подключите API в настройках."}}));
  }
  // The gate comes before the body is read.
  EXPECT_EQ(call("install-agy", "not json")["ok"], false);
  EXPECT_EQ(call("unknown", "{}")["error"], "Unknown subscription action");
}

TEST_F(SubscriptionRoutesTest, AStaleProfileIsRefusedBeforeAnything) {
  ProfileScope scope(ProfileRef{"guest", 0});
  EXPECT_EQ(call("status", ""), json({{"ok", false}, {"error", "Profile changed"}}));
}

TEST_F(SubscriptionRoutesTest, TheClaudeCodeGoesToTheLoginWithoutBlocking) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Fill the pipe as a login that stopped reading would leave it.
  const int flags = ::fcntl(fds[1], F_GETFL);
  ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
  const std::string chunk(4096, 'x');
  while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
  }
  ::fcntl(fds[1], F_SETFL, flags);  // the runner's own end stays blocking
  {
    std::lock_guard lock(sign_in_mutex);
    claude_code_sign_in_stdin = fds[1];
    claude_code_sign_in_profile = {"guest", 1};
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call("claude-code", R"({"code":"abc#123"})"),
            json({{"ok", false}, {"error", "Не удалось передать код Claude Code."}}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(::fcntl(fds[1], F_GETFL) & O_NONBLOCK, 0);

  // Once the login reads again the code arrives whole, with one line feed.
  std::string drained(1 << 20, '\0');
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  while (::read(fds[0], drained.data(), drained.size()) > 0) {
  }
  EXPECT_EQ(call("claude-code", R"({"code":"abc#123"})"), json({{"ok", true}}));
  char got[16] = {};
  EXPECT_EQ(::read(fds[0], got, sizeof got), 8);
  EXPECT_EQ(std::string(got, 8), "abc#123\n");

  // No code, or a login of another profile: nothing is written.
  EXPECT_EQ(call("claude-code", R"({"code":""})")["error"], "Нет активного входа Claude.");
  {
    std::lock_guard lock(sign_in_mutex);
    claude_code_sign_in_profile = kAccount;
  }
  EXPECT_EQ(call("claude-code", R"({"code":"x"})")["error"], "Нет активного входа Claude.");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace kelvaris
