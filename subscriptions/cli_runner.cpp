// The one way the subscriptions run an official command-line tool to its end:
// a cleaned environment, the profile's private working folder, the input fed
// from a writer thread (or kept open for a sign-in code), the output collected
// with a cap, and the whole process tree ended however the run ends.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "host/core/helpers.h"
#include "host/core/profile.h"
#include "host/core/settings.h"
#include "platform/child_processes.h"
#include "subscriptions/sign_in.h"
#include "subscriptions/subscriptions.h"

extern char** environ;

namespace kelvaris {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Provider switches that would send a tool somewhere other than the
// subscription the user signed in with.
constexpr std::array<std::string_view, 7> kRemovedVariables = {
    "ANTHROPIC_PROFILE",       "ANTHROPIC_FEDERATION_RULE_ID", "ANTHROPIC_ORGANIZATION_ID",
    "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX",       "CLAUDE_CODE_USE_FOUNDRY",
    "ANTHROPIC_BASE_URL"};
constexpr std::size_t kReadChunk = 4096;
// A writer that never pauses must not keep the loop from its checks.
constexpr int kChunksPerDrain = 64;
constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr std::size_t kOutputLimit = 4194304;
constexpr std::size_t kLogTail = 8000;
constexpr std::size_t kWriteChunk = 16384;
constexpr uint32_t kDefaultTimeoutMs = 600000;
constexpr uint32_t kCatalogTimeoutMs = 10000;
constexpr uint32_t kTimedOutCode = 124;
constexpr uint32_t kCancelledCode = 125;
constexpr std::string_view kCatalogRequestId = R"("request_id":"kelvaris-catalog")";
constexpr std::size_t kCatalogMinimumOutput = 31;

const char* const kNoClaudeCode =
    "Claude Code не установлен. Установите официальный Claude Code и повторите вход.";
const char* const kNoPipes = "Cannot create Claude process pipes";
const char* const kNotStarted = "Не удалось запустить Claude Code.";

// The program's own environment, cleaned and with the caller's changes, as
// "NAME=value" entries in name order.
std::vector<std::string> build_child_environment(
    const std::map<std::string, std::string>& overrides, bool login_mode,
    const std::string& runtime_folder) {
  std::map<std::string, std::string> changes;
  for (std::string_view name : kRemovedVariables) changes[std::string(name)] = "";
  for (const auto& [name, value] : overrides) {
    std::erase_if(changes, [&](const auto& entry) { return equals_ignoring_ascii_case(entry.first, name); });
    changes[name] = value;
  }
  // The sign-in writes its credentials where the profile keeps them.
  if (login_mode) changes["CLAUDE_CONFIG_DIR"] = runtime_folder;
  return build_environment_entries(changes);
}

}  // namespace

std::vector<std::string> build_environment_entries(std::map<std::string, std::string> changes) {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Searched from the second character, so a name may begin with "=".
    const std::size_t equals = text.size() > 1 ? text.find('=', 1) : std::string_view::npos;
    if (equals == std::string_view::npos) continue;
    environment[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
  }
  for (auto& [name, value] : changes) {
    std::erase_if(environment,
                  [&](const auto& entry) { return equals_ignoring_ascii_case(entry.first, name); });
    if (!value.empty()) environment[name] = value;
    explicit_bzero(value.data(), value.size());
  }
  std::vector<std::string> entries;
  entries.reserve(environment.size());
  for (auto& [name, value] : environment) {
    std::string& entry = entries.emplace_back();
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append(1, '=').append(value);
    explicit_bzero(value.data(), value.size());
  }
  return entries;
}

namespace {

// Finds `needle` in a text that only grows, looking at each byte about once.
class GrowingFind {
 public:
  explicit GrowingFind(std::string_view needle) : needle_(needle) {}
  bool found_in(const std::string& text) {
    if (found_) return true;
    if (text.find(needle_, from_) != std::string::npos) return found_ = true;
    if (text.size() >= needle_.size()) from_ = text.size() - needle_.size() + 1;
    return false;
  }

