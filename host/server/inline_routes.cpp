/*
 * Turns a request's body or profile snapshot into an HttpReply, for routes with little work of
 * their own. The handlers keep no state here: they read their fields, call a platform, HTTP or
 * window service, and wrap the outcome as JSON. Many failures travel as status 200 with the error
 * inside the JSON, so the page has to read the body and not just the status. The proxy handler can
 * also write its answer straight to the connection, and then returns a reply marked sent.
 */
#include "host/server/inline_routes.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "host/core/helpers.h"
#include "host/core/http_client.h"
#include "host/core/settings.h"
#include "host/server/server.h"
#include "host/server/window_seam.h"
#include "platform/folders.h"
#include "platform/shell_open.h"
#include "services/chat_images.h"

namespace kelvaris {
namespace {

constexpr const char* json_type = "application/json";
constexpr const char* json_utf8_type = "application/json; charset=utf-8";
// Pasted into the JSON of handle_info without escaping, so it must hold no quote or backslash.
constexpr const char* app_version = "0.1";


// --- "/api/entity/open" -----------------------------------------------------

constexpr const char* folder_missing_text = "Рабочая папка не выбрана или не существует.";
constexpr const char* open_failed_text = "Не удалось открыть приложение. Проверьте установку IDE.";

// Empty on success, else the failure's text.
std::string open_entity(std::string_view body) {
  // Malformed JSON throws here, and so does value() below when the body is not an object or "path"
  // is not a string. handle_entity_open catches both and reports the exception's text.
  const nlohmann::json request = nlohmann::json::parse(body);
  const std::string path = request.value("path", std::string());
  // A NUL would cut the path short when it reaches the system: it names no folder.
  if (path.empty() || path.find('\0') != std::string::npos) return folder_missing_text;
  // A missing path gives false, but a path that cannot be examined, for instance for lack of
  // permission, throws and also ends in the caller's catch.
  if (!std::filesystem::is_directory(std::filesystem::path(path))) return folder_missing_text;
  const std::string target = request.value("target", std::string("explorer"));
  std::string what;
  if (target == "explorer") {
    what = path;
  } else if (target == "ide") {
    // The IDE is reached through its link scheme, so the system's handler for that scheme decides
    // which program starts.
    what = "vscode://file/" + path;
  } else {
    return "Unknown open target";
  }
  // Waits for the outcome, unlike handle_open_folder, because a failed launch is reported to the
  // page.
  if (!platform::shell_open(what, platform::ShellOpenWait::for_result)) return open_failed_text;
  return {};
}

// --- "/api/transcribe" ------------------------------------------------------

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// True for empty text as well, so handle_transcribe tests for emptiness separately.
bool is_hex_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Only ASCII letters and "-", lower-cased; "ru" when nothing (or too much) is left.
std::string transcription_language(std::string_view language) {
  // The result goes into a URL query unescaped, so "&", "=" and the like must not survive. For
  // example "en-US" becomes "en-us" and "zh_CN" becomes "zhcn".
  std::string kept;
  for (char c : language) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
      kept.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    else if (c == '-')
      kept.push_back(c);
  }
  // "english-uk" keeps ten characters, over the limit of eight, and so falls back to "ru".
  if (kept.empty() || kept.size() > 8) return "ru";
  return kept;
}

}  // namespace

