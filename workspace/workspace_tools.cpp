/*
 * Carries out the workspace tools: listing, reading, writing, editing and searching files, and
 * running a command. handle_ws_tool parses the request, fixes the root, resolves the target path
 * and dispatches; the steps below it report failure by throwing, and it turns that into an error
 * reply. The file tools work on a Place and open their target beneath its folder descriptor, not
 * by absolute path. Both command entries end in run_in_folder, but run_workspace_command lets its
 * exceptions reach the caller.
 */
#include "workspace/workspace_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "host/core/helpers.h"
#include "platform/beneath.h"
#include "platform/child_processes.h"
#include "subscriptions/subscriptions.h"
#include "workspace/terminal_job.h"
#include "workspace/workspace_folder.h"

namespace kelvaris {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Bounds a file that is read or searched and any content that is saved.
constexpr std::size_t kMaxFileBytes = 1048576;
constexpr std::size_t kMaxListEntries = 500;
constexpr int kMaxReadLines = 2000;
// Counts every listed entry over the whole walk, folders and links included, not just files.
constexpr std::size_t kMaxSearchEntries = 10000;
constexpr std::size_t kMaxMatches = 100;
constexpr std::size_t kMatchTextBytes = 400;
constexpr std::size_t kMaxOutputBytes = 100000;
constexpr uint64_t kCommandLimitMs = 60000;
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

constexpr char kLeaves[] = "Path leaves the workspace";
constexpr char kFailedToStart[] = "Failed to start command";

// Closes its descriptor when destroyed, and cannot be copied, so no descriptor is closed twice. A
// negative value is kept as it is: make_place stores a negated errno here and passes get() on to
// fail.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Where a tool's path is opened: a folder's descriptor and the path beneath
// it. Confined calls start at the workspace root; full access starts at "/"
// with the path whose links the resolution has already followed, so both
// open the very object that was checked, never a link swapped in since.
struct Place {
  // Shared because a Place is returned by value and an Fd cannot be copied.
  std::shared_ptr<Fd> base;
  std::string relative;  // "." for the base itself
  std::string absolute;  // for error texts
  bool confined = true;
};

// The failure of a step on `place`: a link or ".." met on a confined path
// (swapped in after the check) leaves the workspace; anything else is the
// system's error text with the operation and the path.
[[noreturn]] void fail(const Place& place, const char* operation, int negative_errno) {
  const int error = -negative_errno;
  if (place.confined && (error == ELOOP || error == EXDEV)) throw std::runtime_error(kLeaves);
  throw fs::filesystem_error(operation, fs::path(place.absolute),
                             std::error_code(error, std::generic_category()));
}

Place make_place(const std::string& root, const std::string& absolute, bool full_access) {
  Place place;
  place.absolute = absolute;
  place.confined = !full_access;
  // For "/w/a/b" in root "/w" the relative path is "a/b"; with full access the base is "/" and it
  // is "w/a/b".
  const std::string base = full_access ? "/" : root;
  const std::optional<std::string> relative = relative_to_workspace(base, absolute);
  if (!relative) throw std::runtime_error(kLeaves);
  place.relative = *relative;
  place.base = std::make_shared<Fd>(platform::open_folder_fd(base));
  if (!place.base->valid()) fail(place, "open", place.base->get());
  return place;
}

// "a/b/c" gives "a/b"; "c" gives ".", the base itself.
std::string parent_of(const std::string& relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string::npos ? "." : relative.substr(0, slash);
}

// A string member, its first present alias winning; a wrong type throws the
// JSON library's type error.
std::string string_member(const json& request, std::initializer_list<const char*> keys,
                          const char* fallback = "") {
  // Presence decides, not content: with "query" empty and "pattern" set, the result is the empty
  // string.
  for (const char* key : keys)
    if (request.contains(key)) return request.at(key).get<std::string>();
  return fallback;
}

// Checks the lead byte, then its continuation bytes, and accepts only well-formed sequences.
// Overlong forms, surrogates, values above U+10FFFF and cut-off sequences all fail; an empty text
// passes.
bool is_strict_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    // The range allowed for the second byte. Just four lead bytes narrow it; later bytes may be
    // anything from 0x80 to 0xBF.
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) length = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      // E0 80 80 would spell a shorter character in three bytes; F0 below is narrowed for the same
      // reason.
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      // F4 90 and up would lie above U+10FFFF.
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // Must come before bytes are looked at: a text that ends after E2 82 has length 3 but two
    // bytes left.
    if (i + length > size) return false;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k)
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return false;
    i += length;
  }
  return true;
}

// --- list_dir ---------------------------------------------------------------

