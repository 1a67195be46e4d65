// The Obsidian app over the real server: its vault list in a temporary XDG
// folder, a URL handler registered the freedesktop way (a mimeapps.list and a
// desktop entry whose program records the URL it was given), the real
// xdg-mime and gio.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/api/integrations/vault_fixture.h"

namespace kelvaris {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::sha256_hex;
using testing::TempFolder;
using testing::VaultServer;
using testing::write_bytes;

// One server and one data folder serve the whole suite, so state passes from test to test unless
// it is cleared. SetUp clears the settings and the recorded URLs and registers the handler again;
// the app's vault list is left to the tests.
class VaultAppApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data = std::make_unique<TempFolder>();
    // The data folders are the suite's own: one where the desktop entry is written and, for the
    // system-wide ones, a folder that is never created. Handlers installed on the machine's usual
    // data paths therefore do not count.
    shared = std::make_unique<VaultServer>(std::map<std::string, std::string>{
        {"XDG_DATA_HOME", data->path()}, {"XDG_DATA_DIRS", *data / "none"}});
  }
  static void TearDownTestSuite() {
    // The server goes first, as its environment points into the data folder.
    shared.reset();
    data.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(server.ready()) << server.host().ready_line();
    fs::remove(server.settings_file());
    fs::remove(urls_file());
    // Needed before each test, since the URL test ends with the handler unregistered.
    register_handler(true);
  }

  static std::string urls_file() { return *data / "urls.txt"; }
  std::string home() const { return server.host().home(); }
  std::string app_list() const { return home() + "/obsidian/obsidian.json"; }

  // A desktop entry for "obsidian://" URLs, chosen as the default in
  // mimeapps.list; or neither.
  void register_handler(bool on) const {
    // The three files form a chain: mimeapps.list names the desktop entry by its file name, the
    // entry's Exec line names the script, and the script notes the URL that %u passes as its first
    // argument.
    const std::string recorder = *data / "record-url.sh";
    const std::string entry = *data / "applications/fake-notes-app.desktop";
    const std::string defaults = home() + "/mimeapps.list";
    if (!on) {
      fs::remove(entry);
      fs::remove(defaults);
      return;
    }
    // Appends rather than overwrites, so a handler started twice for one request would show up as
    // two lines.
    write_bytes(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + urls_file() + "'\n");
    fs::permissions(recorder, fs::perms::owner_all);
    write_bytes(entry, "[Desktop Entry]\nType=Application\nName=Fake notes app\nExec=" + recorder +
                           " %u\nMimeType=x-scheme-handler/obsidian;\nNoDisplay=true\n");
    write_bytes(defaults, "[Default Applications]\nx-scheme-handler/obsidian=fake-notes-app.desktop\n");
  }
  // The URLs the handler was started with (waits up to 20 s for a whole line:
  // the launcher returns before the handler has run).
  std::string opened_urls() const {
    std::string urls;
    // Each round reads the file anew, 1000 rounds of 20 ms at most. Testing for the line end keeps
    // a half-written URL from being returned; when time runs out the text read so far is returned
    // and the caller's comparison fails.
    for (int i = 0; i < 1000 && ((urls = read_bytes(urls_file())).empty() || !urls.ends_with('\n')); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return urls;
  }

  static inline std::unique_ptr<TempFolder> data;
  static inline std::unique_ptr<VaultServer> shared;
  // Bound when a test's fixture is constructed, which happens after SetUpTestSuite has filled the
  // pointer.
  VaultServer& server = *shared;
};

