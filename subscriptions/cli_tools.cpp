// The Antigravity and Grok command-line tools, run with the user's own
// sign-ins to them; the program never sees their tokens.
#include "subscriptions/cli_tools.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>

#include "host/core/globals.h"
#include "host/core/helpers.h"
#include "host/core/http_client.h"
#include "host/core/settings.h"
#include "platform/child_processes.h"
#include "subscriptions/credential_store.h"
#include "subscriptions/sign_in.h"
#include "subscriptions/subscriptions.h"

namespace kelvaris {

// Finds the agy and grok programs, runs them as child processes and turns their text output into
// JSON replies. find_cli_exe sits under everything: the status probe, the login, the quota query
// and the Grok request each begin by asking it for a path, and an empty path decides what they
// answer. Installation runs the other way, from manifest to hashed temporary file to rename, after
// which find_cli_exe must be able to see the result. The mutex below is held across that whole
// sequence, while the other calls take no lock and keep no state between them.
std::mutex agy_install_mutex;

namespace {

using nlohmann::json;

// Shared by the sign-in probe and the quota query; a real Grok request gets the far longer limit
// below.
constexpr uint32_t kProbeTimeoutMs = 8000;
constexpr uint32_t kGrokTimeoutMs = 120000;
constexpr int kManifestTimeoutMs = 30000;
constexpr long kDownloadTimeoutMs = 480000;
// Counted in bytes, since std::string::size() counts bytes: a prompt of Cyrillic letters, two
// bytes each in UTF-8, reaches it at 12000 letters. The error text in run_grok_request spells the
// number out, so the two change together.
constexpr std::size_t kMaxGrokPrompt = 24000;

constexpr const char* kAgyLoginFailed = "Не удалось запустить вход Google через Antigravity CLI.";
constexpr const char* kAgyInstallFailed =
    "Не удалось установить Antigravity CLI. Проверьте сеть и свободное место на диске.";

// Relative paths are refused, so the answer never depends on the working directory. stat follows
// links, so a link to a program counts, and the regular-file test is needed because folders
// usually carry the execute bit too.
bool is_executable_file(const std::string& path) {
  struct stat info {};
  return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &info) == 0 &&
         S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Where per-user programs are installed: $XDG_DATA_HOME, else ~/.local/share.
std::string local_app_data() { return resolve_env_dir("XDG_DATA_HOME", ".local/share"); }

// The text from the first "{" to the last "}" parsed without raising; a
// discarded value when there is none.
json parse_json_inside(const std::string& output) {
  // Taking the outermost braces skips log text around the object: for `note {"a":1} done`, first
  // is 5, last is 11 and seven characters are parsed. Two objects in one output are cut out
  // together and do not parse, which gives a discarded value.
  const std::size_t first = output.find('{');
  const std::size_t last = output.rfind('}');
  if (first == std::string::npos || last == std::string::npos || last < first)
    return json(json::value_t::discarded);
  return json::parse(output.substr(first, last - first + 1), nullptr, false);
}

// Lets lookups be chained without checking each level: a missing key, or a parent that is no
// object, yields the shared empty object. The result is a reference into `object`, so the caller
// must keep that value alive while using it.
const json& member_or_empty(const json& object, const char* key) {
  static const json empty = json::object();
  if (!object.is_object()) return empty;
  const auto found = object.find(key);
  return found == object.end() ? empty : *found;
}

// --- The agy installer ------------------------------------------------------

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The result becomes part of the manifest's file name, such as linux_arm64.json. Both spellings of
// the 64-bit ARM machine name map to one word, and anything else, a failed uname included, is
// taken as amd64.
std::string release_architecture() {
  struct utsname name {};
  if (::uname(&name) == 0 &&
      (std::strcmp(name.machine, "aarch64") == 0 || std::strcmp(name.machine, "arm64") == 0))
    return "arm64";
  return "amd64";
}

// Borrows the descriptor and the digest for one transfer and owns neither; download_with_sha512
// keeps it on its stack while libcurl runs.
struct DownloadSink {
  int fd = -1;
  EVP_MD_CTX* digest = nullptr;
  CurlTransferSetup* setup = nullptr;
};

// libcurl's write callback. Returning anything other than the full byte count makes the transfer
// fail, so 0 reports an error. Each chunk goes to the digest and then to the file, so the checksum
// covers the same bytes in the same order as the file.
size_t write_download(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<DownloadSink*>(user);
  const size_t total = size * count;
  if (EVP_DigestUpdate(sink->digest, data, total) != 1) return 0;
  size_t done = 0;
  while (done < total) {
    // write may take only part of the chunk: if 4096 of 16384 bytes go through, the next round
    // offers the remaining 12288 from that offset.
    const ssize_t wrote = ::write(sink->fd, data + done, total - done);
    // An interrupted write has stored nothing, so the same range is offered again without moving
    // `done`.
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return 0;  // disk full or failing: libcurl ends the transfer
    done += static_cast<size_t>(wrote);
  }
  return total;
}

// Two lowercase digits per byte, high half first: 0xAF becomes "af". A SHA-512 of 64 bytes gives
// 128 digits, the length the manifest's value must have.
std::string to_hex(const unsigned char* bytes, unsigned size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

// Closes the folder and, unless it was kept, removes the download.
class PartialDownload {
 public:
  // Takes over folder_fd at once, so it is built before the file is opened and every later return
  // closes the folder.
  PartialDownload(int folder_fd, std::string name) : folder_fd_(folder_fd), name_(std::move(name)) {}
  ~PartialDownload() {
    if (fd >= 0) ::close(fd);
    // The name is resolved relative to folder_fd_, so this has to come before the folder is
    // closed.
    if (!kept_) ::unlinkat(folder_fd_, name_.c_str(), 0);
    ::close(folder_fd_);
  }
  // A copy would close the same descriptors a second time and could remove a file the other object
  // had kept.
  PartialDownload(const PartialDownload&) = delete;
  PartialDownload& operator=(const PartialDownload&) = delete;
  void keep() { kept_ = true; }
  // Filled in by the caller after construction; while it is -1 the destructor has no file to
  // close.
  int fd = -1;

 private:
  int folder_fd_;
  std::string name_;
  bool kept_ = false;
};

// Fetches the release manifest, downloads the release it names into the
// per-user "agy/bin" folder and puts it in place only once its SHA-512 is the
// manifest's. False on any failure, with nothing left behind.
bool download_and_install_agy() {
  std::string manifest_text;
  const int status = send_http_request_unpacked(
      get_setting("agy_update_url") + "/manifests/linux_" + release_architecture() + ".json",
      "GET", "", "", manifest_text, kManifestTimeoutMs);
  if (status != 200) return false;
  // Parsing without exceptions gives a discarded value for broken text, which the object test
  // below turns into a plain false.
  const json manifest = json::parse(manifest_text, nullptr, false);
  if (!manifest.is_object()) return false;
  const json& url_value = member_or_empty(manifest, "url");
  const json& sha_value = member_or_empty(manifest, "sha512");
  if (!url_value.is_string() || !sha_value.is_string()) return false;
  // The manifest only proposes an address. It is used after its host has matched the configured
  // one, and a refused address comes back empty and stops the installation before anything is
  // written to disk.
  const std::string url = checked_agy_download_url(url_value.get<std::string>());
  std::string expected = sha_value.get<std::string>();
  static const std::regex hex512("^[a-fA-F0-9]{128}$");
  if (url.empty() || !std::regex_match(expected, hex512)) return false;
  // The digest is later compared as plain text with to_hex output, which is lowercase, so "AB12"
  // in a manifest has to become "ab12" first.
  for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  const std::string data = local_app_data();
  // is_executable_file accepts only absolute paths, so a program installed below a relative folder
  // would never be found again.
  if (data.empty() || data.front() != '/') return false;
  const std::string folder = data + "/agy/bin";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return false;
  // Creating, renaming and removing the file all go through this descriptor, so they act on one
  // folder even if its path is renamed meanwhile. O_NOFOLLOW refuses a link as the last part of
  // the path only.
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder_fd < 0) return false;
  const std::string random = make_random_hex(12);
  const std::string name = ".agy-" + (random.empty() ? std::string("download") : random);
  PartialDownload download(folder_fd, name);
  // Never executable before the checksum is known good; O_EXCL refuses a
  // name that already exists, link or not.
  download.fd = ::openat(folder_fd, name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (download.fd < 0) return false;
  // A failed download returns an empty string, which cannot equal the 128 digits checked above, so
  // transfer errors and wrong checksums leave by the same return.
  if (download_with_sha512(url, download.fd, kDownloadTimeoutMs, {}) != expected) return false;
  // The data is flushed before the rename, so after a crash the name "agy" does not stand for a
  // file whose contents never reached the disk. The mode is changed through the open descriptor,
  // hence on the very file that was hashed.
  if (::fsync(download.fd) != 0 || ::fchmod(download.fd, 0700) != 0) return false;
  // renameat replaces whatever entry is named "agy", a link included, and
  // never writes through it.
  if (::renameat(folder_fd, name.c_str(), folder_fd, "agy") != 0) return false;
  // The temporary name is gone once the rename succeeds, so the destructor must no longer unlink
  // it.
  download.keep();
  return true;
}

// --- Sign-in in a terminal --------------------------------------------------

// Starts `x-terminal-emulator -e <exe> login` detached, in a session of its
// own with input and output on /dev/null.
bool open_login_terminal(const std::string& exe) {
  // Success means only that the terminal process was started; nothing here waits for the login or
  // learns how it ended.
  const std::string terminal = find_executable_on_path("x-terminal-emulator");
  return !terminal.empty() &&
         platform::start_detached_process(terminal, {"-e", exe, "login"}, "", -1, false);
}

}  // namespace

// Streams the response into `fd` while hashing it and returns the lowercase digest, or an empty
// string for every kind of failure. The descriptor stays the caller's: it is not closed or
// rewound, and after a failure it may hold part of the file.
std::string download_with_sha512(const std::string& url, int fd, long timeout_ms,
                                 const std::function<bool()>& cancelled) {
  const std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  const std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (!curl || !digest || EVP_DigestInit_ex(digest.get(), EVP_sha512(), nullptr) != 1) return {};
  // Declared after the handle, so it is destroyed before the handle is cleaned up.
  CurlTransferSetup setup(curl.get(), make_http_timeouts(static_cast<int>(timeout_ms)));
  if (!setup.ok()) return {};
  if (cancelled) setup.set_cancel_check(cancelled);
  DownloadSink sink{fd, digest.get(), &setup};
  // An empty proxy string is meaningful to libcurl: it turns proxies off, even those named in
  // environment variables.
  const std::string proxy = get_system_proxy();
  if (curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str()) != CURLE_OK ||
      curl_easy_setopt(curl.get(), CURLOPT_PROXY, proxy.c_str()) != CURLE_OK ||
      curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, timeout_ms) != CURLE_OK ||
      curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_download) != CURLE_OK ||
      curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink) != CURLE_OK ||
      curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L) != CURLE_OK)
    return {};
  if (curl_easy_perform(curl.get()) != CURLE_OK) return {};
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // CURLOPT_FAILONERROR only rejects codes from 400 up, so a 204 or a redirect that was not
  // followed would otherwise count as a finished download.
  if (status != 200) return {};
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (EVP_DigestFinal_ex(digest.get(), hash, &size) != 1) return {};
  return to_hex(hash, size);
}