json list_dir(const Place& place) {
  const int fd = platform::open_beneath(place.base->get(), place.relative,
                                        O_RDONLY | O_DIRECTORY);
  if (fd < 0) fail(place, "directory_iterator::directory_iterator", fd);
  // On success the listing owns the descriptor and closedir closes it; on failure it is still
  // ours.
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    // Saved first, because close may change errno.
    const int error = errno;
    ::close(fd);
    fail(place, "directory_iterator::directory_iterator", -error);
  }
  json entries = json::array();
  // "." and ".." are skipped before anything is added, so they do not count toward the 500.
  while (entries.size() < kMaxListEntries) {
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool directory = entry->d_type == DT_DIR;
    // The entry type says nothing about a link's target, and some file systems report no type at
    // all. Flags 0 follow the link, so a link to a folder counts as a directory and a broken one
    // does not.
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      directory = ::fstatat(::dirfd(listing), entry->d_name, &info, 0) == 0 &&
                  S_ISDIR(info.st_mode);
    }
    entries.push_back({{"name", std::string(name)}, {"directory", directory}});
  }
  ::closedir(listing);
  return {{"ok", true}, {"entries", std::move(entries)}};
}

// --- read_file --------------------------------------------------------------

json read_file(const Place& place, const json& request) {
  std::string bytes;
  // One byte past the bound tells "too large" whatever a size check saw.
  const int rc = platform::read_file_beneath(place.base->get(), place.relative,
                                             kMaxFileBytes + 1, bytes);
  if (rc < 0) fail(place, "file_size", rc);
  if (bytes.size() > kMaxFileBytes) throw std::runtime_error("File exceeds 1 MB");
  // Raw content is the whole file unchanged, meant to be edited and saved again, so bytes that
  // JSON text cannot carry faithfully are refused.
  if (request.value("raw", false)) {
    if (bytes.find('\0') != std::string::npos)
      throw std::runtime_error("Binary files cannot be edited here");
    if (!bytes.empty() && !is_strict_utf8(bytes))
      throw std::runtime_error("File is not UTF-8. Open it in an external editor.");
    return {{"ok", true}, {"content", std::move(bytes)}};
  }
  // Lines count from 1, so an offset of 0 or less is read as 1.
  const int64_t offset = std::max<int64_t>(1, request.value("offset", int64_t{1}));
  const int64_t limit = std::clamp<int64_t>(request.value("limit", int64_t{500}), 1, kMaxReadLines);
  std::string content;
  int64_t number = 1;
  std::size_t start = 0;
  while (start < bytes.size() && number - offset < limit) {
    std::size_t end = bytes.find('\n', start);
    // A last line without a line feed ends at the file's end and still gets one in the result:
    // "a\nb" comes back as "a\nb\n".
    if (end == std::string::npos) end = bytes.size();
    if (number >= offset) {
      content.append(bytes, start, end - start);
      content.push_back('\n');
    }
    start = end + 1;
    ++number;
  }
  return {{"ok", true}, {"content", std::move(content)}, {"offset", offset}};
}

// --- write_file and edit_file -----------------------------------------------

void save(const Place& place, const std::string& content) {
  // Tested before any folder is made, so refused content leaves nothing behind.
  if (content.size() > kMaxFileBytes) throw std::runtime_error("Content exceeds 1 MB");
  // Creates the missing parent folders; 0777 is the usual request that the process's umask then
  // narrows.
  const int made = platform::make_folders_beneath(place.base->get(), parent_of(place.relative), 0777);
  if (made < 0) fail(place, "create_directories", made);
  if (platform::write_file_beneath(place.base->get(), place.relative, content) != 0)
    throw std::runtime_error("Could not save file");
}

json write_file(const Place& place, const json& request) {
  save(place, string_member(request, {"content"}));
  return {{"ok", true}};
}

