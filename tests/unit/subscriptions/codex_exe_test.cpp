// Where the Codex CLI is found: the private copy only with its marker, then
// PATH (absolute folders only), then the two home folders; only executable
// regular files count.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "host/core/globals.h"
#include "subscriptions/subscriptions.h"
#include "tests/support/temp_folder.h"

namespace kelvaris {
namespace {

namespace fs = std::filesystem;

class CodexExeTest : public ::testing::Test {
 protected:
  void SetUp() override { data_root = temp_ / "data"; }
  void TearDown() override { data_root.clear(); }

  // A file at `path` (folders made), executable or not.
  static std::string make_file(const std::string& path, bool executable = true) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), executable ? 0700 : 0600);
    return path;
  }

  testing::TempFolder temp_;
  testing::ScopedEnv home_{"HOME", temp_ / "home"};
  testing::ScopedEnv path_{"PATH", std::nullopt};
};

TEST_F(CodexExeTest, EachCandidateInTurnAndOnlyExecutableFiles) {
  EXPECT_EQ(find_codex_exe(), "");

  const std::string npm_global = make_file(temp_ / "home/.npm-global/bin/codex");
  EXPECT_EQ(find_codex_exe(), npm_global);
  const std::string local_bin = make_file(temp_ / "home/.local/bin/codex");
  EXPECT_EQ(find_codex_exe(), local_bin);

  // Relative and empty PATH entries are never searched, even when they
  // would name a folder that holds one.
  const std::string first = make_file(temp_ / "first/codex", false);
  make_file(temp_ / "folder/codex");
  fs::create_directories(temp_ / "second/codex");
  const std::string third = make_file(temp_ / "third/codex");
  const fs::path saved = fs::current_path();
  fs::current_path(temp_.path());
  {
    testing::ScopedEnv path("PATH", ":folder:" + first.substr(0, first.size() - 6) + ":" +
                                        temp_ / "second" + ":" + temp_ / "third/");
    EXPECT_EQ(find_codex_exe(), third);

    // The private copy wins, but only once its installer left the marker.
    const std::string private_copy = make_file(get_codex_runtime_exe_path());
    EXPECT_EQ(private_copy.rfind(data_root + "/codex-runtime/package/", 0), 0u);
    EXPECT_EQ(find_codex_exe(), third);
    make_file(data_root + "/codex-runtime/installed.ok", false);
    EXPECT_EQ(find_codex_exe(), private_copy);
  }
  fs::current_path(saved);
}

}  // namespace
}  // namespace kelvaris
