#include "host/desktop/view_rules.h"

#include <cctype>

namespace kelvaris {

std::string app_origin(int port) { return "http://127.0.0.1:" + std::to_string(port); }
std::string app_root(int port) { return app_origin(port) + "/"; }
std::string api_prefix(int port) { return app_root(port) + "api/"; }

std::string strip_edge_user_agent_tokens(std::string user_agent) {
  for (const char* token : {" Edg/", " EdgA/", " EdgiOS/", " EdgAndroid/"}) {
    const std::size_t start = user_agent.find(token);
    if (start == std::string::npos) continue;
    const std::size_t space = user_agent.find(' ', start + 1);
    user_agent.erase(start, space == std::string::npos ? std::string::npos : space - start);
  }
  return user_agent;
}

std::string chrome_major_version(std::string_view user_agent) {
  const std::size_t at = user_agent.find("Chrome/");
  if (at == std::string_view::npos) return "120";
  std::size_t end = at + 7;
  while (end < user_agent.size() && user_agent[end] >= '0' && user_agent[end] <= '9') ++end;
  if (end == at + 7) return "120";
  return std::string(user_agent.substr(at + 7, end - at - 7));
}

bool is_software_gl_renderer(std::string_view renderer) {
  std::string lower(renderer);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.empty()) return true;
  for (const char* name : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader",
                           "microsoft basic render driver"}) {
    if (lower.find(name) != std::string::npos) return true;
  }
  return false;
}

NavigationDecision decide_main_navigation(std::string_view uri, std::string_view root) {
  NavigationDecision decision;
  decision.allow = !root.empty() && uri.substr(0, root.size()) == root;
  decision.import_dropped_file = !decision.allow && uri.substr(0, 8) == "file:///";
  return decision;
}

NavigationDecision decide_navigation_request(std::string_view uri, std::string_view root) {
  NavigationDecision decision = decide_main_navigation(uri, root);
  if (decision.allow) return decision;
  std::string scheme;
  for (char c : uri.substr(0, uri.find(':')))
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  decision.allow = uri.find(':') != std::string_view::npos && scheme != "http" &&
                   scheme != "https" && scheme != "file";
  return decision;
}

bool popup_goes_to_auth_window(std::string_view uri) {
  return uri.substr(0, 7) == "http://" || uri.substr(0, 8) == "https://";
}

bool permission_allowed(PermissionKind kind, bool from_app_origin) {
  switch (kind) {
    case PermissionKind::microphone:
    case PermissionKind::clipboard_read:
      return from_app_origin;
    case PermissionKind::autoplay:
    case PermissionKind::local_fonts:
      return true;
    default:
      return false;
  }
}

bool web_message_source_accepted(bool from_top_level_document, std::string_view document_uri,
                                 std::string_view root) {
  return from_top_level_document && decide_main_navigation(document_uri, root).allow;
}

std::string build_attach_native_script(std::string_view file_name, std::string_view content,
                                       const nlohmann::json& image) {
  // Three arguments, not one array: the page's function takes (filename, content, image).
  const auto arg = [](const nlohmann::json& value) {
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  };
  return "window.kelvarisAttachNative?.(" + arg(std::string(file_name)) + "," +
         arg(std::string(content)) + "," + arg(image) + ");";
}

std::string build_lookalike_script(std::string_view body, std::string_view major, int port) {
  std::string script = "(() => {";
  script += "  const major = '";
  script += major;
  script += "';";
  script += "  if (location.origin === 'http://127.0.0.1:" + std::to_string(port) +
            "') Object.defineProperty(window, '__kelvarisDesktopProfile', {value: true});";
  // Line breaks become spaces, so the body's tokens stay apart on the one line.
  for (char c : body) script += (c == '\n' || c == '\r') ? ' ' : c;
  return script;
}

}  // namespace kelvaris
