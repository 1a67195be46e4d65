// Notes over the real server: reading, resolving, writing and deleting, and
// the faults that must never reach outside the vault or lose a note.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "tests/api/integrations/vault_fixture.h"

namespace kelvaris {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::sha256_hex;
using testing::VaultServer;
using testing::write_bytes;

// All tests share one server, and each connects a vault folder of its own. The helpers put that
// vault's id into every body, so a test names only the note and the settings it is about.
class VaultNotesApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared = std::make_unique<VaultServer>(); }
  static void TearDownTestSuite() { shared.reset(); }
  void SetUp() override {
    ASSERT_TRUE(server.ready()) << server.host().ready_line();
    // Named after the running test, so notes left by one test are not seen by the next.
    vault = server.disk() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(vault);
    id = server.connect(vault);
    ASSERT_FALSE(id.empty());
  }

  nlohmann::json with_vault(nlohmann::json body) const {
    // The body is a copy, so the id can be added without changing the caller's object; an id
    // already in it is replaced.
    body["vaultId"] = id;
    return body;
  }
  nlohmann::json post(const std::string& action, const nlohmann::json& body) const {
    return server.post(action, with_vault(body));
  }
  std::string failure(const std::string& action, const nlohmann::json& body) const {
    return server.failure(action, with_vault(body));
  }
  // A note's version is the SHA-256 of its bytes on disk, with any byte order mark and CRs
  // included, so the test can work it out without a read request.
  std::string version_of(const std::string& relative) const {
    return sha256_hex(read_bytes(vault + "/" + relative));
  }
  // Names in a folder that a write left behind.
  std::vector<std::string> temporaries(const std::string& folder) const {
    // Looks at one folder only, not below it, which is why the write test asks for the vault and
    // for "new" separately.
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().string().ends_with(".tmp")) found.push_back(entry.path().filename());
    return found;
  }

  static inline std::unique_ptr<VaultServer> shared;
  VaultServer& server = *shared;
  // Not constant: the approval test connects another folder and points both at it, and the helpers
  // follow.
  std::string vault, id;
};

TEST_F(VaultNotesApi, ReadAnswersTheRecordByteForByte) {
  // Three bytes of byte order mark, 4 + 4 letters and a CR LF make the 13 bytes of the reply. The
  // mark is left out of the content but counts in the size and in the version.
  write_bytes(vault + "/sub/Idea.md", "\xEF\xBB\xBFline\r\nnext");
  const std::string version = version_of("sub/Idea.md");
  const std::string expected = R"({"note":{"bytes":13,"content":"line\r\nnext","eol":"crlf","path":"sub/Idea.md","title":"Idea","version":")" +
                               version + R"("},"ok":true})";
  // The request uses a backslash, and the reply has the path with a slash.
  EXPECT_EQ(server.raw("read", with_vault({{"path", "sub\\Idea.md"}}).dump()), expected);
  EXPECT_EQ(server.raw("read", with_vault({{"path", "sub/Idea.md"}}).dump(), "GET"),
            R"(<405 Method Not Allowed> {"ok":false})");
  EXPECT_EQ(failure("read", {{"path", "sub/none.md"}}), "not_found: The note no longer exists");
}

