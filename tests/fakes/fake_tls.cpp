// The test certificate authority and server certificates, made in memory
// with OpenSSL at test time; only the authority's certificate is written to
// a file, for the client's trust list.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "tests/fakes/fake_io.h"

namespace kelvaris::fakes {
namespace {

// Turns a failed OpenSSL or file step into an exception that names the step.
void check(bool good, const char* what) {
  if (!good) throw std::runtime_error(std::string("test TLS: ") + what);
}

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the extension made here is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, issued by issuer/issuer_key (self-signed when the
// issuer is null).
X509* make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                       EVP_PKEY* issuer_key, const std::vector<std::string>& names) {
  X509* cert = X509_new();
  check(cert != nullptr, "certificate");
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the random serial within 63 bits, so it encodes as a positive
  // number in at most eight bytes.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Starting an hour in the past tolerates small clock differences; the certificate then stays
  // valid for seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // A self-signed certificate copies its own subject as issuer, so the subject's name has to be
  // filled in before this line.
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : subject);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells the extension code whose keys to use: the subject's for "hash" and the
  // issuer's for "keyid". The public key must already be set on the certificate.
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  add_extension(cert, &ctx, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    add_extension(cert, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // "always" makes this step fail when the issuer has no subject key identifier. The authority
    // has one, because that extension is added for both kinds of certificate.
    add_extension(cert, &ctx, NID_authority_key_identifier, "keyid:always");
    add_extension(cert, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(cert, &ctx, NID_ext_key_usage, "serverAuth");
    std::string alt;
    for (const std::string& name : names) {
      unsigned char address[16];
      const bool is_ip = inet_pton(AF_INET, name.c_str(), address) == 1 ||
                         inet_pton(AF_INET6, name.c_str(), address) == 1;
      alt += (alt.empty() ? "" : ",") + std::string(is_ip ? "IP:" : "DNS:") + name;
    }
    add_extension(cert, &ctx, NID_subject_alt_name, alt);
  }
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's size, or 0 on failure.
  check(X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

// Owns the authority's key and certificate and the temporary folder with the PEM file. The key is
// never written out, so only this process can issue certificates under this authority.
struct TestAuthority {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string folder;
  std::string file;

  TestAuthority() {
    key = EVP_EC_gen("P-256");
    check(key != nullptr, "key");
    cert = make_certificate(key, "Kelvaris Test CA", nullptr, nullptr, {});
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char folder_template[] = "/tmp/kelvaris-test-ca-XXXXXX";
    check(mkdtemp(folder_template) != nullptr, "folder");
    folder = folder_template;
    file = folder + "/ca.pem";
    FILE* out = std::fopen(file.c_str(), "wb");
    check(out != nullptr, "file");
    PEM_write_X509(out, cert);
    std::fclose(out);
  }
  ~TestAuthority() {
    ::unlink(file.c_str());
    ::rmdir(folder.c_str());
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestAuthority& authority() {
  // Built on first use, once even when several threads ask together, and destroyed at normal
  // process exit, which removes the PEM file. If the constructor throws, the next call tries
  // again.
  static TestAuthority instance;
  return instance;
}

}  // namespace

const std::vector<std::string>& test_tls_names() {
  static const std::vector<std::string> names{
      "localhost",
      "127.0.0.1",
      "api.openai.com",
      "auth.openai.com",
      "chatgpt.com",
      "api.anthropic.com",
      "console.anthropic.com",
      "platform.claude.com",
      "claude.ai",
      "openrouter.ai",
      "api.cloudflare.com",
      "registry.npmjs.org",
      "securetoken.googleapis.com",
      "firestore.googleapis.com",
      "generativelanguage.googleapis.com",
      "api.x.ai",
      "kelvaris.example",
      "www.kelvaris.example",
  };
  return names;
}

const std::string& test_ca_file() { return authority().file; }

namespace detail {

// Makes a new key and a certificate issued by the shared authority, so a client that trusts
// test_ca_file() accepts each server made in this process under its listed names. The caller owns
// the returned context.
SSL_CTX* make_server_tls_context(const std::vector<std::string>& names) {
  TestAuthority& ca = authority();
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  X509* cert =
      make_certificate(key, names.empty() ? "localhost" : names.front(), ca.cert, ca.key, names);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  check(ctx != nullptr, "context");
  // The context takes its own references to the certificate and key, so the local ones are
  // released below. The result is checked only after that, so a failure does not leak them.
  const bool good =
      SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  check(good, "server certificate");
  return ctx;
}

}  // namespace detail
}  // namespace kelvaris::fakes
