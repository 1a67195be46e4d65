// The confinement rule of workspace paths, on a real folder with links.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "tests/support/temp_folder.h"
#include "workspace/workspace_folder.h"

namespace kelvaris {
namespace {

namespace fs = std::filesystem;

constexpr char kLeaves[] = "Path leaves the workspace";
constexpr char kRelative[] = "Use a relative workspace path";

// base/app is the root, with sub/, a link "out" to base/outside, links "rel"
// ("sub") and "abs" (base/app/sub) that stay inside; base/application is a
// sibling whose name starts like the root's.
class WorkspacePath : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(folder.path()).string();
    root = base + "/app";
    fs::create_directories(root + "/sub");
    fs::create_directories(base + "/outside");
    fs::create_directories(base + "/application");
    fs::create_directory_symlink(base + "/outside", root + "/out");
    fs::create_directory_symlink("sub", root + "/rel");
    fs::create_directory_symlink(root + "/sub", root + "/abs");
  }

  // The resolved path, or the error text.
  std::string resolve(const std::string& relative, bool full = false) {
    try {
      return resolve_workspace_path(root, relative, full);
    } catch (const std::exception& error) {
      return std::string("error: ") + error.what();
    }
  }

  testing::TempFolder folder;
  std::string base, root;
};

TEST_F(WorkspacePath, ConfinesPathsToTheRoot) {
  struct Case {
    std::string relative;
    std::string expected;  // a path, or "error: " + text
  } cases[] = {
      {"sub\\..\\notes.md", root + "/notes.md"},
      {"", root},
      {".", root},
      {"sub/", root + "/sub"},
      {"sub/new/deeper.txt", root + "/sub/new/deeper.txt"},
      {"..\\x", std::string("error: ") + kLeaves},
      {"sub/../../x", std::string("error: ") + kLeaves},
      {"C:x", std::string("error: ") + kRelative},
      {"C:\\x", std::string("error: ") + kRelative},
      {"c:/x", std::string("error: ") + kRelative},
      {"\\\\srv\\s\\x", std::string("error: ") + kRelative},
      {"//srv/s/x", std::string("error: ") + kRelative},
      {"/etc/passwd", std::string("error: ") + kLeaves},
      {"\\etc\\passwd", std::string("error: ") + kLeaves},
      {root + "/a", root + "/a"},  // an absolute path inside the root passes
      {"../App/x", std::string("error: ") + kLeaves},  // letter case counts
      {"../application/x", std::string("error: ") + kLeaves},
      {"out/secret.txt", std::string("error: ") + kLeaves},
      {"out/..", std::string("error: ") + kLeaves},  // ".." after a link counts from its target
      {"rel/x.txt", root + "/sub/x.txt"},
      {"abs/x.txt", root + "/sub/x.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve(c.relative), c.expected) << c.relative;
}

TEST_F(WorkspacePath, FullAccessIsUnconfined) {
  EXPECT_EQ(resolve("/tmp/x", true), "/tmp/x");
  EXPECT_EQ(resolve("../outside/x", true), base + "/outside/x");
  EXPECT_EQ(resolve("out/x", true), base + "/outside/x");
  EXPECT_EQ(resolve("C:x", true), root + "/C:x");  // only a name here
}

TEST(WorkspaceRelative, ComparesWholeElements) {
  EXPECT_EQ(relative_to_workspace("/w/app", "/w/app"), ".");
  EXPECT_EQ(relative_to_workspace("/w/app", "/w/app/a/b"), "a/b");
  EXPECT_EQ(relative_to_workspace("/", "/etc"), "etc");
  EXPECT_EQ(relative_to_workspace("/w/app", "/w/application"), std::nullopt);
  EXPECT_EQ(relative_to_workspace("/w/app", "/w"), std::nullopt);
  EXPECT_EQ(relative_to_workspace("/w/app", "/w/App/x"), std::nullopt);
}

}  // namespace
}  // namespace kelvaris
