// The main view's web-process extension: adds the desktop token header to the
// page's requests under the app's "/api/" prefix. The host hands it the token
// and the prefix as initialisation data; the page never sees either.
#include <webkit2/webkit-web-extension.h>

#include <string>

#include "host/desktop/view_rules.h"

namespace {

std::string desktop_token;
std::string api_prefix;

gboolean on_send_request(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri || !kelvaris::api_header_applies(uri, api_prefix)) return FALSE;
  if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
    // Replaces whatever the page may have sent under that name.
    soup_message_headers_replace(headers, "X-Kelvaris-Desktop", desktop_token.c_str());
  }
  return FALSE;  // the request goes on
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* data) {
  if (!data || !g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE("(ss)"))) return;
  const gchar* token = nullptr;
  const gchar* prefix = nullptr;
  g_variant_get(const_cast<GVariant*>(data), "(&s&s)", &token, &prefix);
  desktop_token = token ? token : "";
  api_prefix = prefix ? prefix : "";
  if (desktop_token.empty() || api_prefix.empty()) return;
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
