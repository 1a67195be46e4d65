/*
 * Saves and loads a profile's state document through the request handlers and the direct load and
 * save functions, then checks the reply, the loaded text and the sealed file on disk against each
 * other. The fixture points the process-wide data paths at a temporary folder and resets the
 * active profile and tick offset around each test. Refusal tests follow one order: store a good
 * document, take a fingerprint of the file, attempt the operation, then compare fingerprints. A
 * helper thread keeps one large save running so a test can act in the middle of it.
 */
#include "host/core/profile_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <atomic>

#include "host/core/globals.h"
#include "host/core/helpers.h"
#include "platform/data_protection.h"
#include "platform/random.h"
#include "tests/support/temp_folder.h"

namespace kelvaris {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempFolder;

const std::string kUnavailable = R"({"ok":false,"error":"profile_unavailable"})";
const std::string kRefused = R"({"ok":false,"error":"profile_changed_or_unavailable"})";
// The explicit length is needed because the literal holds NULs: built from the bare pointer, the
// string would stop after "g". Five characters of two bytes each make 10.
const std::string kGuestEntropy("g\0u\0e\0s\0t\0", 10);  // "guest" in UTF-16LE

// A file that cannot be opened reads as an empty string, so callers cannot tell absent from empty
// by this alone; fingerprint does that with lstat.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the bytes have left its buffer
// before the caller looks at the file again.
void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// What a file looks like: its identity, size and time, and its bytes when small.
std::string fingerprint(const std::string& path) {
  struct stat info {};
  // lstat describes a symbolic link itself rather than its target, so swapping the file for a link
  // would show up as a change.
  if (::lstat(path.c_str(), &info) != 0) return "absent";
  // Inode and modification time reveal a rewrite even when the bytes come out the same, which a
  // plain content comparison would miss.
  std::string print = std::to_string(info.st_ino) + "/" + std::to_string(info.st_size) + "/" +
                      std::to_string(info.st_mtim.tv_sec) + "." +
                      std::to_string(info.st_mtim.tv_nsec) + "/" + std::to_string(info.st_mode);
  // From 1 MiB upwards the metadata alone has to do, which keeps the huge sparse file of the
  // damage test from being read into memory. Folders have no bytes to add either.
  if (S_ISREG(info.st_mode) && info.st_size < (1 << 20)) print += "/" + read_bytes(path);
  return print;
}

// {"a": ... } with the top object and `depth - 1` nested arrays.
std::string nested_document(std::size_t depth) {
  // A depth of 3 gives {"a":[[]]}. The depth must be at least 1, since depth - 1 is unsigned and
  // would wrap at 0.
  return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

const std::string& oversized_document() {
  // 256 * 1024 * 1024 + 1 bytes, one over the limit. The static builds it once, at the first call.
  static const std::string text = [] {
    std::string t(268435457, ' ');
    // Braces around blanks keep the text a valid JSON object, so only its size can be the ground
    // for refusing it.
    t.front() = '{';
    t.back() = '}';
    return t;
  }();
  return text;
}

class ProfileStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_root = temp_ / "data";
    state_path = data_root + "/state.json";
    // The active profile is process-wide and each switch to another id moves its generation, so it
    // is put back to the value that guest_ holds.
    set_active_profile_for_tests({"guest", 1}, 0);
    set_tick_count_offset_for_tests(0);
  }
  void TearDown() override {
    set_tick_count_offset_for_tests(0);
    set_active_profile_for_tests({"guest", 1}, 0);
    // The paths are globals too; emptied, they cannot lead a later test in the same process into
    // this test's folder.
    data_root.clear();
    state_path.clear();
  }

