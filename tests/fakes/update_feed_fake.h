#pragma once
// The update feed's test side: a 3,072-bit signing key made at test time (its
// public half as the 411-byte "RSA1" blob the program takes as its feed key),
// signed manifests, and an installer script that reports how it was started.
//
//   const FeedSigningKey& key = test_feed_key();
//   ScopedEnv feed_key("KELVARIS_UPDATE_FEED_KEY", key.blob_hex());
//   const std::string installer = fake_installer_script(4096);
//   server.on("GET", "/updates/linux-x64/stable.json",
//             Reply::json(200, signed_manifest(update_payload(3, "1.2.0", installer))));
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kelvaris::fakes {

class FeedSigningKey {
 public:
  FeedSigningKey();  // a fresh key (a second or so of work)
  ~FeedSigningKey();
  FeedSigningKey(const FeedSigningKey&) = delete;
  FeedSigningKey& operator=(const FeedSigningKey&) = delete;

  std::string blob() const;      // 411 bytes: header, exponent, modulus
  std::string blob_hex() const;  // lower-case hex of blob()
  // The 384-byte RSASSA-PKCS1-v1_5 SHA-256 signature of `message`.
  std::string sign(std::string_view message) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One key per process, made on first use.
const FeedSigningKey& test_feed_key();

// {"app":"Kelvaris","build":B,"size":<installer size>,"version":V,"sha256":<installer digest>}
std::string update_payload(int64_t build, const std::string& version, std::string_view installer);
// {"payload": payload_text, "signature": lower-case hex of its signature}
std::string signed_manifest(const std::string& payload_text,
                            const FeedSigningKey& key = test_feed_key());

// A POSIX shell installer of at least `size` bytes (padding after its "exit").
// When KELVARIS_TEST_INSTALLER_MARKER names a file it writes there, one per
// line: its arguments, its working folder, the SHA-256 of the bytes "$0"
// reads, its session id and its process id.
std::string fake_installer_script(std::size_t size);

}  // namespace kelvaris::fakes
