// Listing every note of a vault, searching them and resolving wiki links.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <numeric>

#include "host/core/helpers.h"
#include "integrations/vault_common.h"
#include "integrations/vault_notes.h"
#include "platform/beneath.h"

namespace kelvaris {
namespace {

// Finds notes in a vault folder and answers from that listing. A walk below an open root
// descriptor collects relative paths, which are then sorted by their lower-cased form. A search
// tests each path first and reads the note's text only when the path does not match, charging the
// file's size to one budget for the whole request. Resolving a link tries exact paths first and
// falls back to the listing only for a bare name. Nothing is kept between calls, so each page of a
// search walks the vault again.
constexpr std::size_t kVisitLimit = 50000;
constexpr std::size_t kListLimit = 20000;
// Bytes of note text one search may read, 64 MiB. Notes that match by path cost nothing.
constexpr std::size_t kSearchBudget = 67108864;
constexpr long long kPageLimit = 200;

// The length is checked before the case, so "Plan.MD" passes (dot at 4, size 7, difference 3)
// while "Plan.mdx" and a name without a dot do not.
bool has_note_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.size() - dot != 3) return false;
  return to_lower_invariant_utf8(name.substr(dot)) == ".md";
}

// Shared by all levels of one walk, so both limits hold for the vault as a whole and not for each
// folder.
struct Walk {
  std::vector<std::string> notes;
  std::size_t visited = 0;
  bool limited = false;
};

// Depth first, each folder entered where it is met. False ends the walk.
bool walk_folder(int folder_fd, const std::string& prefix, Walk& walk) {
  // The listing needs a descriptor of its own: closedir closes it.
  const int list_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that may not be read is passed over and the walk goes on; any other failure ends it.
  if (list_fd < 0) return errno == EACCES;
  DIR* listing = ::fdopendir(list_fd);
  if (listing == nullptr) {
    ::close(list_fd);
    return false;
  }
  bool go_on = true;
  while (go_on) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It
    // must be cleared before each call, because the work in the loop body can leave an old value
    // behind.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      go_on = errno == 0;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Hidden entries and files that are no notes count as visited too, which bounds the time spent
    // in folders with few notes. With 20000 notes already found, the next entry of any kind marks
    // the result as limited.
    if (++walk.visited > kVisitLimit || walk.notes.size() >= kListLimit) {
      walk.limited = true;
      go_on = false;
      break;
    }
    if (name.front() == '.') continue;  // .obsidian, .trash, .git and the like
    unsigned char type = entry->d_type;
    // Some filesystems do not report a type, so it is asked for here without following links.
    // Whatever is neither a folder nor a regular file becomes DT_LNK, which the branches below
    // ignore.
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(folder_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      // Never through a link swapped in since the listing saw a folder.
      const int child = ::openat(folder_fd, entry->d_name,
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        // These errors mean that this one entry is closed to us, gone, or no longer a folder, so
        // only it is skipped. Others, such as running out of descriptors, end the whole walk.
        if (errno == EACCES || errno == ELOOP || errno == ENOENT || errno == ENOTDIR) continue;
        go_on = false;
        break;
      }
      // Paths grow from the left: inside "a/" the folder "b" passes "a/b/" down, so a note is
      // stored as "a/b/Plan.md" with no leading slash. Each open level holds two descriptors, the
      // child and its listing.
      go_on = walk_folder(child, prefix + std::string(name) + "/", walk);
      ::close(child);
    } else if (type == DT_REG && has_note_extension(name)) {
      walk.notes.push_back(prefix + std::string(name));
    }
  }
  ::closedir(listing);
  return go_on;
}

// Decodes strict UTF-8 into lower-cased UTF-16 in one pass; false for bytes
// that are no valid note text (invalid UTF-8 or a NUL byte).
bool lower_note_text(std::string_view bytes, std::u16string& out) {
  // The loop below relies on this check: in valid UTF-8 each byte of a multi-byte character is
  // 0x80 or above, so a run of such bytes never cuts a character.
  if (!is_valid_note_utf8(bytes)) return false;
  out.clear();
  out.reserve(bytes.size());
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char16_t>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    // A run of other characters goes through the shared converter and table.
    start = i;
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) >= 0x80) ++i;
    // Lower-casing keeps the UTF-16 length, so an index into `out` is also an index into the
    // unchanged text. The search depends on this to cut its excerpt.
    out += to_lower_invariant(utf8_to_wide(bytes.substr(start, i - start)));
  }
  return true;
}

// The content of one note beneath the vault, for the search. Counts what
// cannot be read in `skipped`; false when the budget stops the search.
enum class ReadOutcome { read, skipped, out_of_budget };

