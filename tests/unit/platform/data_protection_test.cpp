/*
 * Checks sealing under a key file that belongs to one user, both with whole blobs and with pieces
 * handed to a sink and opened in place. The fixture points XDG_DATA_HOME at a temporary folder, so
 * the first protect of a test creates a new key there and later calls find it again. Failures come
 * back as values: an empty blob, no plaintext, or false. Most refusal tests change one thing, such
 * as a byte, the entropy, the environment or the key file, and several then open a good blob again
 * to show that the change alone caused the refusal.
 */
#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/random.h"
#include "tests/support/temp_folder.h"

namespace kelvaris {
namespace {

namespace dp = data_protection;
using testing::ScopedEnv;
using testing::TempFolder;

// A folder gets a fixed text of its own, so the key-file test can compare the path before and
// after a call even when a folder lies there.
std::string read_bytes(const std::string& path) {
  if (std::filesystem::is_directory(path)) return "(a folder)";
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncating an existing file keeps its mode. A key rewritten with a wrong length therefore stays
// at 0600, and only its length is at fault.
void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Copies the plaintext out while its holder is still alive. An empty optional means refused, which
// stays distinct from a blob that opens to an empty text.
std::optional<std::string> open_blob(const std::string& blob, const std::string& entropy) {
  auto plain = dp::unprotect(blob, entropy);
  if (!plain) return std::nullopt;
  return std::string(plain->view());
}

class DataProtectionTest : public ::testing::Test {
 protected:
  std::string key_folder() const { return temp_ / "xdg/Kelvaris"; }
  std::string key_path() const { return key_folder() + "/data-protection.key"; }

  TempFolder temp_;
  // Declared after temp_ because its initializer uses that folder.
  ScopedEnv xdg_{"XDG_DATA_HOME", temp_ / "xdg"};
};

TEST_F(DataProtectionTest, RoundTripsWhatWasSealed) {
  std::string binary;
  // 7 shares no factor with 256, so the first 256 rounds already produce each byte value once, NUL
  // included.
  for (int i = 0; i < 1000; ++i) binary.push_back(static_cast<char>(i * 7));
  // Without the length the text would end at its first NUL and be just "g".
  const std::string utf16_id("g\0u\0e\0s\0t\0", 10);
  // The last row carries the longest description that is accepted, 65535 bytes; one byte more is
  // refused in the last test.
  struct Case {
    std::string plaintext, entropy, description;
  } cases[] = {
      {"hello", "", ""},
      {"", "entropy", "empty plaintext"},
      {binary, utf16_id, "Kelvaris profile"},
      {std::string(3 * 1024 * 1024 + 5, 'x'), "e", std::string(65535, 'd')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description.substr(0, 20));
    const std::string blob = dp::protect(c.plaintext, c.entropy, c.description);
    ASSERT_FALSE(blob.empty());
    EXPECT_EQ(open_blob(blob, c.entropy), c.plaintext);
    // Sealing twice gives different blobs (fresh salt and nonce each time).
    EXPECT_NE(dp::protect(c.plaintext, c.entropy, c.description), blob);
  }
}

// Sealed in pieces (the way a file is written while it is sealed) and opened
// where it lies, in both sizes: one piece, and many made on a second thread.
TEST_F(DataProtectionTest, SealsInPiecesAndOpensInPlace) {
  for (const std::size_t size : {std::size_t{100}, std::size_t{5} * 1024 * 1024 + 3}) {
    SCOPED_TRACE(size);
    std::string plaintext(size, '\0');
    // i * 31 repeats every 256 bytes, and i / 4096 shifts the pattern by one at each 4096: byte 0
    // is 0, byte 4096 is 1. Neighbouring blocks thus differ.
    for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<char>(i * 31 + i / 4096);
    std::vector<std::size_t> piece_sizes;
    std::string blob;
    ASSERT_TRUE(dp::protect_to(plaintext, "e", "d", [&](std::string_view piece) {
      piece_sizes.push_back(piece.size());
      blob += piece;
      return true;
    }));
    // The tag arrives last and as a piece of its own, after the header and the encrypted bytes.
    // Joined in order, the pieces form a blob that the ordinary unprotect opens.
    EXPECT_EQ(piece_sizes.back(), dp::kSealedTagSize);
    EXPECT_EQ(open_blob(blob, "e"), plaintext);

    const std::size_t header_size = dp::sealed_header_size(blob);
    ASSERT_EQ(header_size, dp::kSealedHeaderStart + 1);  // the one-byte description
    // A copy of the encrypted bytes and the tag, because opening in place overwrites it. The call
    // returns the plaintext size, and the plaintext then fills the front of the buffer.
    std::string sealed = blob.substr(header_size);
    EXPECT_EQ(dp::unprotect_in_place(blob.substr(0, header_size), sealed.data(), sealed.size(),
                                     "e"),
              size);
    EXPECT_EQ(sealed.substr(0, size), plaintext);

    // Refused: nothing of what was decrypted before the tag was checked stays.
    std::string changed = blob.substr(header_size);
    // The last byte belongs to the tag, so the encrypted text itself is intact and only the tag
    // check can refuse it.
    changed.back() ^= 1;
    EXPECT_FALSE(dp::unprotect_in_place(blob.substr(0, header_size), changed.data(),
                                        changed.size(), "e"));
    // The whole buffer is zeroed, the tag's bytes included, so a caller that ignores the result
    // finds no plaintext.
    EXPECT_EQ(changed, std::string(changed.size(), '\0'));
    std::string other = blob.substr(header_size);
    EXPECT_FALSE(dp::unprotect_in_place(blob.substr(0, header_size), other.data(), other.size(),
                                        "other entropy"));
  }
  // Zero means that no sealed header was found, be it in a long enough text of another kind or in
  // four bytes.
  EXPECT_EQ(dp::sealed_header_size("{\"not\":\"a sealed blob, though long enough to be one\"}"), 0u);
  EXPECT_EQ(dp::sealed_header_size("KVDP"), 0u);
}

// A sink that gives up stops the sealing, also while a second thread runs ahead.
TEST_F(DataProtectionTest, SealingStopsWhenTheSinkFails) {
  const std::string plaintext(6 * 1024 * 1024, 'p');
  for (const int accepted : {0, 1, 3}) {
    int calls = 0;
    // With accepted = 0 the first call already refuses. With 3, calls one to three pass and the
    // fourth refuses, so calls ends at 4: the sink is not called again after it has said no.
    EXPECT_FALSE(dp::protect_to(plaintext, "e", "d", [&](std::string_view) {
      return calls++ < accepted;
    }));
    EXPECT_EQ(calls, accepted + 1);
  }
  int calls = 0;
  // An exception from the sink must not leave protect_to; it counts as a refusal and gives false.
  EXPECT_FALSE(dp::protect_to(plaintext, "e", "d", [&](std::string_view) -> bool {
    if (++calls == 3) throw std::runtime_error("sink failed");
    return true;
  }));
}

TEST_F(DataProtectionTest, RefusesOtherEntropy) {
  const std::string blob = dp::protect("secret", std::string("g\0u", 3), "d");
  // Entropy is compared over its full length. "g" would match if the bytes were cut at the NUL,
  // and the four-byte value differs only by one more NUL.
  for (const std::string& other :
       {std::string(), std::string("g"), std::string("g\0u\0", 4), std::string("G\0u", 3)}) {
    EXPECT_FALSE(dp::unprotect(blob, other)) << other.size();
  }
  EXPECT_EQ(open_blob(blob, std::string("g\0u", 3)), "secret");
}

TEST_F(DataProtectionTest, RefusesAnyChangedTruncatedOrExtendedBlob) {
  const std::string blob = dp::protect("{}", "guest", "Kelvaris profile");
  ASSERT_TRUE(open_blob(blob, "guest"));
  // Flips the lowest and the highest bit of each byte in turn, and also tries each shorter prefix,
  // from the empty blob at i = 0 up to one missing byte.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    for (unsigned char bit : {0x01, 0x80}) {
      std::string changed = blob;
      changed[i] = static_cast<char>(changed[i] ^ bit);
      EXPECT_FALSE(dp::unprotect(changed, "guest")) << "byte " << i << " bit " << int{bit};
    }
    EXPECT_FALSE(dp::unprotect(blob.substr(0, i), "guest")) << "cut at " << i;
  }
  EXPECT_FALSE(dp::unprotect(blob + '\0', "guest"));
}

TEST_F(DataProtectionTest, RefusesABlobSealedUnderAnotherUsersKey) {
  const std::string blob = dp::protect("secret", "e", "d");
  {
    // The variable is restored at the end of this block. That the blob opens again afterwards
    // shows the key is looked up by the current environment, not kept from an earlier call.
    ScopedEnv other("XDG_DATA_HOME", temp_ / "other-user");
    EXPECT_FALSE(dp::unprotect(blob, "e"));
  }
  EXPECT_EQ(open_blob(blob, "e"), "secret");
}

TEST_F(DataProtectionTest, KeepsTheKeyPrivateOutsideTheDataFolder) {
  // This call is here to create the folder and the key.
  ASSERT_FALSE(dp::protect("x", "", "").empty());
  struct stat folder {
  }, key{};
  ASSERT_EQ(::stat(key_folder().c_str(), &folder), 0);
  ASSERT_EQ(::stat(key_path().c_str(), &key), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so those must be clear as
  // well.
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(key.st_mode & 07777, 0600u);
  EXPECT_EQ(key.st_uid, ::geteuid());
  EXPECT_EQ(key.st_size, 32);
  // Nothing but the key is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(key_folder()), {}), 1);
}

TEST_F(DataProtectionTest, FallsBackToTheHomeFolderWithoutAnAbsoluteXdgDataHome) {
  ScopedEnv home("HOME", temp_ / "home");
  // An unset variable and a relative one are treated alike, as the XDG rules ask: both lead to the
  // folder under HOME.
  for (const std::optional<std::string>& xdg :
       {std::optional<std::string>(), std::optional<std::string>("relative/dir")}) {
    ScopedEnv unset("XDG_DATA_HOME", xdg);
    ASSERT_FALSE(dp::protect("x", "", "").empty());
    EXPECT_TRUE(std::filesystem::exists(temp_ / "home/.local/share/Kelvaris/data-protection.key"));
  }
  EXPECT_FALSE(std::filesystem::exists(key_path()));
}

TEST_F(DataProtectionTest, TightensItsOwnLooseFolder) {
  // The folder exists before the first use, so protect has to narrow its mode and cannot rely on
  // creating it with the right one.
  std::filesystem::create_directories(key_folder());
  ::chmod(key_folder().c_str(), 0755);
  ASSERT_FALSE(dp::protect("x", "", "").empty());
  struct stat folder {};
  ASSERT_EQ(::stat(key_folder().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
}

// With a damaged key both opening and sealing fail, and the file stays as found. A new key in its
// place would make the blobs sealed under the old one unreadable for good.
TEST_F(DataProtectionTest, RefusesAKeyFileItCannotTrustAndNeverReplacesIt) {
  const std::string blob = dp::protect("secret", "e", "d");
  ASSERT_FALSE(blob.empty());
  const std::string good_key = read_bytes(key_path());
  const std::string path = key_path();
  struct Case {
    const char* name;
    std::function<void()> damage;
    bool needs_root = false;
  } cases[] = {
      {"readable by the group", [&] { ::chmod(path.c_str(), 0640); }},
      {"readable by others", [&] { ::chmod(path.c_str(), 0604); }},
      {"too short", [&] { write_bytes(path, good_key.substr(0, 31)); }},
      {"too long", [&] { write_bytes(path, good_key + "x"); }},
      {"a link to the key",
       [&] {
         // The link's target holds the right key with the right mode, so the link itself is the
         // only reason to refuse.
         write_bytes(temp_ / "elsewhere.key", good_key);
         ::chmod((temp_ / "elsewhere.key").c_str(), 0600);
         std::filesystem::remove(path);
         std::filesystem::create_symlink(temp_ / "elsewhere.key", path);
       }},
      {"a folder",
       [&] {
         std::filesystem::remove(path);
         std::filesystem::create_directory(path);
       }},
      {"another user's file", [&] { ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0); },
       /*needs_root=*/true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a file away
    c.damage();
    const std::string damaged = read_bytes(path);
    EXPECT_FALSE(dp::unprotect(blob, "e"));
    EXPECT_TRUE(dp::protect("new", "e", "d").empty());
    EXPECT_EQ(read_bytes(path), damaged);
    // Put the good key back for the next case.
    std::filesystem::remove_all(path);
    // The path was cleared first, as it may be a link, a folder or another user's file. The new
    // file takes its mode from the umask, hence the chmod after it.
    write_bytes(path, good_key);
    ::chmod(path.c_str(), 0600);
    // Shows that the restored key works, so the next case fails only through its own damage.
    ASSERT_EQ(open_blob(blob, "e"), "secret");
  }
}

TEST_F(DataProtectionTest, ConcurrentFirstUsesAgreeOnOneKey) {
  constexpr int kThreads = 8;
  // Sized beforehand, so each thread writes its own element and the vector never moves.
  std::vector<std::string> blobs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&blobs, i] { blobs[i] = dp::protect("same key?", "", ""); });
  for (std::thread& t : threads) t.join();
  for (const std::string& blob : blobs) {
    ASSERT_FALSE(blob.empty());
    // If two threads had each kept a key of their own, blobs sealed under the losing one would not
    // open here.
    EXPECT_EQ(open_blob(blob, ""), "same key?");
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(key_folder()), {}), 1);
}

TEST_F(DataProtectionTest, SealsNothingWithoutADescriptionThatFitsOrWithoutRandomness) {
  EXPECT_TRUE(dp::protect("x", "", std::string(65536, 'd')).empty());
  // Sealed before randomness is switched off, which also creates the key that the later opening
  // needs.
  const std::string blob = dp::protect("x", "", "");
  platform::set_system_random_failure_for_tests(true);
  EXPECT_TRUE(dp::protect("x", "", "").empty());
  EXPECT_EQ(open_blob(blob, ""), "x");  // opening needs no randomness
  // The switch outlives this test, so it must be reset or later sealing in the same process would
  // fail. The checks above use EXPECT so that a failed one still reaches this line.
  platform::set_system_random_failure_for_tests(false);
}

}  // namespace
}  // namespace kelvaris
