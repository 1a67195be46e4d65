// Saving through the save dialog: the real server over sockets, its dialog
// answered by the file-backed fake, which also records what was asked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "host/core/helpers.h"
#include "tests/fakes/headless_process.h"
#include "tests/support/temp_folder.h"

namespace kelvaris {
namespace {

using testing::exchange_raw;
using testing::HeadlessProcess;
using testing::TempFolder;

// Exercises the export and zip-save routes end to end against one headless server started for the
// whole suite. The fake dialog takes its answer from dialog.json and records what it was asked in
// the same file. Each case therefore sets an answer, posts a raw HTTP request, and then checks the
// reply, the recorded question or the file on disk. Folder, server and answer file are shared by
// the tests, so a test must set its own answer before posting.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A file that cannot be opened yields an empty string, not an error.
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are visible to the
  // server before the next request is sent.
  std::ofstream(path, std::ios::binary) << bytes;
}

class ExportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder must exist first: the server gets the path of dialog.json through its environment
    // at start. Teardown runs in the reverse order.
    folder = std::make_unique<TempFolder>();
    host = std::make_unique<HeadlessProcess>(
        KELVARIS_HEADLESS_PATH,
        std::map<std::string, std::string>{{"KELVARIS_FAKE_DIALOG", dialog_file()}});
  }
  static void TearDownTestSuite() {
    host.reset();
    folder.reset();
  }
  // A fatal failure here keeps the test body from running, so a server that did not start is
  // reported with its own output.
  void SetUp() override { ASSERT_TRUE(host->ready()) << host->ready_line(); }

  static std::string dialog_file() { return *folder / "dialog.json"; }

  // Sets the dialog's answer (a path, or null for a cancel) and forgets earlier requests.
  static void answer_with(const nlohmann::json& answer) {
    write_file(dialog_file(), nlohmann::json{{"answer", answer}}.dump());
  }
  // Null when the file is missing, unparsable or holds no requests.
  static nlohmann::json last_request() {
    const auto state = nlohmann::json::parse(read_file(dialog_file()), nullptr, false);
    if (!state.is_object() || !state.contains("requests") || state["requests"].empty()) return {};
    return state["requests"].back();
  }

  // Content-Length is the size of the UTF-8 text in bytes, not letters: "Вы" counts as 4.
  static nlohmann::json post(const std::string& route, const nlohmann::json& body) {
    const std::string text = body.dump();
    std::string request = "POST " + route + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(host->port()) + "\r\nX-Kelvaris-Desktop: " +
                          host->token() + "\r\nX-Kelvaris-Profile: 1\r\nContent-Length: " +
                          std::to_string(text.size()) + "\r\n\r\n" + text;
    const std::string raw = exchange_raw(host->port(), request, false, 20000);
    const auto head_end = raw.find("\r\n\r\n");
    // Any other reply comes back whole under a key no test expects, so the failed comparison
    // prints what the server really sent.
    if (raw.rfind("HTTP/1.1 200 OK", 0) != 0 || head_end == std::string::npos)
      return {{"<no 200 reply>", raw}};
    return nlohmann::json::parse(raw.substr(head_end + 4), nullptr, false);
  }

  // Static because GoogleTest creates a new fixture object for each test, while the server is to
  // be started once.
  static inline std::unique_ptr<TempFolder> folder;
  static inline std::unique_ptr<HeadlessProcess> host;
};

TEST_F(ExportTest, TheDialogIsAskedWithTheKindsNameFiltersAndExtension) {
  struct Case {
    const char* route;
    std::string filename;
    std::string suggested;
    const char* extension;
    const char* filter;
  };
  const std::string long_name(300, 'n');
  const Case cases[] = {
      {"/api/export", "", "chat.md", "md", "*.md"},
      {"/api/export", "Заметки.md", "Заметки.md", "md", "*.md"},
      // The name buffer holds 259 characters and its terminator.
      {"/api/export", long_name, std::string(259, 'n'), "md", "*.md"},
      {"/api/save-zip", "", "archive.zip", "zip", "*.zip"},
      {"/api/save-zip", "site.zip", "site.zip", "zip", "*.zip"},
  };
  for (const Case& c : cases) {
    // Cut to 20 bytes so that the 300-letter name does not flood the message; "Заметки.md" has 17
    // and stays whole.
    SCOPED_TRACE(std::string(c.route) + " " + c.filename.substr(0, 20));
    // A cancel is enough, as only the question is examined and no file needs to be written.
    answer_with(nullptr);
    // One body serves both routes, carrying the text for one and the base64 for the other.
    const nlohmann::json reply = post(c.route, {{"filename", c.filename}, {"content", "x"}, {"base64", "eA=="}});
    EXPECT_EQ(reply, nlohmann::json::parse(R"({"ok":false,"cancelled":true})"));
    const nlohmann::json asked = last_request();
    EXPECT_EQ(asked["kind"], "save");
    EXPECT_EQ(asked["suggestedName"], c.suggested);
    EXPECT_EQ(asked["defaultExtension"], c.extension);
    // The first filter's second element is its pattern.
    EXPECT_EQ(asked["filters"][0][1], c.filter);
  }
}

