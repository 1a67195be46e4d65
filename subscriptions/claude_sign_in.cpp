// The Claude Code sign-in's worker: install Claude Code when it is missing,
// let it run its own sign-in with its configuration in the profile's private
// folder, and import the login it leaves there.
#include "subscriptions/claude_sign_in.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include "host/core/globals.h"
#include "host/core/helpers.h"
#include "host/core/http_client.h"
#include "host/core/settings.h"
#include "subscriptions/credential_store.h"
#include "subscriptions/sign_in.h"
#include "subscriptions/subscriptions.h"

namespace kelvaris {
namespace {

using nlohmann::json;

constexpr const char* kBusy = "Вход или установка Claude уже выполняется.";
constexpr const char* kChecking = "Проверяю Claude Code…";
constexpr const char* kWaitingForLogin = "Ожидаю вход на официальном сайте Claude…";
constexpr const char* kDownloading = "Скачиваю официальный установщик Claude Code…";
constexpr const char* kSourcePrefix = "Источник: ";
constexpr const char* kDownloadFailed =
    "Не удалось скачать официальный установщик Claude Code. Проверьте сеть и повторите вход.";
constexpr const char* kScriptNotSaved = "Не удалось сохранить установщик Claude Code.";
constexpr const char* kInstallCancelled = "Установка отменена.";
constexpr const char* kInstalling = "Устанавливаю Claude Code. Это может занять несколько минут…";
constexpr const char* kInstallIncomplete =
    "Установка Claude Code не завершена. См. журнал установки в этом окне; повторите вход после "
    "устранения ошибки.";
constexpr const char* kVersionFailed = "Claude Code установлен, но проверка запуска не прошла.";
constexpr const char* kLoginTimedOut = "Время ожидания входа Claude истекло.";
constexpr const char* kLoginIncomplete =
    "Вход Claude Code не завершён. Повторите вход или импортируйте текущий вход.";
constexpr const char* kProfileChanged = "Profile changed";

constexpr int kDownloadLimitMs = 120000;
constexpr uint32_t kLoginLimitMs = 600000;
constexpr std::size_t kScriptLimit = 1048576;

std::atomic<int> download_limit_ms{kDownloadLimitMs};
std::atomic<uint32_t> login_limit_ms{kLoginLimitMs};
std::atomic<bool> worker_thread_fails{false};

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// The caller holds sign_in_mutex.
bool is_cancelled() { return claude_code_sign_in_state.value("status", "") == "cancelled"; }

// A web page (a sign-in or error page) in place of the script, in any case.
bool contains_html_tag(std::string_view body) {
  static constexpr std::string_view kTag = "<html";
  for (std::size_t at = body.find('<'); at != std::string_view::npos; at = body.find('<', at + 1))
    if (equals_ignoring_ascii_case(body.substr(at, kTag.size()), kTag)) return true;
  return false;
}

struct ScriptDownload {
  std::string body;
  bool too_big = false;
};

std::size_t keep_script_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto* download = static_cast<ScriptDownload*>(user);
  const std::size_t length = size * count;
  if (download->body.size() + length > kScriptLimit) {
    download->too_big = true;
    return 0;  // ends the transfer
  }
  download->body.append(data, length);
  return length;
}

// The install script, only when all of it arrived: libcurl knows when a body
// ended before its announced length or its last chunk, and the shared set-up
// ends a transfer that stops moving. A script cut short must never reach the
// shell, which would run whatever part of it arrived. nullopt for any failure.
std::optional<std::string> download_install_script(const std::string& url) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::nullopt;
  CURL* handle = curl.get();
  CurlTransferSetup setup(handle, make_http_timeouts(download_limit_ms.load()));
  ScriptDownload download;
  const std::string proxy = get_system_proxy();
  const char* no_proxy = std::getenv("no_proxy");
  if (no_proxy == nullptr) no_proxy = std::getenv("NO_PROXY");

  bool ok = setup.ok();
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(handle, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L));
  set(curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L));
  set(curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str()));  // "" keeps libcurl off the variables
  set(curl_easy_setopt(handle, CURLOPT_NOPROXY, no_proxy != nullptr ? no_proxy : ""));
  set(curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kScriptLimit)));
  set(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &keep_script_bytes));
  set(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &download));
  if (!ok) return std::nullopt;

  const CURLcode result = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (result != CURLE_OK || status != 200 || download.too_big || download.body.empty() ||
      contains_html_tag(download.body))
    return std::nullopt;
  return std::move(download.body);
}