TEST_F(VaultNotesApi, ResolveFollowsWikiLinks) {
  // "Plan.md" and "plan.md" lie in different folders and differ only in case, which makes a bare
  // "Plan" ambiguous if case is ignored.
  for (const char* note : {"a/Plan.md", "b/plan.md", "a/Today.md", "Daily.md", "deep/er/Unique.md"})
    write_bytes(vault + "/" + note, note);
  // A bare name is looked up in the whole vault, and a note beside the "from" note wins over
  // others of that name. Whatever follows "|" or "#" is cut off, and a heading alone means the
  // "from" note itself. A link with a folder is taken as a path: "sub/Plan" fails although two
  // notes are called Plan. "../a/Plan" is followed from the folder of "b/x.md", a note that does
  // not exist.
  const struct {
    nlohmann::json body;
    std::string expected;  // the resolved path, or the failure
  } cases[] = {
      {{{"link", "Plan"}}, "ambiguous: Several notes have this name. Use a vault-relative path."},
      {{{"link", "Plan"}, {"from", "a/Today.md"}}, "a/Plan.md"},
      {{{"link", "Plan|Alias"}, {"from", "a\\Today.md"}}, "a/Plan.md"},
      {{{"link", "#Heading"}, {"from", "Daily.md"}}, "Daily.md"},
      {{{"link", "unique"}}, "deep/er/Unique.md"},
      {{{"link", "b/plan.md#Part"}}, "b/plan.md"},
      {{{"link", "../a/Plan"}, {"from", "b/x.md"}}, "a/Plan.md"},
      {{{"link", "sub/Plan"}}, "not_found: Linked note was not found at that path"},
      {{{"link", "Nothing"}}, "not_found: Linked note was not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const nlohmann::json reply = post("resolve", c.body);
    if (reply.value("ok", false))
      EXPECT_EQ(reply["note"]["path"], c.expected);
    else
      EXPECT_EQ(reply.value("code", "") + ": " + reply.value("error", ""), c.expected);
  }
}

TEST_F(VaultNotesApi, LinksFifosAndTheTrashNeverLeadOutside) {
  // Beside the vault on the same disk, so a link followed by mistake would really reach a readable
  // file.
  const std::string outside = server.disk() / "outside-secret";
  write_bytes(outside + "/x.md", "SECRET");
  fs::create_directories(vault + "/inner");
  write_bytes(vault + "/inner/x.md", "inner");
  fs::create_directory_symlink(outside, vault + "/out");
  // This link stays inside the vault and is refused all the same: the rule is about links, not
  // about where they lead.
  fs::create_directory_symlink(vault + "/inner", vault + "/in");
  fs::create_symlink(outside + "/x.md", vault + "/file.md");
  // Opening a FIFO for reading normally blocks until a writer comes. The read below must instead
  // report that there is no such note.
  ASSERT_EQ(::mkfifo((vault + "/fifo.md").c_str(), 0600), 0);
  const std::string linked = "path: Linked folders and files are not followed in vaults";
  for (const char* path : {"out/x.md", "in/x.md", "file.md"}) {
    EXPECT_EQ(failure("read", {{"path", path}}), linked) << path;
    EXPECT_EQ(failure("write", {{"path", path}, {"content", "x"}, {"create", true}}), linked) << path;
  }
  EXPECT_EQ(failure("read", {{"path", "fifo.md"}}), "not_found: The note no longer exists");
  const nlohmann::json all = post("search", {});
  // "inner/x.md" appears once, although the link "in" leads to the same file.
  EXPECT_EQ(all["notes"].size(), 1u);
  EXPECT_EQ(all["notes"][0]["path"], "inner/x.md");
  EXPECT_EQ(post("search", {{"query", "SECRET"}})["total"], 0);

  // Made only now, after the searches. The deletion has to fail before anything is moved: the note
  // is still in the vault and the outside folder still holds its single file.
  fs::create_directory_symlink(outside, vault + "/.trash");
  write_bytes(vault + "/gone.md", "bye");
  EXPECT_EQ(failure("delete", {{"path", "gone.md"}, {"confirmed", true}, {"version", version_of("gone.md")}}),
            "path: The trash folder must not be a link");
  EXPECT_TRUE(fs::exists(vault + "/gone.md"));
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

TEST_F(VaultNotesApi, AFolderSwappedForALinkDuringReadsNeverGivesAByteFromOutside) {
  const std::string outside = server.disk() / "outside-swap";
  write_bytes(outside + "/x.md", "OUTSIDE");
  write_bytes(vault + "/real/x.md", "inside");
  fs::create_directory_symlink(outside, vault + "/link");
  // Atomic because the test thread sets it while the swapper reads it. Only EXPECT checks follow
  // until the join: an ASSERT would return with the thread still running, and destroying a
  // joinable std::thread terminates the program.
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      // "sw" is the real folder, then nothing, then a link to the outside.
      fs::rename(vault + "/real", vault + "/sw");
      // Each rename is atomic, so a request meets one of the three states, but the state can
      // change between two steps of the same request. That is what the 150 rounds try to hit.
      fs::rename(vault + "/sw", vault + "/real");
      fs::rename(vault + "/link", vault + "/sw");
      fs::rename(vault + "/sw", vault + "/link");
    }
  });
  int inside = 0;
  for (int i = 0; i < 150; ++i) {
    const std::string reply = server.raw("read", with_vault({{"path", "sw/x.md"}}).dump());
    EXPECT_EQ(reply.find("OUTSIDE"), std::string::npos) << reply;
    // Adds 1 for each read that got the real folder's note.
    inside += reply.find("\"inside\"") != std::string::npos;
    // The query is in lower case and search ignores case, so a scan that followed the link would
    // find the file and show its text in capitals in the excerpt.
    const std::string search = server.raw("search", with_vault({{"query", "outside"}}).dump());
    EXPECT_EQ(search.find("OUTSIDE"), std::string::npos) << search;
  }
  stop = true;
  swapper.join();
  // Recorded but not checked: how many reads meet the real folder depends on timing.
  RecordProperty("readsInside", inside);
}

