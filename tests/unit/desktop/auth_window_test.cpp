/*
 * Checks where the sign-in window is placed and which navigation addresses end the sign-in.
 */
#include "host/desktop/auth_window.h"

#include <gtest/gtest.h>

namespace kelvaris {
namespace {

// The expected points fit a window of 540 by 780: for the first case x is 100 + (1280 - 540) / 2 =
// 470 and y is 50 + (820 - 780) / 2 = 70. A smaller main window makes the offset negative.
TEST(AuthWindow, CentresOnTheMainWindow) {
  const struct {
    WindowRect main;
    int x, y;
  } cases[] = {
      {{100, 50, 1280, 820}, 470, 70},
      {{}, -270, -390},                 // no main window: around the screen origin
      {{0, 0, 541, 781}, 0, 0},         // odd remainders are dropped
      {{-1920, 0, 300, 400}, -2040, -190},  // a smaller main window on a left screen
  };
  for (const auto& c : cases) {
    const ScreenPoint origin = auth_window_origin(c.main);
    EXPECT_EQ(origin.x, c.x) << c.main.x << "," << c.main.y << " " << c.main.width;
    EXPECT_EQ(origin.y, c.y) << c.main.x << "," << c.main.y << " " << c.main.height;
  }
}

TEST(AuthWindow, OnlyLoopbackCallbacksEndTheSignIn) {
  const struct {
    const char* uri;
    bool ends;
  } cases[] = {
      {"http://localhost:1455/auth/callback?code=x", true},
      {"http://127.0.0.1:1455/auth/callback", true},
      {"http://localhost:", true},
      {"http://LOCALHOST:1455/auth/callback", false},
      {"HTTP://localhost:1455/", false},
      {"https://localhost:1455/", false},
      {"http://localhost/auth/callback", false},  // no port
      {"http://localhost.example:1455/", false},
      {"http://127.0.0.2:1455/", false},
      {"http://127.0.0.10:1455/", false},
      {"http://[::1]:1455/", false},
      {"https://auth.example/?next=http://localhost:1455/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(navigation_ends_sign_in(c.uri), c.ends) << c.uri;
}

}  // namespace
}  // namespace kelvaris
