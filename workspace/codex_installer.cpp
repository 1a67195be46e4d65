/*
 * Installs the Codex CLI from an npm registry into the program's data folder when no copy is
 * found. The registry's metadata leads to the archive for this platform, which is downloaded,
 * compared with its published SHA-512, unpacked in a staging folder and run once before it
 * replaces the old package. Installations are serialized by a mutex and a lock file, and the
 * search for an existing copy is repeated once both are held. Whatever step fails, the caller gets
 * one general message naming the registry host.
 */
#include "workspace/codex_installer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <stdexcept>

#include "host/core/globals.h"
#include "host/core/helpers.h"
#include "host/core/http_client.h"
#include "host/core/settings.h"
#include "subscriptions/claude_code.h"
#include "subscriptions/subscriptions.h"

namespace kelvaris {
namespace {

using nlohmann::json;

// Ten minutes in milliseconds, applied to the download and to each started program separately, not
// to the whole installation.
constexpr long kInstallLimitMs = 600000;
constexpr const char* kPackage = "@openai/codex";
constexpr const char* kPlatformPackage = "@openai/codex-linux-x64";
// Relative to the staging folder. Its first element, "package", is the folder that is later moved
// into place.
constexpr const char* kBinary = "package/vendor/x86_64-unknown-linux-musl/bin/codex";

// One installation at a time in this process; the lock file keeps another
// copy of the program out of the same folder.
std::mutex install_mutex;

// The text names the failed step, but install_codex_cli catches it and throws its general message
// instead.
struct Failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Holds an exclusive flock for the object's lifetime. The constructor blocks while another holder
// has the lock, and closing the descriptor releases it.
class FileLock {
 public:
  explicit FileLock(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw Failed("lock");
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

json fetch_json(const std::string& url) {
  std::string body;
  if (send_http_request_unpacked(url, "GET", "", "", body, 30000) != 200) throw Failed("metadata");
  // Parsing without exceptions gives a discarded value for malformed text, which is no object and
  // so fails the next test as well.
  json document = json::parse(body, nullptr, false);
  if (!document.is_object()) throw Failed("metadata");
  return document;
}

// Two digits make one byte: "0aff" gives the bytes 0x0a and 0xff. A character that is no hex digit
// at the start of a pair makes std::stoi throw.
std::string raw_from_hex(const std::string& hex) {
  std::string raw;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return raw;
}

void install(RuntimeJob& job, const std::string& folder, const std::string& registry,
             const std::string& registry_host) {
  // Handed to the download and asked again between the later steps, so a stopped job or an
  // outdated profile does not replace the installed copy.
  const auto cancelled = [&job] {
    return job.stop_requested.load() || !is_profile_ref_current(job.profile);
  };
  const json latest = fetch_json(registry + "/" + kPackage + "/latest");
  const json dependencies = latest.value("optionalDependencies", json::object());
  const auto dependency = dependencies.find(kPlatformPackage);
  if (dependency == dependencies.end() || !dependency->is_string()) throw Failed("dependency");
  static const std::regex form(R"(^npm:@openai/codex@([0-9]+\.[0-9]+\.[0-9]+-linux-x64)$)");
  std::smatch match;
  // A named string, because the match keeps iterators into it and is read again below.
  const std::string text = dependency->get<std::string>();
  if (!std::regex_match(text, match, form)) throw Failed("dependency");

  const json version = fetch_json(registry + "/" + kPackage + "/" + encode_url_component(match[1].str()));
  const json dist = version.value("dist", json::object());
  const auto checked = check_https_url(dist.value("tarball", std::string()));
  // The metadata may not send the download to another host than the configured registry's.
  if (!checked || !equals_ignoring_ascii_case(checked->host, registry_host)) throw Failed("tarball");
  const std::string integrity = dist.value("integrity", std::string());
  if (integrity.rfind("sha512-", 0) != 0) throw Failed("integrity");

  // A fresh staging folder: nothing of an earlier attempt is ever used.
  const std::string staging = folder + "/staging-" + make_random_hex(8);
  std::filesystem::create_directory(staging);
  restrict_to_current_user(staging);
  // Removes the staging folder and the archive on every way out, exceptions included. After
  // success only what was not moved away is left to delete.
  struct Cleanup {
    std::string staging, archive;
    ~Cleanup() {
      remove_folder_tree(staging);
      ::unlink(archive.c_str());
    }
  } cleanup{staging, staging + ".tgz"};

  // O_EXCL makes the open fail if the name already exists, so the archive is always a new file.
  const int fd = ::open(cleanup.archive.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Failed("archive");
  // The digest comes as hex while the registry publishes base64 after the seven characters of
  // "sha512-", hence the conversion before comparing.
  const std::string digest = download_with_sha512(checked->url, fd, kInstallLimitMs, cancelled);
  ::close(fd);
  // Compared byte for byte before anything is extracted.
  if (digest.empty() || encode_base64(raw_from_hex(digest)) != integrity.substr(7))
    throw Failed("digest");
  if (cancelled()) throw Failed("stopped");

  const std::string tar = find_executable_on_path("bsdtar");
  if (tar.empty()) throw Failed("bsdtar");
  // Without -P: entries with ".." or an absolute path are refused.
  if (!run_cli_process({"-xzf", cleanup.archive, "-C", staging}, "", {}, false, tar, false,
                       &job.stop_requested, false, kInstallLimitMs)["ok"].get<bool>())
    throw Failed("extract");

  // The trial run gets this folder as CODEX_HOME. It lies outside staging and therefore stays.
  const std::string profile = folder + "/profile";
  std::filesystem::create_directories(profile);
  restrict_to_current_user(profile);
  const std::string staged_binary = staging + "/" + kBinary;
  if (!is_existing_file(staged_binary) ||
      !run_cli_process({"--version"}, "", {{"CODEX_HOME", profile}}, false, staged_binary, false,
                       &job.stop_requested, false, kInstallLimitMs)["ok"].get<bool>())
    throw Failed("version");
  if (cancelled()) throw Failed("stopped");

  // Only a checked copy takes the place of the old one; the marker comes last.
  ::unlink((folder + "/installed.ok").c_str());
  // The old folder has to go first, since a rename onto a folder that is not empty fails. The
  // marker was removed before it, so an interruption from here on leaves no marker beside a
  // partial package.
  remove_folder_tree(folder + "/package");
  std::filesystem::rename(staging + "/package", folder + "/package");
  if (!save_file_atomically(folder + "/installed.ok", latest.value("version", std::string())))
    throw Failed("marker");
}

}  // namespace

std::string find_codex_package_exe() { return {}; }

void install_codex_cli(RuntimeJob& job) {
  if (!find_codex_exe().empty()) return;
  // Trailing slashes are cut because every request adds its own.
  std::string registry = get_setting("npm_registry_url");
  while (!registry.empty() && registry.back() == '/') registry.pop_back();
  const auto registry_url = check_https_url(registry + "/");
  // When the setting is no valid https address, the message shows its raw text instead of a host.
  const std::string host = registry_url ? registry_url->host : registry;
  const std::string failure =
      "Codex CLI installation failed. Check network access to " + host + " and retry.";

  {
    std::lock_guard lock(job.state_mutex);
    job.status = "installing";
  }
  append_runtime_job_trace(job, "Installing the official Codex CLI\u2026");
  const std::string folder = data_root + "/codex-runtime";
  std::filesystem::create_directories(folder);
  restrict_to_current_user(folder);
  try {
    // The mutex is taken before the file lock, and both are held until the installation has ended
    // or failed.
    std::lock_guard lock(install_mutex);
    FileLock file_lock(folder + "/install.lock");
    // A job that waited uses the copy the other one just installed.
    if (!find_codex_exe().empty()) return;
    // Tested only after the second search, so a bad registry setting does not matter when a copy
    // has appeared meanwhile.
    if (!registry_url) throw Failed("registry");
    install(job, folder, registry, host);
  } catch (const std::exception&) {
    throw std::runtime_error(failure);
  }
  // Success means that the ordinary search now finds the program, not merely that no step threw.
  if (find_codex_exe().empty()) throw std::runtime_error(failure);
}

}  // namespace kelvaris
