// Connecting vaults over the real server: each reply byte for byte, and the
// settings file after it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/api/integrations/vault_fixture.h"

namespace kelvaris {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::sha256_hex;
using testing::VaultServer;
using testing::write_bytes;

// One server process serves the whole suite, and SetUp resets only the settings file. Folders made
// under server.disk() and the contents of the dialog file carry over from test to test, so each
// test uses its own folder names and sets the dialog answer before it calls pick.
class VaultSettingsApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared = std::make_unique<VaultServer>(); }
  static void TearDownTestSuite() { shared.reset(); }
  void SetUp() override {
    ASSERT_TRUE(server.ready()) << server.host().ready_line();
    // Tests begin disconnected because this file is gone. fs::remove merely returns false when
    // there is nothing to delete, so the first test passes through here too.
    fs::remove(server.settings_file());
  }
  static inline std::unique_ptr<VaultServer> shared;
  // Bound when the fixture object is built. googletest runs SetUpTestSuite before that, so shared
  // already holds the server; a fixture built earlier would dereference null.
  VaultServer& server = *shared;
};

// Keys are written in alphabetical order because the replies are compared as text. The id is the
// hash of the path, so a path spelled differently gives a different id. Path and name go in
// unescaped, so callers must pass text without quotes or backslashes.
std::string vault_json(const std::string& path, const std::string& name, bool obsidian = false) {
  return R"({"id":")" + sha256_hex(path) + R"(","isObsidian":)" + (obsidian ? "true" : "false") +
         R"(,"name":")" + name + R"(","path":")" + path + R"("})";
}

