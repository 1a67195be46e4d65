#pragma once
// What the rest of the program uses of the subscriptions: the per-profile
// credential store, the effort rule and where Claude Code lives.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaris {

// One JSON object per profile: "openai" and "anthropic" credentials, and
// "disabledLocal" (provider id -> true once the user disconnected it, so the
// user's own CLI login for it stops counting). Unknown keys survive a save.
using SubscriptionStore = nlohmann::json;
// {"access","refresh","expires" (ms since 1970),"clientId","accountId","label",
//  "source","type":"oauth"}; "expires" 0 makes the next lookup refresh it.
using SubscriptionCredential = nlohmann::json;

// Guards the store file and every load, change and save sequence. Taken after
// sign_in_mutex and before the profile mutex.
extern std::mutex subscription_store_mutex;

// The calling thread's profile's store ({} when there is no file). The caller
// holds subscription_store_mutex. Throws std::runtime_error: "Profile changed",
// "<platform> could not decrypt Kelvaris credentials for this user",
// "Invalid credential store".
SubscriptionStore load_subscription_store();
// Seals and atomically replaces the store file (0600 in a 0700 folder). The
// caller holds subscription_store_mutex. Throws "Profile changed",
// "<platform> credential encryption failed", "Cannot save protected credentials".
void save_subscription_store(const SubscriptionStore& store);
// The provider's ("openai" or "anthropic") credential, usable for more than
// 90 s: the stored one, else the local CLI's, else the stored one refreshed
// (and saved into `store` and the file). The caller holds the mutex and loaded
// `store`. Throws the texts of the credential store.
SubscriptionCredential get_usable_credential(SubscriptionStore& store, std::string_view provider);

// The request's "reasoning" as an effort level, or "" (see the requests).
// Throws nlohmann::json::type_error when "reasoning" is not a string.
std::string normalize_reasoning_effort(const nlohmann::json& request, bool for_claude);

// Appends "--effort" and the level to a Claude Code command line when the
// options' "reasoning" names a level Claude Code accepts ("extra" is "xhigh");
// nothing otherwise, also for options of the wrong shape. Never throws except
// for lack of memory.
void append_claude_code_effort_args(std::vector<std::string>& args, const nlohmann::json& options);

// The full path of the Claude Code executable, or "" when none is installed.
std::string find_claude_code_exe();

// The first absolute folder of PATH holding an executable regular file
// `name`, joined with it; "" when none does.
std::string find_executable_on_path(std::string_view name);

// The full path of the official Codex CLI, or "" when none is found: the
// private copy under the data root (only with its "installed.ok" marker), then
// "codex" in the absolute folders of PATH, ~/.local/bin and ~/.npm-global/bin.
// Only executable regular files count.
std::string find_codex_exe();
// Where the private copy's program lies (data root, "codex-runtime").
std::string get_codex_runtime_exe_path();

// The program's own environment as "NAME=value" entries in name order, with
// each change applied in name order: every entry of that name in any letter
// case removed, then, unless the value is empty, the change's spelling added.
// The changes' values are wiped on the way.
std::vector<std::string> build_environment_entries(std::map<std::string, std::string> changes);

// Streams an https `url` into the open file through the shared transfer
// set-up; the body's SHA-512 in lower-case hex, or "" when the transfer
// failed, was cancelled (asked on every progress call) or did not answer 200.
std::string download_with_sha512(const std::string& url, int fd, long timeout_ms,
                                 const std::function<bool()>& cancelled);

// {"ok","exitCode","output","timedOut"} of a hidden child process run to the
// end: "ok" only for exit code 0 without a time-out; 124 after the time limit,
// 125 after a cancel or a profile change; "output" holds standard output and
// standard error together, at most about 4 MiB.
using ProcessResult = nlohmann::json;

// Runs an official command-line tool (exe_path, or Claude Code when empty) in
// the profile's private "claude-runtime" folder, in a process group of its own
// that dies with the run, with the provider variables removed from the
// environment and env_overrides applied (an empty value only removes). Outside
// login mode stdin_text is written and the input closed; in login mode the
// input stays open for the sign-in code (claude_code_sign_in_stdin). timeout_ms
// 0: 600,000, or 10,000 in catalog mode. Throws std::runtime_error when the
// child cannot be started.
ProcessResult run_cli_process(const std::vector<std::string>& args, std::string_view stdin_text,
                              const std::map<std::string, std::string>& env_overrides,
                              bool login_mode, const std::string& exe_path, bool publish_log,
                              std::atomic<bool>* cancel_flag, bool catalog_mode,
                              uint32_t timeout_ms);
// Writes the payload to the pipe in pieces of at most 16 KiB until done or a
// write fails, then closes the pipe (the child's end of input).
void run_pipe_payload_writer(int pipe_fd, std::string_view payload);

}  // namespace kelvaris
