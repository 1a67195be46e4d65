/*
 * Places and ends the sign-in window by plain arithmetic and prefix tests: a main window 1000 wide
 * at x 100 gives x 330.
 */
#include "host/desktop/auth_window.h"

namespace kelvaris {

ScreenPoint auth_window_origin(const WindowRect& main) {
  return {main.x + (main.width - auth_window_width) / 2,
          main.y + (main.height - auth_window_height) / 2};
}

bool navigation_ends_sign_in(std::string_view uri) {
  for (std::string_view prefix : {"http://localhost:", "http://127.0.0.1:"}) {
    if (uri.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

}  // namespace kelvaris