TEST_F(VaultSettingsApi, DefaultConnectAndDisconnectAnswerAndStore) {
  const std::string notes = server.profile_dir() + "/Notes";
  // A settings file that does not exist means "not connected"; it is not treated as damaged.
  EXPECT_EQ(server.raw("status", "", "GET"), R"({"connected":false,"ok":true})");
  const std::string connected =
      R"({"available":true,"connected":true,"ok":true,"vault":)" + vault_json(notes, "Kelvaris Notes") + "}";
  EXPECT_EQ(server.raw("default", ""), connected);
  const std::string stored = read_bytes(server.settings_file());
  // Parsing and dumping again with indent 2 must give the same bytes, which pins sorted keys,
  // two-space indentation and no newline at the end.
  EXPECT_EQ(stored, nlohmann::json::parse(stored).dump(2));
  struct stat info {};
  ASSERT_EQ(::stat(server.settings_file().c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: the owner alone may
  // read or write the file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(notes.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Connected already: the same answer, nothing written.
  EXPECT_EQ(server.raw("default", "{}"), connected);
  EXPECT_EQ(read_bytes(server.settings_file()), stored);

  const std::string work = server.disk() / "Work";
  // The .obsidian subfolder is what turns isObsidian to true in the reply. "Other" below has none
  // and is expected to answer false.
  fs::create_directories(work + "/.obsidian");
  const std::string work_reply =
      R"({"available":true,"connected":true,"ok":true,"vault":)" + vault_json(work, "Work", true) + "}";
  // The path is sent as ".../Work/." but the reply holds ".../Work" and the hash of that shorter
  // form, so the path is normalized before the id is derived.
  EXPECT_EQ(server.raw("connect", nlohmann::json{{"path", work + "/."}}.dump()), work_reply);
  const std::string other = server.disk() / "Other";
  fs::create_directories(other);
  EXPECT_EQ(server.raw("project-connect", nlohmann::json{{"path", other}}.dump()),
            R"({"available":true,"connected":true,"ok":true,"vault":)" + vault_json(other, "Other") + "}");
  nlohmann::json settings = nlohmann::json::parse(read_bytes(server.settings_file()));
  // The project connection made last did not replace the main vault: it sits in its own map, keyed
  // by vault id.
  EXPECT_EQ(settings["vault"]["path"], work);
  EXPECT_EQ(settings["projectVaults"][sha256_hex(other)]["path"], other);
  EXPECT_EQ(settings["version"], 1);

  EXPECT_EQ(server.raw("disconnect", ""), R"({"connected":false,"ok":true})");
  // Disconnecting with nothing connected succeeds with the same reply.
  EXPECT_EQ(server.raw("disconnect", ""), R"({"connected":false,"ok":true})");
  settings = nlohmann::json::parse(read_bytes(server.settings_file()));
  // Use contains here: operator[] on a non-const json object would insert a null "vault" instead
  // of reporting it absent.
  EXPECT_FALSE(settings.contains("vault"));
  EXPECT_TRUE(settings["projectVaults"].contains(sha256_hex(other)));
}

TEST_F(VaultSettingsApi, FoldersThatCannotBeConnectedLeaveTheFileAsItWas) {
  const std::string file = server.disk() / "file.md";
  write_bytes(file, "x");
  const std::string refused = "path: Choose an existing vault folder";
  // Empty, relative and drive-letter paths, a missing folder, a plain file and a path with a NUL
  // inside. The explicit length 6 keeps the bytes after the NUL; without it the string would be
  // just "/tmp", which normally exists.
  for (const std::string& path : {std::string(), std::string("Work"), std::string("C:"),
                                 std::string("C:/Work"), server.disk() / "missing", file,
                                 std::string("/tmp\0x", 6)}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(server.failure("connect", {{"path", path}}), refused);
    EXPECT_EQ(server.failure("project-connect", {{"path", path}}), refused);
  }
  EXPECT_FALSE(fs::exists(server.settings_file()));
  // A value of the wrong type gets another code than a bad folder. Only the 12 characters of
  // "filesystem: " are compared, which leaves the wording after them free.
  EXPECT_EQ(server.failure("connect", {{"path", 5}}).substr(0, 12), "filesystem: ");
  // An array is valid JSON and status needs no field from it, so it answers normally. The same
  // kind of body fails for connect, which needs a path. Text that is not JSON fails even for
  // status.
  EXPECT_EQ(server.raw("status", "[1]"), R"({"connected":false,"ok":true})");
  EXPECT_EQ(server.failure("connect", nlohmann::json::array({1})).substr(0, 12), "filesystem: ");
  EXPECT_EQ(server.raw("status", "{nope").substr(0, 30), R"({"code":"filesystem","error":")");
  // The root folder is a vault without a name.
  EXPECT_EQ(server.post("connect", {{"path", "/"}})["vault"]["name"], "");
}

TEST_F(VaultSettingsApi, FoldersThatDifferOnlyInCaseAreTwoVaults) {
  // Needs a file system that tells letter case apart; elsewhere both calls would name one folder.
  fs::create_directories(server.disk() / "Case");
  fs::create_directories(server.disk() / "case");
  const std::string upper = server.connect(server.disk() / "Case");
  // This connection replaces the first one, so the id in upper is stale from here on.
  const std::string lower = server.connect(server.disk() / "case");
  EXPECT_EQ(upper, sha256_hex(server.disk() / "Case"));
  EXPECT_NE(upper, lower);
  // A request naming the first one does not reach the second.
  EXPECT_EQ(server.failure("read", {{"vaultId", upper}, {"path", "a.md"}}),
            "vault_changed: The vault has changed or was disconnected. Reconnect it or remove its "
            "note references.");
}

TEST_F(VaultSettingsApi, DamagedSettingsRefuseEverythingButPickAndStayUntouched) {
  write_bytes(server.dialog_file(), R"({"answer":null})");
  // The first text is valid JSON but not an object; the last two would pass only in a parser that
  // tolerates trailing commas or comments.
  for (const std::string damaged : {"[]", "not json", "{\"vault\":1,}", "// c\n{}"}) {
    SCOPED_TRACE(damaged);
    write_bytes(server.settings_file(), damaged);
    // Even the unknown action "foo" gets the config error, so the settings are checked before the
    // action name. The path sent is an existing folder, so connect has no other reason to fail.
    for (const char* action : {"status", "default", "connect", "project-connect", "disconnect",
                               "desktop", "desktop-select", "desktop-open", "search", "read",
                               "write", "foo"})
      EXPECT_EQ(server.failure(action, {{"path", server.disk().path()}, {"vaultId", "x"}}),
                "config: Obsidian connection settings are damaged. Reconnect the vault.")
          << action;
    EXPECT_EQ(server.raw("pick", ""), R"({"cancelled":true,"ok":false})");
    EXPECT_EQ(read_bytes(server.settings_file()), damaged);
  }
}

TEST_F(VaultSettingsApi, RequestsFindTheirVaultOrSayWhy) {
  const std::string disconnected = "disconnected: Connect an Obsidian vault first";
  // The missing connection is reported ahead of the unknown action.
  EXPECT_EQ(server.failure("foo", {{"path", "a.md"}}), disconnected);
  EXPECT_EQ(server.failure("search", nlohmann::json::object()), disconnected);
  const std::string folder = server.disk() / "Notes one";
  fs::create_directories(folder);
  const std::string id = server.connect(folder);
  const std::string changed =
      "vault_changed: The vault has changed or was disconnected. Reconnect it or remove its note "
      "references.";
  // Leaving out vaultId counts as a mismatch; there is no fallback to the connected vault.
  EXPECT_EQ(server.failure("read", {{"path", "a.md"}}), changed);
  // With a matching id the note path is judged next, and the action name only after it, as the
  // following check shows.
  EXPECT_EQ(server.failure("foo", {{"vaultId", id}}), "path: Use a relative Markdown note path");
  EXPECT_EQ(server.failure("foo", {{"vaultId", id}, {"path", "a.md"}}),
            "action: Unknown Obsidian action");
  // The project scope knows only project-connected vaults.
  EXPECT_EQ(server.failure("search", {{"vaultId", id}, {"scope", "project"}}),
            "vault_changed: Reconnect the project's Obsidian vault.");

  const std::string project = server.disk() / "Project";
  const std::string elsewhere = server.disk() / "Elsewhere";
  fs::create_directories(elsewhere);
  // The target comes first and the link second. Connecting through the link must yield the id of
  // the folder it leads to, so two routes to one folder share an id.
  fs::create_directory_symlink(elsewhere, project);
  const std::string project_id =
      server.post("project-connect", {{"path", project}})["vault"]["id"].get<std::string>();
  EXPECT_EQ(project_id, sha256_hex(elsewhere));
  EXPECT_EQ(server.post("search", {{"vaultId", project_id}, {"scope", "project"}})["ok"], true);
  // The stored path now leads to another folder.
  nlohmann::json settings = nlohmann::json::parse(read_bytes(server.settings_file()));
  const std::string moved = server.disk() / "Moved";
  fs::create_directories(moved);
  // The key still holds the hash of "Elsewhere" while the path now names "Moved", so id and path
  // no longer agree.
  settings["projectVaults"][project_id]["path"] = moved;
  write_bytes(server.settings_file(), settings.dump());
  EXPECT_EQ(server.failure("search", {{"vaultId", project_id}, {"scope", "project"}}),
            "vault_changed: The project vault path has changed. Reconnect it.");
  // The mismatch is still there, yet the answer becomes "unavailable": a missing folder is
  // reported before a changed path.
  fs::remove(moved);
  EXPECT_EQ(server.failure("search", {{"vaultId", project_id}, {"scope", "project"}}),
            "unavailable: The project vault folder is unavailable");

  // Losing the folder does not disconnect the main vault. Status keeps describing it with
  // available set to false, while reading from it is refused.
  fs::remove_all(folder);
  EXPECT_EQ(server.raw("status", ""),
            R"({"available":false,"connected":true,"ok":true,"vault":)" + vault_json(folder, "Notes one") + "}");
  EXPECT_EQ(server.failure("read", {{"vaultId", id}, {"path", "a.md"}}),
            "unavailable: The connected vault folder is unavailable");
}

TEST_F(VaultSettingsApi, PickAnswersTheChosenFolderAndConnectsNothing) {
  write_bytes(server.dialog_file(), R"({"answer":"/home/u/Vault é"})");
  EXPECT_EQ(server.raw("pick", "not even json"), R"({"ok":true,"path":"/home/u/Vault é"})");
  // The dialog file carries the answer in and the recorded requests out; back() takes the latest
  // request.
  const nlohmann::json asked = nlohmann::json::parse(read_bytes(server.dialog_file()))["requests"].back();
  EXPECT_EQ(asked["kind"], "folder");
  EXPECT_EQ(asked["title"], "Kelvaris — хранилище Obsidian / Markdown");
  write_bytes(server.dialog_file(), R"({"answer":null})");
  EXPECT_EQ(server.raw("pick", ""), R"({"cancelled":true,"ok":false})");
  // A picker that fails to open is an error with a code, unlike a cancelled one, which answers
  // with no error at all.
  write_bytes(server.dialog_file(), R"({"cannotOpen":true})");
  EXPECT_EQ(server.raw("pick", ""),
            R"({"code":"picker","error":"Could not open the vault folder picker","ok":false})");
  EXPECT_FALSE(fs::exists(server.settings_file()));
}

}  // namespace
}  // namespace kelvaris
