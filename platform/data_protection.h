#pragma once
// Per-user data protection: seals bytes so that only the same user on this
// machine can open them again, optionally tied to an extra "entropy" value that
// must be given again to open them. Any change to a sealed blob is refused.
//
// How it works
// - One 256-bit key per user, in "data-protection.key" inside
//   $XDG_DATA_HOME/Kelvaris/ (else $HOME/.local/share/Kelvaris/), outside the
//   program's data root so that copying the data root alone opens nothing.
//   The folder is kept 0700; the key file is 0600, owned by the user and exactly
//   32 bytes, or it is refused (never replaced: replacing it would lose every
//   blob sealed under it). The key is made on first use: written completely
//   into a uniquely named file (O_EXCL) and then hard-linked to its final name,
//   which fails when another process got there first; the loser then reads the
//   winner's key, so concurrent first uses end up with one key and no reader
//   ever sees a half-written one.
// - Each blob has its own AES-256-GCM key: HKDF-SHA256 with the user key as
//   input keying material, a fresh random 32-byte salt stored in the blob, and
//   the info "kelvaris data protection v1" followed by the entropy bytes.
// - Blob layout, version 1 (all of it authenticated):
//     "KVDP" | 0x01 | salt (32) | nonce (12) | description length (2, big-endian)
//     | description | ciphertext (same length as the plaintext) | GCM tag (16)
//   Everything before the ciphertext is the GCM additional data, so the
//   description is stored in the clear but cannot be changed.
// - Key material and decrypted bytes are wiped (OPENSSL_cleanse) when done.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvaris::data_protection {

// Bytes that are wiped when they go away (also when moved from).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  char* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  std::string_view view() const { return bytes_; }
  void wipe();
  // Hands the bytes over as an ordinary string that is no longer wiped (for a
  // result the caller must return as such); this object is left empty.
  std::string release();

 private:
  std::string bytes_;
};

// The sealed blob, or an empty text when sealing is impossible (no usable key,
// no randomness, a description longer than 65,535 bytes).
std::string protect(std::string_view plaintext, std::string_view entropy,
                    std::string_view description);

// As protect, but the blob is handed to `sink` in pieces as it is made (the
// header, the ciphertext in pieces of at most 1 MiB, the 16-byte tag last),
// so a large one is never whole in memory. False when sealing is impossible
// (before any piece) or `sink` answered false.
bool protect_to(std::string_view plaintext, std::string_view entropy,
                std::string_view description, const std::function<bool(std::string_view)>& sink);

// The plaintext, or nothing when the blob is not one of ours, was sealed under
// another user's key or with other entropy, or was changed in any byte.
std::optional<SecretBytes> unprotect(std::string_view blob, std::string_view entropy);

// A blob read in two parts, so that its plaintext can be decrypted where it
// lies: its header (whose size sealed_header_size tells from the first
// kSealedHeaderStart bytes: 0 when they are not a header of ours), and the
// ciphertext with its tag after it.
inline constexpr std::size_t kSealedHeaderStart = 51;
inline constexpr std::size_t kSealedTagSize = 16;
std::size_t sealed_header_size(std::string_view start);
// Decrypts the `size` sealed bytes in place. The plaintext's size (the first
// `size` - 16 bytes now hold it); or nothing, as for unprotect, and then all
// `size` bytes are wiped.
std::optional<std::size_t> unprotect_in_place(std::string_view header, char* sealed,
                                              std::size_t size, std::string_view entropy);

// Overwrites bytes in a way the compiler does not leave out.
void wipe(void* data, std::size_t size);

}  // namespace kelvaris::data_protection
