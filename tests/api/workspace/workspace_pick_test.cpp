// The folder picker over sockets: its four replies, the stored choice and
// what the dialog is asked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/api/workspace/workspace_host.h"

namespace kelvaris {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The suite shares one running host, so a stored choice would outlive its test. SetUp therefore
// removes it, and each test scripts the dialog with set_dialog before it calls pick().
class WorkspacePick : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { host = std::make_unique<testing::WorkspaceHost>(); }
  static void TearDownTestSuite() { host.reset(); }
  void SetUp() override {
    ASSERT_TRUE(host->ready());
    // Also takes away the folder that AFileThatCannotBeWrittenIsReported leaves under this name; a
    // missing path is no error.
    fs::remove_all(stored());
  }
  static std::string stored() { return host->guest_dir() + "/workspace.txt"; }
  // The body is not JSON, so these tests pass only if the route does not need a JSON body.
  static json pick() { return host->post("/api/ws/pick", "ignored"); }

  static inline std::unique_ptr<testing::WorkspaceHost> host;
};

TEST_F(WorkspacePick, AChosenFolderIsStoredExactlyAndAnsweredByInfo) {
  // The space would show if the path were split or escaped on its way to the file.
  const std::string chosen = host->folder / "my work";
  fs::create_directories(chosen);
  host->set_dialog({{"answer", chosen}});
  EXPECT_EQ(pick(), (json{{"ok", true}, {"root", chosen}, {"exists", true}}));
  EXPECT_EQ(load_file_bytes(stored()), chosen);  // no line break, no mark
  // back() on an empty array is undefined, so this relies on the pick above having been recorded.
  const json request = host->dialog_requests().back();
  EXPECT_EQ(request["kind"], "folder");
  EXPECT_EQ(request["title"], "Kelvaris \u2014 рабочая папка");
  EXPECT_EQ(host->get("/api/ws/info"), (json{{"ok", true}, {"root", chosen}, {"exists", true}}));
  // The tools work in the stored folder when a call names none.
  std::ofstream(chosen + "/hello.txt") << "hi\n";
  EXPECT_EQ(host->tool({{"tool", "read_file"}, {"path", "hello.txt"}}),
            (json{{"ok", true}, {"content", "hi\n"}, {"offset", 1}}));
}

TEST_F(WorkspacePick, CancelAndFailuresKeepTheStoredChoice) {
  const std::string earlier = host->folder / "earlier";
  fs::create_directories(earlier);
  host->set_dialog({{"answer", earlier}});
  ASSERT_EQ(pick()["ok"], true);

  // A null and an empty answer both count as cancelling; only a dialog that cannot open gives an
  // error text.
  struct Case {
    json dialog;
    json reply;
  } cases[] = {
      {{{"answer", nullptr}}, {{"ok", false}, {"cancelled", true}}},
      {{{"answer", ""}}, {{"ok", false}, {"cancelled", true}}},
      {{{"cannotOpen", true}}, {{"ok", false}, {"error", "Не удалось открыть выбор папки"}}},
  };
  for (const Case& c : cases) {
    host->set_dialog(c.dialog);
    EXPECT_EQ(pick(), c.reply) << c.dialog.dump();
    EXPECT_EQ(load_file_bytes(stored()), earlier);
  }
}

TEST_F(WorkspacePick, AFileThatCannotBeWrittenIsReported) {
  // A folder where the file belongs: the atomic rename over it fails.
  fs::create_directories(stored());
  // The chosen folder exists, so only the save can fail.
  host->set_dialog({{"answer", host->folder.path()}});
  EXPECT_EQ(pick(), (json{{"ok", false}, {"error", "Could not save this profile's workspace"}}));
  EXPECT_TRUE(fs::is_directory(stored()));
}

}  // namespace
}  // namespace kelvaris
