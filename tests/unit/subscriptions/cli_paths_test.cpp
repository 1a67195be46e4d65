// Finding the Claude Code executable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "subscriptions/subscriptions.h"
#include "tests/support/temp_folder.h"

namespace kelvaris {
namespace {

// HOME and PATH both point below the temporary folder, at places that do not exist at first, so a
// search finds nothing but what a test puts there.
class FindClaudeCode : public ::testing::Test {
 protected:
  // An executable (or not) file named "claude" in `folder`; its path.
  std::string put_claude(const std::string& folder, mode_t mode = 0755) {
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/claude";
    // The temporary stream is closed at the end of this statement, before the mode is set.
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
    return path;
  }

  testing::TempFolder temp_;
  testing::ScopedEnv home_{"HOME", temp_ / "home"};
  testing::ScopedEnv path_{"PATH", temp_ / "empty-bin"};
};

TEST_F(FindClaudeCode, NothingInstalledGivesAnEmptyPath) {
  EXPECT_EQ(find_claude_code_exe(), "");
  testing::ScopedEnv no_path("PATH", std::nullopt);
  testing::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(find_claude_code_exe(), "");
}

// Built from the last place to the first: each new file has to win over those found before it.
TEST_F(FindClaudeCode, SearchOrderIsPathThenLocalBinThenNpmGlobal) {
  const std::string npm = put_claude(temp_ / "home/.npm-global/bin");
  EXPECT_EQ(find_claude_code_exe(), npm);
  const std::string local = put_claude(temp_ / "home/.local/bin");
  EXPECT_EQ(find_claude_code_exe(), local);
  const std::string second = put_claude(temp_ / "bin2");
  // `bin1` does not exist yet and must be passed over. The slash after `bin2` must not appear
  // twice in the result.
  testing::ScopedEnv path("PATH", temp_ / "bin1:" + temp_ / "bin2/");
  EXPECT_EQ(find_claude_code_exe(), second);
  const std::string first = put_claude(temp_ / "bin1");
  EXPECT_EQ(find_claude_code_exe(), first);
}

TEST_F(FindClaudeCode, RelativeAndEmptyPathEntriesAreNeverSearched) {
  const std::string work = temp_ / "work";
  put_claude(work + "/rel");
  // Both files could be run, so a search of any of the four entries below ("rel", the empty one,
  // "." and "./rel") would find one.
  put_claude(work);
  const auto old_dir = std::filesystem::current_path();
  std::filesystem::current_path(work);
  {
    testing::ScopedEnv path("PATH", std::string("rel::.:./rel"));
    EXPECT_EQ(find_claude_code_exe(), "");
  }
  // The working folder belongs to the whole process and has to be restored before the temporary
  // folder goes.
  std::filesystem::current_path(old_dir);
}

TEST_F(FindClaudeCode, OnlyExecutableRegularFilesCount) {
  put_claude(temp_ / "bin1", 0644);                            // not executable
  std::filesystem::create_directories(temp_ / "bin2/claude");  // a folder
  const std::string real = put_claude(temp_ / "bin3");
  testing::ScopedEnv path("PATH", temp_ / "bin1:" + temp_ / "bin2:" + temp_ / "bin3");
  // The two unsuitable entries are skipped and do not end the search.
  EXPECT_EQ(find_claude_code_exe(), real);
  put_claude(temp_ / "home/.local/bin", 0600);
  std::filesystem::create_directories(temp_ / "home/.npm-global/bin/claude");
  // Now the same rule for the home folders: one file without the right to execute, one folder.
  testing::ScopedEnv empty_path("PATH", temp_ / "bin1");
  EXPECT_EQ(find_claude_code_exe(), "");
}

}  // namespace
}  // namespace kelvaris
