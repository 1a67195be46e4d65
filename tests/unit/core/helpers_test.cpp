// Text conversion, files, private permissions, randomness, hashing, clock and
// environment folders.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/core/helpers.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/user.h"

namespace kelvaris {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A fresh folder removed after the test.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the six X characters in place with a unique ending, so it needs a writable
    // buffer and not a constant.
    std::string pattern = (fs::temp_directory_path() / "kv_helpers_XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // The error_code overload keeps a failed clean-up from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Returns the bare names one level deep as a sorted set, so comparing it with the full expected
  // set also reveals a leftover temporary file.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) names.insert(entry.path().filename().string());
    return names;
  }

 private:
  fs::path path_;
};

// Sets or unsets an environment variable for one test and restores it after.
class EnvOverride {
 public:
  EnvOverride(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change because setenv and unsetenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvOverride() {
    // A variable that did not exist is removed again and not left behind as an empty one, which is
    // a different state for code that reads it.
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Makes the system random source fail for one test.
class RandomFailure {
 public:
  RandomFailure() { platform::set_system_random_failure_for_tests(true); }
  // Runs even when a failed ASSERT leaves the test early, so the forced failure does not reach
  // later tests.
  ~RandomFailure() { platform::set_system_random_failure_for_tests(false); }
};

void write_plain(const std::string& path, const std::string& bytes) {
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the function returns.
  std::ofstream(path, std::ios::binary) << bytes;
}

mode_t mode_of(const std::string& path) {
  struct stat info {};
  // lstat reports on a link itself and not on what it points to. The mask 07777 then drops the
  // file type and keeps the permission bits with setuid, setgid and sticky.
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Returns the message of the error thrown for a path; an empty result means that nothing was
// thrown. Other exception types pass through and fail the test.
std::string thrown_text(const std::string& path) {
  try {
    restrict_to_current_user(path);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(Helpers, Utf8ToWideReplacesEachBrokenSequence) {
  struct Case {
    std::string utf8;
    std::u16string wide;
  };
  // A sequence that starts well but breaks off counts as one error, so e2 82 gives one U+FFFD. A
  // byte that cannot begin or continue a character counts alone: c0 af gives two, and ed a0 80
  // gives three because a0 may not follow ed. The literal after \x80 is split so that the "b" is
  // not read as part of the hex escape.
  const Case cases[] = {
      {"", u""},
      {"A\xc3\xa9\xe2\x82\xac", u"A\u00e9\u20ac"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},
      {"a\x80" "b", u"a\uFFFDb"},
      {"\xff", u"\uFFFD"},
      {"\xc0\xaf", u"\uFFFD\uFFFD"},                   // overlong
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},         // an encoded surrogate
      {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xe2\x82", u"\uFFFD"},                         // cut short at the end
      {"\xe2\x82" "A", u"\uFFFDA"},
      {"\x00"s, u"\0"s},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_to_wide(c.utf8), c.wide) << c.utf8;
}

TEST(Helpers, WideToUtf8ReplacesUnpairedSurrogates) {
  struct Case {
    std::u16string wide;
    std::string utf8;
  };
  const Case cases[] = {
      {u"", ""},
      {u"A\u00e9\u20ac", "A\xc3\xa9\xe2\x82\xac"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},
      {std::u16string(1, char16_t(0xD83D)) + u"x", "\xef\xbf\xbdx"},
      {std::u16string(1, char16_t(0xDE00)), "\xef\xbf\xbd"},
      {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(wide_to_utf8(c.wide), c.utf8) << c.utf8;
}

TEST(Helpers, TrimRemovesOnlyCLocaleWhitespace) {
  // The byte a0 must stay: it is a space in some one-byte character sets, but in UTF-8 it can be
  // the second half of a letter, and trimming it would cut that letter apart.
  const std::pair<std::string, std::string> cases[] = {
      {" \t\n\v\f\rabc \r\n", "abc"}, {"", ""}, {" \t ", ""}, {"a b", "a b"}, {"\xa0x\xa0", "\xa0x\xa0"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(trim_whitespace(input), expected) << input;
}

TEST(Helpers, Sha256Digests) {
  // The digest comes back as raw bytes, so it goes through encode_hex before it is compared.
  EXPECT_EQ(encode_hex(compute_sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(encode_hex(compute_sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Helpers, TimeIsMillisecondsSinceTheEpoch) {
  const int64_t seconds = static_cast<int64_t>(std::time(nullptr));
  const int64_t ms = get_time_ms();
  // std::time drops the fraction of a second and is read a little earlier than the other clock, so
  // an exact match cannot be expected; two seconds either way absorb both.
  EXPECT_GE(ms, seconds * 1000 - 2000);
  EXPECT_LE(ms, seconds * 1000 + 2000);
}

TEST(Helpers, RandomHexAndTokenShapes) {
  // The argument counts random bytes and the result has two digits for each, so 16 gives 32
  // characters. Zero is allowed and gives an empty string.
  for (std::size_t n : {0u, 1u, 16u, 300u}) {
    const std::string hex = make_random_hex(n);
    EXPECT_EQ(hex.size(), 2 * n);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  }
  const std::string token = make_random_token();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, make_random_token());
}

TEST(Helpers, UuidV4Shape) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = make_uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[k], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    // The UUID standard allows 8, 9, a or b as the variant digit; this generator is held to 8.
    EXPECT_EQ(id[19], '8') << id;
    std::string digits = id;
    std::erase(digits, '-');
    EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Helpers, FailingRandomSourceGivesNothingRatherThanAWeakValue) {
  TempFolder folder;
  RandomFailure failure;
  EXPECT_EQ(make_random_hex(16), "");
  EXPECT_EQ(make_random_token(), "");
  EXPECT_EQ(make_uuid_v4(), "");
  // Saving depends on the random source too, and it has to give up without leaving a file in the
  // folder.
  EXPECT_FALSE(save_file_atomically(folder.file("f"), "x"));
  EXPECT_TRUE(folder.entries().empty());
}

TEST(Helpers, LoadFileBytes) {
  TempFolder folder;
  // The s suffix keeps the zero byte and what follows it; a plain literal would end there when
  // turned into a string. The line ending shows that the bytes are not converted.
  write_plain(folder.file("bin"), "a\0\xff\r\nb"s);
  write_plain(folder.file("empty"), "");
  EXPECT_EQ(load_file_bytes(folder.file("bin")), "a\0\xff\r\nb"s);
  EXPECT_EQ(load_file_bytes(folder.file("empty")), "");
  EXPECT_EQ(load_file_bytes(folder.file("missing")), "");
  // A folder, a missing file and an empty file all load as "", so a caller who must tell them
  // apart needs another check.
  EXPECT_EQ(load_file_bytes(folder.path().string()), "");
  const std::string big(200000, 'z');
  write_plain(folder.file("big"), big);
  EXPECT_EQ(load_file_bytes(folder.file("big")), big);
}

TEST(Helpers, SaveFileAtomicallyReplacesAndLeavesNoTemporaryFile) {
  TempFolder folder;
  const std::string path = folder.file("settings.json");
  // The order matters: three bytes after five, then none, would show a tail of the old content if
  // the file were overwritten in place. The last one is 1 MiB, which goes through more than a
  // small buffer.
  const std::string contents[] = {"first", "a\0b"s, "", std::string(1 << 20, 'q')};
  for (const auto& bytes : contents) {
    ASSERT_TRUE(save_file_atomically(path, bytes));
    EXPECT_EQ(load_file_bytes(path), bytes);
    EXPECT_EQ(folder.entries(), std::set<std::string>{"settings.json"});
  }
  // The mode is private although no call here asked for it.
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(Helpers, SaveFileAtomicallyFailuresCreateNothing) {
  TempFolder folder;
  // Missing folder: false and nothing created on the way.
  EXPECT_FALSE(save_file_atomically(folder.file("missing/sub/file"), "x"));
  EXPECT_FALSE(save_file_atomically(folder.file("missing/file"), "x"));
  EXPECT_TRUE(folder.entries().empty());
  // A folder in the way of the target: false, folder kept, no leftovers.
  fs::create_directory(folder.path() / "dir");
  // A file cannot be renamed over a folder, so this failure can come after the temporary file has
  // been written; the check of the entries proves that it was removed again.
  EXPECT_FALSE(save_file_atomically(folder.file("dir"), "x"));
  EXPECT_TRUE(fs::is_directory(folder.path() / "dir"));
  EXPECT_EQ(folder.entries(), std::set<std::string>{"dir"});
  EXPECT_FALSE(save_file_atomically("", "x"));
}

// A file made while it is written: a maker that fails or throws part way
// leaves the old file and no temporary one; one that succeeds writes it all.
TEST(Helpers, SaveFileAtomicallyFromPiecesKeepsTheOldFileWhenTheMakerFails) {
  TempFolder folder;
  const std::string path = folder.file("state");
  ASSERT_TRUE(save_file_atomically(path, "old"));
  // Builds a maker that hands three 1 MiB pieces to the sink and gives up at index fail_at, by a
  // throw or by returning false. With -1 no index matches, so the maker runs to its end. The inner
  // lambda copies both settings because it outlives this call.
  const auto pieces = [](int fail_at, bool by_throwing) {
    return [=](const platform::FileSink& sink) {
      for (int i = 0; i < 3; ++i) {
        if (i == fail_at) {
          if (by_throwing) throw std::runtime_error("maker failed");
          return false;
        }
        if (!sink(std::string(1 << 20, static_cast<char>('a' + i)))) return false;
      }
      return true;
    };
  };
  // At 0 the maker gives up before a byte is written, at 2 after 2 MiB have been handed over.
  for (const int fail_at : {0, 2}) {
    for (const bool by_throwing : {false, true}) {
      SCOPED_TRACE(std::to_string(fail_at) + (by_throwing ? " throws" : " fails"));
      // A throw from the maker comes back as false as well; the exception does not reach the
      // caller.
      EXPECT_FALSE(platform::write_file_atomically(path, pieces(fail_at, by_throwing)));
      EXPECT_EQ(load_file_bytes(path), "old");
      EXPECT_EQ(folder.entries(), std::set<std::string>{"state"});
    }
  }
  ASSERT_TRUE(platform::write_file_atomically(path, pieces(-1, false)));
  EXPECT_EQ(load_file_bytes(path),
            std::string(1 << 20, 'a') + std::string(1 << 20, 'b') + std::string(1 << 20, 'c'));
  EXPECT_EQ(folder.entries(), std::set<std::string>{"state"});
}

TEST(Helpers, SaveFileAtomicallyReplacesALinkInsteadOfWritingThroughIt) {
  TempFolder folder;
  write_plain(folder.file("elsewhere"), "keep");
  fs::create_symlink(folder.path() / "elsewhere", folder.path() / "target");
  // Putting the new file in place by name replaces the link itself. Opening the target for writing
  // would follow the link and change "elsewhere".
  ASSERT_TRUE(save_file_atomically(folder.file("target"), "new"));
  EXPECT_EQ(load_file_bytes(folder.file("elsewhere")), "keep");
  EXPECT_FALSE(fs::is_symlink(folder.path() / "target"));
  EXPECT_EQ(load_file_bytes(folder.file("target")), "new");
}

// Leftovers of killed writes of the same target go; whatever is not exactly
// such a leftover, or is still held by a live writer, stays.
TEST(Helpers, SaveFileAtomicallyRemovesOnlyLeftoverTemporariesOfItsTarget) {
  TempFolder folder;
  const std::string target = "state.dpapi";
  enum class Kind { file, link, dir, held, foreign_owner };
  // A leftover is named target, dot, sixteen lower-case hex digits, ".tmp". The near misses have
  // fifteen or seventeen digits, an upper-case or foreign letter, a longer ending, or another
  // target name, including one that merely ends with this target. The link, folder, locked and
  // foreign-owned cases do have the right name and must stay for what they are.
  const struct {
    const char* name;
    Kind kind;
    bool removed;
  } cases[] = {
      {"state.dpapi.0123456789abcdef.tmp", Kind::file, true},
      {"state.dpapi.ffffffffffffffff.tmp", Kind::file, true},
      {"state.dpapi.aaaaaaaaaaaaaaaa.tmp", Kind::link, false},
      {"state.dpapi.bbbbbbbbbbbbbbbb.tmp", Kind::dir, false},
      {"state.dpapi.cccccccccccccccc.tmp", Kind::held, false},
      {"state.dpapi.0123456789ABCDEF.tmp", Kind::file, false},
      {"state.dpapi.0123456789abcde.tmp", Kind::file, false},
      {"state.dpapi.0123456789abcdefa.tmp", Kind::file, false},
      {"state.dpapi.0123456789abcdef.tmp.bak", Kind::file, false},
      {"state.dpapi.0123456789abcdeg.tmp", Kind::file, false},
      {"other.dpapi.0123456789abcdef.tmp", Kind::file, false},
      {"xstate.dpapi.0123456789abcdef.tmp", Kind::file, false},
      {"state.dpapi.dddddddddddddddd.tmp", Kind::foreign_owner, false},
  };
  const bool root = ::geteuid() == 0;
  write_plain(folder.file("elsewhere"), "keep");
  int held_fd = -1;
  for (const auto& c : cases) {
    const std::string path = folder.file(c.name);
    switch (c.kind) {
      case Kind::file:
        write_plain(path, "left over");
        break;
      case Kind::link:
        fs::create_symlink(folder.path() / "elsewhere", path);
        break;
      case Kind::dir:
        fs::create_directory(path);
        break;
      case Kind::held:
        // A live writer holds its temporary file locked.
        write_plain(path, "being written");
        // An flock lock belongs to the open file and not to the process, so a second open of this
        // path within the same process still finds it locked. That lets one process play both the
        // live writer and the one cleaning up.
        held_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held_fd, 0);
        ASSERT_EQ(::flock(held_fd, LOCK_EX), 0);
        break;
      case Kind::foreign_owner:
        if (!root) continue;  // handing a file to another user needs root
        write_plain(path, "theirs");
        ASSERT_EQ(::chown(path.c_str(), 12345, 12345), 0);
        break;
    }
  }
  // The clean-up happens as part of an ordinary save, so the leftovers have to be in place before
  // this call.
  ASSERT_TRUE(save_file_atomically(folder.file(target), "new"));
  EXPECT_EQ(load_file_bytes(folder.file(target)), "new");
  EXPECT_EQ(load_file_bytes(folder.file("elsewhere")), "keep");
  const std::set<std::string> left = folder.entries();
  for (const auto& c : cases) {
    // Without root this file was not created; its absence would count as a removal and fail the
    // case.
    if (c.kind == Kind::foreign_owner && !root) continue;
    EXPECT_EQ(left.count(c.name) == 0, c.removed) << c.name;
  }
  ::close(held_fd);
}

// Each writer's clean-up must leave the other's temporary file alone, or the
// other's rename fails.
TEST(Helpers, SaveFileAtomicallyConcurrentWritersOfOneTargetAllSucceed) {
  TempFolder folder;
  const std::string path = folder.file("settings.json");
  constexpr int kWriters = 4, kWrites = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Each writer fills its 64 KiB with a letter of its own, so a file mixed from two writers
      // would show two letters.
      const std::string bytes(64 << 10, static_cast<char>('a' + w));
      for (int i = 0; i < kWrites; ++i)
        if (!save_file_atomically(path, bytes)) ++failures;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(folder.entries(), std::set<std::string>{"settings.json"});
  const std::string last = load_file_bytes(path);
  ASSERT_EQ(last.size(), 64u << 10);
  // Whichever writer came last, the whole file must consist of its first letter.
  EXPECT_EQ(last.find_first_not_of(last[0]), std::string::npos);
}

TEST(Helpers, RestrictToCurrentUserSetsPrivateModes) {
  TempFolder folder;
  // The wide modes are set by chmod after creation because the umask would narrow a mode given
  // when the file is made. The folder ends up with 0700 and not 0600, since its owner needs the
  // execute bit to enter it.
  write_plain(folder.file("file"), "secret");
  ::chmod(folder.file("file").c_str(), 0666);
  fs::create_directory(folder.path() / "dir");
  ::chmod(folder.file("dir").c_str(), 0777);
  restrict_to_current_user(folder.file("file"));
  restrict_to_current_user(folder.file("dir"));
  EXPECT_EQ(mode_of(folder.file("file")), 0600u);
  EXPECT_EQ(mode_of(folder.file("dir")), 0700u);
}

TEST(Helpers, RestrictToCurrentUserRefusesWhatItCannotMakePrivate) {
  TempFolder folder;
  write_plain(folder.file("target"), "x");
  ::chmod(folder.file("target").c_str(), 0644);
  fs::create_symlink(folder.path() / "target", folder.path() / "link");
  ASSERT_EQ(::mkfifo(folder.file("fifo").c_str(), 0644), 0);
  // The text is the same for a missing path, a link, a pipe and an empty path, so callers learn
  // that it failed but not why.
  const std::string expected = "Cannot apply private credential permissions";
  EXPECT_EQ(thrown_text(folder.file("missing")), expected);
  EXPECT_EQ(thrown_text(folder.file("link")), expected);
  EXPECT_EQ(mode_of(folder.file("target")), 0644u);  // the link was not followed
  EXPECT_EQ(thrown_text(folder.file("fifo")), expected);
  EXPECT_EQ(thrown_text(""), expected);
}

TEST(Helpers, RestrictToCurrentUserRefusesAnotherUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  TempFolder folder;
  write_plain(folder.file("theirs"), "x");
  ::chmod(folder.file("theirs").c_str(), 0644);
  // The number just has to differ from the user running the test; no such account needs to exist.
  ASSERT_EQ(::chown(folder.file("theirs").c_str(), 12345, 12345), 0);
  EXPECT_EQ(thrown_text(folder.file("theirs")), "Cannot apply private credential permissions");
  // The refusal comes before a change of mode, even though root would have been able to make one.
  EXPECT_EQ(mode_of(folder.file("theirs")), 0644u);
}

TEST(Helpers, ResolveEnvDirPrefersTheVariableThenTheHomeFolder) {
  TempFolder folder;
  const std::string home = folder.path().string();
  struct Case {
    std::optional<std::string> value;
    std::string home;
    std::string subfolder;
    std::string expected;
  };
  // An empty variable counts as unset. The longest value accepted has 32767 characters; one more
  // and it is ignored as a whole, not cut, and the home folder is used.
  const Case cases[] = {
      {"/opt/tools", home, ".tools", "/opt/tools"},
      {"", home, ".tools", home + "/.tools"},
      {std::nullopt, home, ".tools", home + "/.tools"},
      {std::nullopt, home + "/", ".tools", home + "/.tools"},  // no second separator
      {std::nullopt, home, ".local/share/x", home + "/.local/share/x"},
      {std::string(32767, 'v'), home, ".tools", std::string(32767, 'v')},
      {std::string(32768, 'v'), home, ".tools", home + "/.tools"},
  };
  for (const auto& c : cases) {
    // Both overrides live for one round of the loop, so a case does not see the values of the one
    // before it.
    EnvOverride variable("KV_TEST_TOOL_DIR", c.value);
    EnvOverride home_variable("HOME", c.home);
    EXPECT_EQ(resolve_env_dir("KV_TEST_TOOL_DIR", c.subfolder), c.expected) << c.expected;
  }
}

TEST(Helpers, ResolveEnvDirWithoutHomeUsesTheAccountEntry) {
  EnvOverride variable("KV_TEST_TOOL_DIR", std::nullopt);
  EnvOverride home("HOME", std::nullopt);
  const std::string account_home = platform::current_user_home();
  ASSERT_FALSE(account_home.empty());
  // The separator is added just when the home folder lacks one: "/" gives "/.tools" and not
  // "//.tools".
  const std::string joined = account_home.back() == '/' ? account_home + ".tools" : account_home + "/.tools";
  EXPECT_EQ(resolve_env_dir("KV_TEST_TOOL_DIR", ".tools"), joined);
}

}  // namespace
}  // namespace kelvaris