// An empty error text is the sign of success, and an exception counts as a failure like any other.
HttpReply handle_entity_open(std::string_view body) {
  std::string error;
  try {
    error = open_entity(body);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error.empty()) return make_http_reply("200 OK", json_type, R"({"ok":true})");
  const nlohmann::json reply = {{"ok", false}, {"error", error}};
  // Library and system messages may quote the request's bytes.
  return make_http_reply("200 OK", json_type,
                    reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

HttpReply handle_info(const ProfileRef& snapshot) {
  std::string body = R"({"isDesktop":true,"version":")";
  body += app_version;
  body += R"(","storagePath":")";
  // The body is put together by hand, so a quote or backslash in the folder's path would break the
  // JSON without this escaping.
  body += escape_json_string(get_profile_dir(snapshot));
  body += "\"}";
  return make_http_reply("200 OK", json_utf8_type, std::move(body));
}

// Relays one request of the page. The text fields are read singly from the raw body, while the
// time-out and redirect choice come from read_proxy_options, which falls back to defaults. A
// negative socket selects the buffered way, any other the streamed one.
HttpReply handle_proxy(std::string_view body, int socket) {
  const std::string url = parse_json_string_field(body, "url");
  const std::string method = parse_json_string_field(body, "method");
  const std::string headers = parse_json_string_field(body, "headersText");
  const std::string request_body = parse_json_string_field(body, "bodyText");
  const std::string proxy = parse_json_string_field(body, "proxyUrl");
  const ProxyOptions options = read_proxy_options(body);
  if (socket < 0)
    return make_http_reply("200 OK", json_utf8_type,
                           send_http_request(url, method, headers, request_body, proxy,
                                             options.timeout_ms, options.follow_redirects, true));
  // A large reply (a long completion, a model list, a file) goes on to the
  // page while the provider still sends it, instead of after all of it came.
  class ToConnection : public HttpResultStream {
   public:
    // Status and type are fixed before the provider has answered, and match those of the buffered
    // reply.
    explicit ToConnection(int socket) : reply_(socket, "200 OK", json_utf8_type) {}
    bool start() override { return reply_.start(); }
    bool write(std::string_view piece) override { return reply_.write(piece); }
    void finish(std::string_view piece) override { reply_.finish(piece); }

   private:
    StreamedReply reply_;
  } stream(socket);
  std::string result =
      send_http_request_streaming(url, method, headers, request_body, proxy, options.timeout_ms,
                                  options.follow_redirects, true, stream);
  // A result that did come back as text was not streamed, so "sent" stays false and the caller
  // still has to send this reply.
  HttpReply reply = make_http_reply("200 OK", json_utf8_type, std::move(result));
  reply.sent = reply.body.empty();  // a result text is never empty: it went out in pieces
  return reply;
}

// Checks the fields, decodes the audio and posts it to the speech service. The service's result
// text is passed on unchanged as the reply's body.
HttpReply handle_transcribe(std::string_view body) {
  const std::string account = parse_json_string_field(body, "account");
  const std::string token = parse_json_string_field(body, "token");
  const std::string language = transcription_language(parse_json_string_field(body, "language"));
  const std::string audio_base64 = parse_json_string_field(body, "audioBase64");
  // The account becomes part of the URL's path and the token part of a header line. Hex digits
  // alone cannot add a slash or a query, and a line break in the token would start another header.
  const bool valid = !account.empty() && !token.empty() && !audio_base64.empty() &&
                     !has_line_break(account) && !has_line_break(token) && is_hex_text(account);
  // Decoding is skipped for a refused request. Audio that decodes to nothing gets the same error
  // as a missing field.
  const std::string audio = valid ? decode_base64(audio_base64) : std::string();
  if (!valid || audio.empty())
    return make_http_reply("200 OK", json_utf8_type,
                      R"({"status":0,"error":"Invalid transcription request"})");
  // The service's base ("https://" and its public API host) is a setting.
  const std::string url = get_setting("cloudflare_api_url") + "/client/v4/accounts/" + account +
                          "/ai/run/@cf/openai/whisper-large-v3-turbo?language=" + language +
                          "&task=transcribe&vad_filter=true";
  const std::string headers = "Authorization: Bearer " + token + "\r\nContent-Type: audio/wav\r\n";
  // The empty text means no proxy address, and the time-out is 90,000 ms, or ninety seconds.
  return make_http_reply("200 OK", json_utf8_type,
                    send_http_request(url, "POST", headers, audio, "", 90000, true, false));
}

HttpReply handle_window_action(std::string_view body) {
  const std::string action = parse_json_string_field(body, "action");
  // Holding the shared pointer keeps the control alive through the call, even if another window is
  // registered meanwhile.
  const std::shared_ptr<MainWindowControl> window = get_main_window_control();
  // The action's own report is used, so the reply shows the state after it without a second query.
  // With no window a default report stands in.
  const WindowReport report = window ? window->apply_action(action) : WindowReport{};
  std::string text = report.exists ? R"({"ok":true,"maximized":)" : R"({"ok":false,"maximized":)";
  text += report.exists && report.maximized ? "true}" : "false}";
  return make_http_reply("200 OK", json_utf8_type, std::move(text));
}

HttpReply handle_window_state() {
  const std::shared_ptr<MainWindowControl> window = get_main_window_control();
  // Unlike handle_window_action, this answers "ok":true even without a window, which then simply
  // counts as not maximized.
  const WindowReport report = window ? window->report() : WindowReport{};
  return make_http_reply("200 OK", json_utf8_type,
                    report.exists && report.maximized ? R"({"ok":true,"maximized":true})"
                                                      : R"({"ok":true,"maximized":false})");
}

HttpReply handle_open_folder(const ProfileRef& snapshot) {
  const std::string folder = get_profile_dir(snapshot);
  // The folder is made first, so that the file manager has something to open. A failure here is
  // the one outcome reported as an error.
  if (!platform::make_private_folders(folder))
    return make_http_reply("500 Internal Server Error", json_type, R"({"ok":false})");
  platform::shell_open(
      folder,
      platform::ShellOpenWait::no);  // like the shell's "open", its outcome is not looked at
  return make_http_reply("200 OK", json_type, R"({"ok":true})");
}

HttpReply handle_chat_images(const ApiRequest& request, bool store) {
  // Both headers are checked before the body reaches the image store. The profile header must
  // equal the version of the snapshot this request carries, so a page still on an earlier profile
  // version is refused.
  const bool image_header =
      get_request_header(request.raw, request.header_end, "x-kelvaris-image") == "1";
  const bool profile_header =
      get_request_header(request.raw, request.header_end, "x-kelvaris-profile") ==
      format_profile_version(request.snapshot);
  if (!image_header || !profile_header) {
    HttpReply reply;
    make_json_error_reply(reply, "403 Forbidden", "permission");
    return reply;
  }
  return store ? handle_chat_images_store(request.body) : handle_chat_images_read(request.body);
}

}  // namespace kelvaris
