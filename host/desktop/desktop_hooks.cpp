#include "host/desktop/desktop_hooks.h"

#include <memory>

#include "host/desktop/window_proc.h"
#include "services/dropped_files.h"

namespace kelvaris {

void run_dropped_file_import(const std::string& path) {
  try {
    std::optional<DroppedFile> dropped = import_dropped_file(path);
    if (!dropped) return;
    auto result = std::make_unique<DropResult>();
    result->file_name = std::move(dropped->file_name);
    result->content = std::move(dropped->content);
    result->image = std::move(dropped->image);
    post_file_dropped(std::move(result));
  } catch (...) {
    // A detached thread: nothing may escape it.
  }
}

}  // namespace kelvaris
