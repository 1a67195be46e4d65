// Placeholder: where the official command-line tools live.
#include "subscriptions/subscriptions.h"

namespace kelvaris {

std::string find_claude_code_exe() { return {}; }

}  // namespace kelvaris
