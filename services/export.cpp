#include "services/export.h"

#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "host/core/file_dialog.h"
#include "host/core/helpers.h"
#include "platform/files.h"

namespace kelvaris {
namespace {

// The dialog's name buffer holds 260 UTF-16 units with the terminator.
constexpr std::size_t suggested_name_units = 259;

// Cuts UTF-8 text to at most `units` UTF-16 code units, never inside a character.
std::string cut_to_utf16_units(std::string_view text, std::size_t units) {
  std::size_t used = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    const std::size_t need = len == 4 ? 2 : 1;
    if (used + need > units) break;
    used += need;
    i = std::min(text.size(), i + len);
  }
  return std::string(text.substr(0, i));
}

std::string reply_text(const nlohmann::json& reply) {
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The mode a newly saved file gets: what the user's other new files get, or
// the mode of the file it replaces.
mode_t saved_file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  // umask() would change the mask for every thread; the kernel reports it.
  mode_t mask = 022;
  const std::string status = load_file_bytes("/proc/self/status");
  const auto at = status.find("Umask:");
  if (at != std::string::npos) mask = static_cast<mode_t>(std::strtoul(status.c_str() + at + 6, nullptr, 8));
  return 0666 & ~mask;
}

struct SaveKind {
  const char* default_name;
  const char* filter_label;
  const char* filter_pattern;
  const char* extension;
  const char* write_error;
};

constexpr SaveKind markdown_kind{"chat.md", "Markdown (*.md)", "*.md", "md",
                                 "Cannot open file for writing"};
constexpr SaveKind zip_kind{"archive.zip", "ZIP Archive (*.zip)", "*.zip", "zip",
                            "Cannot write file"};

std::string save_with_dialog(const SaveKind& kind, std::string_view file_name,
                             const std::function<std::string()>& bytes) {
  FileDialogRequest request;
  request.kind = FileDialogKind::save_file;
  request.suggested_name =
      cut_to_utf16_units(file_name.empty() ? kind.default_name : file_name, suggested_name_units);
  request.filters = {{kind.filter_label, kind.filter_pattern}, {"All Files (*.*)", "*"}};
  request.default_extension = kind.extension;
  const std::optional<std::string> chosen = run_file_dialog(request);
  if (!chosen || chosen->empty()) return reply_text({{"ok", false}, {"cancelled", true}});
  const std::string& path = *chosen;
  const mode_t mode = saved_file_mode(path);
  // Written beside the target and renamed over it: a failed write leaves the
  // old file as it was.
  if (!platform::write_file_atomically(path, bytes()))
    return reply_text({{"ok", false}, {"error", kind.write_error}});
  ::chmod(path.c_str(), mode);
  return reply_text({{"ok", true}, {"path", path}});
}

}  // namespace

std::string handle_export(std::string_view file_name, std::string_view content) {
  try {
    return save_with_dialog(markdown_kind, file_name, [&] { return std::string(content); });
  } catch (...) {
    return reply_text({{"ok", false}, {"error", markdown_kind.write_error}});
  }
}

std::string handle_save_zip(std::string_view file_name, std::string_view base64_text) {
  try {
    return save_with_dialog(zip_kind, file_name, [&] { return decode_base64(base64_text); });
  } catch (...) {
    return reply_text({{"ok", false}, {"error", zip_kind.write_error}});
  }
}

}  // namespace kelvaris