// Host names do not depend on letter case, so the comparison ignores it. The caller gets the
// checked form of the address, not the text it passed in.
std::string checked_agy_download_url(std::string_view url) {
  const std::optional<CheckedHttpsUrl> checked = check_https_url(url);
  if (!checked || !equals_ignoring_ascii_case(checked->host, get_setting("agy_download_host")))
    return {};
  return checked->url;
}

// Works from a list of allowed characters, so whatever is not named is refused: "/opt/agy-1.0/agy"
// passes, "/home/a b/agy" fails at the space. The cast to unsigned char is needed because isalnum
// is undefined for negative values.
bool is_plain_command_path(std::string_view path) {
  if (path.empty()) return false;
  for (const char c : path) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '/' && c != '.' && c != '_' &&
        c != '-' && c != '+')
      return false;
  }
  return true;
}

// The first hit wins: AGY_BIN for agy, then PATH, then the per-user folders in the order they are
// pushed. An AGY_BIN that names no executable file is passed over and the search goes on.
std::string find_cli_exe(const std::string& provider) {
  try {
    const bool agy = provider == "gemini";
    const std::string exe = agy ? "agy" : "grok";
    if (agy) {
      if (const char* bin = std::getenv("AGY_BIN")) {
        const std::size_t size = std::strlen(bin);
        if (size >= 1 && size <= 32767 && is_executable_file(bin)) return bin;
      }
    }
    if (std::string found = find_executable_on_path(exe); !found.empty()) return found;
    const std::string data = local_app_data();
    const std::string user_home = resolve_env_dir(nullptr, "");
    std::vector<std::string> candidates;
    // The folder download_and_install_agy writes to. The two paths must stay equal, or a finished
    // installation would be reported as failed.
    if (agy) candidates.push_back(data + "/agy/bin/agy");
    candidates.push_back(resolve_env_dir(agy ? "GEMINI_HOME" : "GROK_HOME",
                                         agy ? ".gemini" : ".grok") +
                         "/bin/" + exe);
    // Covers the default folder when the environment variable points elsewhere; when it is unset,
    // this may repeat the candidate above, which costs one more check.
    candidates.push_back(user_home + (agy ? "/.gemini" : "/.grok") + "/bin/" + exe);
    candidates.push_back(user_home + "/.local/bin/" + exe);
    candidates.push_back(data + "/Programs/" + (agy ? "antigravity" : "grok") + "/bin/" + exe);
    for (const std::string& candidate : candidates)
      if (is_executable_file(candidate)) return candidate;
  } catch (const std::exception&) {
    // Out of memory while building a path: as if nothing were installed.
  }
  return {};
}

