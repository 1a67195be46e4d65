// "/api/update/check" and "/api/update/install": the feed's manifest, the
// question, the installer's download, its store and its start.
#include "services/update.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "host/core/globals.h"
#include "host/core/helpers.h"
#include "host/core/http_client.h"
#include "host/core/profile.h"
#include "host/core/settings.h"
#include "platform/folders.h"
#include "platform/held_file.h"

namespace kelvaris {
namespace {

// Held for a whole request, the question and the download included. A second request is answered
// "busy" instead of waiting.
std::mutex update_mutex;

// Upper bound in bytes for the manifest's body; a longer one is refused during the transfer.
constexpr std::size_t manifest_limit = 8192;
constexpr std::size_t read_piece_bytes = 65536;
constexpr const char* manifest_path = "/updates/linux-x64/stable.json";
constexpr const char* installer_name = "Kelvaris-Setup.sh";

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Shared by download_update_file and its curl callback: the handle lets the callback ask for the
// status, and the flags tell the caller why a transfer was stopped.
struct Download {
  CURL* handle = nullptr;
  std::string bytes;
  std::size_t max_bytes = 0;
  long status = 0;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& download = *static_cast<Download*>(user);
  const std::size_t n = size * count;
  // Zero means the status is not known yet; it is asked for with the first piece and kept for the
  // later ones.
  if (download.status == 0) curl_easy_getinfo(download.handle, CURLINFO_RESPONSE_CODE, &download.status);
  // Only a 200 body is wanted; anything else is decided by its status alone.
  if (download.status != 200) return CURL_WRITEFUNC_ERROR;
  // bytes never grows past max_bytes, so the subtraction cannot wrap. With a bound of 8192 and
  // 8000 bytes held, a piece of 192 fits and one of 193 ends the transfer.
  if (n > download.max_bytes - download.bytes.size()) {
    // curl reports the same write error for both refusals, so this flag is what sets an oversized
    // body apart.
    download.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  download.bytes.append(data, n);
  return n;
}

std::string website_base() {
  // The paths added to the base start with a slash, so trailing ones are removed to avoid a double
  // slash.
  std::string base = get_setting("website_url");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string install_question(const std::string& version) {
  return "Скачать и установить Kelvaris " + version +
         "? Сохраните работу. После проверки пакета приложение перезапустится.";
}

nlohmann::json failure(const char* error) { return {{"ok", false}, {"error", error}}; }

// Steps a to j of an install whose manifest offers `build`.
nlohmann::json install_update(const nlohmann::json& payload, int64_t build, std::string_view body,
                              const UpdateWindow& window) {
  // A body that is no JSON throws here, and handle_update turns that into its failure reply.
  const nlohmann::json request = nlohmann::json::parse(body);
  // The request must name the build the manifest offers now: if the page asked for 41 and the feed
  // has moved on to 42, nothing is installed. "build" is looked up only after contains, since
  // operator[] on a const object needs an existing key. The stale-profile check is repeated after
  // the download and after the stored file is read, because the profile may change meanwhile.
  if (!request.is_object() || !request.contains("build") ||
      request["build"] != nlohmann::json(build) || is_request_profile_stale())
    throw std::runtime_error("install request does not match");

  const std::string version = payload.at("version").get<std::string>();
  // Without an ask callback the install counts as cancelled, so it does not proceed without a yes.
  if (!window.ask || !window.ask("Обновление Kelvaris", install_question(version)))
    return {{"ok", true}, {"cancelled", true}};

  // The manifest's size is the bound for the download and later for reading the stored copy.
  const auto size = static_cast<std::size_t>(payload.at("size").get<int64_t>());
  std::string bytes = download_update_file(
      "/updates/linux-x64/" + std::to_string(build) + "/" + installer_name, size);
  // Checked before anything is written, so a package that does not match never reaches the disk.
  if (!verify_update_package(payload, bytes) || is_request_profile_stale())
    throw std::runtime_error("package does not match");

  const std::string name = make_random_token();
  // An empty name would make the target folder the shared updates folder itself.
  if (name.empty()) throw std::runtime_error("no random source");
  const std::string folder = data_root + "/updates/" + name;
  if (!platform::make_private_folders(folder)) throw std::runtime_error("no folder");
  const std::string target = folder + "/" + installer_name;
  if (!save_file_atomically(target, bytes)) throw std::runtime_error("write failed");
  // Swapping with an empty string gives the memory back, which clear() need not do; otherwise two
  // copies of the package would be held during the read below.
  std::string().swap(bytes);

  // From here on the file is used only through this descriptor: what is
  // checked is what runs, even when the path is swapped in between.
  platform::HeldFile held;
  if (!held.open(target)) throw std::runtime_error("cannot open the stored installer");
  std::string stored;
  stored.reserve(size);
  if (!held.read_all([&](std::string_view piece) {
        // Refuses a file that has grown beyond the expected size; stored never exceeds size, so
        // the subtraction cannot wrap.
        if (piece.size() > size - stored.size()) return false;
        stored.append(piece);
        return true;
      }) ||
      !verify_update_package(payload, stored) || is_request_profile_stale())
    throw std::runtime_error("stored installer does not match");
  std::string().swap(stored);

  // The shell is given a descriptor path instead of the target's name, in keeping with the rule
  // above that the checked file is the one that runs.
  if (!held.start_detached("/bin/sh", {"/dev/fd/3", "/SILENT", "/NORESTART", "/KELVARISUPDATE=1"},
                           folder))
    throw std::runtime_error("installer did not start");
  // Reached only once the installer has started; after an earlier failure the window stays open.
  if (window.close) window.close();
  return {{"ok", true}, {"installing", true}};
}

}  // namespace

// Fetches one file from the website into memory. The messages "unpublished" and "network" are
// matched word for word in handle_update, so both places must change together.
std::string download_update_file(const std::string& path, std::size_t max_bytes) {
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) throw std::runtime_error("network");
  CURL* h = curl.get();
  HttpTimeouts timeouts;
  timeouts.resolve_ms = 7000;
  timeouts.connect_ms = 10000;
  timeouts.send_ms = 15000;
  timeouts.receive_ms = 60000;
  CurlTransferSetup setup(h, timeouts);
  // curl does not copy this list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, ListDeleter> headers(
      curl_slist_append(nullptr, "Cache-Control: no-cache"));
  if (!setup.ok() || !headers) throw std::runtime_error("network");

