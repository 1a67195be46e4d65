// The held installer file: what starts is what was read through the
// descriptor, in a session of its own, and it outlives the program's end of
// its children.
#include "platform/held_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/core/helpers.h"
#include "platform/child_processes.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/update_feed_fake.h"

namespace kelvaris {
namespace {

namespace fs = std::filesystem;

class HeldFileLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/kelvaris-held-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    folder_ = name;
  }
  void TearDown() override { fs::remove_all(folder_); }

  void write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // The marker's lines once it is there (waits up to 10 s).
  std::vector<std::string> marker_lines(const std::string& path) {
    // 500 rounds of 20 ms make the 10 s. The script runs detached, so the marker file is the only
    // sign of its progress.
    for (int i = 0; i < 500 && !fs::exists(path); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::string> lines;
    std::istringstream in(load_file_bytes(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string folder_;
};

TEST_F(HeldFileLaunch, RunsTheHeldBytesAfterThePathWasReplaced) {
  const std::string marker = folder_ + "/marker";
  // The started script inherits the environment and learns from it where to write its marker.
  fakes::ScopedEnv env("KELVARIS_TEST_INSTALLER_MARKER", marker);
  const std::string verified = fakes::fake_installer_script(2048);
  const std::string path = folder_ + "/Kelvaris-Setup.sh";
  write(path, verified);

  platform::HeldFile held;
  ASSERT_TRUE(held.open(path));
  std::string read_back;
  ASSERT_TRUE(held.read_all([&](std::string_view piece) {
    read_back.append(piece);
    return true;
  }, 100));
  EXPECT_EQ(read_back, verified);

  // Another script takes the path before the start.
  write(folder_ + "/swap", "#!/bin/sh\necho swapped > \"$KELVARIS_TEST_INSTALLER_MARKER\"\n");
  // The rename gives the path to another file while the held descriptor still refers to the first
  // one. Starting by path would write "swapped" to the marker.
  fs::rename(folder_ + "/swap", path);

  // The held file is descriptor 3 in the child, so the shell reads its script from there. The
  // other arguments go to the script, and "two words" must arrive as one.
  ASSERT_TRUE(held.start_detached("/bin/sh", {"/dev/fd/3", "/SILENT", "two words"}, folder_));
  const std::vector<std::string> lines = marker_lines(marker);
  ASSERT_EQ(lines.size(), 6u) << load_file_bytes(marker);
  EXPECT_EQ(lines[0], "/SILENT");
  EXPECT_EQ(lines[1], "two words");
  EXPECT_EQ(lines[2], folder_);
  // The script reports the hash of the bytes it was run from, which must equal that of the bytes
  // read before the swap.
  EXPECT_EQ(lines[3], encode_hex(compute_sha256(verified)));
  EXPECT_EQ(lines[4], lines[5]) << "leads a session of its own";
  EXPECT_NE(lines[4], std::to_string(getsid(0)));
}

TEST_F(HeldFileLaunch, RefusesLinksAndFolders) {
  // The target is an ordinary readable file, so opening the link fails only because it is a link.
  write(folder_ + "/real", "x");
  fs::create_symlink(folder_ + "/real", folder_ + "/link");
  for (const std::string& path : {folder_ + "/link", folder_, folder_ + "/missing"}) {
    platform::HeldFile held;
    EXPECT_FALSE(held.open(path)) << path;
    // After a failed open nothing is held, and a start must then fail too instead of running the
    // shell on some other descriptor 3.
    EXPECT_FALSE(held.start_detached("/bin/sh", {"/dev/fd/3"}, folder_)) << path;
  }
}

TEST_F(HeldFileLaunch, OutlivesTheEndOfTheProgramsChildren) {
  const std::string marker = folder_ + "/marker";
  fakes::ScopedEnv env("KELVARIS_TEST_INSTALLER_MARKER", marker);
  const std::string path = folder_ + "/slow.sh";
  // The script sleeps for 1 s while the children are given 100 ms to end. It can write "alive"
  // only if ending them did not reach it.
  write(path, "sleep 1\necho alive > \"$KELVARIS_TEST_INSTALLER_MARKER\"\n");
  platform::HeldFile held;
  ASSERT_TRUE(held.open(path));
  ASSERT_TRUE(held.start_detached("/bin/sh", {"/dev/fd/3"}, folder_));
  platform::end_child_processes(std::chrono::milliseconds(100));
  const std::vector<std::string> lines = marker_lines(marker);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "alive");
}

}  // namespace
}  // namespace kelvaris