json probe_cli_status(const std::string& provider) {
  const std::string exe = find_cli_exe(provider);
  if (exe.empty()) return json{{"ok", true}, {"installed", false}, {"connected", false}};
  const bool agy = provider == "gemini";
  const std::vector<std::string> args =
      agy ? std::vector<std::string>{"login", "--status"}
          : std::vector<std::string>{"--no-auto-update", "models"};
  // The API key variables are overridden for the child, so the answer reflects the tool's own
  // sign-in and not a key this program inherited.
  const ProcessResult result = run_cli_process(
      args, "", {{"GEMINI_API_KEY", ""}, {"GOOGLE_API_KEY", ""}, {"XAI_API_KEY", ""}}, false, exe,
      false, nullptr, false, kProbeTimeoutMs);
  bool connected = result.value("ok", false);
  // For agy the run's success settles the matter. For Grok the output must also name a supported
  // model and hold no signed-out phrase: "grok-4.7" next to "Not logged in" counts as not
  // connected.
  if (!agy && connected) {
    // Matches the two models run_grok_request accepts; a model added there has to be added here
    // too.
    static const std::regex model("grok-4\\.[67]");
    static const std::regex signed_out(
        "not (?:logged|signed) in|authentication required|grok login (?:first|to continue)",
        std::regex::icase);
    const std::string output = result.value("output", std::string());
    connected = std::regex_search(output, model) && !std::regex_search(output, signed_out);
  }
  return json{{"ok", true}, {"installed", true}, {"connected", connected}};
}