json edit_file(const Place& place, const json& request) {
  std::string content;
  // Read without the 1 MiB bound; save applies it to the result, so a larger file can be edited
  // only if the edit shrinks it enough.
  const int rc = platform::read_file_beneath(place.base->get(), place.relative,
                                             static_cast<std::size_t>(-1), content);
  // A missing file counts as empty and so ends in "Text not found" instead of a system error.
  if (rc == -ENOENT) content.clear();
  else if (rc < 0) fail(place, "read", rc);
  const std::string old_text = string_member(request, {"old_string", "old_text", "old"});
  const std::string new_text = string_member(request, {"new_string", "new_text", "new"});
  const bool replace_all = request.value("replace_all", false);
  // An empty fragment is treated as not found. find would report it at every position, and with
  // replace_all the loop below would never end.
  std::size_t at = old_text.empty() ? std::string::npos : content.find(old_text);
  if (at == std::string::npos) throw std::runtime_error("Text not found");
  // The second search starts behind the first occurrence, so overlapping ones do not count: "aa"
  // occurs once in "aaa".
  if (!replace_all && content.find(old_text, at + old_text.size()) != std::string::npos)
    throw std::runtime_error("Text occurs more than once; use a larger fragment or replace_all");
  do {
    content.replace(at, old_text.size(), new_text);
    // Continuing behind the inserted text keeps a replacement that contains the fragment from
    // being replaced again: "a" to "aa" turns "aba" into "aabaa".
    at = replace_all ? content.find(old_text, at + new_text.size()) : std::string::npos;
  } while (at != std::string::npos);
  save(place, content);
  return {{"ok", true}};
}

// --- search_files -----------------------------------------------------------

struct Search {
  std::string query;
  std::optional<std::string> prefix;  // the searched folder relative to the root
  // Like the matches, shared by every level of the walk, so the limits hold for the whole tree.
  std::size_t entries = 0;
  json matches = json::array();
  // Set at a limit; each outer folder sees it in its loop condition and the walk unwinds.
  bool done = false;
};

