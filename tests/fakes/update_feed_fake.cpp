/*
 * Produces a signed update manifest step by step: the installer text is measured and hashed into a
 * payload, the payload text is signed, and text and signature are wrapped together in JSON. The
 * signature covers the exact payload string, so that string must travel unchanged. The public half
 * of the same key is exported in a fixed binary layout for the side that checks it.
 */
#include "tests/fakes/update_feed_fake.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "host/core/helpers.h"

namespace kelvaris::fakes {

struct FeedSigningKey::Impl {
  EVP_PKEY* key = nullptr;
};

FeedSigningKey::FeedSigningKey() : impl_(std::make_unique<Impl>()) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  // The chain stops at the first failure and generates the key last, so a throw leaves no key
  // behind. That matters because the destructor does not run for an object whose constructor
  // threw.
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 3072) != 1 ||
      EVP_PKEY_keygen(ctx, &impl_->key) != 1) {
    EVP_PKEY_CTX_free(ctx);
    throw std::runtime_error("cannot make the feed key");
  }
  EVP_PKEY_CTX_free(ctx);
}

FeedSigningKey::~FeedSigningKey() { EVP_PKEY_free(impl_->key); }

std::string FeedSigningKey::blob() const {
  // Starting from null makes OpenSSL allocate both numbers, so this function has to free them.
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(impl_->key, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(impl_->key, OSSL_PKEY_PARAM_RSA_E, &e);
  std::string out;
  // Writes the lowest byte first: 3072 is 0x0C00 and becomes 00 0C 00 00.
  const auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  // This assignment replaces the whole string, so it must precede the le32 calls. Four letters and
  // five 4-byte numbers make a 24-byte header; 3 and 384 more bytes give 411.
  out = "RSA1";
  le32(3072);
  le32(3);
  le32(384);
  le32(0);
  le32(0);
  std::string exponent(3, '\0'), modulus(384, '\0');
  // Both numbers are written highest byte first, unlike the header fields, and padded with leading
  // zeros to their fixed width. OpenSSL's default exponent 65537 fills the three bytes as 01 00
  // 01.
  BN_bn2binpad(e, reinterpret_cast<unsigned char*>(exponent.data()), 3);
  BN_bn2binpad(n, reinterpret_cast<unsigned char*>(modulus.data()), 384);
  BN_free(n);
  BN_free(e);
  return out + exponent + modulus;
}

std::string FeedSigningKey::blob_hex() const { return encode_hex(blob()); }

std::string FeedSigningKey::sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string signature(512, '\0');
  // Goes in as the buffer's capacity and comes back as the real length, 384 for this key, to which
  // the string is then cut.
  std::size_t length = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, impl_->key) != 1 ||
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    EVP_MD_CTX_free(ctx);
    throw std::runtime_error("cannot sign");
  }
  EVP_MD_CTX_free(ctx);
  signature.resize(length);
  return signature;
}

const FeedSigningKey& test_feed_key() {
  static const FeedSigningKey key;
  return key;
}

std::string update_payload(int64_t build, const std::string& version, std::string_view installer) {
  // The ordered type keeps the keys in the order they are added; plain json would sort them.
  nlohmann::ordered_json payload;
  payload["app"] = "Kelvaris";
  payload["build"] = build;
  payload["size"] = installer.size();
  payload["version"] = version;
  payload["sha256"] = encode_hex(compute_sha256(installer));
  return payload.dump();
}

std::string signed_manifest(const std::string& payload_text, const FeedSigningKey& key) {
  return nlohmann::json{{"payload", payload_text}, {"signature", encode_hex(key.sign(payload_text))}}
      .dump();
}

std::string fake_installer_script(std::size_t size) {
  // The report goes to a .part file that is renamed when complete, so a test waiting for the
  // marker never reads half of it.
  std::string script =
      "#!/bin/sh\n"
      "m=\"$KELVARIS_TEST_INSTALLER_MARKER\"\n"
      "[ -n \"$m\" ] || exit 0\n"
      "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; pwd\n"
      "  sha256sum < \"$0\" | cut -d' ' -f1\n"
      "  cut -d' ' -f6 /proc/$$/stat; echo $$; } > \"$m.part\" && mv \"$m.part\" \"$m\"\n"
      "exit 0\n";
  while (script.size() < size) {
    // Padding is made of comment lines of at most 80 bytes. With 81 bytes missing, one full line
    // is added and then a bare newline, because line - 2 would wrap for 1. A script already long
    // enough is left as it is.
    const std::size_t line = std::min<std::size_t>(size - script.size(), 80);
    script += line == 1 ? std::string("\n") : "#" + std::string(line - 2, 'x') + "\n";
  }
  return script;
}

}  // namespace kelvaris::fakes