// The profile check comes first, so no tool is looked up outside the shared session. After that
// the providers part: a missing agy asks for installation, while a missing grok, or one whose
// terminal did not start, falls back to the web page.
json start_cli_login(const std::string& provider) {
  if (!is_shared_windows_session())
    return json{{"ok", false},
                {"error", std::string("Общая сессия ") + platform_name +
                              " недоступна в профиле. Подключите API в настройках."}};
  const bool agy = provider == "gemini";
  const std::string exe = find_cli_exe(provider);
  if (agy && exe.empty()) return json{{"ok", true}, {"cli", false}, {"needsInstall", true}};
  // Some terminals split "-e"'s command again at white space or hand it to a
  // shell, so only a path that reads the same either way is handed over.
  if (!exe.empty() && is_plain_command_path(exe) && open_login_terminal(exe))
    return json{{"ok", true}, {"cli", true}};
  if (agy) return json{{"ok", false}, {"error", kAgyLoginFailed}};
  return json{{"ok", open_sign_in_url(get_setting("grok_web_url"))}, {"cli", false}};
}

json get_antigravity_quota() {
  json groups = json::array();
  const std::string exe = find_cli_exe("gemini");
  if (exe.empty()) return json{{"ok", true}, {"groups", groups}};
  const ProcessResult result =
      run_cli_process({"usage", "--json"}, "", {{"GEMINI_API_KEY", ""}, {"GOOGLE_API_KEY", ""}},
                      false, exe, false, nullptr, false, kProbeTimeoutMs);
  if (!result.value("ok", false)) return json{{"ok", true}, {"groups", groups}};
  // Unreadable output needs no branch of its own: the chained lookups below end at an empty
  // object, which is not an array, so the reply has no groups.
  const json document = parse_json_inside(result.value("output", std::string()));
  // `found` refers into `document`, which therefore has to outlive the loop.
  const json& found =
      member_or_empty(member_or_empty(member_or_empty(document, "command"), "data"), "groups");
  if (!found.is_array()) return json{{"ok", true}, {"groups", groups}};
  for (const json& group : found) {
    if (!group.is_object()) continue;
    json buckets = json::array();
    const json& items = member_or_empty(group, "buckets");
    if (items.is_array()) {
      for (const json& item : items) {
        if (!item.is_object()) continue;
        json bucket = json::object();
        // Only these members are copied, and only as strings or numbers:
        // {"id":"x","reset_time":null,"remaining_fraction":0.4} keeps the id and the fraction.
        for (const char* key : {"id", "name", "window", "reset_time", "remaining_fraction"}) {
          const auto value = item.find(key);
          if (value != item.end() && (value->is_string() || value->is_number()))
            bucket[key] = *value;
        }
        if (!bucket.empty()) buckets.push_back(std::move(bucket));
      }
    }
    // A group without a single usable bucket is dropped, whereas one without a name stays, with an
    // empty name.
    if (buckets.empty()) continue;
    const json& name = member_or_empty(group, "name");
    groups.push_back(json{{"name", name.is_string() ? name.get<std::string>() : std::string()},
                          {"buckets", std::move(buckets)}});
  }
  return json{{"ok", true}, {"groups", std::move(groups)}};
}

