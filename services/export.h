#pragma once
// Export through the save dialog: Markdown (text) files and zip archives.
#include <string>
#include <string_view>

namespace kelvaris {

// Each returns the reply as JSON text ({"ok":true,"path":...} or an error); raises nothing.
std::string handle_export(std::string_view file_name, std::string_view content);
std::string handle_save_zip(std::string_view file_name, std::string_view base64_text);

}  // namespace kelvaris