  static std::string state_file(const ProfileRef& profile) {
    return get_profile_dir(profile) + "/state.dpapi";
  }
  // Sends the version that belongs to the given profile, so header and snapshot agree. Tests of a
  // wrong header call handle_state_post directly.
  static HttpReply post(const ProfileRef& profile, std::string_view body) {
    return handle_state_post(profile, format_profile_version(profile), body);
  }
  // The data goes into the expected reply as raw text, so the comparison fails if the handler
  // reorders, respaces or re-escapes the stored document. It also expects no file at state_path,
  // as legacyPreserved must be false.
  static void expect_get(const ProfileRef& profile, const std::string& data) {
    const HttpReply reply = handle_state_get(profile);
    EXPECT_EQ(reply.status, "200 OK");
    EXPECT_EQ(reply.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(reply.body, R"({"data":)" + data +
                              R"(,"legacyPreserved":false,"ok":true,"profileVersion":")" +
                              format_profile_version(profile) + "\"}");
  }
  // A refused GET names its content type without a charset, unlike a refused POST, and carries a
  // different error code.
  static void expect_unavailable(const ProfileRef& profile) {
    const HttpReply reply = handle_state_get(profile);
    EXPECT_EQ(reply.status, "409 Conflict");
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.body, kUnavailable);
  }
  static void expect_saved(const HttpReply& reply) {
    EXPECT_EQ(reply.status, "200 OK");
    EXPECT_EQ(reply.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(reply.body, R"({"ok":true})");
  }
  static void expect_refused(const HttpReply& reply) {
    EXPECT_EQ(reply.status, "409 Conflict");
    EXPECT_EQ(reply.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(reply.body, kRefused);
  }

  // Must stay ahead of xdg_, whose initialiser uses it: members are built in order of declaration
  // and destroyed in reverse.
  TempFolder temp_;
  ScopedEnv xdg_{"XDG_DATA_HOME", temp_ / "xdg"};
  const ProfileRef guest_{"guest", 1};
};

TEST_F(ProfileStateTest, AFreshInstallationAnswersAnEmptyObjectAndCreatesNothing) {
  const HttpReply reply = handle_state_get(guest_);
  EXPECT_EQ(reply.status, "200 OK");
  EXPECT_EQ(reply.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(reply.body, R"({"data":{},"legacyPreserved":false,"ok":true,"profileVersion":"1"})");
  // Answering a GET must not create the data folder as a side effect.
  EXPECT_FALSE(fs::exists(data_root));

  // A file at state_path is what turns legacyPreserved to true; the profile itself still has no
  // saved state.
  fs::create_directories(data_root);
  write_bytes(state_path, "{}");
  EXPECT_EQ(handle_state_get(guest_).body,
            R"({"data":{},"legacyPreserved":true,"ok":true,"profileVersion":"1"})");
}

TEST_F(ProfileStateTest, ASavedDocumentComesBackSealedAtRest) {
  // Each part would change in a parse and dump: "b" stands before "a", the spacing is uneven, and
  // an escaped letter sits beside one in raw UTF-8.
  const std::string document = "{ \"b\": [1, 2.5, null],\n  \"a\": \"h\\u00e9llo w\xc3\xb6rld\" }";
  expect_saved(post(guest_, document));
  EXPECT_EQ(load_profile_state(guest_), document);  // byte for byte
  expect_get(guest_, document);                      // as stored: key order, spacing, escapes

  const std::string file = read_bytes(state_file(guest_));
  // The searched run lies between the escape and the raw UTF-8 bytes, so it would appear literally
  // in an unsealed file.
  EXPECT_EQ(file.find("llo w"), std::string::npos);  // nothing in the clear
  // Opening the file without the profile code shows that it holds the sealed document and nothing
  // around it, with the profile id as entropy.
  auto opened = data_protection::unprotect(file, kGuestEntropy);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), document);
  // Only the state file is left in the folder, and a second save replaces it.
  EXPECT_EQ(std::distance(fs::directory_iterator(get_profile_dir(guest_)), {}), 1);
  expect_saved(post(guest_, R"({"n":2})"));
  expect_get(guest_, R"({"n":2})");
}

TEST_F(ProfileStateTest, EachProfileKeepsItsOwnStateAndACopiedFileDoesNotOpen) {
  expect_saved(post(guest_, R"({"who":"guest"})"));
  // From this switch on guest_ is an outdated snapshot; below it serves only to build the path of
  // the guest's file.
  switch_active_profile("alice");
  const ProfileRef alice = get_active_profile();
  expect_get(alice, "{}");
  expect_saved(post(alice, R"({"who":"alice"})"));
  expect_get(alice, R"({"who":"alice"})");

  // The copy is intact, but it was sealed with the guest's id as entropy, so it must not open as
  // alice's state.
  fs::copy_file(state_file(guest_), state_file(alice), fs::copy_options::overwrite_existing);
  const std::string copied = fingerprint(state_file(alice));
  expect_unavailable(alice);
  // A failed load must not remove or rewrite the file it could not open.
  EXPECT_EQ(fingerprint(state_file(alice)), copied);

  // Generations run guest 1, alice 2, guest 3. The state saved under generation 1 is found again
  // under 3, so the file belongs to the id and not to the generation.
  switch_active_profile("");
  const ProfileRef guest_again = get_active_profile();
  EXPECT_EQ(format_profile_version(guest_again), "3");
  expect_get(guest_again, R"({"who":"guest"})");
}

