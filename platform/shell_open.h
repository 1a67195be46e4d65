#pragma once
// Opening a folder, file or URL with the user's default application, as the
// desktop's file manager or URL handler would. The launcher ("gio open", else
// "xdg-open", found on PATH) is started directly with an explicit argument list,
// never through a shell, in a session of its own with no inherited descriptors
// besides /dev/null on 0..2.
#include <string>

namespace kelvaris::platform {

enum class ShellOpenWait { no, for_result };

// With ShellOpenWait::for_result: true when the launcher reported success, or
// is still busy after 10 s (it then counts as launched). With ShellOpenWait::no:
// true when the launcher started. False when no launcher could be started.
// The launcher is always waited for (reaped), on a background thread if need be.
bool shell_open(const std::string& target, ShellOpenWait wait);

}  // namespace kelvaris::platform
