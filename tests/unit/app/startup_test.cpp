// Start-up pieces that need no server: the program's folder, the agent-server
// folder search and the data root.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "host/core/globals.h"
#include "host/core/helpers.h"
#include "host/startup.h"

namespace kelvaris {
namespace {

namespace fs = std::filesystem;

TEST(Startup, ExeDirIsTheFolderPartOrDot) {
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/opt/kelvaris/bin/kelvaris", "/opt/kelvaris/bin"},
      {"kelvaris", "."},
      {"", "."},
      {"dir/kelvaris", "dir"},
  };
  for (const auto& c : cases) EXPECT_EQ(exe_dir_of(c.path), c.expected) << c.path;
  // The expected path is made canonical, so a build folder reached through a symbolic link still
  // compares equal. The test program has to be located in the build's tests folder.
  EXPECT_EQ(fs::path(get_exe_dir()), fs::canonical(KELVARIS_BINARY_DIR "/tests"));
}

class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the X characters in place, so it needs a writable array and not a string
    // literal.
    char pattern[] = "/tmp/kelvaris-unit-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempFolder() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  void add_file(const std::string& relative) const {
    // Creates missing parents first. A path such as start-opencode.ps1/x thus turns the script's
    // name into a folder, which one search case relies on.
    fs::create_directories(fs::path(path_ + "/" + relative).parent_path());
    std::ofstream(path_ + "/" + relative) << "x";
  }

 private:
  std::string path_;
};

TEST(Startup, AgentServerSearchTakesTheNearestOfFourFolders) {
  const struct {
    const char* name;
    std::vector<std::string> scripts;  // relative to the temporary folder
    std::string found_root;            // relative; "-" when nothing is found
  } cases[] = {
      {"in the program's folder", {"a/b/c/d/opencode/start-opencode.ps1"}, "a/b/c/d"},
      {"three levels up", {"a/opencode/start-opencode.ps1"}, "a"},
      {"four levels up is never found", {"opencode/start-opencode.ps1"}, "-"},
      {"nearest wins",
       {"a/b/opencode/start-opencode.ps1", "a/b/c/opencode/start-opencode.ps1"},
       "a/b/c"},
      {"a folder named like the script is no file", {"a/b/opencode/start-opencode.ps1/x"}, "-"},
      {"the script must be inside the sub-folder", {"a/b/c/d/start-opencode.ps1"}, "-"},
  };
  for (const auto& c : cases) {
    TempFolder temp;
    // The search starts in d and may look in d, c, b and a, which makes four folders. The
    // temporary folder itself would be the fifth, so a script there must not be found. The chain
    // is created in every case, because some scripts lie higher up and would not create it.
    fs::create_directories(temp.path() + "/a/b/c/d");
    for (const std::string& script : c.scripts) temp.add_file(script);
    // The marker text shows that a failed search leaves both outputs alone; empty strings could
    // not tell that from clearing them.
    std::string folder = "unchanged", root = "unchanged";
    find_agent_server_dir_from(temp.path() + "/a/b/c/d", "opencode", "start-opencode.ps1",
                               folder, root);
    if (c.found_root == "-") {
      EXPECT_EQ(folder, "unchanged") << c.name;
      EXPECT_EQ(root, "unchanged") << c.name;
    } else {
      EXPECT_EQ(root, temp.path() + "/" + c.found_root) << c.name;
      EXPECT_EQ(folder, temp.path() + "/" + c.found_root + "/opencode") << c.name;
    }
  }
}

TEST(Startup, AgentServerSearchFromADotBaseTriesOnlyTheCurrentFolder) {
  std::string folder, root;
  find_agent_server_dir_from(".", "no-such-agent-folder", "start.ps1", folder, root);
  EXPECT_EQ(folder, "");
  EXPECT_EQ(root, "");
}

TEST(Startup, DataRootFollowsXdgThenHomeThenTheCurrentFolder) {
  EXPECT_EQ(data_root_for("/x/config", "/home/u"), "/x/config/Kelvaris");
  EXPECT_EQ(data_root_for("", "/home/u"), "/home/u/.config/Kelvaris");
  EXPECT_EQ(data_root_for("", ""), "./KelvarisData");

  TempFolder temp;
  const char* saved_xdg = getenv("XDG_CONFIG_HOME");
  const char* saved_home = getenv("HOME");
  // The values are copied because setenv may invalidate what getenv returned. Later the old
  // pointers are only tested for null, to tell an unset variable from an empty one.
  const std::string xdg_copy = saved_xdg ? saved_xdg : "", home_copy = saved_home ? saved_home : "";

  setenv("XDG_CONFIG_HOME", temp.path().c_str(), 1);
  // Each call reads the environment again and overwrites the global paths, so this test can run it
  // repeatedly with different settings.
  init_data_paths();
  EXPECT_EQ(data_root, temp.path() + "/Kelvaris");
  EXPECT_EQ(state_path, temp.path() + "/Kelvaris/state.json");
  EXPECT_TRUE(fs::is_directory(data_root));

  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", temp.path().c_str(), 1);
  fs::create_directory(temp.path() + "/.config");
  init_data_paths();
  EXPECT_EQ(data_root, temp.path() + "/.config/Kelvaris");
  EXPECT_TRUE(fs::is_directory(data_root));

  // The root is private to the user whatever the umask lets through.
  for (const mode_t mask : {0000, 0022}) {
    // The root is removed so that each round creates it anew; the mode of an existing folder would
    // say nothing about this mask.
    fs::remove_all(data_root);
    // The umask belongs to the whole process, so it is put back right after the call, before a
    // failing assertion could leave the test.
    const mode_t saved_mask = ::umask(mask);
    init_data_paths();
    ::umask(saved_mask);
    struct stat info {};
    // lstat does not follow a symbolic link, so the root itself must be a folder.
    ASSERT_EQ(::lstat(data_root.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask 07777 includes the set-user, set-group and sticky bits, so a stray one of those
    // fails the test as well.
    EXPECT_EQ(info.st_mode & 07777, 0700u) << "umask " << mask;
  }

  // Only one level is created: without ~/.config the root is named, not made.
  fs::remove_all(temp.path() + "/.config");
  init_data_paths();
  EXPECT_FALSE(fs::exists(data_root));

  // Needs no else branch, because the variable was already unset above. HOME still points at the
  // temporary folder and does need one.
  if (saved_xdg) setenv("XDG_CONFIG_HOME", xdg_copy.c_str(), 1);
  if (saved_home) setenv("HOME", home_copy.c_str(), 1);
  else unsetenv("HOME");
}

TEST(Startup, IsExistingFileRefusesFoldersAndMissingPaths) {
  TempFolder temp;
  temp.add_file("f");
  EXPECT_TRUE(is_existing_file(temp.path() + "/f"));
  // The folder exists, so this case shows that existence alone is not enough.
  EXPECT_FALSE(is_existing_file(temp.path()));
  EXPECT_FALSE(is_existing_file(temp.path() + "/missing"));
}

}  // namespace
}  // namespace kelvaris
