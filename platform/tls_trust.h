#pragma once
// The certificate authorities every TLS connection of the process trusts: the
// system's, plus an extra PEM file when one is configured (tests). Parsing the
// system's bundle costs tens of milliseconds, so each set is read once and one
// read-only store is shared by every connection from then on.
#include <string>

namespace kelvaris::platform {

// Makes the OpenSSL SSL_CTX (given as void* to keep OpenSSL out of callers'
// headers) verify peers against the shared store for `extra_ca_file` ("" for
// the system's authorities alone). False when no store could be built; the
// context is then left as it was.
bool use_shared_trust(void* ssl_ctx, const std::string& extra_ca_file);

}  // namespace kelvaris::platform
