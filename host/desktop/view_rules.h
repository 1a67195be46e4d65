#pragma once
// The main view's policies as plain functions: which addresses belong to the
// app, which navigations, pop-ups, permissions and web messages it accepts,
// and the user-agent and dropped-file texts. The WebKit adapter asks these;
// the web-process extension shares api_header_applies.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kelvaris {

// "http://127.0.0.1:<port>" (no trailing slash), its "/" root and "api/" prefix.
std::string app_origin(int port);
std::string app_root(int port);
std::string api_prefix(int port);

// Exact, case-sensitive prefix test of the request's address.
inline bool api_header_applies(std::string_view uri, std::string_view prefix) {
  return !prefix.empty() && uri.substr(0, prefix.size()) == prefix;
}

// Removes the first " Edg/", " EdgA/", " EdgiOS/" and " EdgAndroid/" token
// each, up to the next space (kept) or the end.
std::string strip_edge_user_agent_tokens(std::string user_agent);
// The digits after the first "Chrome/", or "120" when there are none.
std::string chrome_major_version(std::string_view user_agent);

// A navigation of the main view's top-level document: only under the app root.
struct NavigationDecision {
  bool allow = false;
  bool import_dropped_file = false;  // a cancelled "file:///" address
};
NavigationDecision decide_main_navigation(std::string_view uri, std::string_view root);
// A navigation about to fetch its document, in any frame (the engine does not
// say which at this point): web and file addresses outside the app root stop
// here, before anything is fetched; "about:", "blob:" and "data:" documents
// wait for the top-level check of decide_main_navigation at their response.
NavigationDecision decide_navigation_request(std::string_view uri, std::string_view root);

// Whether a GL renderer name (GL_RENDERER) is a software rasterizer: drawing
// the page through it costs more CPU than drawing it without GL at all.
bool is_software_gl_renderer(std::string_view renderer);

// Pop-ups go to the sign-in window only for "http://" and "https://" addresses.
bool popup_goes_to_auth_window(std::string_view uri);

// What a page asks the view to allow.
enum class PermissionKind {
  unknown,
  microphone,
  camera,
  geolocation,
  notifications,
  clipboard_read,
  autoplay,
  local_fonts,
  other,
};
// Microphone and clipboard read only for the app's own documents (they give a
// page the user's voice and copied secrets); autoplay and local fonts for any;
// everything else is denied without a prompt.
bool permission_allowed(PermissionKind kind, bool from_app_origin);

// A web message is accepted only from the main view's top-level document when
// that document is on the app root.
bool web_message_source_accepted(bool from_top_level_document, std::string_view document_uri,
                                 std::string_view root);

// "window.kelvarisAttachNative?.([name,content,image]);" with every non-ASCII
// character as a \u escape and invalid UTF-8 replaced by U+FFFD.
std::string build_attach_native_script(std::string_view file_name, std::string_view content,
                                       const nlohmann::json& image);

// The look-alike script: one line, the Chrome major version and the port put
// into the template in front of its fixed body.
std::string build_lookalike_script(std::string_view body, std::string_view major, int port);

}  // namespace kelvaris