TEST_F(ExportTest, TheChosenFileGetsExactlyTheBytesSent) {
  // Mixed line endings and a character outside the basic plane would expose newline translation or
  // a lossy conversion.
  const std::string markdown = "### Вы\r\n\r\nпривет 👋\n---\n";
  // The explicit lengths matter: the second piece starts with a zero byte, where a plain C string
  // would end. Its 3 escaped bytes and " data" make 8, so the archive has 12 bytes in all.
  const std::string zip_bytes = std::string("PK\x03\x04", 4) + std::string("\0\xff\x10 data", 8);
  struct Case {
    const char* route;
    nlohmann::json body;
    std::string file;
    std::string expected;
  };
  const Case cases[] = {
      {"/api/export", {{"filename", "a.md"}, {"content", markdown}}, "a.md", markdown},
      // Characters outside the base64 alphabet are skipped.
      {"/api/save-zip", {{"filename", "b.zip"}, {"base64", encode_base64(zip_bytes).insert(4, "\n")}}, "b.zip", zip_bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    const std::string path = *folder / c.file;
    answer_with(path);
    const nlohmann::json reply = post(c.route, c.body);
    EXPECT_EQ(reply, (nlohmann::json{{"ok", true}, {"path", path}}));
    EXPECT_EQ(read_file(path), c.expected);
  }
}

TEST_F(ExportTest, AFailedWriteAnswersTheErrorAndKeepsWhatWasThere) {
  // A folder where the file should go: the write beside it succeeds, the
  // rename over it cannot.
  const std::string blocked = *folder / "taken.md";
  // The inner folder serves as a witness: it is still there at the end only if the target was not
  // replaced.
  std::filesystem::create_directories(blocked + "/inside");
  // No such folder.
  const std::string missing = *folder / "no-such-folder/out.md";
  struct Case {
    const char* route;
    std::string path;
    const char* error;
  };
  // The same blocked path is tried through both routes because each words the failure differently.
  const Case cases[] = {
      {"/api/export", blocked, "Cannot open file for writing"},
      {"/api/save-zip", blocked, "Cannot write file"},
      {"/api/export", missing, "Cannot open file for writing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.path);
    answer_with(c.path);
    const nlohmann::json reply = post(c.route, {{"filename", "x"}, {"content", "new"}, {"base64", "bmV3"}});
    EXPECT_EQ(reply, (nlohmann::json{{"ok", false}, {"error", c.error}}));
  }
  EXPECT_TRUE(std::filesystem::is_directory(blocked + "/inside"));
  // Nothing half-written is left beside the target.
  for (const auto& entry : std::filesystem::directory_iterator(folder->path()))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

TEST_F(ExportTest, AReadOnlyFolderAnswersTheError) {
  // Root bypasses the permission bits, so the write would succeed and the expected error would not
  // come.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  const std::string locked = *folder / "locked";
  std::filesystem::create_directories(locked);
  ::chmod(locked.c_str(), 0500);
  // Mode 0500 allows listing and entering the folder but not creating a file in it.
  answer_with(locked + "/out.md");
  // EXPECT, not ASSERT, so that a mismatch still reaches the chmod below, which makes the folder
  // writable again for its removal.
  EXPECT_EQ(post("/api/export", {{"filename", "x"}, {"content", "y"}}),
            (nlohmann::json{{"ok", false}, {"error", "Cannot open file for writing"}}));
  ::chmod(locked.c_str(), 0700);
}

// A save that renames a new file over the old one would otherwise leave the new file's mode
// behind, so the old mode has to be carried over.
TEST_F(ExportTest, ReplacingAFileKeepsItsMode) {
  const std::string path = *folder / "shared.md";
  // The explicit chmod that follows makes the starting mode independent of the umask, which could
  // have created the file as 0600.
  write_file(path, "old");
  ::chmod(path.c_str(), 0644);
  answer_with(path);
  EXPECT_EQ(post("/api/export", {{"filename", "shared.md"}, {"content", "new"}})["ok"], true);
  struct stat st {};
  // ASSERT, because without a successful stat the mode below would be read from a zeroed
  // structure.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits: 0100644 becomes 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(read_file(path), "new");
}

}  // namespace
}  // namespace kelvaris
