/*
 * Turns the address of a dropped file into something that can be attached. The address is decoded
 * to a path, and import_dropped_file then picks one of three routes by the lower-cased extension:
 * an image passes through the chat image handlers, a .zip is walked entry by entry into one text
 * summary, and everything else is read directly up to a byte limit. Both text routes cut their
 * data with cut_utf8, so a limit does not split a character. No state is kept between calls.
 */
#include "services/dropped_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "platform/archive.h"
#include "services/chat_images.h"

namespace kelvaris {
namespace {

// Limit on the content of a file that is neither an image nor a .zip; the read asks for slightly
// more so that the cut can be placed correctly.
constexpr std::size_t plain_file_bytes = 60000;
// Both bounds are inclusive: an entry of 250000 bytes is read, one of 250001 is skipped.
constexpr int64_t archive_file_min = 1;
constexpr int64_t archive_file_max = 250000;
constexpr std::size_t archive_kept_per_file = 15000;
// Compared only after an entry has been added, so the sum can pass it. With 15000 bytes kept from
// each entry, the walk stops after the fourth, at 60000; the "---" header lines are not counted.
constexpr std::size_t archive_kept_total = 55000;

constexpr std::array<std::string_view, 31> text_extensions = {
    ".txt", ".md",  ".json", ".js",   ".ts",  ".tsx", ".jsx", ".py",  ".cpp", ".c",  ".h",
    ".hpp", ".cs",  ".rs",   ".go",   ".java", ".html", ".css", ".yaml", ".yml", ".xml", ".sql",
    ".ps1", ".bat", ".sh",   ".log",  ".csv", ".rc",  ".ini", ".toml", ".jsonc"};
constexpr std::array<std::string_view, 5> image_extensions = {".png", ".jpg", ".jpeg", ".webp",
                                                              ".gif"};
// Searched in "/" + the entry's path, lower-cased: bundled dependencies and
// build output are noise in a source summary.
constexpr std::array<std::string_view, 5> skipped_path_parts = {"node_modules", "/deps/", "/dist/",
                                                                "/.git/", "/.venv/"};

// The -1 for a character that is no hex digit has to be tested before the value is used in
// arithmetic, as file_url_to_path does.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes of 0x80 and above stay as they are, so UTF-8 names remain intact.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The result is a view into the caller's path and is valid only as long as that text is.
std::string_view base_name(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The extension of the last component, lower-cased, with its dot; empty when none.
std::string lower_extension(std::string_view path) {
  const std::string_view name = base_name(path);
  // Only the last dot counts: "a.tar.gz" gives ".gz" and ".gitignore" gives the whole name.
  // "v1.2/readme" gives nothing, because the folder's dot is already gone.
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  return lower_ascii(name.substr(dot));
}

// Cuts `text` to at most `max` bytes without splitting a UTF-8 sequence.
std::string_view cut_utf8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  // text[end] is the first byte to be dropped; if it is a continuation byte, the cut lies inside a
  // character and moves back. For the bytes 61 C3 A9 and a limit of 2, A9 moves the cut to 1,
  // where C3 stops it, leaving "a". Three steps are enough because a UTF-8 sequence has at most
  // four bytes.
  for (int step = 0; step < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
       ++step)
    --end;
  return text.substr(0, end);
}

// A name the importer shows for an entry: only relative names without ".."
// steps stand for a file an extraction would have produced.
bool is_plain_relative(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  // Whole components are compared, so "a/../b" is refused while "a..b" passes. When no slash is
  // left, end is the path's size and start becomes one more, which ends the loop.
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool is_summarized_entry(const platform::ArchiveEntry& entry) {
  if (!entry.regular || !is_plain_relative(entry.path)) return false;
  // The added slash lets "/dist/" match a folder at the top of the archive too, as in
  // "dist/app.js".
  const std::string lowered = "/" + lower_ascii(entry.path);
  for (const std::string_view part : skipped_path_parts)
    if (lowered.find(part) != std::string::npos) return false;
  return has_text_file_extension(entry.path);
}

// Reads at most `max` bytes of a regular file; nullopt when it is no regular
// file or cannot be opened. FIFOs are opened without waiting for a writer.
std::optional<std::string> read_regular_file_head(const std::string& path, std::size_t max) {
  // O_CLOEXEC keeps the descriptor out of programs started by other threads in the meantime.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Asking the open descriptor, not the path, means the file checked is the file read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out(max, '\0');
  std::size_t got = 0;
  // One read may return less than was asked for, so it repeats until the limit or the end of the
  // file. An interrupted read is retried; any other error ends the loop with the bytes gathered so
  // far.
  while (got < max) {
    const ssize_t n = ::read(fd, out.data() + got, max - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// The read handler's reply body becomes the store handler's request, but only after a 200.
// Otherwise that first body is itself the result, which is how an error reaches the caller.
nlohmann::json import_image(const std::string& path) {
  const nlohmann::json request = {{"approved", true}, {"path", path}};
  // A Linux path may hold bytes that are not UTF-8; with the default error handler dump would
  // throw on them.
  HttpReply reply = handle_chat_images_read(
      request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (reply.status.rfind("200", 0) == 0) reply = handle_chat_images_store(reply.body);
  nlohmann::json image = nlohmann::json::parse(reply.body, nullptr, false);
  if (image.is_discarded()) image = nullptr;
  return image;
}

}  // namespace

std::string file_url_to_path(std::string_view url) {
  constexpr std::string_view prefix = "file:///";
  // substr shortens to what is there, so a URL shorter than the prefix just compares unequal.
  if (url.substr(0, prefix.size()) != prefix) return {};
  // The prefix has consumed the slash that is the root of the path, so it is put back here.
  std::string path = "/";
  const std::string_view rest = url.substr(prefix.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Both digits must be present: "%D0" becomes 13 * 16 + 0 = 208, while "%2" at the end or "%zz"
    // is copied literally.
    if (rest[i] == '%' && i + 2 < rest.size() &&
        hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
      path.push_back(static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2])));
      i += 2;
    } else {
      path.push_back(rest[i]);
    }
  }
  // A NUL would cut the path short wherever it is used as a C string.
  if (path.find('\0') != std::string::npos) return {};
  return path;
}

bool has_text_file_extension(std::string_view path) {
  const std::string ext = lower_extension(path);
  if (ext.empty()) return false;
  for (const std::string_view known : text_extensions)
    if (ext == known) return true;
  return false;
}

std::string summarize_dropped_archive(const std::string& path, const std::string& file_name) {
  std::string summary;
  std::size_t used = 0;
  std::size_t kept_total = 0;
  // The callback returns true to go on to the next entry, also when it skips one, and false to end
  // the walk.
  platform::walk_zip_archive(
      path, platform::ArchiveLimits{},
      [&](const platform::ArchiveEntry& entry, const platform::ArchiveEntryReader& read) {
        if (!is_summarized_entry(entry)) return true;
        // A negative declared size is let through; the length of the data actually read then
        // decides.
        if (entry.size >= 0 && (entry.size < archive_file_min || entry.size > archive_file_max))
          return true;
        std::string data;
        // One byte past the bound tells an entry whose declared size lied.
        if (!read(static_cast<std::size_t>(archive_file_max) + 1, data)) return false;
        if (data.empty() || data.size() > static_cast<std::size_t>(archive_file_max)) return true;
        // A NUL byte marks the data as binary despite its text extension.
        if (data.find('\0') != std::string::npos) return true;
        const std::string_view kept = cut_utf8(data, archive_kept_per_file);
        summary += "--- ";
        summary += entry.path;
        summary += " ---\n";
        summary += kept;
        summary += "\n\n";
        ++used;
        kept_total += kept.size();
        return kept_total <= archive_kept_total;
      });
  if (used == 0) return "[Архив " + file_name + ": текстовые файлы не найдены]";
  return "[Содержимое архива " + file_name + " (" + std::to_string(used) + " файлов)]:\n\n" +
         summary;
}

std::optional<DroppedFile> import_dropped_file(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link counts as the file it points to and a dangling one
  // gives nothing.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  // FIFOs, sockets and devices are not files a user means to attach.
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  DroppedFile result;
  result.file_name = std::string(base_name(path));
  result.image = nullptr;
  const std::string ext = lower_extension(path);
  for (const std::string_view image_ext : image_extensions) {
    if (ext == image_ext) {
      // Returned whatever the outcome: a failed import still yields a DroppedFile, with the
      // failure in its image member and no content.
      result.image = import_image(path);
      return result;
    }
  }
  if (ext == ".zip") {
    result.content = summarize_dropped_archive(path, result.file_name);
    return result;
  }
  // The extra bytes let cut_utf8 look at the byte after the limit. Given exactly 60000 bytes it
  // would return them unchanged, possibly ending in half a character.
  std::optional<std::string> head = read_regular_file_head(path, plain_file_bytes + 3);
  if (!head) return std::nullopt;
  result.content = std::string(cut_utf8(*head, plain_file_bytes));
  return result;
}

}  // namespace kelvaris
