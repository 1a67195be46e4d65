// Model-server discovery and start: the pure pieces (addresses, the server
// log, the kernel's listener tables, the candidate order, the child's
// environment, the program search) and the port sweep on real sockets.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "integrations/model_servers.h"
#include "platform/loopback_ports.h"
#include "platform/net.h"
#include "tests/support/temp_folder.h"

namespace kelvaris {
namespace {

using nlohmann::json;
using testing::ScopedEnv;
using testing::TempFolder;

// An address without a port gets 11434, and wildcard hosts become the loopback address of their
// family. The scheme is matched in any case, while the host keeps its spelling. A port is read as
// decimal, so 01143 becomes 1143, and must lie from 1 to 65535. A /v1 path is cut off; other
// paths, user names, https and hosts outside loopback give an empty string.
TEST(ModelServerAddress, NormalisesOnlyLoopbackHttpAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"127.0.0.1:11435", "http://127.0.0.1:11435"},
      {"localhost", "http://localhost:11434"},
      {"http://0.0.0.0:8080/v1/", "http://127.0.0.1:8080"},
      {"[::]", "http://[::1]:11434"},
      {"HTTP://LocalHost:01143", "http://LocalHost:1143"},
      {"http://[::1]:0", ""},
      {"https://127.0.0.1:11434", ""},
      {"http://127.0.0.1:11434/api", ""},
      {"http://10.0.0.5:11434", ""},
      {"http://127.0.0.1:65536", ""},
      {"http://127.0.0.1:65535", "http://127.0.0.1:65535"},
      {"http://user@127.0.0.1:1", ""},
      {"http://127.0.0.1:1/v1/x", ""},
      {"127.1.2.3", "http://127.1.2.3:11434"},
      {"1", ""},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(normalize_model_server_url(input), expected) << input;
}

TEST(ModelServerLog, TheLastListeningLineOfTheTailDecides) {
  EXPECT_EQ(ollama_log_address_in("time=1 msg=\"Listening on 127.0.0.1:11434 (version 0.9)\"\n"
                                  "time=2 msg=\"Listening on [::1]:11500 (version 0.9)\"\n"),
            "http://[::1]:11500");
  // The words are matched in any case, and the wildcard address is turned into one that can be
  // connected to.
  EXPECT_EQ(ollama_log_address_in("LISTENING ON 0.0.0.0:9000\n"), "http://127.0.0.1:9000");
  // A last line on port 0 wins over an earlier valid one and gives nothing.
  EXPECT_EQ(ollama_log_address_in("Listening on 127.0.0.1:11434\nListening on 127.0.0.1:0\n"), "");
  EXPECT_EQ(ollama_log_address_in("Listening on 10.1.1.1:11434\n"), "");
  EXPECT_EQ(ollama_log_address_in(""), "");
  // Only the last 128 KiB are read: a line before them does not count.
  std::string log = "Listening on 127.0.0.1:4000\n";
  // With its line end this filler is exactly 131,072 bytes, so the tail starts right after the
  // first line and leaves it out.
  log += std::string(131072 - 1, 'x') + "\n";
  EXPECT_EQ(ollama_log_address_in(log), "");
  log += "Listening on 127.0.0.1:4001\n";
  EXPECT_EQ(ollama_log_address_in(log), "http://127.0.0.1:4001");
}

TEST(ModelServerLog, IsReadFromTheDataFolder) {
  TempFolder data;
  ScopedEnv xdg("XDG_DATA_HOME", data.path());
  // A missing log file gives an empty address, not an error.
  EXPECT_EQ(load_ollama_log_address(), "");
  std::filesystem::create_directories(data / "Ollama");
  // The stream is a temporary, closed at the end of the statement, so the line is on disk before
  // it is read.
  std::ofstream(data / "Ollama/server.log") << "Listening on 127.0.0.1:12345\n";
  EXPECT_EQ(load_ollama_log_address(), "http://127.0.0.1:12345");
}

TEST(ModelServerListeners, KernelTableRowsBecomeLoopbackUrls) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n"
      "   0: 0100007F:2CAA 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000\n"
      "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000\n"
      "   2: 0100007F:0016 0100007F:A000 01 00000000:00000000 00:00000000 00000000  1000\n"
      "   3: 0500000A:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000\n"
      "   4: 0200007F:3000 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000\n"
      "   5: garbage\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st\n"
      "   0: 00000000000000000000000001000000:2CAA 00000000000000000000000000000000:0000 0A\n"
      "   1: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A\n"
      "   2: 0000000000000000FFFF00000100007F:1234 00000000000000000000000000000000:0000 0A\n"
      "   3: 00000000000000000000000001000000:0050 00000000000000000000000001000000:9000 01\n";
  const auto v4 = platform::parse_tcp_listeners(tcp, false);
  const auto v6 = platform::parse_tcp_listeners(tcp6, true);
  // Only rows in state 0A, listening, are kept. Of the IPv4 rows, the one in state 01 and the
  // garbage line drop out, leaving four of six; of the IPv6 rows, the last is in state 01, leaving
  // three.
  ASSERT_EQ(v4.size(), 4u);
  ASSERT_EQ(v6.size(), 3u);
  // Addresses and ports are hexadecimal, so 2CAA is 11434 and 1F90 is 8080. Wildcard listeners
  // turn into the loopback address of their own family. The IPv4 row on port 0050 and the IPv6 row
  // on port 1234 were parsed as listeners but give no URL. IPv4 results come before IPv6 ones.
  EXPECT_EQ(loopback_listener_urls(v4, v6),
            (std::vector<std::string>{"http://127.0.0.1:11434", "http://127.0.0.1:8080",
                                      "http://127.0.0.2:12288", "http://[::1]:11434",
                                      "http://[::1]:8080"}));
}

