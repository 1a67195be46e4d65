// The OpenRouter key check. One GET of the key-information endpoint with the
// key as bearer; the endpoint's "data" object goes back to the page as it came.
#include "services/openrouter_key.h"

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "host/core/http_client.h"
#include "host/core/settings.h"

namespace kelvaris {
namespace {

// The key information is a few hundred bytes; a body past this is no answer
// of that endpoint and is not held in memory.
constexpr std::size_t max_body_bytes = 1 << 20;

const std::string empty_key_reply = R"({"ok":false,"error":"Empty key"})";
const std::string invalid_key_reply = R"({"ok":false,"error":"Invalid key"})";
const std::string session_failed_reply = R"({"ok":false,"error":"WinHttpOpen failed"})";
const std::string request_open_failed_reply = R"({"ok":false,"error":"WinHttpOpenRequest failed"})";
const std::string request_failed_reply = R"({"ok":false,"error":"Request failed"})";

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Body {
  std::string bytes;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  if (body->bytes.size() + n > max_body_bytes) {
    body->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  body->bytes.append(data, n);
  return n;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

void trim_right(std::string& s) {
  while (!s.empty() && is_blank(s.back())) s.pop_back();
}

std::string ok_reply(const std::string& data) { return R"({"ok":true,"data":)" + data + "}"; }

// The reply for a 2xx body that is not empty. The "data" member's object is
// cut out of the body by its braces; when the cut does not give one JSON
// value (another member follows it, or the text is no JSON), the whole body
// is handed back instead, and a body that is no JSON at all is a failure:
// the page must always get JSON.
std::string reply_for_body(const std::string& body) {
  const std::size_t at = body.size() >= 6 ? body.find("\"data\"") : std::string::npos;
  if (at != std::string::npos) {
    const std::size_t brace = body.find('{', at);
    if (brace == std::string::npos) return request_failed_reply;
    std::string inner = body.substr(brace);
    trim_right(inner);
    if (!inner.empty() && inner.back() == '}') inner.pop_back();
    trim_right(inner);
    if (!inner.empty() && inner.back() == '}' && nlohmann::json::accept(inner))
      return ok_reply(inner);
  }
  if (!nlohmann::json::accept(body)) return request_failed_reply;
  return ok_reply(body);
}

}  // namespace

std::string handle_openrouter_key(std::string_view key) {
  if (key.empty()) return empty_key_reply;
  // A line break would end the authorisation header and start another one.
  if (key.find_first_of("\r\n") != std::string_view::npos) return invalid_key_reply;

  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return session_failed_reply;
  CURL* h = curl.get();
  CurlTransferSetup setup(h, make_http_timeouts(0));
  const std::string authorization = "Authorization: Bearer " + std::string(key);
  std::unique_ptr<curl_slist, ListDeleter> headers(
      curl_slist_append(nullptr, authorization.c_str()));
  if (!setup.ok() || !headers) return request_open_failed_reply;

  const std::string url = get_setting("openrouter_api_url") + "/api/v1/key";
  const std::string proxy = get_system_proxy();
  Body body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Kelvaris/0.1");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(h) != CURLE_OK) return request_failed_reply;

  long status = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
  if (status >= 200 && status <= 299 && !body.bytes.empty()) return reply_for_body(body.bytes);
  return R"({"ok":false,"error":"HTTP )" + std::to_string(status) + "\"}";
}

}  // namespace kelvaris
