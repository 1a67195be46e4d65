// The update feed's checks: the key blob, the manifest's signature and rules,
// and the installer's size and digest.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <regex>
#include <stdexcept>

#include "host/core/helpers.h"
#include "host/core/settings.h"
#include "services/update.h"

namespace kelvaris {

// Owns one EVP_PKEY but has no destructor of its own, so it must be released through
// UpdateFeedKeyDeleter; a bare delete would leak the OpenSSL key.
struct UpdateFeedKey {
  EVP_PKEY* key = nullptr;
};

void UpdateFeedKeyDeleter::operator()(UpdateFeedKey* key) const {
  if (key) EVP_PKEY_free(key->key);
  delete key;
}

namespace {

constexpr std::size_t blob_header_bytes = 24;
constexpr uint32_t modulus_bits = 3072;
constexpr uint32_t exponent_bytes = 3;
constexpr uint32_t modulus_bytes = 384;
constexpr std::size_t blob_bytes = blob_header_bytes + exponent_bytes + modulus_bytes;  // 411
constexpr std::size_t manifest_limit = 8192;
constexpr int64_t largest_build = 2147483647;
constexpr int64_t smallest_size = 1024;
constexpr int64_t largest_size = 268435456;

// Builds the value from the highest byte down: 00 0C 00 00 gives 0x0C00, which is 3072. The cast
// stops a byte of 0x80 or more from being sign-extended over the bits already gathered. There is
// no bounds test, so the caller must have checked that at + 4 fits.
uint32_t read_le32(std::string_view bytes, std::size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

struct BnDeleter {
  void operator()(BIGNUM* n) const { BN_free(n); }
};

[[noreturn]] void fail(const char* why) { throw std::runtime_error(why); }

// An empty text passes, so callers test the length themselves.
bool is_lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// An integer JSON number within [low, high]; floating-point numbers are not integers here.
bool is_integer_within(const nlohmann::json& value, int64_t low, int64_t high) {
  // Compares as unsigned before casting, so a value above the int64_t range fails the upper bound
  // instead of turning negative. This needs `high` to be non-negative.
  if (value.is_number_unsigned()) {
    const auto n = value.get<uint64_t>();
    return n <= static_cast<uint64_t>(high) && static_cast<int64_t>(n) >= low;
  }
  if (!value.is_number_integer()) return false;
  const auto n = value.get<int64_t>();
  return n >= low && n <= high;
}

}  // namespace

UpdateFeedKeyPtr import_update_feed_key(std::string_view blob) {
  if (blob.size() != blob_bytes || blob.substr(0, 4) != "RSA1") return nullptr;
  // Field order after the magic: modulus bits, exponent length, modulus length, then two lengths
  // that must be zero because a public key carries no primes.
  if (read_le32(blob, 4) != modulus_bits || read_le32(blob, 8) != exponent_bytes ||
      read_le32(blob, 12) != modulus_bytes || read_le32(blob, 16) != 0 ||
      read_le32(blob, 20) != 0)
    return nullptr;
  const auto* data = reinterpret_cast<const unsigned char*>(blob.data());
  // Both numbers are read big-endian, unlike the header: the exponent from bytes 24 to 26, the
  // modulus from 27 to 410.
  std::unique_ptr<BIGNUM, BnDeleter> e(BN_bin2bn(data + blob_header_bytes, exponent_bytes, nullptr));
  std::unique_ptr<BIGNUM, BnDeleter> n(
      BN_bin2bn(data + blob_header_bytes + exponent_bytes, modulus_bytes, nullptr));
  // An exact count of 3072 bits means the modulus has its top bit set; a leading zero byte would
  // give at most 3064.
  if (!e || !n || BN_num_bits(n.get()) != static_cast<int>(modulus_bits) || BN_is_zero(e.get()))
    return nullptr;

  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  // The builder refers to n and e until the conversion, so both must still be alive here; the
  // result has its own copy, which lets the builder go first.
  if (build && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n.get()) &&
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e.get()))
    params = OSSL_PARAM_BLD_to_param(build);
  OSSL_PARAM_BLD_free(build);
  if (!params) return nullptr;
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  const bool made = ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
                    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  if (!made) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  UpdateFeedKeyPtr out(new UpdateFeedKey);
  out->key = key;
  return out;
}

bool verify_update_signature(const UpdateFeedKey& key, std::string_view message,
                             std::string_view signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to ctx and must not be freed separately. EVP_DigestVerify hashes the message
  // itself and returns 1 just for a match; errors may be negative, hence the comparison with 1.
  bool ok = EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, key.key) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  ok = ok && EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                              signature.size(),
                              reinterpret_cast<const unsigned char*>(message.data()),
                              message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

nlohmann::json verify_update_manifest(std::string_view manifest) {
  if (manifest.size() > manifest_limit) fail("manifest too large");
  const nlohmann::json document = nlohmann::json::parse(manifest);
  const std::string payload_text = document.at("payload").get<std::string>();
  const std::string signature_hex = document.at("signature").get<std::string>();

  const std::string signature = decode_hex(signature_hex, modulus_bytes);
  if (signature.size() != modulus_bytes || compute_sha256(payload_text).size() != 32)
    fail("bad signature");
  // An empty or malformed key verifies nothing.
  const UpdateFeedKeyPtr key =
      import_update_feed_key(decode_hex(get_setting("update_feed_key"), blob_bytes));
  if (!key || !verify_update_signature(*key, payload_text, signature)) fail("bad signature");

  // Parsed after the signature check, so the rules below run on signed text. The signature covers
  // the payload string byte for byte, not a re-serialised object.
  nlohmann::json payload = nlohmann::json::parse(payload_text);
  if (!payload.is_object()) fail("payload is not an object");
  static const std::regex version_rule("[0-9]{1,5}(\\.[0-9]{1,5}){1,2}");
  // A missing member raises the library's own error here, not one of the fail() texts.
  const auto member = [&](const char* name) -> const nlohmann::json& { return payload.at(name); };
  if (member("app") != "Kelvaris") fail("wrong app");
  if (!is_integer_within(member("build"), 0, largest_build)) fail("bad build");
  if (!is_integer_within(member("size"), smallest_size, largest_size)) fail("bad size");
  const nlohmann::json& version = member("version");
  if (!version.is_string() || !std::regex_match(version.get<std::string>(), version_rule))
    fail("bad version");
  const nlohmann::json& sha = member("sha256");
  if (!sha.is_string() || sha.get<std::string>().size() != 64 ||
      !is_lower_hex(sha.get<std::string>()))
    fail("bad sha256");
  return payload;
}

// Re-checks the two members it reads and answers false where the manifest check would throw. The
// size comes first, which spares hashing a download of the wrong length.
bool verify_update_package(const nlohmann::json& payload, std::string_view bytes) {
  const auto size = payload.find("size");
  const auto sha = payload.find("sha256");
  if (size == payload.end() || sha == payload.end() || !size->is_number_integer() ||
      !sha->is_string())
    return false;
  if (size->get<int64_t>() < 0 || static_cast<uint64_t>(size->get<int64_t>()) != bytes.size())
    return false;
  const std::string expected = decode_hex(sha->get<std::string>(), 32);
  return expected.size() == 32 && compute_sha256(bytes) == expected;
}

}  // namespace kelvaris
