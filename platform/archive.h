#pragma once
// Reading a zip archive in-process: entries are walked in their stored order
// and their data inflated into memory, never written to disk, so nothing in
// the archive (link entries, "../" names, a planted folder) can touch the
// file system.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace kelvaris::platform {

struct ArchiveEntry {
  std::string path;        // as stored, "/"-separated
  int64_t size = -1;       // declared uncompressed size; -1 when not known
  bool regular = false;    // a plain file: not a folder, link, hard link or device
};

struct ArchiveLimits {
  std::chrono::milliseconds time{15000};
  uint64_t max_inflated = 256ull << 20;  // bytes read from all entries together
};

// Reads at most `max` bytes of the current entry's data (fewer at its end)
// into `out`; false on damaged data, the time-out or the inflated-bytes bound.
using ArchiveEntryReader = std::function<bool(std::size_t max, std::string& out)>;

enum class ArchiveWalkEnd { finished, stopped, not_an_archive, damaged, time_out, too_much_data };

// Walks the zip archive at `path` (a regular file; FIFOs and devices are
// refused without blocking). `visit` answers false to stop the walk.
ArchiveWalkEnd walk_zip_archive(
    const std::string& path, const ArchiveLimits& limits,
    const std::function<bool(const ArchiveEntry&, const ArchiveEntryReader&)>& visit);

}  // namespace kelvaris::platform
