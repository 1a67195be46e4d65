/*
 * Stores and reads chat pictures. Storing recognises the format from the bytes, seals the image
 * for the thread's profile and writes it under a fresh random id in that profile's folder. Reading
 * takes either such an id, whose file is unsealed again, or a picture path, which must pass
 * location checks and, for some folders, a time window. Both kinds of read share the open, size
 * and format checks, so the reply's type comes from the content and not from the name.
 */
#include "services/chat_images.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/core/profile.h"
#include "platform/data_protection.h"
#include "platform/folders.h"
#include "platform/local_files.h"
#include "platform/random.h"
#include "platform/user.h"

namespace kelvaris {
namespace {

constexpr std::size_t kImageLimit = 16777216;        // 16 MiB of image bytes
constexpr std::size_t kBlobLimit = 16842752;         // the sealed form, with room to spare
constexpr std::size_t kMaxRequestPath = 32768;
constexpr std::int64_t kClockSlackMs = 2000;
constexpr const char* kBlobDescription = "Kelvaris chat image";

HttpReply error_reply(std::string_view status, std::string_view code) {
  HttpReply reply;
  make_json_error_reply(reply, status, code);
  return reply;
}
HttpReply bad_path() { return error_reply("400 Bad Request", "path"); }
HttpReply no_permission() { return error_reply("403 Forbidden", "permission"); }
HttpReply not_plain_local_file() { return error_reply("403 Forbidden", "path"); }
HttpReply missing() { return error_reply("404 Not Found", "missing"); }
HttpReply too_large() { return error_reply("413 Content Too Large", "size"); }
HttpReply bad_format() { return error_reply("415 Unsupported Media Type", "format"); }
HttpReply storage_failed() { return error_reply("500 Internal Server Error", "storage"); }

bool starts_with(std::string_view bytes, std::size_t offset, std::string_view sig) {
  return bytes.size() >= offset + sig.size() && bytes.substr(offset, sig.size()) == sig;
}

// "." and ".." resolved, no trailing separator, no file-system access.
std::string normalize_lexically(const std::string& path) {
  if (path.empty()) return {};
  // For example, /a/./b/../c/ becomes /a/c, while / stays as it is.
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  for (const auto& part : std::filesystem::path(path)) {
    const std::string name = part.string();
    if (!name.empty()) parts.push_back(name);
  }
  return parts;
}

bool has_image_extension(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  // The dot must come after the last slash: /a.png/file has no image extension.
  const std::size_t slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = path.substr(dot);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp" || ext == ".gif";
}

// Accepts just the form that handle_chat_images_store writes. This also keeps slashes and dots out
// of the id, which read_image uses as a file name.
bool is_image_id(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string chat_images_folder(const ProfileRef& profile) {
  return get_profile_dir(profile) + "/chat-images";
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Optional keys of the read request; a key of another type is malformed.
std::string text_key(const nlohmann::json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end()) return {};
  if (!it->is_string()) throw std::invalid_argument(key);
  return it->get<std::string>();
}
// A missing key gives 0, which the time window in read_image refuses.
std::int64_t integer_key(const nlohmann::json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end()) return 0;
  if (!it->is_number_integer()) throw std::invalid_argument(key);
  return it->get<std::int64_t>();
}
bool bool_key(const nlohmann::json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end()) return false;
  if (!it->is_boolean()) throw std::invalid_argument(key);
  return it->get<bool>();
}

// Owns the file descriptor and closes it on every later return path of read_image; copying is
// deleted because two owners would close it twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

HttpReply read_image(std::string_view text) {
  const nlohmann::json body = nlohmann::json::parse(text);
  if (!body.is_object()) return bad_path();
  const std::string id = text_key(body, "id");
  const std::string path = text_key(body, "path");
  const std::string root = normalize_lexically(text_key(body, "root"));
  const bool approved = bool_key(body, "approved");
  const bool has_started = body.contains("startedAt");
  const std::int64_t started_at = integer_key(body, "startedAt");
  const std::int64_t finished_at = integer_key(body, "finishedAt");
  // A NUL byte would end the path early in system calls, so the file opened could differ from the
  // one checked.
  if (path.size() > kMaxRequestPath || path.find('\0') != std::string::npos) return bad_path();

  const ProfileRef profile = get_thread_profile();
  std::string target;
  bool windowed = false;
  if (!id.empty()) {
    if (!is_image_id(id)) return bad_path();
    target = chat_images_folder(profile) + "/" + id;
  } else {
    // Also refuses an empty path, which has no extension, so path[0] exists in the tests below.
    if (!has_image_extension(path)) return bad_format();
    if (!path.empty() && path[0] == '/') {
      target = path;
    } else if (path[0] != '\\' && is_fixed_drive_path(root)) {
      target = root + "/" + path;
    } else {
      return no_permission();
    }
    // Resolves .. before the folder tests, which compare plain components. With root /home/a/chat,
    // the path ../x.png becomes /home/a/x.png, which isn't inside the root and needs approval or
    // the time window.
    target = normalize_lexically(target);
    if (!is_fixed_drive_path(target)) return not_plain_local_file();
    if (approved || is_path_inside(target, root)) {
      // trusted: the user approved it, or it lies in the chat's own folder
    } else if (has_started && is_in_allowed_image_folder(target)) {
      windowed = true;
    } else {
      return no_permission();
    }
  }

  int raw_fd = -1;
  struct stat info {};
  switch (platform::open_regular_file_no_links(target, raw_fd, info)) {
    case platform::OpenNoLinksResult::ok:
      break;
    case platform::OpenNoLinksResult::missing:
      return missing();
    default:
      return not_plain_local_file();
  }
  Descriptor fd(raw_fd);

  if (windowed) {
    // Milliseconds, as in the request: 12 s and 345,678,901 ns give 12,345.
    const std::int64_t written =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
    // The file must have been written between the two times, with 2 seconds of slack: 100,000 to
    // 160,000 accepts 98,000 through 162,000. finishedAt may lie at most 2 seconds ahead of the
    // clock, so a request can't stretch the window into the future. A missing finishedAt reads as
    // 0 and is refused.
    if (written < 0 || started_at <= 0 || finished_at < started_at ||
        finished_at > now_ms() + kClockSlackMs || written < started_at - kClockSlackMs ||
        written > finished_at + kClockSlackMs)
      return no_permission();
  }

  const std::size_t limit = id.empty() ? kImageLimit : kBlobLimit;
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > limit) return too_large();
  std::string bytes = platform::read_up_to(fd.get(), static_cast<std::size_t>(info.st_size));
  // No bytes from a file that has a size is answered as missing. An empty picture file passes this
  // test and ends as bad_format below.
  if (bytes.empty() && info.st_size > 0) return missing();