  const std::string url = website_base() + path;
  const std::string proxy = get_system_proxy();
  Download download;
  download.handle = h;
  download.max_bytes = max_bytes;
  // The signed size bounds the body, so room for all of it is taken at once
  // rather than grown (and copied) as it arrives.
  download.bytes.reserve(max_bytes);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // An empty string makes curl use no proxy at all, even if the environment names one.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // A redirect is therefore just a status other than 200 and ends as "network".
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Kelvaris Update");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(read_piece_bytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &download);
  const CURLcode result = curl_easy_perform(h);
  // Still zero when no body arrived, because the callback never ran.
  if (download.status == 0) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &download.status);
  // The order matters: the callback's refusals make curl fail as well, so the specific causes are
  // tested before the general result. A 404 with a body, for example, also ends in a write error
  // but must be reported as "unpublished".
  if (download.too_large) throw std::runtime_error("download exceeds its bound");
  if (download.status == 404) throw std::runtime_error("unpublished");
  if (download.status != 200 || result != CURLE_OK) throw std::runtime_error("network");
  // A member is not moved implicitly on return, so without std::move the whole package would be
  // copied.
  return std::move(download.bytes);
}

nlohmann::json handle_update(bool install, std::string_view body, const UpdateWindow& window) {
  std::unique_lock lock(update_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return failure("busy");
  try {
    const nlohmann::json payload =
        verify_update_manifest(download_update_file(manifest_path, manifest_limit));
    const int64_t build = payload.at("build").get<int64_t>();
    const std::string version = payload.at("version").get<std::string>();
    // An equal build is no update: with 42 installed and 42 offered, even an install request gets
    // this reply, with "available" false.
    if (!install || build <= this_build_number)
      return {{"ok", true},
              {"available", build > this_build_number},
              {"version", version},
              {"build", build}};
    return install_update(payload, build, body, window);
  } catch (const std::exception& error) {
    // Only the two known messages pass through. Everything else, such as a missing manifest field
    // or a failed write, becomes "verification_failed", so internal texts do not reach the page.
    const std::string_view what = error.what();
    if (what == "unpublished") return failure("unpublished");
    if (what == "network") return failure("network");
    return failure("verification_failed");
  } catch (...) {
    return failure("verification_failed");
  }
}

}  // namespace kelvaris
