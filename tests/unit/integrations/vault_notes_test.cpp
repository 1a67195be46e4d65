// Note paths, note reading and the bytes a write stores: the rules that keep a
// request inside its vault and a note's text intact.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "integrations/vault_common.h"
#include "integrations/vault_notes.h"
#include "integrations/vault_writes.h"
#include "tests/support/temp_folder.h"

namespace kelvaris {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// Parent folders are made first because an output stream does not create them. The temporary
// stream closes at the end of its statement, so the bytes are in the file before the test reads
// it.
void write_file(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The message of the refusal, or "ok:<relative>" for an accepted path.
std::string outcome(const std::string& root, const std::string& path) {
  try {
    return "ok:" + resolve_note_path(root, path).relative;
  } catch (const ObsidianError& error) {
    // Each refusal must carry the code "path"; only the message tells the rules apart. EXPECT is
    // used because an ASSERT cannot return from a function that yields a string.
    EXPECT_EQ(error.code, "path");
    return error.what();
  }
}

TEST(NotePath, RulesOverLinuxSpellings) {
  TempFolder vault;
  fs::create_directories(vault / "inside");
  fs::create_directory_symlink(vault / "inside", vault / "linked");
  // The name ends in .md, so it passes the extension rule and only the link check can refuse it.
  fs::create_symlink(vault / "inside", vault / "linked.md");
  fs::create_directories(vault / "Case");
  const std::string relative = "Use a relative Markdown note path";
  const std::string hidden = "Hidden folders, traversal and invalid Windows names are not allowed";
  const std::string reserved = "Reserved Windows file name";
  const std::string link = "Linked folders and files are not followed in vaults";
  const std::string markdown = "Only Markdown (.md) notes are supported";
  const std::string leaves = "Note path leaves the connected vault";
  std::string long_folders;  // 29 folders of 100 bytes; with a 100-byte name, 3000 bytes
  // 99 letters and a slash are 100 bytes, so 29 rounds give 2900. The last two table rows add 100
  // and 101 bytes: a path of 3000 bytes is accepted, one of 3001 is refused with the same message
  // as an empty path.
  for (int i = 0; i < 29; ++i) long_folders += std::string(99, 'a') + "/";
  // The expected text also fixes which rule wins when several apply. "a/" has no .md ending but is
  // refused for its empty last component, and "//server/share/x.md" counts as not relative while
  // "/x.md" counts as leaving the vault. Accepted paths come back with forward slashes, single
  // separators and their case unchanged, and the note need not exist.
  const struct {
    std::string path, expected;
  } cases[] = {
      {"notes/Idea.md", "ok:notes/Idea.md"},
      {"notes\\Idea.md", "ok:notes/Idea.md"},
      {"notes//Idea.MD", "ok:notes/Idea.MD"},
      {"Case/x.md", "ok:Case/x.md"},
      {"case/x.md", "ok:case/x.md"},  // another folder here, not the same one
      {"Заметки/План.md", "ok:Заметки/План.md"},
      {"notes/Idea.txt", markdown},
      {"notes/Idea", markdown},
      {"", relative},
      {std::string("a\0b.md", 6), relative},
      {"C:/x.md", relative},
      {"c:x.md", relative},
      {"//server/share/x.md", relative},
      {"\\\\server\\x.md", relative},
      {"/x.md", leaves},
      {"\\x.md", leaves},
      {"../x.md", hidden},
      {"./x.md", hidden},
      {".obsidian/x.md", hidden},
      {"a/.hidden.md", hidden},
      {"a./x.md", hidden},
      {"a /x.md", hidden},
      {"a/", hidden},
      {"ab:c.md", hidden},
      {"x?.md", hidden},
      {"x*.md", hidden},
      {"a|b.md", hidden},
      {"CON.md", reserved},
      {"aux.notes.md", reserved},
      {"Lpt9.md", reserved},
      {"sub/nul.md", reserved},
      {"com10.md", "ok:com10.md"},
      {"com0.md", "ok:com0.md"},
      {"console.md", "ok:console.md"},
      {"linked/x.md", link},
      {"linked.md", link},
      {"linked/../x.md", link},  // the first offending component decides
      {long_folders + std::string(97, 'b') + ".md", "ok:" + long_folders + std::string(97, 'b') + ".md"},
      {long_folders + std::string(98, 'b') + ".md", relative},
  };
  for (const auto& c : cases) {
    // The trace is cut to 40 bytes so that the 3000-byte paths do not flood a failure report.
    SCOPED_TRACE(c.path.substr(0, 40));
    EXPECT_EQ(outcome(vault.path(), c.path), c.expected);
  }
}

// Sends a name through both stages a request takes: resolve_note_path checks the spelling, then
// load_note reads it relative to the root descriptor. root_fd is declared after vault and is
// therefore destroyed before it.
class NoteFiles : public ::testing::Test {
 protected:
  void SetUp() override { root_fd = open_vault_root(vault.path()); }
  // The note's record, or "code: message" of its failure.
  nlohmann::json read(const std::string& name) {
    // A failure becomes a JSON string and a success a JSON object, so one comparison serves both.
    // Indexing the string by a key throws, so an unexpected refusal fails the test.
    try {
      return load_note(root_fd.get(), resolve_note_path(vault.path(), name));
    } catch (const ObsidianError& error) {
      return std::string(error.code) + ": " + error.what();
    }
  }
  TempFolder vault;
  VaultFd root_fd;
};

TEST_F(NoteFiles, ReadingTakesTheLimitsBomLineEndsAndEncoding) {
  // The limit is inclusive: exactly kNoteByteLimit bytes open, one byte more is refused.
  write_file(vault / "limit.md", std::string(kNoteByteLimit, 'a'));
  write_file(vault / "over.md", std::string(kNoteByteLimit + 1, 'a'));
  write_file(vault / "bom.md", "\xEF\xBB\xBF");
  write_file(vault / "bomtext.md", "\xEF\xBB\xBFhi");
  // One CR LF among plain LFs is enough for "crlf". The lone CR in lf.md does not count, so that
  // note stays "lf".
  write_file(vault / "mixed.md", "a\nb\r\nc\n");
  write_file(vault / "lf.md", "a\nb\rc\n");
  write_file(vault / "latin1.md", "caf\xE9");
  // These bytes would encode U+D800, half of a surrogate pair, which UTF-8 forbids. The next file
  // spells "/" in two bytes where one is required.
  write_file(vault / "surrogate.md", "\xED\xA0\x80");
  write_file(vault / "overlong.md", "\xC0\xAF");
  // The explicit length keeps the NUL inside the string. NUL is valid UTF-8, yet a note holding
  // one gets the same encoding refusal.
  write_file(vault / "zero.md", std::string("a\0b", 3));
  write_file(vault / "empty.md", "");
  fs::create_directory(vault / "folder.md");
  ASSERT_EQ(::mkfifo((vault / "fifo.md").c_str(), 0600), 0);

  EXPECT_EQ(read("limit.md")["bytes"], kNoteByteLimit);
  EXPECT_EQ(read("over.md"), "too_large: Notes larger than 1 MB cannot be opened here");
  // The byte order mark is dropped from the content but still counted in the size and in the
  // version, which both describe the stored bytes.
  const nlohmann::json bom = read("bom.md");
  EXPECT_EQ(bom["content"], "");
  EXPECT_EQ(bom["bytes"], 3);
  EXPECT_EQ(bom["version"], compute_note_version("\xEF\xBB\xBF"));
  EXPECT_EQ(read("bomtext.md")["content"], "hi");
  EXPECT_EQ(read("mixed.md")["eol"], "crlf");
  EXPECT_EQ(read("lf.md")["eol"], "lf");
  for (const char* bad : {"latin1.md", "surrogate.md", "overlong.md", "zero.md"})
    EXPECT_EQ(read(bad), "encoding: The note is not valid UTF-8 Markdown") << bad;
  EXPECT_EQ(read("empty.md")["content"], "");
  EXPECT_EQ(read("missing.md"), "not_found: The note no longer exists");
  // The name is a valid note path, so this refusal comes from load_note and not from the path
  // rules.
  EXPECT_EQ(read("folder.md"), "not_found: The note no longer exists");
  // A FIFO never blocks the reader (and with it every vault request).
  EXPECT_EQ(read("fifo.md"), "not_found: The note no longer exists");
  const nlohmann::json record = read("bomtext.md");
  EXPECT_EQ(record["path"], "bomtext.md");
  EXPECT_EQ(record["title"], "bomtext");
}

// The old bytes decide the shape of the new ones. If they hold a CR LF, each bare LF becomes CR LF
// and an existing pair is not doubled: "a\r\nb\nc" gives "a\r\nb\r\nc". The mark follows the old
// note too, being added or removed to match.
TEST(NoteShaping, KeepsTheOldLineEndsAndOneByteOrderMark) {
  const std::string bom = "\xEF\xBB\xBF";
  const struct {
    std::string content, old, expected;
  } cases[] = {
      {"a\nb\n", "x\r\ny", "a\r\nb\r\n"},
      {"a\r\nb\nc", "x\r\n", "a\r\nb\r\nc"},
      {"\na", "\r\n", "\r\na"},
      {"a\r\nb", "lf only\n", "a\r\nb"},  // CR LF is never turned back
      {bom + "a", bom + "old", bom + "a"},
      {bom + "a", "old", "a"},
      {"a", bom + "old", bom + "a"},
      {"a\n", "", "a\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape_note_bytes(c.content, c.old), c.expected);
}

TEST(VaultNames, LowerCasingAndSortOrderIgnoreTheLocale) {
  // U+212A, the Kelvin sign, lowers to a plain "k", which is why the result ends in "kelvink".
  EXPECT_EQ(to_lower_invariant_utf8("ÄÖÜ Жук ΣΑ KELVIN\u212A"), "äöü жук σα kelvink");
  // Both characters take two UTF-16 units, so the pair has to be lowered as one code point.
  EXPECT_EQ(to_lower_invariant(u"\U00010400"), u"\U00010428");
  EXPECT_EQ(to_lower_invariant(u"\xD800"), u"\xD800");  // a lone half stays
  EXPECT_TRUE(compare_names_case_insensitive(u"a/B.md", u"a/c.md"));
  // By raw code units "ab" would sort after "ABC", since "a" is 0x61 and "A" is 0x41. With case
  // ignored it is a prefix and comes first.
  EXPECT_TRUE(compare_names_case_insensitive(u"ab", u"ABC"));
  // Names that differ only in case are not ordered by it; a tie-break on raw units would put "P"
  // first and return true here.
  EXPECT_FALSE(compare_names_case_insensitive(u"Plan.md", u"plan.md"));
}

}  // namespace
}  // namespace kelvaris