TEST_F(ProfileStateTest, RefusedSavesLeaveTheStoredFileAsItWas) {
  expect_saved(post(guest_, R"({"kept":true})"));
  const std::string before = fingerprint(state_file(guest_));
  // The first ten cases send the matching version "1", leaving the body as the only ground for
  // refusal; the last three send a valid "{}", leaving only the header. "01" shows that the
  // version is compared as text, not as a number.
  struct Case {
    const char* name;
    std::string header;
    std::string body;
  } cases[] = {
      {"nested deeper than 1,000", "1", nested_document(1001)},
      {"an array", "1", "[1,2]"},
      {"a string", "1", R"("x")"},
      {"a number", "1", "1"},
      {"null", "1", "null"},
      {"an empty body", "1", ""},
      {"broken JSON", "1", R"({"a":)"},
      {"two values", "1", "{} {}"},
      {"a comment", "1", "{/*c*/}"},
      {"invalid UTF-8", "1", "{\"a\":\"\xff\"}"},
      {"a stale header", "2", "{}"},
      {"no header", "", "{}"},
      {"a padded header", "01", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(handle_state_post(guest_, c.header, c.body));
    // Compared after every case, so a change is reported under the case that caused it.
    EXPECT_EQ(fingerprint(state_file(guest_)), before);
  }
  expect_refused(handle_state_post(guest_, "1", oversized_document()));  // more than 256 MiB
  EXPECT_EQ(fingerprint(state_file(guest_)), before);
  expect_get(guest_, R"({"kept":true})");
}

TEST_F(ProfileStateTest, DamagedOrForeignFilesAreRefusedUntouchedAndReplacedByTheNextSave) {
  expect_saved(post(guest_, R"({"good":1})"));
  const std::string path = state_file(guest_);
  const std::string good = read_bytes(path);
  // Seals any text the way a save would but without its document checks, so files can be made that
  // a save would refuse to write.
  const auto seal = [](std::string_view text, const std::string& entropy) {
    return data_protection::protect(text, entropy, "Kelvaris profile");
  };
  struct Case {
    const char* name;
    std::function<void()> damage;
    // False where the next save cannot succeed either: a file cannot be renamed over a folder.
    bool save_replaces = true;
  } cases[] = {
      {"an empty file", [&] { write_bytes(path, ""); }},
      {"not a sealed blob", [&] { write_bytes(path, "{\"good\":1}"); }},
      {"one changed byte",
       [&] {
         // Flips a single bit in the middle and leaves the length alone, so only a check of the
         // contents can notice it.
         std::string bytes = good;
         bytes[bytes.size() / 2] ^= 0x10;
         write_bytes(path, bytes);
       }},
      {"cut short", [&] { write_bytes(path, good.substr(0, good.size() - 1)); }},
      {"a sealed array", [&] { write_bytes(path, seal("[1]", kGuestEntropy)); }},
      {"a sealed non-JSON text", [&] { write_bytes(path, seal("hello", kGuestEntropy)); }},
      // Writing this one back would overflow the stack of the answering thread.
      {"a sealed document nested 100,000 deep",
       [&] { write_bytes(path, seal(nested_document(100000), kGuestEntropy)); }},
      {"sealed for another profile", [&] { write_bytes(path, seal("{}", "guest")); }},
      {"sealed by another user",
       [&] {
         // The variable changes only until the lambda returns; the load afterwards runs under the
         // fixture's value again and cannot open what was sealed under the other one.
         ScopedEnv other("XDG_DATA_HOME", temp_ / "other-user");
         write_bytes(path, seal("{}", kGuestEntropy));
       }},
      {"larger than the limit",
       [&] {
         write_bytes(path, "");
         // 257 MiB plus one byte, which is 1 MiB and a byte above the limit for a document. A
         // failed ASSERT leaves only this lambda, not the test.
         ASSERT_EQ(::truncate(path.c_str(), 269484033), 0);  // sparse: cheap
       }},
      {"a folder in its place",
       [&] {
         fs::remove(path);
         fs::create_directory(path);
       },
       /*save_replaces=*/false},
  };
  // Each round begins with a regular file that opens: the one the previous round saved, or the
  // good bytes put back after the folder case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    const std::string damaged = fingerprint(path);
    // Both ways of loading come before the save, which would replace the damaged file.
    EXPECT_EQ(load_profile_state(guest_), "");
    expect_unavailable(guest_);
    EXPECT_EQ(fingerprint(path), damaged);
    if (c.save_replaces) {
      expect_saved(post(guest_, R"({"good":2})"));
      expect_get(guest_, R"({"good":2})");
    } else {
      expect_refused(post(guest_, R"({"good":2})"));
      EXPECT_EQ(fingerprint(path), damaged);
      // The folder has to go first, because write_bytes cannot open a path that is a directory,
      // and the write after the loop needs it.
      fs::remove_all(path);
      write_bytes(path, good);
    }
  }
  // A file sealed the documented way (profile id in UTF-16LE as entropy) opens.
  write_bytes(path, seal(R"({"outside":true})", kGuestEntropy));
  expect_get(guest_, R"({"outside":true})");
}