 private:
  std::string_view needle_;
  std::size_t from_ = 0;
  bool found_ = false;
};

bool ends_address(char c) {
  return c == '\x1b' || std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The first sign-in address a login prints: "https://", one of the sign-in
// hosts, "/" and everything up to the first white space or escape. The output
// only grows, so an address is searched from where the last look left off; one
// still running into the end of the output is published as it stands and
// looked at again once more has arrived.
class SignInAddressFinder {
 public:
  SignInAddressFinder()
      : hosts_{get_setting("claude_web_host"), get_setting("anthropic_console_host"),
               get_setting("claude_platform_host")} {}

  // The address, or "" while none has appeared.
  const std::string& find_in(const std::string& output) {
    if (complete_) return address_;
    static constexpr std::string_view kScheme = "https://";
    std::size_t at = output.find(kScheme, from_);
    for (; at != std::string::npos; at = output.find(kScheme, at + 1)) {
      const std::size_t host_at = at + kScheme.size();
      bool undecided = false;
      for (const std::string& host : hosts_) {
        const std::size_t path_at = host_at + host.size() + 1;
        const std::string_view seen = std::string_view(output).substr(host_at, host.size() + 2);
        const std::string wanted = host + "/";
        if (seen.size() < wanted.size() + 1) {
          // The output ends inside what could still become this address.
          if (std::string_view(wanted).substr(0, seen.size()) == seen) undecided = true;
          continue;
        }
        if (seen.substr(0, wanted.size()) != wanted || ends_address(output[path_at])) continue;
        std::size_t end = path_at;
        while (end < output.size() && !ends_address(output[end])) ++end;
        address_ = output.substr(at, end - at);
        complete_ = end < output.size();
        from_ = at;
        return address_;
      }
      if (undecided) {
        from_ = at;
        return address_;
      }
    }
    from_ = output.size() > kScheme.size() ? output.size() - kScheme.size() + 1 : 0;
    return address_;
  }

 private:
  std::array<std::string, 3> hosts_;
  std::string address_;
  std::size_t from_ = 0;
  bool complete_ = false;
};

bool sign_in_cancelled() {
  const auto status = claude_code_sign_in_state.find("status");
  return claude_code_sign_in_state.is_object() && status != claude_code_sign_in_state.end() &&
         *status == "cancelled";
}

// The published log keeps the first line its owner put there (where the
// installer came from) above the tail of the output.
std::string first_log_line() {
  std::lock_guard lock(sign_in_mutex);
  const auto log = claude_code_sign_in_state.find("log");
  if (!claude_code_sign_in_state.is_object() || log == claude_code_sign_in_state.end() ||
      !log->is_string())
    return {};
  const std::string& text = log->get_ref<const std::string&>();
  return text.substr(0, text.find('\n'));
}

std::string make_log(const std::string& first_line, const std::string& output) {
  const std::size_t tail = std::min(output.size(), kLogTail);
  std::string log = first_line;
  if (!log.empty()) log += '\n';
  log.append(output, output.size() - tail, tail);
  return log;
}

// Reads what the pipe holds, in chunks of at most 4 KiB. A chunk is kept
// whole while the output is under the limit and dropped after it, so a child
// that writes much never stalls on a full pipe. False once the pipe reports
// its end or an error: there is nothing more to watch.
bool drain_output(int fd, std::string& output, bool& grew) {
  char buffer[kReadChunk];
  for (int chunk = 0; chunk < kChunksPerDrain; ++chunk) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (got == 0) return false;
    if (output.size() < kOutputLimit) {
      output.append(buffer, static_cast<std::size_t>(got));
      grew = true;
    }
  }
  return true;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

void run_pipe_payload_writer(int pipe_fd, std::string_view payload) {
  std::size_t written = 0;
  while (written < payload.size()) {
    const std::size_t piece = std::min(payload.size() - written, kWriteChunk);
    const ssize_t done = ::write(pipe_fd, payload.data() + written, piece);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) break;
    written += static_cast<std::size_t>(done);
  }
  ::close(pipe_fd);
}

ProcessResult run_cli_process(const std::vector<std::string>& args, std::string_view stdin_text,
                              const std::map<std::string, std::string>& env_overrides,
                              bool login_mode, const std::string& exe_path, bool publish_log,
                              std::atomic<bool>* cancel_flag, bool catalog_mode,
                              uint32_t timeout_ms) {
  platform::PipedChildLaunch launch;
  launch.program = exe_path.empty() ? find_claude_code_exe() : exe_path;
  if (launch.program.empty()) throw std::runtime_error(kNoClaudeCode);
  launch.arguments = args;
  // Every tool runs in the profile's private folder, so nothing it leaves
  // behind lands where another profile or user could read it.
  launch.working_folder = get_thread_profile_dir() + "/claude-runtime";
  std::filesystem::create_directories(launch.working_folder);
  restrict_to_current_user(launch.working_folder);
  launch.environment = build_child_environment(env_overrides, login_mode, launch.working_folder);

  platform::PipedChild child;
  switch (child.start(launch)) {
    case platform::PipedChild::Start::started:
      break;
    case platform::PipedChild::Start::no_pipes:
      throw std::runtime_error(kNoPipes);
    case platform::PipedChild::Start::not_started:
      throw std::runtime_error(kNotStarted);
  }

  int login_input = -1;
  std::thread writer;
  if (login_mode) {
    // Kept open for the code the user pastes; the route that writes it must
    // never block on a login that stopped reading.
    login_input = child.take_input();
    ::fcntl(login_input, F_SETFL, ::fcntl(login_input, F_GETFL) | O_NONBLOCK);
    std::lock_guard lock(sign_in_mutex);
    claude_code_sign_in_stdin = login_input;
  } else if (stdin_text.empty()) {
    int input = child.take_input();
    close_fd(input);  // the end of input, at once
  } else {
    int input = child.take_input();
    try {
      writer = std::thread(run_pipe_payload_writer, input, stdin_text);
    } catch (...) {
      close_fd(input);
      throw;
    }
  }

  const std::string log_first_line = publish_log ? first_log_line() : std::string();
  std::optional<SignInAddressFinder> address_finder;
  if (login_mode) address_finder.emplace();
  GrowingFind catalog_id(kCatalogRequestId);
  GrowingFind line_feed("\n");
  const uint32_t limit_ms =
      timeout_ms != 0 ? timeout_ms : (catalog_mode ? kCatalogTimeoutMs : kDefaultTimeoutMs);

  const auto started = Clock::now();
  std::string output;
  bool watch_output = true;
  bool timed_out = false;
  bool ended_by_itself = false;
  std::optional<uint32_t> caused_code;
  for (;;) {
    bool grew = false;
    if (watch_output) watch_output = drain_output(child.output(), output, grew);

    // Output and the exit both wake this wait. After the exit only what the
    // pipe already holds is taken: a grandchild may keep it open for ever.
    if (child.wait(kPollInterval, watch_output)) {
      if (child.output_available() <= 0) {
        ended_by_itself = true;
        break;
      }
    }

    if (publish_log) {
      std::lock_guard lock(sign_in_mutex);
      if (grew) claude_code_sign_in_state["log"] = make_log(log_first_line, output);
      if (sign_in_cancelled()) {
        caused_code = kCancelledCode;
        break;
      }
    }
    if (login_mode) {
      const std::string& address = address_finder->find_in(output);
      std::lock_guard lock(sign_in_mutex);
      if (sign_in_cancelled()) {
        caused_code = kCancelledCode;
        break;
      }
      if (!address.empty()) claude_code_sign_in_state["url"] = address;
    }
    if (!is_profile_ref_current(get_thread_profile()) ||
        (cancel_flag != nullptr && cancel_flag->load())) {
      caused_code = kCancelledCode;
      break;
    }
    // The catalogue's answer has arrived; the tool would wait for more input.
    if (catalog_mode && output.size() >= kCatalogMinimumOutput && catalog_id.found_in(output) &&
        line_feed.found_in(output)) {
      caused_code = 0;
      break;
    }
    if (Clock::now() - started > std::chrono::milliseconds(limit_ms)) {
      caused_code = kTimedOutCode;
      timed_out = true;
      break;
    }
  }

  // Ending the tree first also ends whatever could keep the writer blocked.
  child.end_tree();
  if (writer.joinable()) writer.join();
  if (login_mode) {
    {
      std::lock_guard lock(sign_in_mutex);
      claude_code_sign_in_stdin = -1;
    }
    close_fd(login_input);
  }
  if (publish_log && ended_by_itself) {
    // The last output came with the exit: the log shows the run's real end.
    std::lock_guard lock(sign_in_mutex);
    claude_code_sign_in_state["log"] = make_log(log_first_line, output);
  }

  const uint32_t exit_code =
      caused_code ? *caused_code
                  : (child.exit_code() < 0 ? 1u : static_cast<uint32_t>(child.exit_code()));
  return json{{"ok", exit_code == 0 && !timed_out},
              {"exitCode", exit_code},
              {"output", std::move(output)},
              {"timedOut", timed_out}};
}

}  // namespace kelvaris
