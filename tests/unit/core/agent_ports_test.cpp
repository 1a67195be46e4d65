/*
 * Checks how the agent-server port is read from data/server.port in a server folder, and which
 * ports the port rule accepts. ServerFolder makes a throwaway folder and writes the file;
 * AgentFolders points the globals opencode_dir and antigravity_dir at such folders. The loader
 * gets its folder as an argument, so the globals matter just to the port-rule test, which has to
 * set them before it asks.
 */
#include "host/core/agent_ports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "host/core/globals.h"
#include "host/core/http_client.h"

namespace kelvaris {
namespace {

namespace fs = std::filesystem;

// A server folder whose data/server.port holds what a test writes.
class ServerFolder {
 public:
  ServerFolder() {
    // The process id keeps test processes that run side by side apart, and the counter keeps
    // folders within one process apart.
    path_ = fs::temp_directory_path() /
            ("kelvaris-agent-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(path_ / "data");
  }
  ~ServerFolder() { fs::remove_all(path_); }
  void write(const std::string& content) {
    std::ofstream(path_ / "data" / "server.port", std::ios::binary) << content;
  }
  std::string path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// Sets the two server folders for a test and restores them afterwards.
class AgentFolders {
 public:
  // The initialiser list copies the old globals before the body overwrites them.
  AgentFolders(std::string opencode, std::string antigravity)
      : old_opencode_(opencode_dir), old_antigravity_(antigravity_dir) {
    opencode_dir = std::move(opencode);
    antigravity_dir = std::move(antigravity);
  }
  ~AgentFolders() {
    opencode_dir = old_opencode_;
    antigravity_dir = old_antigravity_;
  }

 private:
  std::string old_opencode_, old_antigravity_;
};

TEST(AgentServerPort, PortFileContents) {
  struct Case {
    const char* content;  // nullptr: no file
    int expected;
  };
  // A result other than the fallback needs a leading number from 1 to 65535. Parsing stops at the
  // first non-digit, so "12abc" gives 12, while 65536 is out of range and gives 4096.
  const Case cases[] = {
      {nullptr, 4096},      {"", 4096},      {" \t\r\n", 4096},   {" 5000\n", 5000},
      {"  5123\r\n", 5123}, {"1", 1},        {"65535", 65535},    {"+7", 7},
      {"0", 4096},          {"65536", 4096}, {"70000", 4096},     {"-5", 4096},
      {"abc", 4096},        {"12abc", 12},   {"5123 6000", 5123}, {"99999999999999999999999", 4096},
  };
  for (const Case& c : cases) {
    ServerFolder folder;
    if (c.content != nullptr) folder.write(c.content);
    EXPECT_EQ(load_agent_server_port(folder.path(), 4096), c.expected)
        << "content: \"" << (c.content ? c.content : "(missing)") << "\"";
  }
}

TEST(AgentServerPort, EmptyFolderGivesZeroAndTheFileIsReadAfresh) {
  EXPECT_EQ(load_agent_server_port("", 4196), 0);
  ServerFolder folder;
  folder.write("5001");
  EXPECT_EQ(load_agent_server_port(folder.path(), 4196), 5001);
  folder.write("5002\n");
  // The second value shows that nothing is cached between calls.
  EXPECT_EQ(load_agent_server_port(folder.path(), 4196), 5002);
}

TEST(AgentServerPort, OnlyTheStartOfARegularFileIsRead) {
  ServerFolder folder;
  const fs::path file = fs::path(folder.path()) / "data" / "server.port";
  // Digits past the first 64 KiB are never seen.
  folder.write(std::string(64 * 1024, ' ') + "5555");
  EXPECT_EQ(load_agent_server_port(folder.path(), 4096), 4096);
  // 65532 spaces and four digits fill 65536 bytes exactly, so the last digit is the last byte
  // read.
  folder.write(std::string(64 * 1024 - 4, ' ') + "5555");
  EXPECT_EQ(load_agent_server_port(folder.path(), 4096), 5555);
  // A FIFO without a writer would block an ordinary open for ever.
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(load_agent_server_port(folder.path(), 4096), 4096);
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(load_agent_server_port(folder.path(), 4196), 4196);
}

TEST(AgentServerPort, PortRule) {
  ServerFolder opencode, antigravity;
  opencode.write("  5123\r\n");
  antigravity.write("6123");
  {
    AgentFolders folders(opencode.path(), antigravity.path());
    for (int port : {4096, 4196, 5123, 6123}) EXPECT_TRUE(is_agent_server_port(port)) << port;
    // 41960 and 409 would pass if ports were compared as text prefixes.
    for (int port : {0, -4096, 41960, 409, 5124, 80})
      EXPECT_FALSE(is_agent_server_port(port)) << port;
  }
  {
    AgentFolders none("", "");
    // The two fixed ports count without a folder; 5123 counted above just because a port file
    // named it.
    EXPECT_TRUE(is_agent_server_port(4096));
    EXPECT_TRUE(is_agent_server_port(4196));
    EXPECT_FALSE(is_agent_server_port(5123));
  }
}

}  // namespace
}  // namespace kelvaris
