#include "host/core/profile_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include "host/core/globals.h"
#include "host/core/helpers.h"
#include "host/core/json_object_check.h"
#include "platform/data_protection.h"
#include "platform/files.h"
#include "platform/memory.h"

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

enum class FileRead { ok, missing, failed };

// Reads exactly `size` bytes; false on an error or an early end.
bool read_exactly(int fd, char* out, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The state file read so that it can be decrypted where it lies: its header
// into `header`, its sealed part (ciphertext and tag) into `buffer` after
// `front` bytes, with room reserved for `back` bytes more. A file that is not
// there is "missing"; one that is there but cannot be read, is not a regular
// file, is not a sealed blob, is larger than the limit or changes its size
// while it is read has "failed".
FileRead read_state_file(const std::string& path, std::string& header, std::string& buffer,
                         std::size_t front, std::size_t back) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? FileRead::missing : FileRead::failed;
  struct CloseOnExit {
    int fd;
    ~CloseOnExit() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::size_t>(info.st_size) > kMaxStateFile ||
      static_cast<std::size_t>(info.st_size) < data_protection::kSealedHeaderStart)
    return FileRead::failed;
  const auto file_size = static_cast<std::size_t>(info.st_size);
  header.resize(data_protection::kSealedHeaderStart);
  if (!read_exactly(fd, header.data(), header.size())) return FileRead::failed;
  const std::size_t header_size = data_protection::sealed_header_size(header);
  if (header_size == 0 || file_size < header_size + data_protection::kSealedTagSize)
    return FileRead::failed;
  header.resize(header_size);
  if (!read_exactly(fd, header.data() + data_protection::kSealedHeaderStart,
                    header_size - data_protection::kSealedHeaderStart))
    return FileRead::failed;
  // One byte more than the file had, to notice one that grew meanwhile.
  const std::size_t sealed_size = file_size - header_size;
  buffer.clear();
  buffer.reserve(front + sealed_size + 1 + back);
  platform::advise_large_buffer(buffer.data(), buffer.capacity());
  buffer.resize(front + sealed_size + 1);
  std::size_t done = 0;
  while (done <= sealed_size) {
    const ssize_t n = ::read(fd, buffer.data() + front + done, sealed_size + 1 - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileRead::failed;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done != sealed_size) return FileRead::failed;
  buffer.resize(front + sealed_size);
  return FileRead::ok;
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
// run, copied in, sealed elsewhere) is checked. Guarded by the state mutex,
// like everything of the state file.
struct CheckedBlob {
  std::string profile_id;
  std::string tag;
};
CheckedBlob last_checked_blob;
constexpr std::size_t kTagSize = 16;

// Loads and saves of the state file, one at a time. It is not the profile
// mutex: every request's gate takes that one for its snapshot, and a save of a
// large state (check, sealing, two flushes to the disk) would hold each of
// them back for as long as the disk takes. The profile mutex is only taken for
// the moments the profile's usability is asked. Always taken before it.
std::mutex state_mutex;

std::string tag_of(std::string_view blob) {
  return blob.size() < kTagSize ? std::string() : std::string(blob.substr(blob.size() - kTagSize));
}

bool is_last_checked_blob(const ProfileRef& profile, std::string_view blob) {
  return !last_checked_blob.tag.empty() && last_checked_blob.profile_id == profile.id &&
         last_checked_blob.tag == tag_of(blob);
}

// Both run with the state mutex held.
// The document, decrypted where the file was read into `buffer`: on success
// `buffer` holds `front` unspecified bytes and then the document, with room
// for `back` bytes more. A refused document is wiped.
bool load_locked(const ProfileRef& profile, std::string& buffer, std::size_t front,
                 std::size_t back) {
  std::string header;
  switch (read_state_file(get_profile_dir(profile) + kStateFileName, header, buffer, front,
                          back)) {
    case FileRead::missing:
      buffer.assign(front, '\0');
      buffer += "{}";
      return true;
    case FileRead::failed:
      return false;
    case FileRead::ok:
      break;
  }
  const std::string_view sealed = std::string_view(buffer).substr(front);
  const bool checked_before = is_last_checked_blob(profile, sealed);
  const auto size = data_protection::unprotect_in_place(header, buffer.data() + front,
                                                        sealed.size(), profile_seal_entropy(profile.id));
  if (!size) return false;  // wiped already
  buffer.resize(front + *size);  // the tag goes; it is no secret
  if (!checked_before &&
      !is_json_object_text(std::string_view(buffer).substr(front), kMaxStateDepth)) {
    data_protection::wipe(buffer.data(), buffer.size());
    return false;
  }
  return true;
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
  // The file is replaced only when the document passed and the profile is
  // still the usable one: a switch or a lapse while the bytes were written
  // leaves the file as it was. The profile mutex is held from that check until
  // the write returns, so no switch comes between the check and the rename.
  std::shared_lock<std::shared_mutex> replacing;
  const auto may_replace = [&] {
    if (!passed()) return false;
    replacing = lock_usable_profile(profile);
    return replacing.owns_lock();
  };
  const std::string folder = get_profile_dir(profile);
  // A refused document must not leave a new folder behind.
  if (!folder_exists(folder) && !passed()) return false;
  if (!make_folders(folder)) return false;
  last_checked_blob = {};  // the file is about to change
  // Sealed straight into the file: the blob is never whole in memory.
  std::string tag;
  const auto seal = [&](const platform::FileSink& sink) {
    return data_protection::protect_to(text, profile_seal_entropy(profile.id), kStateDescription,
                                       [&](std::string_view piece) {
                                         // The last piece is the tag.
                                         tag = piece.substr(piece.size() -
                                                            std::min(piece.size(), kTagSize));
                                         return sink(piece);
                                       });
  };
  if (!platform::write_file_atomically(folder + kStateFileName, seal, may_replace) || !passed())
    return false;
  last_checked_blob = {profile.id, tag};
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
  const std::lock_guard lock(state_mutex);
  if (!is_profile_ref_usable(profile) || !load_locked(profile, state, 0, 0)) return {};
  return state;
}

bool save_profile_state(const ProfileRef& profile, std::string_view text) {
  const std::lock_guard lock(state_mutex);
  return is_profile_ref_usable(profile) && save_locked(profile, text);
}

HttpReply handle_state_get(const ProfileRef& snapshot) {
  try {
    // The other members follow in the order they always had (sorted).
    std::string tail = R"(,"legacyPreserved":)";
    tail += names_existing_file(state_path) ? "true" : "false";
    tail += R"(,"ok":true,"profileVersion":")";
    tail += escape_json_string(format_profile_version(snapshot));
    tail += "\"}";
    // The reply is made in the buffer the file is read and decrypted in: a
    // large state is many megabytes, and each fresh copy costs as much again.
    static constexpr std::string_view head = R"({"data":)";
    std::string body;
    bool loaded = false;
    {
      const std::lock_guard lock(state_mutex);
      loaded = is_profile_ref_usable(snapshot) && load_locked(snapshot, body, head.size(), tail.size());
    }
    if (loaded) {
      // The stored document is already checked JSON text: it goes into the
      // reply as it is, keys in their stored order, instead of being parsed
      // into a tree and written out again. Only what the check lets stand
      // around the document is left out: a leading byte order mark, and from
      // a NUL byte on (where the document ends for the check).
      std::size_t start = head.size();
      if (std::string_view(body).substr(start).starts_with("\xEF\xBB\xBF")) start += 3;
      if (const void* nul = std::memchr(body.data() + start, '\0', body.size() - start)) {
        const auto end = static_cast<std::size_t>(static_cast<const char*>(nul) - body.data());
        data_protection::wipe(body.data() + end, body.size() - end);
        body.resize(end);
      }
      std::memcpy(body.data() + start - head.size(), head.data(), head.size());
      // Moving the reply forward leaves its last bytes behind it, where the
      // tail then goes.
      body.erase(0, start - head.size());
      body += tail;  // within the room reserved: no copy
      HttpReply reply = make_reply("200 OK", "application/json; charset=utf-8", std::move(body));
      reply.wipe_body = true;
      return reply;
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
