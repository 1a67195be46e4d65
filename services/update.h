#pragma once
// The signed update feed: the check and the installer launch.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kelvaris {

// This build's own number: a feed offering a higher build offers an update.
inline constexpr int64_t this_build_number = 2;

// What the update needs of the main window. `ask` shows a Yes/No question
// (No the default) and answers true only for Yes; `close` asks the window to
// close as its close button would. Either may be empty: no window answers No.
struct UpdateWindow {
  std::function<bool(const std::string& caption, const std::string& text)> ask;
  std::function<void()> close;
};

// install: false for GET "/api/update/check", true for POST "/api/update/install".
// Never throws.
nlohmann::json handle_update(bool install, std::string_view body, const UpdateWindow& window);

// GET of `path` on the product website. Throws std::runtime_error "unpublished"
// for HTTP 404, "network" for another status or a failed transfer, and
// another text when the body would exceed `max_bytes`.
std::string download_update_file(const std::string& path, std::size_t max_bytes);

// The manifest's payload once its signature verifies under the feed key (the
// "update_feed_key" setting) and it obeys every rule; throws otherwise.
nlohmann::json verify_update_manifest(std::string_view manifest);

// True when `bytes` have the payload's "size" and "sha256".
bool verify_update_package(const nlohmann::json& payload, std::string_view bytes);

// The RSA public key of a 411-byte "RSA1" blob (3,072-bit modulus, 3-byte
// exponent, no primes); nothing for any other blob. An opaque OpenSSL key.
struct UpdateFeedKey;
struct UpdateFeedKeyDeleter {
  void operator()(UpdateFeedKey* key) const;
};
using UpdateFeedKeyPtr = std::unique_ptr<UpdateFeedKey, UpdateFeedKeyDeleter>;
UpdateFeedKeyPtr import_update_feed_key(std::string_view blob);
// True when `signature` is a valid RSASSA-PKCS1-v1_5 SHA-256 signature of `message`.
bool verify_update_signature(const UpdateFeedKey& key, std::string_view message,
                             std::string_view signature);

}  // namespace kelvaris
