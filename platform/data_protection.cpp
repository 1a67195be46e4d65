/*
 * Seals bytes into a blob with AES-256-GCM and opens such blobs again, under a random 32-byte user
 * key kept in a private file in the user's data folder. Sealing and opening both derive a key for
 * the one blob from that file, the salt in the blob's header and the caller's entropy, so a blob
 * opens only with the same key file and the same entropy. A blob is header, ciphertext and tag, in
 * that order; the header is readable but covered by the tag. protect gathers in memory what
 * protect_to streams to a sink, while unprotect and unprotect_in_place share open_sealed. The key
 * file is created on first use, by whichever call comes first.
 */
#include "platform/data_protection.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/memory.h"
#include "platform/random.h"
#include "platform/user.h"

namespace kelvaris::data_protection {
namespace {

using platform::current_user_home;
using platform::fill_system_random;

constexpr char kMagic[4] = {'K', 'V', 'D', 'P'};
constexpr unsigned char kVersion = 1;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSaltSize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// 4 + 1 + 32 + 12 + 2 = 51 bytes: magic at 0, version at 4, salt at 5, nonce at 37, description
// length at 49. The description itself starts at 51.
constexpr std::size_t kFixedHeaderSize = sizeof(kMagic) + 1 + kSaltSize + kNonceSize + 2;
// sealed_header_size demands kSealedHeaderStart bytes and then reads the length at offsets 49 and
// 50, so the declared sizes must match this layout.
static_assert(kFixedHeaderSize == kSealedHeaderStart && kTagSize == kSealedTagSize);
// The description's length is stored in two bytes.
constexpr std::size_t kMaxDescription = 0xFFFF;
constexpr std::size_t kChunk = std::size_t{1} << 26;  // EVP lengths are int

// Part of the key derivation: changing this text changes the derived keys, and blobs sealed before
// would no longer open.
constexpr char kInfoLabel[] = "kelvaris data protection v1";
constexpr char kKeyName[] = "data-protection.key";

// Sole owner of a descriptor, with -1 for none. A move leaves -1 behind, so the descriptor is
// closed once.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd& operator=(UniqueFd&&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing; create_user_key uses it to close the file itself and see
  // the result.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

// The user's data home per the XDG rules: an absolute XDG_DATA_HOME, else
// ~/.local/share. Empty when no absolute home folder is known.
std::string data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const std::string home = current_user_home();
  return home.empty() || home[0] != '/' ? std::string() : home + "/.local/share";
}

// Creates every missing folder of an absolute path, private to the user.
void make_folders(const std::string& path) {
  // For "/a/b" this makes "/a", then "/a/b". Results are ignored because existing folders are the
  // normal case; a real failure shows when open_key_folder opens the path.
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') ::mkdir(path.substr(0, pos).c_str(), 0700);
  }
}