// What the check lets stand around a document stays out of GET's reply, which
// must stay one JSON text.
TEST_F(ProfileStateTest, GetAnswersTheDocumentWithoutWhatSurroundsIt) {
  const std::string large = "{\"a\":\"" + std::string(3 * 1024 * 1024, 'x') + "\"}";
  // The explicit lengths carry the NUL into the string. Of the first NUL case 12 bytes are kept:
  // the object, a blank, the NUL and "jun". GET then answers the object with its blank.
  const struct {
    const char* name;
    std::string stored;
    std::string answered;
  } cases[] = {
      {"a byte order mark", "\xEF\xBB\xBF{\"a\":1}", R"({"a":1})"},
      {"a NUL and what follows it", std::string("{\"a\":1} \0junk}", 12), R"({"a":1} )"},
      {"surrounding blanks", " \n{\"a\":1}\t", " \n{\"a\":1}\t"},
      // Large ones are sealed and read in many pieces.
      {"a byte order mark before a large document", "\xEF\xBB\xBF" + large, large},
      {"a NUL after a large document", large + std::string("\0{\"junk\":1}", 11), large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_saved(post(guest_, c.stored));
    // Loading returns every stored byte, surroundings included; the trimming belongs to GET alone.
    EXPECT_EQ(load_profile_state(guest_), c.stored);
    expect_get(guest_, c.answered);
    EXPECT_FALSE(nlohmann::json::parse(handle_state_get(guest_).body, nullptr, false).is_discarded());
  }
}

TEST_F(ProfileStateTest, ALapsedSessionOrAnOldSnapshotCanNeitherLoadNorSave) {
  switch_active_profile("alice");
  const ProfileRef alice = get_active_profile();
  expect_saved(post(alice, R"({"a":1})"));
  const std::string before = fingerprint(state_file(alice));

  // In milliseconds, so five minutes after the sign-in: the session window has just ended.
  set_tick_count_offset_for_tests(300000);
  EXPECT_EQ(load_profile_state(alice), "");
  EXPECT_FALSE(save_profile_state(alice, R"({"a":2})"));
  expect_unavailable(alice);
  expect_refused(post(alice, R"({"a":2})"));
  EXPECT_EQ(fingerprint(state_file(alice)), before);

  // Switching to the same id renews the window without moving the generation, which is why the
  // earlier snapshot becomes usable again.
  switch_active_profile("alice");  // renewed: the same profile works again
  expect_get(alice, R"({"a":1})");

  // The guest snapshot taken before the sign-in is no longer the active profile.
  EXPECT_EQ(load_profile_state(guest_), "");
  expect_refused(post(guest_, "{}"));
  EXPECT_FALSE(fs::exists(state_file(guest_)));
}

TEST_F(ProfileStateTest, ASaveThatCannotSealLeavesTheFileAsItWas) {
  expect_saved(post(guest_, R"({"kept":true})"));
  const std::string before = fingerprint(state_file(guest_));
  // Sealing needs random bytes, so this makes the save fail before it has anything to write. The
  // checks up to the reset are non-fatal, so the reset runs even when one of them fails.
  platform::set_system_random_failure_for_tests(true);
  expect_refused(post(guest_, R"({"new":true})"));
  platform::set_system_random_failure_for_tests(false);
  EXPECT_EQ(fingerprint(state_file(guest_)), before);
  expect_get(guest_, R"({"kept":true})");
}

TEST_F(ProfileStateTest, ADocumentNested1000DeepIsStoredAndAnswered) {
  // The deepest nesting accepted; 1001 is among the refused bodies above.
  const std::string document = nested_document(1000);
  expect_saved(post(guest_, document));
  expect_get(guest_, document);
}

// A large save caught while its bytes are being written (its temporary file
// is there): what the test does then runs in the middle of the save.
struct SaveInFlight {
  explicit SaveInFlight(const ProfileRef& profile, std::string document)
      : document_(std::move(document)),
        folder_(get_profile_dir(profile)),
        saver_([this, profile] {
          // saved_ can be a plain bool because finish() reads it only after the join. finished_ is
          // read while the thread runs and must be atomic.
          saved_ = save_profile_state(profile, document_);
          finished_ = true;
        }) {}

  // False when the save ended before its temporary file was seen.
  bool writing() const {
    // Polls the folder until the temporary file appears or the save ends, so a save too quick to
    // catch gives false instead of an endless wait.
    while (!finished_) {
      if (still_writing()) return true;
      std::this_thread::yield();
    }
    return false;
  }
  bool still_writing() const {
    // With an error code a folder that does not exist yet gives an empty range, not an exception,
    // and counts as not writing.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder_, ec)) {
      if (entry.path().extension() == ".tmp") return true;
    }
    return false;
  }
  bool finish() {
    saver_.join();
    return saved_;
  }

  std::string document_;
  std::string folder_;
  bool saved_ = false;
  std::atomic<bool> finished_{false};
  // Must stay the last member: the thread starts as soon as it is built and uses the document and
  // both flags, which have to exist by then.
  std::thread saver_;
};