void install_antigravity_cli() {
  // A second caller waits here for the whole download, then finds the program in the search below
  // and returns without fetching it again.
  std::lock_guard lock(agy_install_mutex);
  if (!find_cli_exe("gemini").empty()) return;
  // Files in place are not enough: the program must also be found by the search the other
  // functions use.
  if (!download_and_install_agy() || find_cli_exe("gemini").empty())
    throw std::runtime_error(kAgyInstallFailed);
}

// Model and prompt are checked before a process is started, and every reply that holds no usable
// text ends in an exception, so a returned object always carries a non-empty "text".
json run_grok_request(const json& body) {
  const std::string exe = find_cli_exe("xai");
  if (exe.empty()) throw std::runtime_error("Установите и подключите Grok Build CLI.");
  const std::string model = body.value("model", std::string("grok-4.7"));
  if (model != "grok-4.7" && model != "grok-4.6")
    throw std::runtime_error("Эта модель недоступна через Grok Build CLI.");
  const std::string prompt = body.value("prompt", std::string());
  if (prompt.empty() || prompt.size() > kMaxGrokPrompt)
    throw std::runtime_error("Запрос к Grok CLI должен содержать от 1 до 24 000 байт.");

  // The prompt travels as one element of the argument list, so its spaces and quotes need no
  // escaping here.
  const ProcessResult result = run_cli_process(
      {"--no-auto-update", "--model", model, "--output-format", "json", "--permission-mode",
       "dontAsk", "--sandbox", "read-only", "--tools", "", "--disable-web-search",
       "--no-subagents", "--no-memory", "-p", prompt},
      "", {{"XAI_API_KEY", ""}}, false, exe, false, nullptr, false, kGrokTimeoutMs);
  if (!result.value("ok", false))
    throw std::runtime_error(
        "Grok Build CLI не завершил запрос. Проверьте вход и доступность модели.");
  const std::string output = result.value("output", std::string());
  // Repeats the brace search of parse_json_inside so that output without any object gets its own
  // message; braces around broken JSON come back as a discarded value and fail the next check.
  const std::size_t first = output.find('{');
  const std::size_t last = output.rfind('}');
  if (first == std::string::npos || last == std::string::npos || last < first)
    throw std::runtime_error("Grok Build CLI не вернул JSON.");
  const json answer = parse_json_inside(output);
  // The object test has to come first, because value() throws on anything else. An "error" member
  // counts as failure whatever it holds, null included, while "is_error" counts only when it is
  // exactly true.
  if (!answer.is_object() || answer.value("is_error", json()) == json(true) ||
      answer.contains("error"))
    throw std::runtime_error("Grok Build CLI вернул ошибку.");
  // Tried in this order, and the first string decides. {"result":null,"text":"hi"} answers "hi",
  // but {"result":"","text":"hi"} stops at the empty result and throws.
  for (const char* key : {"result", "text", "response", "message"}) {
    const auto value = answer.find(key);
    if (value == answer.end() || !value->is_string()) continue;
    if (value->get_ref<const std::string&>().empty()) break;
    return json{{"ok", true}, {"text", value->get<std::string>()}};
  }
  throw std::runtime_error("Grok Build CLI не вернул ответ.");
}

}  // namespace kelvaris