// Each source has its own port, so the position of a port in the result tells which source put it
// there. The repeats are deliberate: 11434 is also a fixed address, and 5000 is both a listener
// and a scan result. The fixed addresses are tried whatever the sources hold.
class ModelServerCandidates : public ::testing::Test {
 protected:
  CandidateSources sources() const {
    CandidateSources s;
    s.host_setting = "http://127.0.0.1:2000";
    s.last_url = "http://127.0.0.1:3000";
    s.log_address = "http://127.0.0.1:4000";
    s.listeners = {"http://127.0.0.1:5000", "http://127.0.0.1:11434", "http://[::1]:5000"};
    s.scan_ipv4 = {"http://127.0.0.1:6000", "http://127.0.0.1:5000"};
    s.scan_ipv6 = {"http://[::1]:6000"};
    return s;
  }
  const std::vector<std::string> fixed{"http://127.0.0.1:11434", "http://[::1]:11434",
                                       "http://127.0.0.1:8080", "http://[::1]:8080"};
};

TEST_F(ModelServerCandidates, FollowTheirSourcesInOrderWithoutRepeats) {
  // The order is the requested root, the host setting, the saved last URL, the request's lastUrl,
  // the log address, the fixed four, the known URLs and then the listeners. Port 6000 is absent
  // because scan results count only with scanAll.
  std::vector<std::string> expected{"http://127.0.0.1:7000", "http://127.0.0.1:2000",
                                    "http://127.0.0.1:3000", "http://127.0.0.1:9000",
                                    "http://127.0.0.1:4000"};
  expected.insert(expected.end(), fixed.begin(), fixed.end());
  expected.insert(expected.end(), {"http://localhost:1", "http://127.0.0.1:5000", "http://[::1]:5000"});
  // Among the known URLs, the number and the unusable text are skipped, and 7000 is already in the
  // list as the root.
  EXPECT_EQ(model_server_candidates(json{{"root", "127.0.0.1:7000/v1"},
                                         {"lastUrl", "http://127.0.0.1:9000/"},
                                         {"knownUrls", {"localhost:1", 5, "bad", "http://127.0.0.1:7000"}}},
                                    sources()),
            expected);
}

