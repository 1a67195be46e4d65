#pragma once
// The scripts the main view puts into its documents, linked into the program
// from host/webview_scripts/ (where Node's tests load them too).
#include <string_view>

namespace kelvaris {

// "webview_shim.js", "webview_relay.js", "bridge.js", "lookalike_body.js",
// "title_bar_drag.js"; empty for any other name.
std::string_view webview_script(std::string_view name);

}  // namespace kelvaris