TEST_F(VaultAppApi, TheAppsListAutoMatchAndSelection) {
  EXPECT_EQ(server.raw("desktop", ""), R"({"installed":true,"ok":true,"vault":null,"vaults":[]})");
  // Looking at the list without finding a match must not create the settings file.
  EXPECT_FALSE(fs::exists(server.settings_file()));

  // This path under the home folder is the one matched automatically. It has no ".obsidian"
  // folder, while the other vault does, so the match does not depend on that marker.
  const std::string matched = home() + "/Documents/Kelvaris";
  const std::string other = server.disk() / "Other vault";
  fs::create_directories(matched);
  fs::create_directories(other + "/.obsidian");
  // Of the five entries only "a0" and "b1" are usable: "c2" names a folder that does not exist,
  // "d3" has no path and "e4" has a number for one. The dumped object has its keys sorted, so "a0"
  // also stands first in the file.
  write_bytes(app_list(), nlohmann::json{{"vaults",
                                           {{"b1", {{"path", matched}, {"ts", 1}}},
                                            {"a0", {{"path", other}}},
                                            {"c2", {{"path", server.disk() / "deleted"}}},
                                            {"d3", {{"open", true}}},
                                            {"e4", {{"path", 7}}}}}}
                                         .dump());
  const nlohmann::json first = server.post("desktop", {});
  ASSERT_EQ(first["vaults"].size(), 2u) << first;
  EXPECT_EQ(first["vaults"][0]["desktopId"], "a0");
  EXPECT_EQ(first["vaults"][0]["isObsidian"], true);
  EXPECT_EQ(first["vaults"][1]["desktopId"], "b1");
  EXPECT_EQ(first["vault"], first["vaults"][1]);
  // The match is stored once: as the Hexaforge vault and as a project vault.
  const std::string stored = read_bytes(server.settings_file());
  const nlohmann::json settings = nlohmann::json::parse(stored);
  // A vault's id is the SHA-256 of its path in hexadecimal, which lets the test compute it without
  // asking the server.
  EXPECT_EQ(settings["hexaVaultId"], sha256_hex(matched));
  EXPECT_EQ(settings["projectVaults"][sha256_hex(matched)]["desktopId"], "b1");
  // A second look gives the same answer and leaves the settings file byte for byte as it was.
  EXPECT_EQ(server.post("desktop", {}), first);
  EXPECT_EQ(read_bytes(server.settings_file()), stored);
  // The chosen vault is readable as a project vault.
  write_bytes(matched + "/Plan.md", "plan");
  EXPECT_EQ(server.post("read", {{"vaultId", sha256_hex(matched)}, {"scope", "project"}, {"path", "Plan.md"}})
                ["note"]["content"],
            "plan");

  EXPECT_EQ(server.post("desktop-select", {{"vaultId", sha256_hex(other)}})["vault"]["desktopId"], "a0");
  // An explicit choice takes precedence over the automatic match, although the matched folder is
  // still listed. The failed selection below does not disturb it either.
  EXPECT_EQ(server.post("desktop", {})["vault"]["desktopId"], "a0");
  EXPECT_EQ(server.failure("desktop-select", {{"vaultId", sha256_hex("/gone")}}),
            "unavailable: Vault no longer available");
  EXPECT_EQ(nlohmann::json::parse(read_bytes(server.settings_file()))["hexaVaultId"], sha256_hex(other));
  // Choosing none turns the automatic match off for good.
  EXPECT_EQ(server.post("desktop-select", {{"vaultId", ""}})["vault"], nullptr);
  EXPECT_EQ(server.post("desktop", {})["vault"], nullptr);
  EXPECT_EQ(nlohmann::json::parse(read_bytes(server.settings_file()))["hexaVaultId"], "");

  write_bytes(app_list(), "{damaged");
  EXPECT_EQ(server.raw("desktop", ""), R"({"installed":true,"ok":true,"vault":null,"vaults":[]})");
  // The list lies in the home folder of the shared server and SetUp does not remove it.
  fs::remove(app_list());
}

TEST_F(VaultAppApi, UrlsReachTheRegisteredHandler) {
  const std::string folder = server.disk() / "Vault é";
  write_bytes(folder + "/My note é.md", "x");
  // The id holds a space on purpose, to see it arrive as "k%201" in the URL.
  write_bytes(app_list(), nlohmann::json{{"vaults", {{"k 1", {{"path", folder}}}}}}.dump());
  const std::string id = server.connect(folder);

  EXPECT_EQ(server.raw("desktop-open", ""), R"({"ok":true})");
  EXPECT_EQ(opened_urls(), "obsidian://choose-vault\n");
  // The script appends, so without this the next comparison would also see the previous URL.
  fs::remove(urls_file());
  EXPECT_EQ(server.raw("desktop-open", nlohmann::json{{"vaultId", id}}.dump()), R"({"ok":true})");
  // A vault is opened by the id the app itself lists, whereas a single note, further down, is
  // opened by its absolute path.
  EXPECT_EQ(opened_urls(), "obsidian://open?vault=k%201\n");
  fs::remove(urls_file());
  EXPECT_EQ(server.raw("open", nlohmann::json{{"vaultId", id}, {"path", "My note é.md"}}.dump()),
            R"({"ok":true})");
  EXPECT_EQ(opened_urls(), "obsidian://open?path=" + encode_url_component(folder + "/My note é.md") + "\n");
  // A space followed by é, written out by hand: the comparison above uses the project's own
  // encoder on the expected side and would not notice a mistake in it.
  EXPECT_NE(opened_urls().find("%20%C3%A9"), std::string::npos);

  EXPECT_EQ(server.failure("open", {{"vaultId", id}, {"path", "Unsaved.md"}}),
            "not_found: Save the note before opening it in Obsidian.");
  // The id is well formed but belongs to no vault in the app's list.
  EXPECT_EQ(server.failure("desktop-open", {{"vaultId", sha256_hex("/elsewhere")}}),
            "unavailable: Open this folder as a vault in Obsidian first.");

  register_handler(false);
  // The 18 characters end right after "false"; the rest of the reply, with the vault list that is
  // still on disk, is not compared.
  EXPECT_EQ(server.raw("desktop", "").substr(0, 18), R"({"installed":false)");
  EXPECT_EQ(server.failure("desktop-open", nlohmann::json::object()), "app_unavailable: Obsidian is not installed.");
  EXPECT_EQ(server.failure("open", {{"vaultId", id}, {"path", "My note é.md"}}),
            "app_unavailable: The desktop Obsidian app is not registered on this PC.");
}

}  // namespace
}  // namespace kelvaris
