// Placeholder: the ChatGPT sign-in is being built.
#include "subscriptions/sign_in.h"

#include <stdexcept>

#include "host/core/settings.h"

namespace kelvaris {

std::mutex sign_in_mutex;
OpenAiSignInState openai_sign_in_state;
ProfileRef openai_sign_in_profile{"guest", 1};
namespace {
int read_callback_port() {
  try {
    const int port = std::stoi(get_setting("oauth_callback_port"));
    if (port > 0 && port < 65536) return port;
  } catch (const std::exception&) {
  }
  return 1455;
}
}  // namespace
int oauth_callback_port = read_callback_port();
nlohmann::json claude_code_sign_in_state = {{"status", "off"}};
ProfileRef claude_code_sign_in_profile{"guest", 1};
int claude_code_sign_in_stdin = -1;
bool claude_code_sign_in_busy = false;

nlohmann::json start_openai_sign_in() { throw std::runtime_error("not_implemented"); }
std::string get_openai_redirect_uri() {
  return "http://localhost:" + std::to_string(oauth_callback_port) + "/auth/callback";
}
void run_openai_callback_server(int, int, uint64_t, ProfileRef) {}
nlohmann::json complete_openai_sign_in(std::string_view, uint64_t) {
  throw std::runtime_error("not_implemented");
}
bool open_sign_in_url(std::string_view) { return false; }

}  // namespace kelvaris