TEST_F(ModelServerCandidates, TheDefaultRootIsNotPutFirst) {
  // Both spellings of the default address lose the first place that any other root gets, so the
  // host setting leads.
  for (const char* root : {"http://127.0.0.1:11434/v1", "http://localhost:11434"}) {
    const auto list = model_server_candidates(json{{"root", root}}, sources());
    EXPECT_EQ(list.front(), "http://127.0.0.1:2000") << root;
  }
  // localhost is still probed, fifth in line (after host, last URL, log... no lastUrl here).
  const auto list = model_server_candidates(json{{"root", "http://localhost:11434"}}, sources());
  // Index 2 comes right after the host setting on 2000 and the saved last URL on 3000.
  EXPECT_EQ(list[2], "http://localhost:11434");
}

TEST_F(ModelServerCandidates, KnownUrlsCountOnlyAsAnArrayOfTheFirst128) {
  CandidateSources none;
  json known = json::array();
  // Ports run from 20001 to 20200. The cut after 128 entries makes 20128 the last one, behind the
  // four fixed addresses.
  for (int i = 1; i <= 200; ++i) known.push_back("http://127.0.0.1:" + std::to_string(20000 + i));
  const auto list = model_server_candidates(json{{"knownUrls", known}}, none);
  ASSERT_EQ(list.size(), fixed.size() + 128);
  EXPECT_EQ(list.back(), "http://127.0.0.1:20128");
  // A single string or an object is ignored as a whole, even though each holds a valid address.
  for (const json& other : {json("http://127.0.0.1:20001"), json{{"a", "http://127.0.0.1:20001"}}})
    EXPECT_EQ(model_server_candidates(json{{"knownUrls", other}}, none), fixed);
}

TEST_F(ModelServerCandidates, AFullScanAddsItsPortsAndLeavesTheLastUrlOut) {
  // Port 3000, the saved last URL, is missing here on purpose. After the fixed four come the
  // listeners, then the scan results, where the second 5000 is dropped as a repeat.
  auto expected = std::vector<std::string>{"http://127.0.0.1:2000", "http://127.0.0.1:4000"};
  expected.insert(expected.end(), fixed.begin(), fixed.end());
  expected.insert(expected.end(), {"http://127.0.0.1:5000", "http://[::1]:5000",
                                   "http://127.0.0.1:6000", "http://[::1]:6000"});
  EXPECT_EQ(model_server_candidates(json{{"scanAll", true}}, sources()), expected);
  // Strict probes the root alone, a scan or not; an unusable root means nothing.
  EXPECT_EQ(model_server_candidates(json{{"scanAll", true}, {"strict", true}, {"root", "localhost:9"}},
                                    sources()),
            (std::vector<std::string>{"http://localhost:9"}));
  // A strict request with a root outside loopback gives an empty list and does not fall back to
  // the fixed addresses.
  EXPECT_TRUE(model_server_candidates(json{{"strict", true}, {"root", "10.0.0.1"}}, sources()).empty());
}

TEST(OllamaStart, EnvironmentReplacesOllamaHostAndSortsIgnoringCase) {
  // Both spellings of the old variable are removed, and the new value is the address without its
  // scheme. The whole name has to match, so OLLAMA_HOSTNAME stays. Sorting by plain bytes would
  // put the lower-case apple last instead of first.
  EXPECT_EQ(build_ollama_environment("http://[::1]:11434",
                                     {"PATH=/bin", "ollama_host=x", "HOME=/h", "Ollama_Host=y",
                                      "OLLAMA_HOSTNAME=z", "apple=1", "OLLAMA_MODELS=/m"}),
            (std::vector<std::string>{"apple=1", "HOME=/h", "OLLAMA_HOST=[::1]:11434",
                                      "OLLAMA_HOSTNAME=z", "OLLAMA_MODELS=/m", "PATH=/bin"}));
}

