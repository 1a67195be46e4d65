// Which sign-in pages the program hands to the desktop's URL launcher, and in
// what form. A fake "gio" on PATH records what it is given.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "host/core/helpers.h"
#include "subscriptions/sign_in.h"
#include "tests/fakes/fake_server.h"

namespace kelvaris {
namespace {

using fakes::ScopedEnv;

class OpenSignInUrl : public ::testing::Test {
 protected:
  std::string dir;
  std::string log;
  std::unique_ptr<ScopedEnv> path;
  std::unique_ptr<ScopedEnv> log_env;

  void SetUp() override {
    char pattern[] = "/tmp/kv-launcher-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    log = dir + "/launched";
    std::ofstream(dir + "/gio") << "#!/bin/sh\n"
                                   "[ \"$1\" = open ] || exit 2\n"
                                   "printf '%s' \"$2\" > \"$KV_LAUNCH_LOG\"\n"
                                   "exit \"${KV_LAUNCH_EXIT:-0}\"\n";
    ASSERT_EQ(chmod((dir + "/gio").c_str(), 0700), 0);
    path = std::make_unique<ScopedEnv>("PATH", dir + ":/bin:/usr/bin");
    log_env = std::make_unique<ScopedEnv>("KV_LAUNCH_LOG", log);
  }

  void TearDown() override {
    unlink(log.c_str());
    unlink((dir + "/gio").c_str());
    rmdir(dir.c_str());
  }

  // What the launcher got from the last opening, or "" (and no file).
  std::string launched() {
    const std::string text = load_file_bytes(log);
    unlink(log.c_str());
    return text;
  }
};

TEST_F(OpenSignInUrl, AllowedHostsOpenAsWrittenAfresh) {
  struct Case {
    std::string url;
    std::string launched;
  };
  const std::vector<Case> cases = {
      {"https://auth.openai.com/oauth/authorize?client_id=a&state=b",
       "https://auth.openai.com/oauth/authorize?client_id=a&state=b"},
      {"https://accounts.google.com/o/oauth2/auth", "https://accounts.google.com/o/oauth2/auth"},
      {"https://antigravity.google/signin", "https://antigravity.google/signin"},
      {"https://accounts.x.ai/sign-in", "https://accounts.x.ai/sign-in"},
      {"https://grok.com/", "https://grok.com/"},
      {"https://x.ai/", "https://x.ai/"},
      {"https://x.com/i/flow/login", "https://x.com/i/flow/login"},
      // Hosts compare without regard to case; the default port may be written.
      {"https://Auth.OpenAI.com/x", "https://Auth.OpenAI.com/x"},
      {"https://auth.openai.com:443/x", "https://auth.openai.com:443/x"},
      // What the launcher gets is the checked parse, not the text given.
      {"https://auth.openai.com", "https://auth.openai.com/"},
      {"https:/auth.openai.com/x", "https://auth.openai.com/x"},
      {"HTTPS://auth.openai.com/x", "https://auth.openai.com/x"},
      {"https://grok.com/a#frag", "https://grok.com/a#frag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_TRUE(open_sign_in_url(c.url));
    EXPECT_EQ(launched(), c.launched);
  }
}

TEST_F(OpenSignInUrl, EverythingElseIsRefusedUnopened) {
  const std::vector<std::string> urls = {
      "",
      "auth.openai.com/oauth/authorize",
      "http://auth.openai.com/",
      "ftp://auth.openai.com/",
      "javascript:alert(1)",
      "https://auth.openai.com:8443/",
      "https://auth.openai.com:80/",
      "https://user@auth.openai.com/",
      "https://user:secret@auth.openai.com/",
      "https://:secret@auth.openai.com/",
      // Sub-domains and look-alikes: never a suffix match.
      "https://evil.auth.openai.com/",
      "https://auth.openai.com.evil.example/",
      "https://notx.com/",
      "https://openai.com/",
      "https://auth.openai.com./",
      "https://evil.example/#@auth.openai.com",
      "https://evil.example/?@auth.openai.com",
      // Bytes that another parser may read differently from libcurl.
      "https://auth.openai.com\\@evil.example/",
      "https://auth.openai.com/\\evil.example",
      "https://evil.example\\.auth.openai.com/",
      "https://auth.openai.com /",
      " https://auth.openai.com/",
      "https://auth.openai.com/\t",
      "https://auth.openai.com/\r\nx",
      std::string("https://auth.openai.com/\0x", 26),
      "https://auth.openai.com/\x7f",
      "https://auth.openai.com/\x01",
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(open_sign_in_url(url));
    EXPECT_EQ(launched(), "");
  }
}

TEST_F(OpenSignInUrl, LauncherFailureIsReported) {
  const ScopedEnv fails("KV_LAUNCH_EXIT", "1");
  EXPECT_FALSE(open_sign_in_url("https://grok.com/"));
  EXPECT_EQ(launched(), "https://grok.com/");

  const ScopedEnv no_launcher("PATH", "/nonexistent");
  EXPECT_FALSE(open_sign_in_url("https://grok.com/"));
}

}  // namespace
}  // namespace kelvaris