// Runs the downloaded script and removes it, however the run ends.
ProcessResult run_install_script(const std::string& script) {
  const std::string folder = get_claude_installer_dir();
  const std::string path = folder + "/install.sh";
  std::filesystem::create_directories(folder);
  restrict_to_current_user(folder);
  try {
    if (!save_file_atomically(path, script)) fail(kScriptNotSaved);
    restrict_to_current_user(path);
    // "stable": the release channel.
    ProcessResult result =
        run_cli_process({path, "stable"}, "", {}, false, "/bin/bash", true, nullptr, false, 0);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return result;
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    throw;
  }
}

}  // namespace

std::string get_claude_installer_dir() { return data_root + "/claude-installer"; }

void set_claude_sign_in_limits_for_tests(int download_ms, uint32_t login_ms) {
  download_limit_ms = download_ms > 0 ? download_ms : kDownloadLimitMs;
  login_limit_ms = login_ms > 0 ? login_ms : kLoginLimitMs;
}

void set_claude_sign_in_thread_failure_for_tests(bool fail) { worker_thread_fails = fail; }

void clear_claude_sign_in_busy() {
  std::lock_guard lock(sign_in_mutex);
  claude_code_sign_in_busy = false;
}

void mark_claude_sign_in_failed(const std::string& text) {
  std::lock_guard lock(sign_in_mutex);
  // A cancel is the user's own end of the sign-in: nothing overwrites it.
  if (is_cancelled()) return;
  claude_code_sign_in_state["status"] = "error";
  claude_code_sign_in_state["error"] = text;
}

void install_claude_code() {
  if (!find_claude_code_exe().empty()) return;
  const std::string url = get_setting("claude_install_url");
  {
    std::lock_guard lock(sign_in_mutex);
    claude_code_sign_in_state = json{{"status", "installing"},
                                     {"message", kDownloading},
                                     {"log", kSourcePrefix + url}};
  }
  const std::optional<std::string> script = download_install_script(url);
  if (!script) fail(kDownloadFailed);
  {
    std::lock_guard lock(sign_in_mutex);
    if (is_cancelled()) fail(kInstallCancelled);
    claude_code_sign_in_state["message"] = kInstalling;
  }
  const ProcessResult result = run_install_script(*script);
  if (!result.value("ok", false) || find_claude_code_exe().empty()) fail(kInstallIncomplete);
  const ProcessResult version =
      run_cli_process({"--version"}, "", {}, false, "", false, nullptr, false, 0);
  if (!version.value("ok", false)) fail(kVersionFailed);
}

void run_claude_sign_in(const ProfileRef& profile) {
  struct BusyUntilTheEnd {
    ~BusyUntilTheEnd() { clear_claude_sign_in_busy(); }
  } busy;
  const ProfileScope scope(profile);
  try {
    install_claude_code();
    {
      std::lock_guard lock(sign_in_mutex);
      if (is_cancelled()) return;
      claude_code_sign_in_state["status"] = "waiting";
      claude_code_sign_in_state["message"] = kWaitingForLogin;
    }
    // The login must reach the subscription, not a key or token the user's
    // environment happens to hold, nor the Claude Code session it runs in.
    const ProcessResult result = run_cli_process(
        {"auth", "login"}, "",
        {{"ANTHROPIC_API_KEY", ""},
         {"ANTHROPIC_AUTH_TOKEN", ""},
         {"CLAUDE_CODE_OAUTH_TOKEN", ""},
         {"CLAUDECODE", ""}},
        true, "", false, nullptr, false, login_limit_ms.load());
    if (!result.value("ok", false))
      fail(result.value("timedOut", false) ? kLoginTimedOut : kLoginIncomplete);
    if (!is_profile_ref_current(profile)) fail(kProfileChanged);
    import_claude_code_credential();
    std::lock_guard lock(sign_in_mutex);
    claude_code_sign_in_state = json{{"status", "connected"}};
  } catch (const std::exception& error) {
    mark_claude_sign_in_failed(error.what());
  } catch (...) {
    mark_claude_sign_in_failed(kLoginIncomplete);
  }
}

json start_claude_sign_in() {
  const ProfileRef owner = get_thread_profile();
  {
    std::lock_guard lock(sign_in_mutex);
    if (claude_code_sign_in_busy) fail(kBusy);
    claude_code_sign_in_profile = owner;
    claude_code_sign_in_busy = true;
    claude_code_sign_in_state = json{{"status", "waiting"}, {"message", kChecking}};
  }
  try {
    if (worker_thread_fails) throw std::system_error(EAGAIN, std::generic_category());
    std::thread(run_claude_sign_in, owner).detach();
  } catch (const std::system_error& error) {
    // No worker will ever end this sign-in: it ends here, and a later start
    // is accepted.
    std::lock_guard lock(sign_in_mutex);
    claude_code_sign_in_busy = false;
    claude_code_sign_in_state = json{{"status", "error"}, {"error", error.what()}};
    throw;
  }
  return json{{"ok", true}, {"status", "waiting"}, {"provider", "anthropic"}};
}

}  // namespace kelvaris