TEST(OllamaStart, TheProgramIsSearchedOnlyInAbsoluteFolders) {
  TempFolder home, bin, work;
  // Points the home folder at an empty one, so that a program installed for the real user cannot
  // be found.
  ScopedEnv home_env("HOME", home.path());
  const auto plant = [](const std::string& path) {
    std::ofstream(path) << "#!/bin/sh\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  };
  if (std::filesystem::exists("/usr/local/bin/ollama")) GTEST_SKIP() << "a real program is installed";
  // Planted in the folder that becomes the current one, so a search through a relative PATH entry
  // would find it.
  plant(work / "ollama");
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(work.path());
  {
    // An empty entry and "." both mean the current folder.
    ScopedEnv path_env("PATH", std::string(":.:relative:") + bin.path());
    EXPECT_EQ(find_ollama_exe(), "");
    // A file of the right name without execute permission must be passed over.
    std::ofstream(bin / "ollama") << "not executable";
    EXPECT_EQ(find_ollama_exe(), "");
    std::filesystem::create_directories(bin / "sub/ollama");
    plant(bin / "ollama");
    EXPECT_EQ(find_ollama_exe(), bin / "ollama");
    std::filesystem::create_directories(home / ".local/bin");
    plant(home / ".local/bin/ollama");
    // The copy under the home folder now wins over the one in PATH, which is still there.
    EXPECT_EQ(find_ollama_exe(), home / ".local/bin/ollama");
  }
  // The current folder belongs to the whole process and must be put back before the temporary work
  // folder goes away.
  std::filesystem::current_path(old_cwd);
}

TEST(OllamaStart, ProtocolCheckNeedsOkAndTheProtocolAnywhere) {
  const json both{{"ok", true},
                  {"servers", {{{"protocol", "llamacpp"}}, {{"protocol", "ollama"}}}}};
  // An empty protocol accepts a server of any kind; a named one may match any entry, here the
  // second.
  EXPECT_TRUE(has_server_with_protocol("", both));
  EXPECT_TRUE(has_server_with_protocol("ollama", both));
  EXPECT_FALSE(has_server_with_protocol("ollama", json{{"ok", true}, {"servers", {{{"protocol", "llamacpp"}}}}}));
  EXPECT_FALSE(has_server_with_protocol("", json{{"ok", false}, {"servers", json::array()}}));
}

// The sweep on real sockets: it finds a listener, and it still tries every
// port when descriptors are short instead of skipping the ones it could not open.
TEST(LoopbackSweep, TriesEveryPortEvenWithFewDescriptors) {
  // Passed in as 0 and then holds the port that was really opened. The listener stays open to the
  // end, so the sweep has something to find.
  int port = 0;
  net::UniqueSocket listener(net::listen_on_loopback(port));
  ASSERT_TRUE(listener.valid());
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // The first pass uses the limit in force, the second only 160 descriptors, far fewer than there
  // are ports.
  for (rlim_t soft : {old.rlim_cur, static_cast<rlim_t>(160)}) {
    rlimit limit = old;
    // A soft limit may not exceed the hard one. The hard limit is left alone, so the old soft
    // limit can be set again afterwards.
    limit.rlim_cur = std::min(soft, old.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> open;
    const int tried = platform::scan_loopback_ports(false, open);
    // Restored before the checks, so that a failure report or a later test does not run short of
    // descriptors.
    setrlimit(RLIMIT_NOFILE, &old);
    // Ports 1 to 65535 all count as tried, under the low limit as well.
    EXPECT_EQ(tried, 65535) << soft;
    EXPECT_NE(std::find(open.begin(), open.end(), port), open.end()) << soft;
  }
  EXPECT_NE(platform::reserve_loopback_port(), 0);
}

}  // namespace
}  // namespace kelvaris
