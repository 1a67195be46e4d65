// The website account's pure rules: which App Check tokens count as fresh,
// which failure messages reach the page as their own code, and the envelope's
// smallest box.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "host/core/helpers.h"
#include "services/auth_site.h"
#include "services/site_account.h"

namespace kelvaris {
namespace {

using nlohmann::json;

// Checks rules of the website account on plain values, without any network: token freshness, error
// codes, Firestore fields and opening an encrypted callback. Tokens are put together here from a
// fixed header, a given payload and a dummy signature, which suffices because freshness depends on
// form, size and expiry. The callback box is sealed in its test with OpenSSL and handed to
// decrypt_site_callback, so both sides must agree on key, iv, authenticated state and the place of
// the tag.
std::string jwt(const std::string& payload_json) {
  return encode_base64url(R"({"alg":"none"})") + "." + encode_base64url(payload_json) + ".sig";
}

TEST(SiteAccountRules, WhichAppCheckTokensAreFresh) {
  // More than 30 seconds must remain: an expiry of 1700000031 leaves 31 and passes, 1700000030
  // leaves exactly 30 and does not.
  const int64_t now = 1'700'000'000;
  const std::string good = jwt(R"({"exp":1700000031})");
  // A token of exactly n characters that is still fresh: the padding goes into the signature.
  const auto of_size = [&](std::size_t n) { return good + std::string(n - good.size(), 'x'); };
  struct Case {
    const char* name;
    std::string token;
    bool fresh;
  };
  // The expiry must be a JSON integer; a float or text is refused. The largest unsigned value
  // would turn into -1 if read as signed and wrongly look expired.
  const Case cases[] = {
      {"31 s left", good, true},
      {"exactly 30 s left", jwt(R"({"exp":1700000030})"), false},
      {"expired", jwt(R"({"exp":1600000000})"), false},
      {"unsigned huge exp", jwt(R"({"exp":18446744073709551615})"), true},
      {"float exp", jwt(R"({"exp":1700000100.5})"), false},
      {"exp as text", jwt(R"({"exp":"1700000100"})"), false},
      {"no exp", jwt(R"({"sub":"a"})"), false},
      {"payload not an object", jwt(R"([1700000100])"), false},
      {"8,192 characters", of_size(8192), true},
      {"8,193 characters", of_size(8193), false},
      {"empty", "", false},
      {"one dot", good.substr(0, good.rfind('.')), false},
      {"three dots", good + ".x", false},
      {"space", good + " ", false},
      {"plus", good + "+", false},
      {"line break", good + "\r\nX: y", false},
      {"padding =", good + "=", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_jwt_fresh(c.token, now), c.fresh);
  }
}

TEST(SiteAccountRules, OnlyTheAccountsOwnCodesReachThePage) {
  for (const char* own : {"blocked", "invalid_session", "network_unavailable", "profile_unavailable",
                          "storage_unavailable", "appcheck_unavailable", "appcheck_expired",
                          "appcheck_update_required"}) {
    EXPECT_EQ(get_site_error_code(std::runtime_error(own)), own);
  }
  // The comparison is exact, so a capital letter or a trailing space is enough to lose the code.
  // Internal messages, such as the one about the directory, are replaced by the general code.
  for (const char* other : {"expired", "invalid_callback", "Blocked", "blocked ", "", "account_unavailable",
                            "Cannot protect credential directory"}) {
    EXPECT_EQ(get_site_error_code(std::runtime_error(other)), "account_unavailable") << other;
  }
  try {
    // The unfinished object makes the parser throw, which tries a library's own exception;
    // reaching the next line would itself be a failure.
    const json broken = json::parse("{");
    ADD_FAILURE() << broken;
  } catch (const std::exception& e) {
    EXPECT_EQ(get_site_error_code(e), "account_unavailable");
  }
}

TEST(SiteAccountRules, FirestoreStringFields) {
  const json fields = json::parse(R"({"a":{"stringValue":"x"},"b":{"integerValue":"1"},"c":"flat"})");
  EXPECT_EQ(get_firestore_string_field(fields, "a"), "x");
  EXPECT_EQ(get_firestore_string_field(fields, "b"), "");
  EXPECT_EQ(get_firestore_string_field(fields, "missing"), "");
  // A missing field or a value of another type reads as empty, but a field that is no object, or a
  // field list that is none, throws, so callers must be ready for both.
  EXPECT_THROW(get_firestore_string_field(fields, "c"), json::type_error);
  EXPECT_THROW(get_firestore_string_field(json::array(), "a"), json::type_error);
}

TEST(SiteAccountRules, ASeventeenByteBoxOpensToOneByte) {
  // AES-256 takes a key of 32 bytes, and 12 bytes is GCM's default iv length, so no call to set
  // the length is needed.
  const std::string key(32, '\x42'), iv(12, '\x01'), state(64, 'a');
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // One byte of ciphertext is followed by the 16-byte tag.
  unsigned char out[17];
  int n = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  // With no output buffer the state is authenticated but not encrypted: opening the box with
  // another state would fail.
  EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(state.data()), 64);
  EVP_EncryptUpdate(ctx.get(), out, &n, reinterpret_cast<const unsigned char*>("7"), 1);
  // GCM adds no padding, so this writes nothing at out + 1. It must come before the tag is
  // fetched, as the tag is not complete until then.
  EVP_EncryptFinal_ex(ctx.get(), out + 1, &n);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out + 1);
  // The length is given because encrypted bytes may include a NUL.
  const std::string box = encode_hex(std::string(reinterpret_cast<char*>(out), 17));
  const json body = {{"iv", encode_hex(iv)}, {"box", box}};
  EXPECT_EQ(decrypt_site_callback(encode_hex(key), state, body), json(7));
  // The tag alone opens nothing; nor does a key of another length.
  EXPECT_TRUE(decrypt_site_callback(encode_hex(key), state, {{"iv", encode_hex(iv)}, {"box", box.substr(2)}}).is_null());
  // Dropping two hex digits leaves a key of 31 bytes.
  EXPECT_TRUE(decrypt_site_callback(encode_hex(key).substr(2), state, body).is_null());
}

}  // namespace
}  // namespace kelvaris
