// The options that every libcurl transfer of the program shares: protocols,
// certificate authorities, connect-to rules and the per-phase time limits.

#include <mutex>

#include "host/core/http_client.h"
#include "host/core/settings.h"
#include "platform/net.h"
#include "platform/tls_trust.h"

namespace kelvaris {
namespace {

// Hands libcurl's fresh TLS context the process-wide trust store, so no
// connection parses the certificate bundles again. `data` is the extra
// authority's file name held by the transfer's set-up.
CURLcode use_shared_trust_store(CURL*, void* ssl_ctx, void* data) {
  const auto* extra_ca = static_cast<const std::string*>(data);
  return platform::use_shared_trust(ssl_ctx, *extra_ca) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

HttpTimeouts make_http_timeouts(int timeout_ms) {
  if (timeout_ms < 1) return HttpTimeouts{};
  return HttpTimeouts{timeout_ms, timeout_ms, timeout_ms, timeout_ms};
}

CurlTransferSetup::CurlTransferSetup(CURL* curl, const HttpTimeouts& timeouts)
    : curl_(curl), timeouts_(timeouts), last_activity_(std::chrono::steady_clock::now()) {
  // Before the first handle of the process; thread-safe through call_once.
  static std::once_flag global_init;
  std::call_once(global_init, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Without libcurl's signal handling (threads), a TLS write to a peer that
    // has already closed raises SIGPIPE, which would end the process.
    net::ignore_sigpipe();
  });

  auto set = [this](CURLcode rc) {
    if (rc != CURLE_OK) ok_ = false;
  };
  set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));

  // Resolving and connecting, the TLS handshake included, form one phase in
  // libcurl; it gets the sum of the two limits.
  const long connect_ms = static_cast<long>(timeouts.resolve_ms) + timeouts.connect_ms;
  set(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_ms));
  set(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CurlTransferSetup::on_progress));
  set(curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this));

  // The system's authorities, and the extra one next to them (never instead
  // of the checks: peer and host verification stay on), come from one store
  // shared by every connection; libcurl itself loads no bundle.
  extra_ca_ = get_setting("ca_bundle");
  set(curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr));
  set(curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr));
  set(curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &use_shared_trust_store));
  set(curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &extra_ca_));

  const std::string connect_to = get_setting("connect_to");
  std::string entry;
  for (std::size_t i = 0; i <= connect_to.size(); ++i) {
    const char c = i < connect_to.size() ? connect_to[i] : ',';
    if (c == ',' || c == ';') {
      if (!entry.empty()) {
        curl_slist* grown = curl_slist_append(connect_to_, entry.c_str());
        if (grown == nullptr) {
          ok_ = false;
          break;
        }
        connect_to_ = grown;
      }
      entry.clear();
    } else if (c != ' ' && c != '\t') {
      entry += c;
    }
  }
  if (connect_to_ != nullptr) set(curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to_));
}

CurlTransferSetup::~CurlTransferSetup() {
  // The handle may outlive this object: take the pointers back first.
  curl_easy_setopt(curl_, CURLOPT_CONNECT_TO, nullptr);
  curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, nullptr);
  curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(curl_, CURLOPT_SSL_CTX_FUNCTION, nullptr);
  curl_easy_setopt(curl_, CURLOPT_SSL_CTX_DATA, nullptr);
  curl_slist_free_all(connect_to_);
}

int CurlTransferSetup::on_progress(void* self_ptr, curl_off_t /*dltotal*/, curl_off_t dlnow,
                                   curl_off_t ultotal, curl_off_t ulnow) {
  auto* self = static_cast<CurlTransferSetup*>(self_ptr);
  if (self->cancelled_ && self->cancelled_()) return 1;
  const auto now = std::chrono::steady_clock::now();
  if (dlnow != self->last_dl_ || ulnow != self->last_ul_) {
    self->last_dl_ = dlnow;
    self->last_ul_ = ulnow;
    self->last_activity_ = now;
  }
  curl_off_t pretransfer_us = 0;
  curl_easy_getinfo(self->curl_, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
  if (pretransfer_us == 0) {
    // Still connecting: the connect limit applies, and the idle clock starts
    // when the request begins to go out.
    self->last_activity_ = now;
    return 0;
  }
  const bool sending = ultotal > 0 && ulnow < ultotal;
  const int limit_ms = sending ? self->timeouts_.send_ms : self->timeouts_.receive_ms;
  if (now - self->last_activity_ >= std::chrono::milliseconds(limit_ms)) {
    self->stalled_ = true;
    return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

}  // namespace kelvaris