// On success `bytes` holds the whole file. After any other outcome its content is of no use, as
// the buffer is shared between notes.
ReadOutcome read_for_search(int root_fd, const std::string& relative, std::size_t& budget,
                            std::string& bytes) {
  // O_NONBLOCK keeps the open from waiting on a named pipe; the check for a regular file then
  // turns such an entry away.
  const int opened = platform::open_beneath(root_fd, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (opened < 0) return ReadOutcome::skipped;
  const VaultFd fd(opened);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<unsigned long long>(info.st_size) > kNoteByteLimit)
    return ReadOutcome::skipped;
  const auto size = static_cast<std::size_t>(info.st_size);
  if (size > budget) return ReadOutcome::out_of_budget;
  budget -= size;  // charged before the read, so a failed read still costs
  // The spare byte lets the loop see the end of an unchanged file without growing the buffer: the
  // data leaves one byte free and the next read returns 0.
  bytes.resize(size + 1);
  std::size_t done = 0;
  for (;;) {
    if (done == bytes.size()) {
      if (bytes.size() > kNoteByteLimit) return ReadOutcome::skipped;  // it grew
      // The buffer stops at one byte over the limit. If that byte gets filled, the file has become
      // too large.
      bytes.resize(std::min(bytes.size() * 2, kNoteByteLimit + 1));
    }
    const ssize_t got = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return ReadOutcome::skipped;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return ReadOutcome::read;
}

// Without a slash rfind gives npos, and npos + 1 is 0, so the whole string is taken.
// "a/Plan.v2.md" gives "Plan.v2", as only the last extension goes.
std::string file_title(const std::string& relative) {
  const std::string name = relative.substr(relative.rfind('/') + 1);
  return name.substr(0, name.rfind('.'));
}

std::string file_name(const std::string& relative) {
  return relative.substr(relative.rfind('/') + 1);
}

// O_PATH needs no read permission on the file and does not open its content, so a pipe or device
// cannot block here.
bool is_regular_note(int root_fd, const NotePath& note) {
  const int opened = platform::open_beneath(root_fd, note.relative, O_PATH);
  if (opened < 0) return false;
  const VaultFd fd(opened);
  struct stat info {};
  return ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode);
}

// The sorted listing and, in the same order, each path lower-cased.
std::vector<std::string> list_notes_with_keys(int root_fd, bool& limited,
                                              std::vector<std::u16string>& keys) {
  Walk walk;
  walk_folder(root_fd, "", walk);
  limited = walk.limited;
  std::vector<std::u16string> unsorted;
  unsorted.reserve(walk.notes.size());
  for (const std::string& note : walk.notes) unsorted.push_back(to_lower_invariant(utf8_to_wide(note)));
  // Positions are sorted instead of the notes, so each key is made once and not at every
  // comparison, and both lists can then be moved into the same order.
  std::vector<std::size_t> order(walk.notes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t x, std::size_t y) { return unsorted[x] < unsorted[y]; });
  std::vector<std::string> sorted;
  sorted.reserve(order.size());
  keys.clear();
  keys.reserve(order.size());
  for (std::size_t i : order) {
    sorted.push_back(std::move(walk.notes[i]));
    keys.push_back(std::move(unsorted[i]));
  }
  return sorted;
}

}  // namespace

bool compare_names_case_insensitive(std::u16string_view a, std::u16string_view b) {
  return to_lower_invariant(a) < to_lower_invariant(b);
}

std::vector<std::string> list_vault_notes(int root_fd, bool& limited) {
  std::vector<std::u16string> keys;
  return list_notes_with_keys(root_fd, limited, keys);
}