TEST_F(VaultNotesApi, WriteCreatesEditsAndRefusesStaleVersions) {
  // The mask can only be read by setting it, so it is put back at once. A mask of 022 makes the
  // expected mode of the new note 0666 & ~022 = 0644.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  // A new note in a folder that does not exist yet.
  nlohmann::json reply = post("write", {{"path", "new/Note.md"}, {"content", "one\n"}, {"create", true}});
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["note"]["content"], "one\n");
  EXPECT_EQ(read_bytes(vault + "/new/Note.md"), "one\n");
  struct stat info {};
  ASSERT_EQ(::stat((vault + "/new/Note.md").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
  const std::string first = reply["note"]["version"];

  const std::string changed = "conflict: The note changed on disk. Reload it before saving.";
  // An existing note is protected three ways: "create" does not overwrite it, a missing version
  // does not either, and a wrong version counts as a change on disk. A note that is absent needs
  // "create", as the fourth request shows.
  EXPECT_EQ(failure("write", {{"path", "new/Note.md"}, {"content", "x"}, {"create", true}}), changed);
  EXPECT_EQ(failure("write", {{"path", "new/Note.md"}, {"content", "x"}}), changed);
  EXPECT_EQ(failure("write", {{"path", "new/Note.md"}, {"content", "x"}, {"version", "0"}}), changed);
  EXPECT_EQ(failure("write", {{"path", "new/Other.md"}, {"content", "x"}}),
            "not_found: The note was removed. Create a new note explicitly.");
  // Two writers that read the same version: the second one is refused.
  reply = post("write", {{"path", "new/Note.md"}, {"content", "two\n"}, {"version", first}});
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(failure("write", {{"path", "new/Note.md"}, {"content", "three\n"}, {"version", first}}), changed);
  EXPECT_EQ(read_bytes(vault + "/new/Note.md"), "two\n");

  const std::string encoding = "encoding: Use UTF-8 Markdown up to 1 MB";
  // The length is given because a string built from the literal alone would end at the NUL and be
  // the valid text "a".
  EXPECT_EQ(failure("write", {{"path", "new/Note.md"}, {"content", std::string("a\0b", 3)}, {"create", true}}), encoding);
  EXPECT_EQ(failure("write", {{"path", "new/Big.md"}, {"content", std::string(1048577, 'a')}, {"create", true}}), encoding);
  // 1 MiB of LF lines over a CR LF note grows past the limit once the CRs are in.
  write_bytes(vault + "/crlf.md", "a\r\nb");
  // Five bytes a line, cut to exactly 1048576, leaves 209715 line ends. The text itself is within
  // the limit, but with a CR for each line end it would be 1258291 bytes, so the limit is applied
  // to what would be stored.
  std::string lines;
  while (lines.size() < 1048576) lines += "line\n";
  lines.resize(1048576);
  EXPECT_EQ(failure("write", {{"path", "crlf.md"}, {"content", lines}, {"version", version_of("crlf.md")}}),
            "too_large: Notes larger than 1 MB cannot be saved here");
  reply = post("write", {{"path", "crlf.md"}, {"content", "x\ny"}, {"version", version_of("crlf.md")}});
  // The content was sent with a bare LF; the line ends of the note already on disk decide how it
  // is saved.
  EXPECT_EQ(read_bytes(vault + "/crlf.md"), "x\r\ny");
  // Neither the saves nor the refused writes may leave a ".tmp" file beside the notes.
  EXPECT_TRUE(temporaries(vault).empty());
  EXPECT_TRUE(temporaries(vault + "/new").empty());
}

TEST_F(VaultNotesApi, AnEditKeepsTheNotesMode) {
  write_bytes(vault + "/private.md", "secret");
  // Narrower than a new file would get under the usual mask, so an edit that took the default mode
  // would open the note to others and fail here.
  ASSERT_EQ(::chmod((vault + "/private.md").c_str(), 0600), 0);
  const nlohmann::json reply =
      post("write", {{"path", "private.md"}, {"content", "still secret"}, {"version", version_of("private.md")}});
  ASSERT_EQ(reply["ok"], true) << reply;
  struct stat info {};
  ASSERT_EQ(::stat((vault + "/private.md").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(VaultNotesApi, AgentsNeedApprovalOutsideTheirWorkspace) {
  // The vault lies inside "Work"; "work" is another folder that differs only in case.
  const std::string work = server.disk() / "ApprovalWork";
  // Distinct from the other folder only on a file system that tells case apart, as the usual Linux
  // ones do.
  const std::string twin = server.disk() / "approvalwork";
  fs::create_directories(work + "/vault");
  fs::create_directories(twin);
  // Replaces the vault SetUp connected; from here on the helpers speak of this one.
  id = server.connect(work + "/vault");
  vault = work + "/vault";
  // With "auto" no approval is needed when the workspace is the vault or a folder above it. A
  // folder below the vault, the twin, a missing folder or none at all still need it. The mode is
  // judged apart from the access: Plan is refused even with "full". Access names are matched by
  // case, so "Full" is an error.
  const struct {
    nlohmann::json body;
    std::string expected;
  } cases[] = {
      {{}, "true"},
      {{{"access", "full"}}, "false"},
      {{{"access", "ask"}}, "true"},
      {{{"access", "auto"}, {"workspace", work}}, "false"},
      {{{"access", "auto"}, {"workspace", work + "/vault"}}, "false"},
      {{{"access", "auto"}, {"workspace", twin}}, "true"},
      {{{"access", "auto"}, {"workspace", work + "/vault/sub"}}, "true"},
      {{{"access", "auto"}, {"workspace", server.disk() / "missing"}}, "true"},
      {{{"access", "auto"}}, "true"},  // no saved workspace folder
      {{{"mode", "Plan"}, {"access", "full"}}, "read_only: Ask and Plan cannot modify notes"},
      {{{"mode", "Ask"}}, "read_only: Ask and Plan cannot modify notes"},
      {{{"access", "Full"}}, "access: Invalid access policy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    // Copied because the table is constant. The first case holds a null value, which turns into an
    // object when the path is assigned.
    nlohmann::json body = c.body;
    body["path"] = "n.md";
    const nlohmann::json reply = post("write-check", body);
    if (reply.value("ok", false))
      EXPECT_EQ(reply["needsApproval"].dump(), c.expected);
    else
      EXPECT_EQ(reply.value("code", "") + ": " + reply.value("error", ""), c.expected);
  }
  const nlohmann::json note = {{"path", "n.md"}, {"content", "x"}, {"create", true}};
  // Starts from the same new note each time and lays the case's settings over it. On success the
  // helper returns the whole reply, so the checks compare its first nine characters, {"note":{.
  auto write = [&](nlohmann::json extra) {
    nlohmann::json body = note;
    body.update(extra);
    return failure("write", body);
  };
  EXPECT_EQ(write({{"source", "agent"}}), "approval: This note change requires approval");
  EXPECT_EQ(write({{"source", "agent"}, {"access", "auto"}, {"workspace", twin}}),
            "approval: This note change requires approval");
  EXPECT_EQ(write({{"source", "robot"}}), "access: Invalid note writer");
  EXPECT_EQ(write({{"source", "agent"}, {"access", "auto"}, {"workspace", work}}).substr(0, 9), R"({"note":{)");
  // The requests use "create", which is refused for a note that exists, so each successful write
  // is undone before the next.
  fs::remove(vault + "/n.md");
  EXPECT_EQ(write({{"source", "agent"}, {"approved", true}}).substr(0, 9), R"({"note":{)");
  fs::remove(vault + "/n.md");
  // The Ask mode that stops "write-check" does not stop a write whose source is the user.
  EXPECT_EQ(write({{"source", "user"}, {"mode", "Ask"}}).substr(0, 9), R"({"note":{)");
}

TEST_F(VaultNotesApi, DeleteMovesTheCheckedNoteIntoTheTrash) {
  write_bytes(vault + "/Daily.md", "today");
  const std::string version = version_of("Daily.md");
  // The refusals come one by one: no confirmation, an agent's own confirmation, which does not
  // count, no version, and an outdated version. The note is unchanged throughout, so the version
  // taken at the top still holds for the deletion that succeeds.
  EXPECT_EQ(failure("delete", {{"path", "Daily.md"}, {"version", version}}),
            "approval: Confirm note deletion first");
  EXPECT_EQ(failure("delete", {{"path", "Daily.md"}, {"source", "agent"}, {"confirmed", true}, {"version", version}}),
            "approval: Confirm note deletion first");
  EXPECT_EQ(failure("delete", {{"path", "Daily.md"}, {"confirmed", true}}),
            "conflict: Reload the note before deleting it.");
  EXPECT_EQ(failure("delete", {{"path", "Daily.md"}, {"confirmed", true}, {"version", sha256_hex("old")}}),
            "conflict: The note changed on disk. Reload it before deleting.");
  EXPECT_EQ(failure("delete", {{"path", "None.md"}, {"confirmed", true}, {"version", version}}),
            "delete: Could not open the note for deletion. Close other editors and retry.");
  const nlohmann::json reply = post("delete", {{"path", "Daily.md"}, {"confirmed", true}, {"version", version}});
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["path"], "Daily.md");
  const std::string trash_path = reply["trashPath"];
  // The name keeps its stem and extension and gains 16 hexadecimal digits, so the test can only
  // match the pattern and then read the file at the path it was given.
  EXPECT_TRUE(std::regex_match(trash_path, std::regex(R"(\.trash/Daily-[0-9a-f]{16}\.md)"))) << trash_path;
  EXPECT_EQ(read_bytes(vault + "/" + trash_path), "today");
  EXPECT_FALSE(fs::exists(vault + "/Daily.md"));
  // Trashed notes are neither listed nor searched.
  EXPECT_EQ(post("search", {{"query", "today"}})["total"], 0);
}

TEST_F(VaultNotesApi, ADeleteRacingAnOutsideRewriteLosesNothing) {
  const std::string note = vault + "/race.md";
  write_bytes(note, "v0");
  const std::string hashed = sha256_hex("v0");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Another editor keeps saving the note (write beside, rename over), its
    // text going back and forth between the version the deletes name and another.
    for (int i = 1; !stop; ++i) {
      // Written under another name first, so the note itself is never seen half-written. The count
      // starts at 1, which makes the first save "v1" and the next "v0".
      write_bytes(vault + "/race.md.editor", i % 2 ? "v1" : "v0");
      fs::rename(vault + "/race.md.editor", note);
    }
  });
  int deleted = 0;
  for (int i = 0; i < 200; ++i) {
    // Each request names the version of "v0", so it may succeed only when that is the text
    // actually moved. After a deletion the note is back with the editor's next rename.
    const nlohmann::json reply = post("delete", {{"path", "race.md"}, {"confirmed", true}, {"version", hashed}});
    if (reply.value("ok", false)) {
      ++deleted;
      // What went to the trash is exactly the version that was checked.
      EXPECT_EQ(read_bytes(vault + "/" + reply["trashPath"].get<std::string>()), "v0");
    } else {
      // Both refusals are expected here: "conflict" when the other text was found, "delete" when
      // there was no note to open at that moment.
      EXPECT_TRUE(reply["code"] == "conflict" || reply["code"] == "delete") << reply;
    }
  }
  stop = true;
  writer.join();
  // Kept as a property only, since the number of successful deletions depends on how the two
  // threads interleave.
  RecordProperty("deleted", deleted);
  // The editor's last save is still the note. A save that a refused delete
  // had already moved and could not put back (the editor saved again
  // meanwhile) stays in the trash rather than over the newer note.
  EXPECT_TRUE(fs::exists(note));
}

TEST_F(VaultNotesApi, SearchPagesExcerptsLimitsAndSkips) {
  // The two long notes test where an excerpt begins: near the start of the text, where fewer than
  // 50 characters come before the match, and far inside it.
  write_bytes(vault + "/early.md", std::string(20, 'x') + "needle" + std::string(300, 'y'));
  write_bytes(vault + "/late.md", std::string(500, 'z') + "NEEDLE" + std::string(300, 'w'));
  write_bytes(vault + "/needle-in-name.md", "nothing");
  // A lone E9 byte is é in Latin-1 but not valid UTF-8, so the note is skipped although it
  // contains the word.
  write_bytes(vault + "/latin1.md", "needle \xE9");
  write_bytes(vault + "/huge.md", std::string(1048577, 'n'));
  // A note in a hidden folder is neither found nor counted as skipped.
  write_bytes(vault + "/.hidden/needle.md", "needle");
  nlohmann::json reply = post("search", {{"query", "NeEdLe"}});
  ASSERT_EQ(reply["ok"], true) << reply;
  ASSERT_EQ(reply["notes"].size(), 3u) << reply;
  EXPECT_EQ(reply["notes"][0]["path"], "early.md");
  // 20 characters before the match, 6 of the match and 154 after it make 180.
  EXPECT_EQ(reply["notes"][0]["excerpt"], std::string(20, 'x') + "needle" + std::string(154, 'y'));
  EXPECT_EQ(reply["notes"][1]["path"], "late.md");
  // Also 180 in all, but the text before the match is cut to its last 50 characters: 50 + 6 + 124.
  EXPECT_EQ(reply["notes"][1]["excerpt"], std::string(50, 'z') + "NEEDLE" + std::string(124, 'w'));
  EXPECT_EQ(reply["notes"][2]["path"], "needle-in-name.md");
  EXPECT_EQ(reply["notes"][2]["excerpt"], "");
  EXPECT_EQ(reply["skipped"], 2);  // the oversized note and the one that is not UTF-8
  EXPECT_EQ(reply["limited"], false);

  // A negative offset counts as 0 and a limit of 0 as 1, and fractions are cut off. With 1.9 and
  // 2.7 the page starts at 1 and has room for 2, which shows the last two of the three notes and
  // leaves no more.
  const struct {
    nlohmann::json paging;
    std::size_t shown;
    bool more;
  } pages[] = {
      {{{"offset", -5}, {"limit", 1}}, 1, true},
      {{{"offset", 1}, {"limit", 0}}, 1, true},
      {{{"offset", 2}, {"limit", 1000}}, 1, false},
      {{{"offset", 9}}, 0, false},
      {{{"offset", 1.9}, {"limit", 2.7}}, 2, false},
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(page.paging.dump());
    nlohmann::json body = page.paging;
    body["query"] = "needle";
    reply = post("search", body);
    EXPECT_EQ(reply["notes"].size(), page.shown);
    // The total counts every hit, whatever part of them the page shows, even when the offset lies
    // past the end.
    EXPECT_EQ(reply["total"], 3);
    EXPECT_EQ(reply["hasMore"], page.more);
  }
  // Text where a number belongs, and the reverse below, fail the request instead of being
  // converted. Only the code is compared, not the message after it.
  EXPECT_EQ(failure("search", {{"offset", "1"}}).substr(0, 12), "filesystem: ");
  EXPECT_EQ(failure("search", {{"query", 1}}).substr(0, 12), "filesystem: ");
}

TEST_F(VaultNotesApi, SearchStopsAtTheListingCapsAndTheReadBudget) {
  // 20,000 notes and more entries after them.
  for (int folder = 0; folder < 21; ++folder) {
    const std::string path = vault + "/f" + std::to_string(folder);
    fs::create_directories(path);
    // 21 folders of 1000 empty notes give 21000, which is 1000 more than the listing takes; the
    // total therefore stops at 20000 and "limited" is set.
    for (int i = 0; i < 1000; ++i) write_bytes(path + "/n" + std::to_string(i) + ".md", "");
  }
  nlohmann::json reply = post("search", {{"limit", 200}});
  EXPECT_EQ(reply["total"], 20000);
  EXPECT_EQ(reply["limited"], true);
  fs::remove_all(vault);
  // The same path again, so the id from SetUp still names this vault.
  fs::create_directories(vault);
  // A small note first, then 64 notes of 1 MiB: the last one no longer fits
  // the 64 MiB budget and is neither a hit nor skipped.
  const std::string mib(1048576, 'a');
  // Starting at 100 keeps every number at three digits, so the order by name is also the order by
  // number, from n100 to n163.
  for (int i = 0; i < 64; ++i) write_bytes(vault + "/n" + std::to_string(100 + i) + ".md", mib);
  // Written last but first by name. Its 5 bytes and 63 full notes leave less than 1 MiB of the
  // budget, so n163 is not read.
  write_bytes(vault + "/n099.md", "match");
  reply = post("search", {{"query", "match"}});
  EXPECT_EQ(reply["total"], 1);
  EXPECT_EQ(reply["limited"], true);
  EXPECT_EQ(reply["skipped"], 0);
  // With 63 MiB and 5 bytes left in the vault everything fits, and the same query is no longer
  // limited.
  fs::remove(vault + "/n163.md");
  reply = post("search", {{"query", "match"}});
  EXPECT_EQ(reply["limited"], false);
}

}  // namespace
}  // namespace kelvaris