void search_file(Search& search, int folder_fd, const char* name, const std::string& path) {
  // O_NOFOLLOW refuses a link put in place of the listed file, and O_NONBLOCK keeps the open from
  // hanging on a named pipe. The file type is then checked on the open descriptor, so it is that
  // of the object really read.
  Fd file(::openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  if (static_cast<std::size_t>(info.st_size) > kMaxFileBytes) return;
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t size = 0;
  // A read may return less than asked. If the file shrinks meanwhile the loop stops early and the
  // resize drops the unread rest; bytes added meanwhile are not read.
  while (size < bytes.size()) {
    const ssize_t got = ::read(file.get(), bytes.data() + size, bytes.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
  }
  bytes.resize(size);
  // A NUL byte marks the file as binary, and it is skipped.
  if (std::memchr(bytes.data(), '\0', bytes.size()) != nullptr) return;
  const std::string_view text = bytes;
  std::size_t line_start = 0;
  std::size_t line = 1;
  std::size_t at = text.find(search.query);
  while (at != std::string_view::npos && search.matches.size() < kMaxMatches) {
    // Number the lines passed on the way to this occurrence.
    const auto passed = std::count(text.begin() + static_cast<std::ptrdiff_t>(line_start),
                                   text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
    line += static_cast<std::size_t>(passed);
    // Without a line feed passed, the occurrence is on the same line and line_start stays.
    // Counting always resumes from line_start, so no line feed is counted twice.
    if (passed > 0) line_start = text.rfind('\n', at) + 1;
    std::size_t line_end = text.find('\n', at);
    if (line_end == std::string_view::npos) line_end = text.size();
    // An occurrence that runs over the line's end is no match of that line.
    if (at + search.query.size() <= line_end) {
      const std::size_t length = std::min(line_end - line_start, kMatchTextBytes);
      search.matches.push_back(
          {{"path", path}, {"line", line}, {"text", std::string(text.substr(line_start, length))}});
      if (line_end == text.size()) break;
      // Resuming behind the line's end is what limits a line to one match.
      at = text.find(search.query, line_end + 1);
    } else {
      at = text.find(search.query, at + 1);
    }
  }
}

// Walks the folder open as `folder_fd` (owned here) depth first, in the order
// the file system lists it; links are neither read nor entered.
void search_folder(Search& search, int folder_fd, const std::string& prefix) {
  // The listing takes the descriptor over, and closedir releases it.
  DIR* listing = ::fdopendir(folder_fd);
  if (listing == nullptr) {
    ::close(folder_fd);
    return;
  }
  while (!search.done) {
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The 10000th entry is still looked at and the next one ends the walk. A skipped folder such
    // as .git counts as one entry, its contents not at all.
    if (++search.entries > kMaxSearchEntries || search.matches.size() >= kMaxMatches) {
      search.done = true;
      break;
    }
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // Whatever is neither a link nor a folder passes as a regular file here; search_file checks
      // the real type after opening.
      type = S_ISLNK(info.st_mode) ? DT_LNK : S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_LNK) continue;
    const std::string path = prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
    if (type == DT_DIR) {
      if (name == ".git" || name == "node_modules") continue;
      // Opened relative to the listing's own descriptor, so the step stays in the folder being
      // read even if its path is renamed. The nested call closes it.
      const int child = ::openat(::dirfd(listing), entry->d_name,
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) search_folder(search, child, path);  // unreadable folders are skipped
      continue;
    }
    // Every file reported lies in the workspace: one outside ends the call.
    if (!search.prefix) throw std::runtime_error(kLeaves);
    search_file(search, ::dirfd(listing), entry->d_name, path);
  }
  ::closedir(listing);
}

json search_files(const std::string& root, const Place& place, const json& request) {
  Search search;
  search.query = string_member(request, {"query", "pattern"});
  if (search.query.empty()) throw std::runtime_error("Empty search query");
  // With full access the folder may lie outside the root. The prefix is then nullopt and the first
  // file met fails the call, while a tree without files gives an empty result.
  search.prefix = relative_to_workspace(root, place.absolute);
  const int folder = platform::open_beneath(place.base->get(), place.relative,
                                            O_RDONLY | O_DIRECTORY);
  if (folder < 0) fail(place, "recursive_directory_iterator::recursive_directory_iterator", folder);
  // A line never holds a line feed, so such a query finds nothing.
  if (search.query.find('\n') != std::string::npos) {
    ::close(folder);
    return {{"ok", true}, {"matches", json::array()}};
  }
  // For the root itself the start is empty, so paths read "src/a.cpp", not "./src/a.cpp". A search
  // of "src" reports that same path, which a later call can pass as "path".
  const std::string start = search.prefix && *search.prefix != "." ? *search.prefix : "";
  search_folder(search, folder, start);
  return {{"ok", true}, {"matches", std::move(search.matches)}};
}

// --- run_command ------------------------------------------------------------

// The UTF-16LE bytes of a UTF-8 text, for PowerShell's encoded command.
std::string utf16le_bytes(std::string_view text) {
  const std::u16string wide = utf8_to_wide(text);
  std::string bytes;
  bytes.reserve(wide.size() * 2);
  for (char16_t unit : wide) {
    // Low byte first: "A" becomes 41 00, and a character beyond U+FFFF becomes two such units.
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

// Runs one command to its end or to the time limit and returns its output and exit code. The
// folder descriptor stays the caller's, which must keep it open during the call.
json run_in_folder(int folder_fd, const std::string& folder, std::string_view command) {
  if (command.empty()) throw std::runtime_error("Empty command");
  // One argv element cannot carry a NUL: the command would be cut short.
  if (command.find('\0') != std::string_view::npos) throw std::runtime_error(kFailedToStart);
  const CommandShell shell = find_command_shell();
  platform::PipedChildLaunch launch;
  launch.program = shell.program;
  if (shell.powershell) {
    // Sets UTF-8 without a byte order mark before the command runs, so that the captured output is
    // UTF-8. The command sits in its own script block behind that.
    const std::string script =
        "[Console]::OutputEncoding=New-Object Text.UTF8Encoding($false);"
        "$OutputEncoding=[Console]::OutputEncoding; & { " +
        std::string(command) + " }";
    // Base64 carries the script as one plain word, so quotes and line breaks in the command need
    // no escaping.
    launch.arguments = {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand",
                        encode_base64(utf16le_bytes(script))};
  } else {
    // The whole command is one argument, so the shell alone parses it.
    launch.arguments = {"-c", std::string(command)};
  }
  launch.environment = build_environment_entries({});
  launch.working_folder = folder;
  launch.working_folder_fd = folder_fd;
  // Nothing may read the program's own input (a control pipe or a terminal).
  launch.input_from_null = true;

  platform::PipedChild child;
  switch (child.start(launch)) {
    case platform::PipedChild::Start::started:
      break;
    case platform::PipedChild::Start::no_pipes:
      throw std::runtime_error("CreatePipe failed");
    case platform::PipedChild::Start::not_started:
      throw std::runtime_error(kFailedToStart);
  }

  std::string output;
  // Cleared at the end of output, after which wait no longer watches the pipe; a closed pipe would
  // otherwise wake it at once on each pass.
  bool output_open = true;
  // Everything the pipe holds now; what is past the kept bytes is dropped so
  // that a talkative command never blocks on a full pipe.
  const auto drain = [&] {
    char buffer[4096];
    while (output_open) {
      const ssize_t got = ::read(child.output(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got == 0) output_open = false;
      if (got <= 0) break;
      // With 99000 bytes kept and 4096 read, 1000 are added; from then on keep is 0. The output
      // never exceeds the limit, so the subtraction cannot wrap.
      const std::size_t keep =
          std::min(static_cast<std::size_t>(got), kMaxOutputBytes - output.size());
      output.append(buffer, keep);
    }
  };
  // On the program's tick count, which tests can move forward.
  const uint64_t started = get_tick_count_ms();
  bool timed_out = false;
  for (;;) {
    // The exit is acted on only after drain has run, so output written just before it is still
    // taken.
    const bool ended = child.wait(kWaitSlice, output_open);
    drain();
    // A background process may keep the pipe open: the command is over when
    // its shell is, with whatever output is there by then.
    if (ended) break;
    if (get_tick_count_ms() - started > kCommandLimitMs) {
      timed_out = true;
      break;
    }
  }
  // Ends the command's whole tree, strays that left its group included.
  child.end_tree();
  // Timing out reports 124 whatever the shell's own code was. A negative code without a timeout
  // becomes 1, so it never looks like success.
  int exit_code = timed_out ? 124 : child.exit_code();
  if (exit_code < 0 && !timed_out) exit_code = 1;
  return {{"ok", exit_code == 0 && !timed_out},
          {"exitCode", exit_code},
          {"output", std::move(output)},
          {"timedOut", timed_out}};
}

json run_command(const std::string& root, const json& request, bool full_access) {
  const std::string command = string_member(request, {"cmd", "command"});
  const std::string cwd = string_member(request, {"cwd"}, ".");
  // Resolved before the command is looked at, so a bad folder is reported ahead of an empty
  // command.
  const std::string folder = resolve_workspace_path(root, cwd, full_access);
  if (command.empty()) throw std::runtime_error("Empty command");
  const Place place = make_place(root, folder, full_access);
  // O_PATH names the folder without opening it for reading, so read permission on it is not
  // needed.
  Fd folder_fd(platform::open_beneath(place.base->get(), place.relative, O_PATH | O_DIRECTORY));
  if (!folder_fd.valid()) throw std::runtime_error(kFailedToStart);
  return run_in_folder(folder_fd.get(), folder, command);
}

}  // namespace

CommandShell find_command_shell() {
  const TerminalShell terminal = find_terminal_shell();
  CommandShell shell{terminal.program, terminal.name, terminal.powershell};
  if (shell.powershell) return shell;
  // The command is handed over with "-c" in POSIX syntax. An interactive shell outside this list,
  // such as fish, reads another language, so /bin/sh takes its place.
  static constexpr const char* posix_shells[] = {"bash", "zsh", "dash", "ksh", "sh"};
  if (std::find(std::begin(posix_shells), std::end(posix_shells), shell.name) ==
      std::end(posix_shells))
    shell = {"/bin/sh", "sh", false};
  return shell;
}

// Takes the folder as given, without the workspace check, and throws on failure instead of
// returning an error reply.
json run_workspace_command(const std::string& folder, std::string_view command) {
  if (command.empty()) throw std::runtime_error("Empty command");
  Fd folder_fd(platform::open_folder_fd(folder));
  if (!folder_fd.valid()) throw std::runtime_error(kFailedToStart);
  return run_in_folder(folder_fd.get(), folder, command);
}

json handle_ws_tool(std::string_view body) {
  try {
    const json request = json::parse(body);
    // An absent "root" gives an empty text, which selects the profile's stored folder.
    const json info = get_workspace_info(request.value("root", std::string()));
    if (!info.value("exists", false)) throw std::runtime_error("Choose a workspace folder first");
    // Path checks compare names against the root, so its links must be resolved first, as those of
    // the target will be.
    const std::string root = fs::canonical(info["root"].get<std::string>()).string();
    const std::string tool = request.value("tool", std::string());
    // Just the exact text "full" lifts the confinement; a missing or different value keeps it.
    const bool full_access = request.value("access", std::string()) == "full";
    // Branches off before "path" is read, because a command names its folder in "cwd".
    if (tool == "run_command") return run_command(root, request, full_access);

    const std::string target =
        resolve_workspace_path(root, string_member(request, {"path"}, "."), full_access);
    // An unknown name is refused before any folder is opened, and this is what lets the last
    // return below assume search_files.
    if (tool != "list_dir" && tool != "read_file" && tool != "write_file" &&
        tool != "edit_file" && tool != "search_files")
      throw std::runtime_error("Unknown tool");
    const Place place = make_place(root, target, full_access);
    if (tool == "list_dir") return list_dir(place);
    if (tool == "read_file") return read_file(place, request);
    if (tool == "write_file") return write_file(place, request);
    if (tool == "edit_file") return edit_file(place, request);
    return search_files(root, place, request);
  } catch (const std::exception& error) {
    // Also catches malformed JSON and members of the wrong type, so a bad request gets a reply
    // like any other failure.
    return {{"ok", false}, {"error", error.what()}};
  } catch (...) {
    return {{"ok", false}, {"error", "Unknown error"}};
  }
}

}  // namespace kelvaris