// {"a":"xxx…"} of `size` bytes: sealing and writing it takes a while.
std::string large_document(std::size_t size) {
  // The text around the x's takes 8 bytes, 6 before and 2 after, so size must be at least 8.
  return "{\"a\":\"" + std::string(size - 8, 'x') + "\"}";
}

TEST_F(ProfileStateTest, ASaveBeingWrittenHoldsNoRequestBackAndASwitchMeanwhileKeepsTheFile) {
  // Follows what the file should hold: the first round's save succeeds and replaces it, and the
  // second round must still find that document.
  std::string stored = R"({"kept":true})";
  expect_saved(post(guest_, stored));
  for (const bool switched : {false, true}) {
    SCOPED_TRACE(switched ? "the profile switched meanwhile" : "nothing happened meanwhile");
    set_active_profile_for_tests(guest_, 0);
    const std::string before = fingerprint(state_file(guest_));
    const std::string document = large_document(switched ? 24u << 20 : 16u << 20);
    SaveInFlight save(guest_, document);
    ASSERT_TRUE(save.writing());
    // Every request's gate asks for the active profile: it is answered while
    // the bytes are still on their way to the disk.
    EXPECT_TRUE(profile_ref_equals(get_active_profile(), guest_));
    // Seeing the temporary file after the call proves that the call returned during the write and
    // did not wait for its end.
    EXPECT_TRUE(save.still_writing());
    // The id stays the same; a new generation alone must be enough to keep the running save from
    // replacing the file.
    if (switched) set_active_profile_for_tests({"guest", 2}, 0);
    const bool saved = save.finish();
    EXPECT_EQ(saved, !switched);
    // The snapshot has to be active again, or the load below would return an empty string whatever
    // the file holds.
    set_active_profile_for_tests(guest_, 0);
    if (switched) EXPECT_EQ(fingerprint(state_file(guest_)), before);
    else stored = document;
    EXPECT_EQ(load_profile_state(guest_), stored);
  }
}

TEST_F(ProfileStateTest, TheLargestGenerationIsAnsweredAndAccepted) {
  // 2^64 - 1 does not fit a signed 64-bit integer or a double exactly, so any detour through
  // either would change the digits in the reply or refuse the header.
  const ProfileRef last{"guest", std::numeric_limits<uint64_t>::max()};
  set_active_profile_for_tests(last, 0);
  EXPECT_EQ(
      handle_state_get(last).body,
      R"({"data":{},"legacyPreserved":false,"ok":true,"profileVersion":"18446744073709551615"})");
  expect_saved(handle_state_post(last, "18446744073709551615", "{}"));
}

}  // namespace
}  // namespace kelvaris