  if (!id.empty()) {
    // Must be given the same entropy that handle_chat_images_store sealed with; a failed unseal is
    // answered as missing.
    auto plain = data_protection::unprotect(bytes, profile_seal_entropy(profile.id));
    if (!plain) return missing();
    // kBlobLimit lets through 65,536 bytes more than an image may have, so the plaintext is
    // measured again.
    if (plain->size() > kImageLimit) return too_large();
    bytes = plain->release();
  }
  const std::string mime = sniff_image_mime_type(bytes);
  if (mime.empty()) return bad_format();
  return make_http_reply("200 OK", mime, std::move(bytes));
}

}  // namespace

// The minimum lengths ask for more than the signature alone: PNG's 24 bytes are 8 of signature, 4
// of chunk length, 4 of IHDR and 8 of width and height.
std::string sniff_image_mime_type(std::string_view bytes) {
  if (bytes.size() >= 24 && starts_with(bytes, 0, "\x89PNG\r\n\x1a\n") &&
      starts_with(bytes, 12, "IHDR"))
    return "image/png";
  if (bytes.size() >= 4 && starts_with(bytes, 0, "\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.size() >= 12 && starts_with(bytes, 0, "RIFF") && starts_with(bytes, 8, "WEBP"))
    return "image/webp";
  if (bytes.size() >= 13 && (starts_with(bytes, 0, "GIF87a") || starts_with(bytes, 0, "GIF89a")))
    return "image/gif";
  return {};
}

bool is_fixed_drive_path(const std::string& path) {
  return !path.empty() && path[0] == '/' && platform::is_local_fixed_path(path);
}

// Compares whole components, so /a/bc isn't inside /a/b although the text starts alike. Nothing is
// resolved here: /a/b/../c would count as inside /a/b, so callers must pass a normalized path.
bool is_path_inside(const std::string& path, const std::string& folder) {
  if (!is_fixed_drive_path(folder)) return false;
  const auto inner = components(path);
  const auto outer = components(folder);
  if (inner.size() <= outer.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i)
    if (inner[i] != outer[i]) return false;
  return true;
}

bool is_in_allowed_image_folder(const std::string& path) {
  for (const char* key : {"DOWNLOAD", "DESKTOP", "PICTURES"}) {
    const std::string folder = normalize_lexically(platform::user_special_folder(key));
    if (!folder.empty() && is_path_inside(path, folder)) return true;
  }
  const std::string home = platform::current_user_home();
  return !home.empty() && is_path_inside(path, home + "/.codex/generated_images");
}

// Malformed JSON and keys of the wrong type raise inside read_image and end here as a 400 reply.
HttpReply handle_chat_images_read(std::string_view body) {
  try {
    return read_image(body);
  } catch (const std::exception&) {
    return bad_path();
  }
}

HttpReply handle_chat_images_store(std::string_view body) {
  if (body.size() > kImageLimit) return too_large();
  const std::string mime = sniff_image_mime_type(body);
  if (mime.empty()) return bad_format();
  unsigned char guid[16];
  if (!platform::fill_system_random(guid, sizeof guid)) return storage_failed();
  static constexpr char hex[] = "0123456789abcdef";
  // Two lowercase digits per byte, high half first: 0xa7 gives a7, and 16 bytes give the 32
  // characters is_image_id expects.
  std::string id;
  for (unsigned char b : guid) {
    id += hex[b >> 4];
    id += hex[b & 15];
  }
  const ProfileRef profile = get_thread_profile();
  const std::string blob =
      data_protection::protect(body, profile_seal_entropy(profile.id), kBlobDescription);
  if (blob.empty()) return storage_failed();
  const std::string folder = chat_images_folder(profile);
  if (!platform::make_private_folders(folder)) return storage_failed();
  // Comes last, so a failed format check, random source or sealing leaves no file behind.
  if (!platform::create_file_no_replace(folder, id, blob)) return storage_failed();
  return make_http_reply("200 OK", "application/json",
                         nlohmann::json{{"id", id}, {"mime", mime}}.dump());
}

}  // namespace kelvaris
