#include "host/core/profile_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <string_view>
#include <system_error>

#include "host/core/globals.h"
#include "host/core/helpers.h"
#include "host/core/json_object_check.h"
#include "platform/data_protection.h"

namespace kelvaris {
namespace {

constexpr std::size_t kMaxStateDocument = 268435456;  // 256 MiB of JSON text
constexpr std::size_t kMaxStateFile = 269484032;      // the document plus room for the sealing
// The JSON library writes nested values recursively, some hundred bytes of
// stack per level: a small document of a few thousand nested arrays would
// overflow a connection thread's stack when GET writes it back, and again at
// every later start. The page's own state nests a few levels; deeper documents
// are refused.
constexpr std::size_t kMaxStateDepth = 1000;
constexpr char kStateFileName[] = "/state.dpapi";
constexpr char kStateDescription[] = "Kelvaris profile";

// The sealing entropy: the profile id as UTF-16 little-endian bytes, so a file
// copied into another profile's folder does not open there.
std::string profile_entropy(const std::string& id) {
  std::string bytes;
  for (char16_t unit : utf8_to_wide(id)) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

enum class FileRead { ok, missing, failed };

// A read buffer that is not filled with zeros first: the file's bytes
// overwrite it at once, and a large state is many megabytes.
struct FileBytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};

// Reads the whole state file. A file that is not there is "missing"; one that
// is there but cannot be read, is not a regular file, is empty or is larger
// than the limit has "failed".
FileRead read_state_file(const std::string& path, FileBytes& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? FileRead::missing : FileRead::failed;
  struct CloseOnExit {
    int fd;
    ~CloseOnExit() { ::close(fd); }
  } closer{fd};
  FileRead result = FileRead::failed;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
      static_cast<std::size_t>(info.st_size) <= kMaxStateFile) {
    // One byte more than the file had, to notice one that grew meanwhile.
    const std::size_t capacity = static_cast<std::size_t>(info.st_size) + 1;
    out.data.reset(new char[capacity]);
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < capacity) {
      const ssize_t n = ::read(fd, out.data.get() + done, capacity - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        ok = false;
      else if (n == 0)
        break;
      else
        done += static_cast<std::size_t>(n);
    }
    out.size = done;
    if (ok && done > 0 && done <= kMaxStateFile) result = FileRead::ok;
  }
  return result;
}

// Creates the folder and every missing parent, private to the user.
bool make_folders(const std::string& path) {
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') ::mkdir(path.substr(0, pos).c_str(), 0700);
  }
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool names_existing_file(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The last blob this process sealed after its document passed the JSON check,
// known by its authentication tag (the blob's last 16 bytes) and its profile.
// A blob that decrypts with that very tag holds exactly that document, so
// loading it again needs no second check; any other blob (written by another
// run, copied in, sealed elsewhere) is checked. Guarded by the profile mutex,
// like everything of the state.
struct CheckedBlob {
  std::string profile_id;
  std::string tag;
};
CheckedBlob last_checked_blob;
constexpr std::size_t kTagSize = 16;

std::string tag_of(std::string_view blob) {
  return blob.size() < kTagSize ? std::string() : std::string(blob.substr(blob.size() - kTagSize));
}

bool is_last_checked_blob(const ProfileRef& profile, std::string_view blob) {
  return !last_checked_blob.tag.empty() && last_checked_blob.profile_id == profile.id &&
         last_checked_blob.tag == tag_of(blob);
}

// Both run with the profile mutex held.
std::string load_locked(const ProfileRef& profile) {
  FileBytes blob;
  switch (read_state_file(get_profile_dir(profile) + kStateFileName, blob)) {
    case FileRead::missing:
      return "{}";
    case FileRead::failed:
      return {};
    case FileRead::ok:
      break;
  }
  auto plaintext = data_protection::unprotect(blob.view(), profile_entropy(profile.id));
  if (!plaintext) return {};
  if (!is_last_checked_blob(profile, blob.view()) &&
      !is_json_object_text(plaintext->view(), kMaxStateDepth))
    return {};  // wiped on the way out
  // The decrypted buffer is ours alone, so it becomes the result without a
  // second copy; a refused one above is wiped.
  return plaintext->release();
}

bool folder_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// From this size the JSON check of a save runs on a second thread while the
// document is sealed and written; the file is replaced only once it passed.
constexpr std::size_t kParallelCheckFrom = 1 << 20;

bool save_locked(const ProfileRef& profile, std::string_view text) {
  if (text.size() > kMaxStateDocument) return false;
  std::future<bool> checked;
  if (text.size() >= kParallelCheckFrom) {
    try {
      checked = std::async(std::launch::async,
                           [text] { return is_json_object_text(text, kMaxStateDepth); });
    } catch (const std::system_error&) {
      // No thread to spare: checked first, as a small document is.
    }
  }
  if (!checked.valid() && !is_json_object_text(text, kMaxStateDepth)) return false;
  bool check_answered = !checked.valid();
  bool check_passed = check_answered;
  const auto passed = [&] {
    if (!check_answered) {
      check_answered = true;
      try {
        check_passed = checked.get();
      } catch (...) {
        check_passed = false;
      }
    }
    return check_passed;
  };
  const std::string blob =
      data_protection::protect(text, profile_entropy(profile.id), kStateDescription);
  if (blob.empty()) return false;
  const std::string folder = get_profile_dir(profile);
  // A refused document must not leave a new folder behind.
  if (!folder_exists(folder) && !passed()) return false;
  if (!make_folders(folder)) return false;
  last_checked_blob = {};  // the file is about to change
  if (!save_file_atomically(folder + kStateFileName, blob, passed) || !passed()) return false;
  last_checked_blob = {profile.id, tag_of(blob)};
  return true;
}

HttpReply make_reply(const char* status, const char* content_type, std::string body) {
  HttpReply reply;
  reply.status = status;
  reply.content_type = content_type;
  reply.body = std::move(body);
  return reply;
}

}  // namespace

std::string load_profile_state(const ProfileRef& profile) {
  std::string state;
  with_usable_profile(profile, [&] { state = load_locked(profile); });
  return state;
}

bool save_profile_state(const ProfileRef& profile, std::string_view text) {
  bool saved = false;
  with_usable_profile(profile, [&] { saved = save_locked(profile, text); });
  return saved;
}

HttpReply handle_state_get(const ProfileRef& snapshot) {
  try {
    const std::string state = load_profile_state(snapshot);
    if (!state.empty()) {
      // The stored document is already checked JSON text: it goes into the
      // reply as it is, keys in their stored order, instead of being parsed
      // into a tree and written out again. Only what the check lets stand
      // around the document is left out: a leading byte order mark, and from
      // a NUL byte on (where the document ends for the check).
      std::string_view document = state;
      if (document.starts_with("\xEF\xBB\xBF")) document.remove_prefix(3);
      if (const void* nul = std::memchr(document.data(), '\0', document.size()))
        document = document.substr(0, static_cast<std::size_t>(
                                          static_cast<const char*>(nul) - document.data()));
      // The other members follow in the order they always had (sorted).
      std::string tail = R"(,"legacyPreserved":)";
      tail += names_existing_file(state_path) ? "true" : "false";
      tail += R"(,"ok":true,"profileVersion":")";
      tail += escape_json_string(format_profile_version(snapshot));
      tail += "\"}";
      std::string body;
      body.reserve(8 + document.size() + tail.size());
      body += R"({"data":)";
      body += document;
      body += tail;
      return make_reply("200 OK", "application/json; charset=utf-8", std::move(body));
    }
  } catch (...) {
    // Out of memory for a very large document: answered like any unreadable state.
  }
  return make_reply("409 Conflict", "application/json",
                    R"({"ok":false,"error":"profile_unavailable"})");
}

HttpReply handle_state_post(const ProfileRef& snapshot, std::string_view profile_header,
                            std::string_view body) {
  bool saved = false;
  try {
    saved =
        profile_header == format_profile_version(snapshot) && save_profile_state(snapshot, body);
  } catch (...) {
    saved = false;
  }
  if (saved) return make_reply("200 OK", "application/json; charset=utf-8", R"({"ok":true})");
  return make_reply("409 Conflict", "application/json; charset=utf-8",
                    R"({"ok":false,"error":"profile_changed_or_unavailable"})");
}

}  // namespace kelvaris
