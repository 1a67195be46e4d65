// The workspace tools in-process: a folder swapped for a link while tools
// run beneath it, and a command's time limit on the program's tick count.
#include "workspace/workspace_tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "host/core/helpers.h"
#include "tests/support/temp_folder.h"

namespace kelvaris {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A second thread keeps exchanging a real folder with a link to the outside folder while this one
// reads and writes through the same path. Each call may succeed or be refused, but no read may
// return the outside text and no write may change the outside folder.
TEST(WorkspaceToolsRace, AFolderSwappedForALinkNeverLeadsOutside) {
  testing::TempFolder folder;
  const std::string base = fs::canonical(folder.path()).string();
  const std::string root = base + "/app";
  fs::create_directories(root + "/swing");
  fs::create_directories(base + "/outside");
  std::ofstream(root + "/swing/f.txt") << "inside\n";
  std::ofstream(base + "/outside/f.txt") << "secret\n";
  // The exchange needs both names to exist. RENAME_EXCHANGE swaps them in one step, so "swing" is
  // at no moment missing.
  fs::create_directory_symlink(base + "/outside", root + "/other");

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // "swing" is the folder, then the link to outside, and so on.
    while (!stop)
      ::syscall(SYS_renameat2, AT_FDCWD, (root + "/swing").c_str(), AT_FDCWD,
                (root + "/other").c_str(), RENAME_EXCHANGE);
  });
  // Both counts must end above zero, or the loop met only one of the two states and the test
  // proved nothing.
  int inside_reads = 0, refused = 0;
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    const json read = handle_ws_tool(
        json{{"root", root}, {"tool", "read_file"}, {"path", "swing/f.txt"}}.dump());
    if (read["ok"] == true) {
      EXPECT_EQ(read["content"], "inside\n");
      ++inside_reads;
    } else {
      ++refused;
    }
    // The results of the writes are not looked at, since either outcome is allowed. The content
    // equals the original, so a write that lands inside keeps the read check valid.
    handle_ws_tool(json{{"root", root},
                        {"tool", "write_file"},
                        {"path", "swing/f.txt"},
                        {"content", "inside\n"}}
                       .dump());
    // This one also needs a new folder, which would show up outside if the link were followed.
    handle_ws_tool(json{{"root", root},
                        {"tool", "write_file"},
                        {"path", "swing/new/g.txt"},
                        {"content", "x"}}
                       .dump());
  }
  stop = true;
  swapper.join();
  EXPECT_GT(inside_reads, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(load_file_bytes(base + "/outside/f.txt"), "secret\n");
  // Only f.txt may be there. A stray "new" folder with g.txt would make the count 3.
  std::size_t outside_entries = 0;
  for (const auto& entry : fs::recursive_directory_iterator(base + "/outside")) {
    (void)entry;
    ++outside_entries;
  }
  EXPECT_EQ(outside_entries, 1u);
}

// The tick count is moved forward instead of waiting out the limit, and "sleep 61" keeps the
// command from ending by itself meanwhile.
TEST(WorkspaceCommand, ATimedOutCommandEndsWith124AndKeepsItsOutput) {
  testing::TempFolder folder;
  const std::string marker = folder / "started";
  auto result = std::async(std::launch::async, [&] {
    return run_workspace_command(folder.path(), "echo begun; touch started; sleep 61");
  });
  // Waits up to 5 seconds for the marker, because a jump made before the command started would not
  // count as time spent running.
  for (int i = 0; i < 500 && !fs::exists(marker); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(marker));
  set_tick_count_offset_for_tests(61000);
  const bool answered = result.wait_for(10s) == std::future_status::ready;
  // Reset before the assertion, which returns on failure and would leave the offset to later
  // tests.
  set_tick_count_offset_for_tests(0);
  ASSERT_TRUE(answered);
  EXPECT_EQ(result.get(),
            (json{{"ok", false}, {"exitCode", 124}, {"output", "begun\n"}, {"timedOut", true}}));
}

// The program "yes" exists but is no shell, so the choice must fall back to "sh". A shell this
// machine lacks is skipped.
TEST(WorkspaceCommand, TheShellIsAKnownPosixShellOrSh) {
  struct Case {
    const char* shell;
    const char* name;
  } cases[] = {{"/bin/bash", "bash"}, {"/bin/dash", "dash"}, {"/usr/bin/yes", "sh"}};
  for (const Case& c : cases) {
    if (!fs::exists(c.shell)) continue;
    testing::ScopedEnv shell("SHELL", c.shell);
    testing::ScopedEnv path("PATH", "/usr/bin:/bin");  // no pwsh here
    EXPECT_EQ(find_command_shell().name, c.name) << c.shell;
  }
}

}  // namespace
}  // namespace kelvaris
