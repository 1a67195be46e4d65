// Descriptor-relative access under a folder: nothing outside it is reached
// through a link or "..", whether the kernel walks the path (openat2) or the
// step-by-step fallback does; writes replace atomically and keep the mode.
#include "platform/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/temp_folder.h"

namespace kelvaris {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

void write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
std::string load_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// root/ holds sub/in.txt, a link "out" to a folder beside root, a link
// "file_out" to a file there, and a link "in_link" to sub/in.txt.
class Beneath : public ::testing::Test {
 protected:
  void SetUp() override {
    root = base / "root";
    fs::create_directories(root + "/sub");
    fs::create_directories(base / "outside");
    write(root + "/sub/in.txt", "inside");
    write(base / "outside/secret.txt", "secret");
    fs::create_directory_symlink(base / "outside", root + "/out");
    fs::create_symlink(base / "outside/secret.txt", root + "/file_out");
    fs::create_symlink("sub/in.txt", root + "/in_link");
    root_fd = platform::open_folder_fd(root);
    ASSERT_GE(root_fd, 0);
  }
  void TearDown() override { ::close(root_fd); }

  TempFolder base;
  std::string root;
  int root_fd = -1;
};

// The same table through the kernel's walk and through the fallback's steps.
class BeneathOpen : public Beneath, public ::testing::WithParamInterface<bool> {
 protected:
  int open(const std::string& relative, int flags, mode_t mode = 0) {
    const int fd = GetParam() ? platform::open_beneath(root_fd, relative, flags, mode)
                              : platform::open_beneath_by_steps(root_fd, relative, flags, mode);
    if (fd >= 0) ::close(fd);
    return fd >= 0 ? 0 : fd;
  }
};

TEST_P(BeneathOpen, OpensOnlyWhatLiesBeneathWithoutLinks) {
  struct Case {
    std::string relative;
    int flags;
    int expected;  // 0 or -errno
  } cases[] = {
      {"sub/in.txt", O_RDONLY, 0},
      {"./sub//in.txt", O_RDONLY, 0},
      {"", O_PATH | O_DIRECTORY, 0},
      {".", O_PATH | O_DIRECTORY, 0},
      {"sub", O_PATH | O_DIRECTORY, 0},
      {"missing.txt", O_RDONLY, -ENOENT},
      {"../outside/secret.txt", O_RDONLY, -EXDEV},
      {"sub/../../outside/secret.txt", O_RDONLY, -EXDEV},
      {base.path() + "/outside/secret.txt", O_RDONLY, -EXDEV},
      {"out/secret.txt", O_RDONLY, -ELOOP},
      {"file_out", O_RDONLY, -ELOOP},
      {"file_out", O_PATH, -ELOOP},
      {"in_link", O_RDONLY, -ELOOP},  // even a link that stays inside
      {"file_out", O_WRONLY | O_CREAT | O_TRUNC, -ELOOP},
      {"out/new.txt", O_WRONLY | O_CREAT, -ELOOP},
  };
  for (const Case& c : cases) EXPECT_EQ(open(c.relative, c.flags, 0600), c.expected) << c.relative;
  EXPECT_EQ(load_file_bytes(base / "outside/secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(base / "outside/new.txt"));
}

INSTANTIATE_TEST_SUITE_P(KernelWalkAndSteps, BeneathOpen, ::testing::Values(true, false));

TEST_F(Beneath, MakesFoldersStepByStepButNeverThroughALink) {
  EXPECT_EQ(platform::make_folders_beneath(root_fd, "a/b/c", 0755), 0);
  EXPECT_TRUE(fs::is_directory(root + "/a/b/c"));
  EXPECT_EQ(platform::make_folders_beneath(root_fd, "a/b", 0755), 0);  // existing: fine
  EXPECT_EQ(platform::make_folders_beneath(root_fd, "out/x", 0755), -ELOOP);
  EXPECT_EQ(platform::make_folders_beneath(root_fd, "../x", 0755), -EXDEV);
  EXPECT_EQ(platform::make_folders_beneath(root_fd, "sub/in.txt/x", 0755), -ENOTDIR);
  EXPECT_FALSE(fs::exists(base / "outside/x"));
  EXPECT_FALSE(fs::exists(base / "x"));
}

TEST_F(Beneath, WriteReplacesAtomicallyKeepsTheModeAndReplacesALinkItself) {
  // A new file: 0666 less the umask.
  const mode_t mask = ::umask(022);
  ASSERT_EQ(platform::write_file_beneath(root_fd, "sub/new.txt", "one"), 0);
  EXPECT_EQ(fs::status(root + "/sub/new.txt").permissions(), fs::perms(0644));
  EXPECT_EQ(load_file_bytes(root + "/sub/new.txt"), "one");
  ::umask(mask);

  // An executable script stays executable after a rewrite.
  write(root + "/run.sh", "#!/bin/sh\n");
  fs::permissions(root + "/run.sh", fs::perms(0755));
  ASSERT_EQ(platform::write_file_beneath(root_fd, "run.sh", "#!/bin/sh\necho hi\n"), 0);
  EXPECT_EQ(fs::status(root + "/run.sh").permissions(), fs::perms(0755));

  // A link at the target is replaced by the file, its target is untouched.
  ASSERT_EQ(platform::write_file_beneath(root_fd, "file_out", "mine"), 0);
  EXPECT_FALSE(fs::is_symlink(root + "/file_out"));
  EXPECT_EQ(load_file_bytes(root + "/file_out"), "mine");
  EXPECT_EQ(load_file_bytes(base / "outside/secret.txt"), "secret");

  // No way out, and nothing left behind by the failures.
  EXPECT_EQ(platform::write_file_beneath(root_fd, "out/x.txt", "x"), -ELOOP);
  EXPECT_EQ(platform::write_file_beneath(root_fd, "../x.txt", "x"), -EXDEV);
  EXPECT_EQ(platform::write_file_beneath(root_fd, "missing/x.txt", "x"), -ENOENT);
  EXPECT_LT(platform::write_file_beneath(root_fd, "sub", "x"), 0);  // a folder
  for (const auto& entry : fs::recursive_directory_iterator(root))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  EXPECT_FALSE(fs::exists(base / "outside/x.txt"));
}

TEST_F(Beneath, ReadIsBoundedAndDoesNotHangOnAFifo) {
  write(root + "/big.txt", std::string(5000, 'x'));
  std::string out;
  ASSERT_EQ(platform::read_file_beneath(root_fd, "big.txt", 1001, out), 0);
  EXPECT_EQ(out.size(), 1001u);
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
  EXPECT_EQ(platform::read_file_beneath(root_fd, "pipe", 100, out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(platform::read_file_beneath(root_fd, "sub", 100, out), -EISDIR);
  EXPECT_EQ(platform::read_file_beneath(root_fd, "file_out", 100, out), -ELOOP);
}

}  // namespace
}  // namespace kelvaris
