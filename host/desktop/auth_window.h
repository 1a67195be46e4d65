#pragma once
// The sign-in window's rules without a display: where it goes over the main
// window, and which addresses end a sign-in. Pop-ups reach it only through
// popup_goes_to_auth_window (view_rules.h).
#include <string_view>

#include "host/desktop/desktop_port.h"

namespace kelvaris {

inline constexpr const char* auth_window_title = "Kelvaris — вход в аккаунт";
inline constexpr int auth_window_width = 540;
inline constexpr int auth_window_height = 780;
// How long the loopback page of a finished sign-in stays visible.
inline constexpr unsigned auth_close_delay_ms = 1600;

// The main window's outer rectangle; all zero when there is none.
struct WindowRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The sign-in window's origin, centred on the main window (integer division,
// so around the screen origin when there is no main window).
ScreenPoint auth_window_origin(const WindowRect& main);

// A navigation to a loopback callback ("http://localhost:" or
// "http://127.0.0.1:", exact and case-sensitive) means the site has handed
// the sign-in back to a local program: the window closes shortly after.
bool navigation_ends_sign_in(std::string_view uri);

}  // namespace kelvaris
