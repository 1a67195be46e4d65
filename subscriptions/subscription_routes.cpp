// "/api/subscriptions/<action>": the page's one way into the subscriptions.
#include "subscriptions/subscription_routes.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>
#include <string>

#include "host/core/globals.h"
#include "host/core/helpers.h"
#include "host/core/not_implemented.h"
#include "host/core/profile.h"
#include "subscriptions/chatgpt_requests.h"
#include "subscriptions/claude_code.h"
#include "subscriptions/claude_sign_in.h"
#include "subscriptions/cli_tools.h"
#include "subscriptions/credential_store.h"
#include "subscriptions/model_catalogues.h"
#include "subscriptions/sign_in.h"
#include "subscriptions/subscriptions.h"

namespace kelvaris {
namespace {

using nlohmann::json;

// Turns one page action into a call on the subscription modules and its outcome into one JSON
// object. handle_subscriptions checks the profile, applies the limits of private profiles, parses
// the body and picks the provider; dispatch then selects the action by name. Failures travel as
// exceptions and become {"ok":false,"error":…} at the entry point. Sign-in state is read and
// changed under sign_in_mutex, the credential store under subscription_store_mutex, and the status
// report takes the two in turn instead of nesting them.
constexpr const char* kUnknownProvider = "Unknown subscription provider";
// The user's own command-line logins belong to the shared system session.
const std::string kProfileOnlyCli = std::string("Общая сессия ") + platform_name +
                                    " недоступна в профиле. Подключите API в настройках.";

// Exact, case-sensitive ids. "gemini" and "xai", which the command-line actions accept, do not
// count here.
bool is_known_provider(const std::string& provider) {
  return provider == "openai" || provider == "anthropic";
}

// The text reaches the page as the reply's "error". [[noreturn]] lets functions that return json
// end in this call without a return value.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Writes "code\n" to the running Claude Code login's standard input without
// ever blocking: a login that stopped reading must not hold sign_in_mutex (and
// with it the status and every sign-in) forever. A second, non-blocking open of
// the same pipe leaves the runner's own descriptor as it is, and a write of at
// most PIPE_BUF bytes to a pipe is all or nothing.
bool write_code_without_blocking(int pipe_fd, const std::string& code) {
  const std::string line = code + "\n";
  // The newline counts: with Linux's PIPE_BUF of 4096, a code of 4095 bytes fits and one of 4096
  // is refused.
  if (line.size() > PIPE_BUF) return false;
  const std::string self = "/proc/self/fd/" + std::to_string(pipe_fd);
  // dup() would not do: duplicates share their status flags, so O_NONBLOCK would reach the
  // runner's descriptor too. O_CLOEXEC keeps this write end out of programs started meanwhile,
  // where it would hold back the login's end of input.
  const int fd = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t written;
  // An interrupted write has delivered nothing, so repeating it cannot send the code twice. A full
  // pipe gives EAGAIN, which leaves the loop and returns false.
  do {
    written = ::write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  ::close(fd);
  return written == static_cast<ssize_t>(line.size());
}

// "ok" means that the code was put into the login's pipe, not that Claude Code accepted it. The
// lock is held over the write so that the descriptor checked is the one written to.
json claude_code_action(const json& body) {
  const std::string code = body.value("code", std::string());
  std::lock_guard lock(sign_in_mutex);
  // The owner check keeps one profile from feeding a code into a login another profile started.
  if (!is_profile_ref_current(claude_code_sign_in_profile) || claude_code_sign_in_stdin < 0 ||
      code.empty())
    fail("Нет активного входа Claude.");
  if (!write_code_without_blocking(claude_code_sign_in_stdin, code))
    fail("Не удалось передать код Claude Code.");
  return json{{"ok", true}};
}

json cancel_action(const std::string& provider) {
  std::lock_guard lock(sign_in_mutex);
  if (provider == "openai") {
    if (!is_profile_ref_current(openai_sign_in_profile)) fail("No active login");
    openai_sign_in_state.status = "cancelled";
    // Makes the number given to a running callback stale: a sign-in started as attempt 3 is
    // followed by 4, so work still holding 3 can tell it was cancelled.
    ++openai_sign_in_state.attempt;
    openai_sign_in_state.code_verifier.clear();
  } else {
    if (!is_profile_ref_current(claude_code_sign_in_profile)) fail("No active login");
    // Replaces the whole object, so details left by the running sign-in go with it.
    claude_code_sign_in_state = json{{"status", "cancelled"}};
  }
  return json{{"ok", true}};
}

// Load, change and save happen under one lock, so no other holder's change is overwritten. Erasing
// an absent credential does nothing, which makes a repeated disconnect harmless.
json disconnect_action(const std::string& provider) {
  std::lock_guard lock(subscription_store_mutex);
  SubscriptionStore store = load_subscription_store();
  store.erase(provider);
  // Without this flag the status would fall back to the user's own CLI login and show the provider
  // as connected again.
  store["disabledLocal"][provider] = true;
  save_subscription_store(store);
  return json{{"ok", true}, {"syncError", ""}};
}

json sync_action() {
  std::lock_guard lock(subscription_store_mutex);
  // Loaded only for its exceptions: a store that cannot be read turns the answer into an error.
  load_subscription_store();
  return json{{"ok", true}, {"errors", json::array()}};
}

json status_action() {
  // Must come before the lock below: it takes sign_in_mutex itself, which is not recursive, and
  // then the store mutex.
  json report = get_subscription_status();
  std::lock_guard lock(sign_in_mutex);
  // A login owned by another profile is reported as "off", not revealed.
  report["claudeLogin"] = is_profile_ref_current(claude_code_sign_in_profile)
                              ? claude_code_sign_in_state
                              : json{{"status", "off"}};
  return report;
}

json dispatch(const std::string& action, const json& body, const std::string& provider) {
  if (action == "status") return status_action();
  if (action == "browser") {
    if (!open_sign_in_url(body.value("url", std::string())))
      fail("Не удалось открыть страницу входа в браузере.");
    return json{{"ok", true}};
  }
  // The Antigravity and Grok command-line tools.
  if (action == "grok-request") return run_grok_request(body);
  if (action == "antigravity-quota") return get_antigravity_quota();
  if (action == "install-agy") {
    install_antigravity_cli();
    return json{{"ok", true}};
  }
  // Private profiles never get here: handle_subscriptions has already answered or refused both
  // actions.
  if (action == "cli-status" || action == "cli-login") {
    if (provider != "gemini" && provider != "xai") fail("Unknown CLI provider");
    return action == "cli-status" ? probe_cli_status(provider) : start_cli_login(provider);
  }
  if (action == "start") {
    if (provider == "openai") return start_openai_sign_in();
    if (provider == "anthropic") return start_claude_sign_in();
    fail(kUnknownProvider);
  }
  if (action == "import-claude") return import_claude_code_credential();
  if (action == "claude-code") return claude_code_action(body);
  if (action == "cancel") return cancel_action(provider);
  if (action == "disconnect") return disconnect_action(provider);
  if (action == "models") {
    // Only the two subscriptions have catalogues; anything else would send
    // one provider's token to the other's backend.
    if (!is_known_provider(provider)) fail(kUnknownProvider);
    return list_subscription_models(provider);
  }
  if (action == "sync") return sync_action();
  if (action == "request") {
    if (provider == "openai") return run_openai_chat_request(body);
    if (provider == "anthropic") return run_claude_code_chat_request(body);
    fail(kUnknownProvider);
  }
  fail("Unknown subscription action");
}

// Describes a stored credential, so not connected reads "expired" here, while "off" is kept for a
// provider with nothing stored. A missing label falls back to the provider id.
json entry_from(const SubscriptionCredential& credential, std::string_view provider,
                bool connected, const std::string& error) {
  return json{{"connected", connected},
              {"status", connected ? "connected" : "expired"},
              {"label", credential.value("label", std::string(provider))},
              {"expires", credential.value("expires", int64_t{0})},
              {"source", credential.value("source", std::string())},
              {"error", error}};
}

}  // namespace

json handle_subscriptions(std::string_view action, std::string_view body_text,
                          std::string_view query) {
  try {
    if (!is_profile_ref_current(get_thread_profile())) fail("Profile changed");
    const std::string name(action);
    if (!is_shared_windows_session()) {
      // A plain "not installed" instead of an error, so asking for the status in a private profile
      // does not fail; the actions that would use the tools do.
      if (name == "cli-status") return json{{"ok", true}, {"installed", false}, {"connected", false}};
      if (name == "cli-login" || name == "grok-request" || name == "antigravity-quota" ||
          name == "install-agy")
        fail(kProfileOnlyCli);
    }
    // An empty body must be handled apart, since json::parse throws on empty text.
    const json body = body_text.empty() ? json::object() : json::parse(body_text);
    // The body's provider wins over the query's. A body that is not an object, or a provider that
    // is not a string, throws here and becomes an error reply.
    const std::string provider =
        body.value("provider", get_query_param(query, "provider"));
    return dispatch(name, body, provider);
  } catch (const std::exception& error) {
    return json{{"ok", false}, {"error", error.what()}};
  }
}

// Locks sign_in_mutex itself, so the caller must not hold it. "expires" is the deadline of the
// sign-in attempt, not of a credential.
json get_openai_sign_in_state() {
  std::lock_guard lock(sign_in_mutex);
  if (!is_profile_ref_current(openai_sign_in_profile))
    return json{{"ok", true}, {"status", "off"}, {"error", ""}, {"expires", 0}};
  return json{{"ok", true},
              {"status", openai_sign_in_state.status},
              {"error", openai_sign_in_state.error},
              {"expires", openai_sign_in_state.deadline_ms}};
}

json get_subscription_status() {
  // Taken before the store lock because sign_in_mutex comes first in the lock order.
  const json login = get_openai_sign_in_state();
  std::lock_guard lock(subscription_store_mutex);
  json report{{"ok", true}, {"providers", json::object()}};
  SubscriptionStore store = load_subscription_store();
  const int64_t now = get_time_ms();
  for (const char* provider : {"openai", "anthropic"}) {
    json entry{{"connected", false}, {"status", "off"}};
    if (store.contains(provider)) {
      SubscriptionCredential credential = store[provider];
      std::string error;
      // Refreshes 90 s ahead: with now at 1,000,000, an expiry of 1,090,000 goes for a usable
      // credential and 1,090,001 is reported as stored. A missing expiry counts as 0.
      if (credential.value("expires", int64_t{0}) <= now + 90000) {
        try {
          // May save a refreshed credential, so even a status request can write the store file. If
          // it throws, the stored credential stays in place and the error is kept for this entry,
          // so the other provider is still reported.
          credential = get_usable_credential(store, provider);
        } catch (const std::exception& e) {
          error = e.what();
        }
      }
      // Time left is not enough after a failed refresh: a token with 60 s to go and an error is
      // still shown as "expired".
      const bool connected = error.empty() && now < credential.value("expires", int64_t{0});
      entry = entry_from(credential, provider, connected, error);
    }
    if (!entry["connected"].get<bool>() && is_local_import_enabled(store, provider)) {
      const SubscriptionCredential local = load_local_cli_credential(provider);
      // The local login needs only to be unexpired, with no 90 s margin. It replaces the whole
      // entry, including the error of a failed refresh.
      if (!local.empty() && now < local.value("expires", int64_t{0}))
        entry = json{{"connected", true},
                     {"status", "connected"},
                     {"label", local.value("label", std::string())},
                     {"expires", local.value("expires", int64_t{0})},
                     {"source", local.value("source", std::string())}};
    }
    // Added last because the local fallback above would discard it. The string_view makes this
    // compare text, not pointers.
    if (std::string_view(provider) == "anthropic")
      entry["cliInstalled"] = !find_claude_code_exe().empty();
    report["providers"][provider] = entry;
  }
  report["login"] = login;
  return report;
}

}  // namespace kelvaris
