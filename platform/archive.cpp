/*
 * Walks a zip file with libarchive and hands each entry to a visitor together with a reader for
 * its data. One deadline and one count of inflated bytes cover the whole walk, however many
 * entries are read. The reader records why it failed in a variable shared with the loop, so the
 * walk ends with that reason whatever the visitor answers. Data the visitor does not read is
 * skipped and does not count towards the byte bound.
 */
#include "platform/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace kelvaris::platform {
namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Declared before the archive handle in the walk, so it is destroyed after it: libarchive lets go
// of the descriptor before it is closed.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

ArchiveWalkEnd walk_zip_archive(
    const std::string& path, const ArchiveLimits& limits,
    const std::function<bool(const ArchiveEntry&, const ArchiveEntryReader&)>& visit) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limits.time;
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  FdCloser file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) return ArchiveWalkEnd::not_an_archive;
  struct stat st {};
  // Checks the opened descriptor, not the path, so the file tested is the file read.
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return ArchiveWalkEnd::not_an_archive;
  const int flags = ::fcntl(file.fd, F_GETFL);
  if (flags >= 0) ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);

  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return ArchiveWalkEnd::damaged;
  archive_read_support_format_zip(a.get());
  if (archive_read_open_fd(a.get(), file.fd, 64 * 1024) != ARCHIVE_OK)
    return ArchiveWalkEnd::not_an_archive;

  uint64_t inflated = 0;
  ArchiveWalkEnd failure = ArchiveWalkEnd::finished;
  // Captures the walk's locals by reference, so a visitor must not keep it after the walk. Each
  // call continues where the last one stopped in the same entry.
  const ArchiveEntryReader reader = [&](std::size_t max, std::string& out) {
    out.clear();
    char chunk[16384];
    while (out.size() < max) {
      if (clock::now() > deadline) {
        failure = ArchiveWalkEnd::time_out;
        return false;
      }
      // With max 20000, the first piece asks for up to 16384 bytes; if it comes back full, the
      // next asks for 3616.
      const std::size_t want = std::min(sizeof chunk, max - out.size());
      const la_ssize_t got = archive_read_data(a.get(), chunk, want);
      if (got < 0) {
        failure = ArchiveWalkEnd::damaged;
        return false;
      }
      if (got == 0) break;
      inflated += static_cast<uint64_t>(got);
      // Tested before the append, so the piece that crosses the bound never reaches the caller.
      if (inflated > limits.max_inflated) {
        failure = ArchiveWalkEnd::too_much_data;
        return false;
      }
      out.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  };

  archive_entry* entry = nullptr;
  while (true) {
    if (clock::now() > deadline) return ArchiveWalkEnd::time_out;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return ArchiveWalkEnd::finished;
    // A warning still leaves a usable header, so the walk goes on.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return ArchiveWalkEnd::damaged;
    ArchiveEntry info;
    const char* name = archive_entry_pathname_utf8(entry);
    // Falls back to the name as libarchive holds it when it cannot be given as UTF-8.
    if (name == nullptr) name = archive_entry_pathname(entry);
    info.path = name != nullptr ? name : "";
    info.size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
    info.regular = archive_entry_filetype(entry) == AE_IFREG &&
                   archive_entry_hardlink(entry) == nullptr &&
                   archive_entry_symlink(entry) == nullptr;
    failure = ArchiveWalkEnd::finished;
    if (!visit(info, reader)) {
      return failure == ArchiveWalkEnd::finished ? ArchiveWalkEnd::stopped : failure;
    }
    // A visitor that ignores a failed read and answers true still ends the walk here.
    if (failure != ArchiveWalkEnd::finished) return failure;
  }
}

}  // namespace kelvaris::platform
