#include "platform/tls_trust.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>

namespace kelvaris::platform {
namespace {

// Adds every certificate of a PEM file; the count added.
int add_pem_file(X509_STORE* store, const char* path) {
  BIO* bio = BIO_new_file(path, "r");
  if (bio == nullptr) return 0;
  int added = 0;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos == nullptr) return 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    // A certificate already present (a bundle listing one twice) is not an error.
    if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) ++added;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return added;
}

// The system's bundle as libcurl was built to find it.
const char* system_bundle_path() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info != nullptr && info->cainfo != nullptr) return info->cainfo;
  return "/etc/ssl/certs/ca-certificates.crt";
}

X509_STORE* build_store(const std::string& extra_ca_file) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  int added = add_pem_file(store, system_bundle_path());
  if (!extra_ca_file.empty()) added += add_pem_file(store, extra_ca_file.c_str());
  if (added == 0) {
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

}  // namespace

bool use_shared_trust(void* ssl_ctx, const std::string& extra_ca_file) {
  // Stores live as long as the process: connections may use them at any time.
  static std::mutex mutex;
  static std::map<std::string, X509_STORE*> stores;
  X509_STORE* store = nullptr;
  {
    std::lock_guard lock(mutex);
    auto found = stores.find(extra_ca_file);
    if (found == stores.end()) {
      X509_STORE* built = build_store(extra_ca_file);
      if (built == nullptr) return false;  // tried again next time
      found = stores.emplace(extra_ca_file, built).first;
    }
    store = found->second;
  }
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return true;
}

}  // namespace kelvaris::platform
