#pragma once
// Files dropped onto the window that the page did not take: the view hands
// their "file:///" addresses here, and the importer turns each into what the
// page attaches (a text, an archive's summary, or a stored image).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kelvaris {

// The path of a "file:///" address with its %XX escapes decoded as bytes;
// empty for any other address and for one that decodes to a NUL byte.
std::string file_url_to_path(std::string_view url);

// Whether the lower-cased extension is one of the text types the archive
// summary reads.
bool has_text_file_extension(std::string_view path);

struct DroppedFile {
  std::string file_name;
  std::string content;
  nlohmann::json image;  // null, the store's {"id","mime"}, or {"error": code}
};

// Reads one dropped file. Nothing for a missing path, a folder, a FIFO or
// device, or a file that cannot be opened.
std::optional<DroppedFile> import_dropped_file(const std::string& path);

// The text that stands for a dropped zip archive: its text files' first bytes,
// read in memory without extracting anything.
std::string summarize_dropped_archive(const std::string& path, const std::string& file_name);

}  // namespace kelvaris