// An empty query lists all notes without reading a file. A match in the path has an empty excerpt;
// a match in the text brings the words around it.
nlohmann::json handle_note_search(const std::string& root, const nlohmann::json& body) {
  const std::u16string query = to_lower_invariant(utf8_to_wide(body_string(body, "query")));
  const long long offset_asked = body_integer(body, "offset", 0);
  const long long limit_asked = body_integer(body, "limit", 100);
  const VaultFd root_fd = open_vault_root(root);
  bool limited = false;
  std::vector<std::u16string> keys;
  const std::vector<std::string> notes = list_notes_with_keys(root_fd.get(), limited, keys);

  struct Hit {
    // Points into `notes`, which stays unchanged for as long as the hits are used.
    const std::string* path;
    std::string excerpt;
  };
  std::vector<Hit> hits;
  std::size_t budget = kSearchBudget;
  long long skipped = 0;
  std::string bytes;
  std::u16string lowered;
  for (std::size_t n = 0; n < notes.size(); ++n) {
    const std::string& relative = notes[n];
    if (query.empty() || keys[n].find(query) != std::u16string::npos) {
      hits.push_back({&relative, {}});
      continue;
    }
    const ReadOutcome outcome = read_for_search(root_fd.get(), relative, budget, bytes);
    // The search ends at the first note that does not fit in what is left of the budget, and the
    // hits so far are returned with `limited` set.
    if (outcome == ReadOutcome::out_of_budget) {
      limited = true;
      break;
    }
    if (outcome == ReadOutcome::skipped || !lower_note_text(bytes, lowered)) {
      ++skipped;
      continue;
    }
    const std::size_t pos = lowered.find(query);
    if (pos == std::u16string::npos) continue;
    const std::u16string text = utf8_to_wide(bytes);
    // The excerpt starts up to 50 units before the match: a match at 70 gives units 20 to 199, one
    // at 30 starts at 0.
    const std::size_t from = pos > 50 ? pos - 50 : 0;
    hits.push_back({&relative, wide_to_utf8(std::u16string_view(text).substr(from, 180))});
  }

  const long long total = static_cast<long long>(hits.size());
  const long long offset = offset_asked < 1 ? 0 : offset_asked;
  const long long limit = std::clamp(limit_asked, 1LL, kPageLimit);
  nlohmann::json page = nlohmann::json::array();
  // The test against `total` comes first, so the sum is formed only for an offset below it and a
  // huge offset cannot overflow.
  for (long long i = offset; i < total && i < offset + limit; ++i) {
    const Hit& hit = hits[static_cast<std::size_t>(i)];
    page.push_back({{"path", *hit.path}, {"title", file_title(*hit.path)}, {"excerpt", hit.excerpt}});
  }
  // With 250 hits, offset 200 and limit 100, 50 are shown and 200 + 50 < 250 is false, so there is
  // no further page.
  const long long shown = static_cast<long long>(page.size());
  return nlohmann::json{{"ok", true},        {"notes", std::move(page)},
                        {"total", total},    {"hasMore", offset + shown < total},
                        {"limited", limited}, {"skipped", skipped}};
}

nlohmann::json handle_note_resolve(const std::string& root, const nlohmann::json& body) {
  std::string link = body_string(body, "link");
  // "Plan#Goals|see here" becomes "Plan". A link with only a heading, such as "#Goals", becomes
  // empty and then means the note it stands in.
  link = link.substr(0, link.find_first_of("#|"));
  const bool has_from = body.contains("from");
  const std::string from = body_string(body, "from");
  if (link.empty()) link = from;
  std::replace(link.begin(), link.end(), '\\', '/');
  namespace fs = std::filesystem;
  std::string name = link;
  if (!fs::path(name).has_extension()) name += ".md";

  const VaultFd root_fd = open_vault_root(root);
  std::vector<std::string> candidates;
  if (has_from) {
    std::string from_path = from;
    std::replace(from_path.begin(), from_path.end(), '\\', '/');
    // The folder of the linking note is tried before the vault root. From "a/b.md" the link "c"
    // gives "a/c.md" and then "c.md"; "../c" gives "c.md" first.
    candidates.push_back((fs::path(from_path).parent_path() / name).lexically_normal().string());
  }
  const std::string normal = fs::path(name).lexically_normal().string();
  candidates.push_back(normal);
  for (const std::string& candidate : candidates) {
    try {
      const NotePath note = resolve_note_path(root, candidate);
      if (is_regular_note(root_fd.get(), note))
        return nlohmann::json{{"ok", true}, {"note", load_note(root_fd.get(), note)}};
    } catch (const std::exception&) {
      // A refused path or a note that cannot be loaded: try the next one.
    }
  }
  // A link that names a folder is meant exactly, so it never falls back to a note of the same name
  // elsewhere.
  if (fs::path(normal).has_parent_path())
    throw ObsidianError("not_found", "Linked note was not found at that path");

  bool limited = false;
  const std::string wanted = to_lower_invariant_utf8(file_name(normal));
  std::vector<std::string> matches;
  for (const std::string& note : list_vault_notes(root_fd.get(), limited))
    if (to_lower_invariant_utf8(file_name(note)) == wanted) matches.push_back(note);
  if (matches.empty()) throw ObsidianError("not_found", "Linked note was not found");
  // Names are compared without case here, so "a/Plan.md" and "b/plan.md" both match "plan" and
  // neither is picked.
  if (matches.size() > 1)
    throw ObsidianError("ambiguous", "Several notes have this name. Use a vault-relative path.");
  const NotePath note{root, matches.front(), root + "/" + matches.front()};
  return nlohmann::json{{"ok", true}, {"note", load_note(root_fd.get(), note)}};
}

}  // namespace kelvaris