// Succeeds only when exactly `size` bytes are left to read. A file that ends early or runs on is
// refused, and a read cut short by a signal is repeated.
bool read_exact(int fd, unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  // One more read must report the end of the file, which catches a file that grew after its size
  // was checked.
  unsigned char extra;
  ssize_t n;
  do {
    n = ::read(fd, &extra, 1);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

bool write_all(int fd, const unsigned char* bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written counts as failure too, or the loop could spin without progress.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The key folder, opened without following a link in its last step; it must
// be the user's own, and is made private when it is not yet.
UniqueFd open_key_folder() {
  const std::string home = data_home();
  if (home.empty()) return UniqueFd();
  const std::string folder = home + "/Kelvaris";
  make_folders(folder);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return UniqueFd();
  struct stat info {};
  // The checks look at the open descriptor, not the path, so the folder examined is the one the
  // later openat, linkat and unlinkat calls work in.
  if (::fstat(dir.get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
    return UniqueFd();
  // The mask takes in the setuid, setgid and sticky bits, so 0755 and 02700 are both set back to
  // 0700.
  if ((info.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) return UniqueFd();
  return dir;
}

// Only `missing` leads load_user_key to create a key. `refused` ends the attempt and leaves
// whatever is there untouched.
enum class KeyRead { ok, missing, refused };

KeyRead read_user_key(int dir, unsigned char* key) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with this name; the regular-file check below
  // then refuses it. A symbolic link fails the open with an error other than ENOENT, so it is
  // refused rather than taken as missing.
  UniqueFd fd(::openat(dir, kKeyName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return errno == ENOENT ? KeyRead::missing : KeyRead::refused;
  struct stat info {};
  // Any permission for group or others is refused, not mended as the folder's mode is: 0600
  // passes, 0640 does not.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 077) != 0 || info.st_size != static_cast<off_t>(kKeySize))
    return KeyRead::refused;
  if (!read_exact(fd.get(), key, kKeySize)) {
    OPENSSL_cleanse(key, kKeySize);
    return KeyRead::refused;
  }
  return KeyRead::ok;
}

// Publishes a new random key under its final name unless one is already there.
// True when a key now exists (ours or another process's).
bool create_user_key(int dir) {
  unsigned char key[kKeySize];
  unsigned char suffix[8];
  if (!fill_system_random(key, kKeySize) || !fill_system_random(suffix, sizeof(suffix)))
    return false;
  // The eight random bytes become 16 hex digits (0xA7 gives "a7"), so processes creating a key at
  // the same moment work on different temporary files.
  static constexpr char digits[] = "0123456789abcdef";
  std::string temp = std::string(kKeyName) + ".";
  for (unsigned char c : suffix) {
    temp.push_back(digits[c >> 4]);
    temp.push_back(digits[c & 15]);
  }
  temp += ".tmp";
  UniqueFd fd(
      ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  const bool created = fd.valid();
  // The umask can only take bits away from the mode given to openat, so fchmod sets it exactly.
  // The data is synced before the link below, so that a crash cannot leave the final name on a
  // half-written key. Closing through release() lets a close error count as a failed write.
  const bool written = created && ::fchmod(fd.get(), 0600) == 0 &&
                       write_all(fd.get(), key, kKeySize) && ::fsync(fd.get()) == 0 &&
                       ::close(fd.release()) == 0;
  OPENSSL_cleanse(key, kKeySize);
  if (!written) {
    if (created) ::unlinkat(dir, temp.c_str(), 0);  // only a file we made
    return false;
  }
  // link() never replaces: a process that loses the race keeps the winner's key.
  const int linked = ::linkat(dir, temp.c_str(), dir, kKeyName, 0);
  // Saved at once, since the two calls that follow may overwrite errno. Syncing the folder makes
  // the new name itself durable.
  const int link_error = errno;
  ::unlinkat(dir, temp.c_str(), 0);
  ::fsync(dir);
  // EEXIST is success as well: another process published first, and the caller goes on to read
  // that key.
  return linked == 0 || link_error == EEXIST;
}

bool load_user_key(unsigned char* key) {
  const UniqueFd dir = open_key_folder();
  if (!dir.valid()) return false;
  // After creating a key it is read back from the file instead of being handed over in memory.
  // That way processes racing on first use all end up with the one key that was published.
  KeyRead result = read_user_key(dir.get(), key);
  if (result == KeyRead::missing && create_user_key(dir.get()))
    result = read_user_key(dir.get(), key);
  return result == KeyRead::ok;
}

// The blob's own AES key: HKDF-SHA256(user key, salt, label || SHA-256(entropy)).
// Hashing the entropy keeps the info short whatever the caller passes.
bool derive_blob_key(const unsigned char* user_key, const unsigned char* salt,
                     std::string_view entropy, unsigned char* out) {
  // 27 label bytes without the terminating zero, then the 32-byte digest: 59 in all.
  unsigned char info[sizeof(kInfoLabel) - 1 + 32];
  std::memcpy(info, kInfoLabel, sizeof(kInfoLabel) - 1);
  unsigned int digest_size = 0;
  if (EVP_Digest(entropy.data(), entropy.size(), info + sizeof(kInfoLabel) - 1, &digest_size,
                 EVP_sha256(), nullptr) != 1 ||
      digest_size != 32)
    return false;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return false;
  KdfCtx ctx(EVP_KDF_CTX_new(kdf));
  // The context holds its own reference to the algorithm, so ours can go now, before the check
  // that may return.
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  char digest_name[] = "SHA256";
  // These entries point at the caller's buffers rather than copying them, so the buffers must stay
  // alive until the derive call. The 0 after the digest name tells OpenSSL to measure the string
  // itself.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(user_key),
                                        kKeySize),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt),
                                        kSaltSize),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof(info)),
      OSSL_PARAM_construct_end()};
  return EVP_KDF_derive(ctx.get(), out, kKeySize, params) == 1;
}

// Wipes a fixed buffer on every way out of a scope.
struct WipeOnExit {
  unsigned char* bytes;
  std::size_t size;
  // OPENSSL_cleanse is not optimised away, as a plain memset on a dying buffer may be.
  ~WipeOnExit() { OPENSSL_cleanse(bytes, size); }
};

// Runs the cipher over `size` bytes in pieces that fit its int lengths.
bool cipher_update(EVP_CIPHER_CTX* ctx, bool encrypt, const unsigned char* in, unsigned char* out,
                   std::size_t size) {
  // 150 MiB goes through as 64, 64 and 22 MiB; a size of zero succeeds without a call. Each output
  // byte lands at its input's offset, which is what lets open_sealed work in place.
  for (std::size_t done = 0; done < size;) {
    const std::size_t piece = std::min(kChunk, size - done);
    int written = 0;
    const int ok =
        encrypt ? EVP_EncryptUpdate(ctx, out + done, &written, in + done, static_cast<int>(piece))
                : EVP_DecryptUpdate(ctx, out + done, &written, in + done, static_cast<int>(piece));
    // GCM puts out as many bytes as it takes in, so any other count is an error.
    if (ok != 1 || static_cast<std::size_t>(written) != piece) return false;
    done += piece;
  }
  return true;
}

// The blob's own key from the user's key, the blob's salt and the entropy.
bool blob_key_for(const unsigned char* salt, std::string_view entropy, unsigned char* blob_key) {
  unsigned char user_key[kKeySize];
  WipeOnExit wipe_user{user_key, kKeySize};
  return load_user_key(user_key) && derive_blob_key(user_key, salt, entropy, blob_key);
}

// Decrypts `cipher_size` bytes after `header` into `out` (which may be `in`
// itself) and checks the tag that follows them in `in`.
bool open_sealed(std::string_view header, const unsigned char* in, unsigned char* out,
                 std::size_t cipher_size, std::string_view entropy) {
  // `header` must be a whole header, since salt and nonce are read at fixed offsets, and `in` must
  // hold cipher_size + 16 bytes.
  const auto* head = reinterpret_cast<const unsigned char*>(header.data());
  const unsigned char* salt = head + 5;
  const unsigned char* nonce = salt + kSaltSize;
  unsigned char blob_key[kKeySize];
  WipeOnExit wipe_blob{blob_key, kKeySize};
  if (!blob_key_for(salt, entropy, blob_key)) return false;
  unsigned char tag[kTagSize];
  std::memcpy(tag, in + cipher_size, kTagSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  unsigned char final_block[16];
  // The update with a null output feeds the header in as associated data, so a changed description
  // fails the tag check just as changed ciphertext does. The tag is only judged by the final call,
  // after `out` has been filled: on false the caller must discard and wipe `out`.
  return ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, blob_key, nonce) == 1 &&
         EVP_DecryptUpdate(ctx.get(), nullptr, &written, head, static_cast<int>(header.size())) ==
             1 &&
         cipher_update(ctx.get(), false, in, out, cipher_size) &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), final_block, &written) == 1;
}

// With three slots of 1 MiB, at most 3 MiB of ciphertext is held here at a time.
constexpr std::size_t kSealPiece = std::size_t{1} << 20;
constexpr std::size_t kSealSlots = 3;

// Encrypts `plaintext` and hands the ciphertext to `sink` in pieces, so the
// blob is never whole in memory. A large one is encrypted on a second thread
// a few pieces ahead of the sink (a file being written), so that neither
// waits for the other.
bool seal_pieces(EVP_CIPHER_CTX* ctx, std::string_view plaintext,
                 const std::function<bool(std::string_view)>& sink) {
  const auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
  // Rounded up: 2.5 MiB makes three pieces, the last of 0.5 MiB. Empty plaintext makes none, so
  // the sink is not called here and the result is true.
  const std::size_t pieces = (plaintext.size() + kSealPiece - 1) / kSealPiece;
  const auto piece_size = [&](std::size_t i) {
    return std::min(kSealPiece, plaintext.size() - i * kSealPiece);
  };
  const std::size_t slots = std::min(pieces, kSealSlots);
  std::unique_ptr<unsigned char[]> ring(new unsigned char[slots * kSealPiece]);
  // Slots are reused in turn: with three, piece 3 overwrites piece 0, so it must wait until the
  // sink is done with that one.
  const auto slot = [&](std::size_t i) { return ring.get() + (i % slots) * kSealPiece; };
  const auto encrypt = [&](std::size_t i) {
    return cipher_update(ctx, true, in + i * kSealPiece, slot(i), piece_size(i));
  };
  const auto hand_over = [&](std::size_t i) {
    try {
      return sink({reinterpret_cast<const char*>(slot(i)), piece_size(i)});
    } catch (...) {
      return false;  // the encrypting thread must still be stopped and joined
    }
  };

  std::mutex mutex;
  std::condition_variable changed;
  // Counts of pieces encrypted and pieces the sink has finished with. They and the two flags are
  // guarded by `mutex`; the slots are not, and rely on taken <= encrypted <= taken + slots to keep
  // the threads off the same slot.
  std::size_t encrypted = 0, taken = 0;
  bool failed = false, stopped = false;
  std::thread encryptor;
  if (pieces > 1) {
    try {
      encryptor = std::thread([&] {
        for (std::size_t i = 0; i < pieces; ++i) {
          {
            std::unique_lock lock(mutex);
            // `taken` cannot pass `i`, as only encrypted pieces are handed over, so the unsigned
            // subtraction does not wrap. With three slots, piece 3 starts once `taken` is 1.
            changed.wait(lock, [&] { return stopped || i - taken < slots; });
            if (stopped) return;
          }
          // Done without the lock, so the sink can work on an earlier piece meanwhile. While this
          // thread runs, it alone uses `ctx`, and it takes the pieces in order, as the cipher
          // stream requires.
          const bool ok = encrypt(i);
          const std::lock_guard lock(mutex);
          if (!ok) failed = true; else encrypted = i + 1;
          changed.notify_all();
          if (!ok) return;
        }
      });
    } catch (const std::system_error&) {
      // No thread to spare: encrypted and handed over in turn.
    }
  }
  // Taken for a single piece, for none, and when the thread could not be started.
  if (!encryptor.joinable()) {
    for (std::size_t i = 0; i < pieces; ++i)
      if (!encrypt(i) || !hand_over(i)) return false;
    return true;
  }
  bool ok = true;
  for (std::size_t i = 0; i < pieces && ok; ++i) {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return failed || encrypted > i; });
      ok = !failed;
    }
    ok = ok && hand_over(i);
    const std::lock_guard lock(mutex);
    // `stopped` wakes an encryptor that waits for a free slot; without it the join below would
    // never return after a sink failure.
    if (ok) taken = i + 1; else stopped = true;
    changed.notify_all();
  }
  // The thread uses this function's locals, so it must end before they go. After the join the
  // caller may use `ctx` again to finish the tag.
  encryptor.join();
  return ok;
}

}  // namespace

