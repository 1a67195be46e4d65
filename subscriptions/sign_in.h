#pragma once
// The ChatGPT sign-in (authorization code with PKCE over a loopback callback
// on oauth_callback_port), the Claude Code sign-in's shared state, and the
// guarded opening of provider sign-in pages.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "host/core/profile.h"

namespace kelvaris {

struct OpenAiSignInState {
  std::string state;          // OAuth "state": 64 hex digits
  std::string code_verifier;  // PKCE verifier: 64 hex digits; emptied when done
  std::string status = "off";  // off, waiting, exchanging, connected, error, cancelled
  std::string error;
  int64_t deadline_ms = 0;  // ms since 1970
  uint64_t attempt = 0;     // +1 on every start and cancel
};

// Guards both sign-ins' state below. Taken before subscription_store_mutex.
extern std::mutex sign_in_mutex;
extern OpenAiSignInState openai_sign_in_state;
extern ProfileRef openai_sign_in_profile;
// The loopback port of the redirect URI and of the listeners: the
// "oauth_callback_port" setting (1455).
extern int oauth_callback_port;

// The Claude Code sign-in: its state object ({"status": "off"} at start), its
// owner, the write end of the running login's standard input (-1: none), and
// whether its worker runs.
extern nlohmann::json claude_code_sign_in_state;
extern ProfileRef claude_code_sign_in_profile;
extern int claude_code_sign_in_stdin;
extern bool claude_code_sign_in_busy;

nlohmann::json start_openai_sign_in();
// "http://localhost:<port>/auth/callback"
std::string get_openai_redirect_uri();
// The callback thread's body; owns the listeners (ipv6 may be -1).
void run_openai_callback_server(int ipv4_listener, int ipv6_listener, uint64_t attempt,
                                ProfileRef owner);
nlohmann::json complete_openai_sign_in(std::string_view query, uint64_t attempt);
// Opens an https sign-in page of one of the allowed hosts; false otherwise.
bool open_sign_in_url(std::string_view url);

// Test seam: makes every later start fail as if the system refused the
// callback thread (true), or work again (false).
void set_callback_thread_failure_for_tests(bool fail);

}  // namespace kelvaris