SecretBytes::SecretBytes::SecretBytes(std::size_t size) : bytes_(size, '\0') {}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.wipe();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old content is wiped first, since the assignment may free its buffer as it is.
    wipe();
    bytes_ = std::move(other.bytes_);
    other.wipe();
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

void SecretBytes::wipe() {
  // A short string lives inside the object, so a move copies rather than
  // steals it: wipe what is left here in every case.
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

// The caller receives the secret as an ordinary string, which this class no longer wipes.
std::string SecretBytes::release() {
  std::string out = std::move(bytes_);
  wipe();  // whatever a short string left behind
  return out;
}

void wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

// Needs just the first 51 bytes of a blob and returns the full header size, which may exceed what
// was passed in; 0 means not a blob of this format. Length bytes 0x01 0x04 mean a description of
// 260 bytes and a header of 311. Nothing is authenticated at this point.
std::size_t sealed_header_size(std::string_view start) {
  if (start.size() < kSealedHeaderStart) return 0;
  const auto* in = reinterpret_cast<const unsigned char*>(start.data());
  if (std::memcmp(in, kMagic, sizeof(kMagic)) != 0 || in[4] != kVersion) return 0;
  const unsigned char* length = in + 5 + kSaltSize + kNonceSize;
  return kFixedHeaderSize + ((std::size_t{length[0]} << 8) | length[1]);
}

// The sink gets the header, the ciphertext pieces and the tag, in that order. On false it may
// already have received part of a blob, which the caller must throw away.
bool protect_to(std::string_view plaintext, std::string_view entropy,
                std::string_view description, const std::function<bool(std::string_view)>& sink) {
  if (description.size() > kMaxDescription) return false;
  const std::size_t header_size = kFixedHeaderSize + description.size();
  std::string header(header_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(header.data());
  std::memcpy(out, kMagic, sizeof(kMagic));
  out[4] = kVersion;
  unsigned char* salt = out + 5;
  unsigned char* nonce = salt + kSaltSize;
  unsigned char* length = nonce + kNonceSize;
  // High byte first, as sealed_header_size reads it: 300 is stored as 0x01 0x2C.
  length[0] = static_cast<unsigned char>(description.size() >> 8);
  length[1] = static_cast<unsigned char>(description.size() & 0xFF);
  if (!description.empty()) std::memcpy(length + 2, description.data(), description.size());
  // A fresh salt gives each blob its own key, so a GCM nonce is not reused under the same key even
  // though the user key stays the same.
  if (!fill_system_random(salt, kSaltSize) || !fill_system_random(nonce, kNonceSize)) return false;

  unsigned char blob_key[kKeySize];
  WipeOnExit wipe_blob{blob_key, kKeySize};
  if (!blob_key_for(salt, entropy, blob_key)) return false;

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  // The header must be complete before this point, as it is authenticated here exactly as written.
  // At most 51 + 65535 bytes, it fits the int length.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, blob_key, nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &written, out, static_cast<int>(header_size)) != 1 ||
      !sink(header))
    return false;
  if (!seal_pieces(ctx.get(), plaintext, sink)) return false;
  unsigned char tag[kTagSize];
  // The tag exists only after the final call. That call writes no bytes in GCM, so `tag` merely
  // serves as its required output buffer.
  return EVP_EncryptFinal_ex(ctx.get(), tag, &written) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1 &&
         sink({reinterpret_cast<const char*>(tag), kTagSize});
}

std::string protect(std::string_view plaintext, std::string_view entropy,
                    std::string_view description) {
  std::string blob;
  if (description.size() <= kMaxDescription)
    blob.reserve(kFixedHeaderSize + description.size() + plaintext.size() + kTagSize);
  const bool sealed = protect_to(plaintext, entropy, description, [&](std::string_view piece) {
    blob += piece;
    return true;
  });
  // An empty result always means failure: even empty plaintext seals to at least 67 bytes, header
  // and tag.
  return sealed ? blob : std::string();
}

std::optional<SecretBytes> unprotect(std::string_view blob, std::string_view entropy) {
  const std::size_t header_size = sealed_header_size(blob);
  // Without the size check the subtraction below would wrap round on a truncated blob. A blob with
  // no ciphertext is valid and gives an empty secret, not nullopt.
  if (header_size == 0 || blob.size() < header_size + kTagSize) return std::nullopt;
  const std::size_t cipher_size = blob.size() - header_size - kTagSize;
  const auto* cipher_in = reinterpret_cast<const unsigned char*>(blob.data()) + header_size;
  SecretBytes plaintext(cipher_size);
  if (!open_sealed(blob.substr(0, header_size), cipher_in,
                   reinterpret_cast<unsigned char*>(plaintext.data()), cipher_size, entropy))
    return std::nullopt;  // `plaintext` wipes itself
  return plaintext;
}

// The plaintext replaces the ciphertext from the start of `sealed`, and the returned size leaves
// out the 16 tag bytes, which stay behind it. A failure wipes the whole buffer, so another try,
// say with different entropy, needs a new copy of the sealed bytes.
std::optional<std::size_t> unprotect_in_place(std::string_view header, char* sealed,
                                              std::size_t size, std::string_view entropy) {
  if (sealed_header_size(header) != header.size() || size < kTagSize) {
    OPENSSL_cleanse(sealed, size);
    return std::nullopt;
  }
  auto* bytes = reinterpret_cast<unsigned char*>(sealed);
  if (!open_sealed(header, bytes, bytes, size - kTagSize, entropy)) {
    // What was decrypted before the tag was refused is wiped as well.
    OPENSSL_cleanse(sealed, size);
    return std::nullopt;
  }
  return size - kTagSize;
}

}  // namespace kelvaris::data_protection
