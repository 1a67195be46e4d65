// Local model servers over real sockets: the probe of each kind of server
// (the fakes), and "/api/ollama/start" of the running headless program with a
// fake `ollama` first on its PATH: every reply byte for byte, a started server
// that outlives the program, concurrent starts and full scans.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "integrations/model_servers.h"
#include "platform/loopback_ports.h"
#include "tests/fakes/headless_process.h"
#include "tests/fakes/model_server_fake.h"
#include "tests/support/temp_folder.h"

namespace kelvaris {
namespace {

using fakes::FakeServer;
using fakes::LlamaCppFake;
using fakes::OllamaFake;
using fakes::Reply;
using nlohmann::json;
using testing::HeadlessProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A body of exactly `size` bytes that parses as {"models":[],"pad":"..."}.
std::string padded_tags(std::size_t size) {
  const std::string head = R"({"models":[],"pad":")", tail = R"("})";
  // The filler takes what the fixed text leaves: the head is 20 bytes and the tail 2, so a size of
  // 1048576 gets 1048554 x's. A size below 22 would wrap the unsigned subtraction, so only larger
  // ones may be asked for.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Calls the probe directly in the test process, with no headless program between. The first two
// entries are compared as dumped text: objects keep their keys sorted, so the order written here
// does not matter, while a number that turned from 1 into 1.0 would still show.
TEST(ModelServerProbe, TellsEachKindOfServerApart) {
  OllamaFake ollama({"llama3:latest", "qwen3:8b"});
  const json entry = probe_model_server(ollama.url());
  const json expected_ollama = {
      {"url", ollama.url()},
      {"protocol", "ollama"},
      {"version", "0.9.1"},
      {"models",
       {{{"name", "llama3:latest"}, {"model", "llama3:latest"}, {"size", 1}},
        {{"name", "qwen3:8b"}, {"model", "qwen3:8b"}, {"size", 1}}}}};
  EXPECT_EQ(entry.dump(), expected_ollama.dump());

  LlamaCppFake llama;
  // Six entries of which two survive: "a.gguf" and "c.gguf", whose owners are "llamacpp" and
  // "llama.cpp". The others fall out for a foreign owner, an id that is a number, an entry that is
  // not an object, and an owner spelled with capitals, so the owner is matched by case.
  llama.server().on("GET", "/v1/models",
                    Reply::json(200, R"({"data":[{"id":"a.gguf","owned_by":"llamacpp"},{"id":"b","owned_by":"openai"},)"
                                     R"({"id":7,"owned_by":"llamacpp"},"x",{"id":"c.gguf","owned_by":"llama.cpp"},)"
                                     R"({"id":"d","owned_by":"LlamaCpp"}]})"));
  const json expected_llama = {
      {"url", llama.url()}, {"protocol", "llamacpp"}, {"models", {{{"name", "a.gguf"}}, {{"name", "c.gguf"}}}}};
  EXPECT_EQ(probe_model_server(llama.url()).dump(), expected_llama.dump());

  struct Case {
    const char* what;
    // A case names only the paths it changes. The first one replaces "/api/tags" alone and relies
    // on the fake still answering "/api/version" by itself.
    std::vector<std::pair<std::string, Reply>> routes;  // on an Ollama fake
    // True when the probe must give an object for the server.
    bool listed;
  };
  // The pieces join into valid JSON followed by spaces, so only the time can make the probe refuse
  // it: eight pieces with 350 ms between them need at least 7 x 350 = 2450 ms.
  Reply slow_body = Reply::stream({"{\"models\":", "[", "]", "}", " ", " ", " ", " "}, 350);
  Reply late_head = Reply::json(200, R"({"models":[]})");
  // The body is the smallest valid list, which leaves the 700 ms before the head as the only
  // reason for a refusal.
  late_head.delay_ms = 700;
  // The two padded bodies pin the size limit from both sides: 1048576 bytes are still accepted and
  // 1048577 are not. The second case shows that failing Ollama tags do not end the probe, since
  // the llama.cpp list is tried afterwards.
  const std::vector<Case> cases = {
      {"version without tags", {{"/api/tags", Reply::json(404, "{}")}}, false},
      {"version without tags, then llama.cpp models",
       {{"/api/tags", Reply::json(500, "{}")},
        {"/v1/models", Reply::json(200, R"({"data":[{"id":"m","owned_by":"llamacpp"}]})")}},
       true},
      {"only other owners", {{"/api/version", Reply::json(404, "{}")},
                             {"/v1/models", Reply::json(200, R"({"data":[{"id":"m","owned_by":"vllm"}]})")}}, false},
      {"version of another type", {{"/api/version", Reply::json(200, R"({"version":1})")}}, false},
      {"1 MiB of tags", {{"/api/tags", Reply::json(200, padded_tags(1048576))}}, true},
      {"1 MiB and one byte", {{"/api/tags", Reply::json(200, padded_tags(1048577))}}, false},
      {"a body that takes over 2 s", {{"/api/tags", slow_body}}, false},
      {"a head after 700 ms", {{"/api/tags", late_head}}, false},
      {"a redirect", {{"/api/tags", Reply::redirect(302, "/elsewhere")}}, false},
      {"not JSON", {{"/api/tags", Reply::text(200, "models")}}, false},
  };
  for (const Case& c : cases) {
    // A new fake for each case, so that no route replaced by an earlier case remains.
    OllamaFake fake;
    for (const auto& [path, reply] : c.routes) fake.server().on("GET", path, reply);
    EXPECT_EQ(probe_model_server(fake.url()).is_object(), c.listed) << c.what;
  }
  EXPECT_TRUE(probe_model_server("http://127.0.0.1:" + std::to_string(fakes::closed_loopback_port())).is_null());
}

// Each test gets its own program, whose PATH begins with a folder holding the fake under the name
// "ollama". The test steers the fake through a mode file and learns what was launched from the
// lines the fake records; both files lie in the work folder.
class OllamaRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves the host pointer null, and TearDown still runs afterwards, so TearDown
    // must not use the host.
    if (std::filesystem::exists("/usr/local/bin/ollama")) GTEST_SKIP() << "a real program is installed";
    std::filesystem::copy_file(KELVARIS_FAKE_OLLAMA_PATH, bin / "ollama");
    host = start(bin.path() + ":/usr/bin:/bin");
  }
  // Runs before the fixture's members are destroyed, so the record file still exists. When nothing
  // was launched there is no file and the loop has nothing to do; a line that did not parse has no
  // "pid" and is passed over.
  void TearDown() override {
    // Every fake started by a test ends here (they outlive the program).
    for (const json& line : records())
      if (line.contains("pid")) ::kill(line["pid"].get<pid_t>(), SIGKILL);
  }
  // The two FAKE_OLLAMA variables are meant for the fake, which gets them through the program that
  // launches it. OLLAMA_HOST is overridden so that a value set on the developer's machine cannot
  // change the default address. The check is an EXPECT because an ASSERT cannot be used in a
  // function that returns a value.
  std::unique_ptr<HeadlessProcess> start(const std::string& path) {
    auto process = std::make_unique<HeadlessProcess>(
        KELVARIS_HEADLESS_PATH, std::map<std::string, std::string>{
                                    {"PATH", path},
                                    {"FAKE_OLLAMA_RECORD", work / "record.jsonl"},
                                    {"FAKE_OLLAMA_MODE_FILE", work / "mode"},
                                    {"OLLAMA_HOST", ""}});
    EXPECT_TRUE(process->ready());
    return process;
  }
  // A file rather than a variable, because the program's environment is fixed once it runs, while
  // a test changes the mode between two launches. Each call replaces the previous text.
  void mode(const std::string& text) { std::ofstream(work / "mode") << text << "\n"; }
  std::vector<json> records() const {
    std::vector<json> lines;
    std::ifstream in(work / "record.jsonl");
    // Parses without exceptions: a damaged line becomes a discarded value and still counts in the
    // size the tests compare.
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line, nullptr, false));
    return lines;
  }
  // Takes the process as a parameter so that a second program, such as the one without Ollama on
  // its PATH, can be asked too. Only the body is returned, so the tests using it say nothing about
  // the HTTP status.
  static std::string post(HeadlessProcess& process, const std::string& target, const std::string& body,
                          bool get = false) {
    std::string request = std::string(get ? "GET " : "POST ") + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(process.port()) + "\r\nX-Kelvaris-Desktop: " + process.token() +
                          "\r\nX-Kelvaris-Profile: 1\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
    return testing::parse_raw_reply(testing::exchange_raw(process.port(), request, false, 60000)).body;
  }
  std::string ask(const json& body) { return post(*host, "/api/ollama/start", body.dump()); }
  static std::string free_url() { return "http://127.0.0.1:" + std::to_string(platform::reserve_loopback_port()); }

  // Declared before the host and therefore destroyed after it: the program is gone before the
  // folders it uses are removed.
  testing::TempFolder bin, work;
  std::unique_ptr<HeadlessProcess> host;
};

TEST_F(OllamaRouteTest, RepliesWithEveryReasonByteForByte) {
  // Each body is broken JSON, not an object, or has a setting of the wrong type. A null protocol
  // is refused as well, so null is not the same as leaving the key out.
  for (const char* body : {"[]", "{bad", R"({"strict":"yes"})", R"({"root":5})", R"({"start":1})",
                           R"({"requiredProtocol":null})"})
    EXPECT_EQ(post(*host, "/api/ollama/start", body), R"({"error":"Invalid Ollama settings","ok":false})") << body;

  // Kept for the whole test as the address where nothing answers; no launch in this test is
  // allowed to succeed there.
  const std::string closed = free_url();
  EXPECT_EQ(ask({{"root", closed}, {"strict", true}}),
            R"({"checked":1,"ok":false,"reason":"not_running","servers":[]})");
  // 70000 is above the highest port, 65535, so the address is turned down before any probe:
  // "checked" stays 0, and "start" launches nothing.
  EXPECT_EQ(ask({{"root", "http://127.0.0.1:70000"}, {"strict", true}, {"start", true}}),
            R"({"checked":0,"ok":false,"reason":"invalid_address","servers":[]})");

  // A program that cannot be run: ~/.local/bin comes before PATH.
  std::filesystem::create_directories(host->home() + "/.local/bin");
  // The literal is split because E is a hexadecimal digit: written in one piece, the escape would
  // run on and read as \x7fE.
  std::ofstream(host->home() + "/.local/bin/ollama") << "\x7f" "ELF garbage";
  // With the execute permission set, the file is accepted as the program and the failure comes
  // from running it, not from finding it.
  std::filesystem::permissions(host->home() + "/.local/bin/ollama", std::filesystem::perms::owner_all);
  EXPECT_EQ(ask({{"root", closed}, {"strict", true}, {"start", true}}),
            R"({"address":")" + closed + R"(","checked":1,"ok":false,"reason":"launch_failed","servers":[],"win32Error":8})");
  // Left in place, it would be chosen before the fake in every later start of this test.
  std::filesystem::remove(host->home() + "/.local/bin/ollama");

  // Started: it answers at the address, which it got through OLLAMA_HOST.
  const std::string url = free_url();
  EXPECT_EQ(ask({{"root", url}, {"strict", true}, {"start", true}}),
            R"({"checked":1,"ok":true,"servers":[{"models":[{"model":"llama3:latest","name":"llama3:latest","size":1}],)"
            R"("protocol":"ollama","url":")" + url + R"(","version":"0.9.1-fake"}]})");
  // One record in all: the earlier requests, the failed launch included, never ran the fake.
  ASSERT_EQ(records().size(), 1u);
  const json launch = records()[0];
  EXPECT_EQ(launch["argv"], json::array({bin / "ollama", "serve"}));
  EXPECT_EQ(launch["ollamaHost"], url.substr(7));
  EXPECT_EQ(launch["cwd"], bin.path());

  // One that exits at once is reported long before the 15 s.
  mode("exit:3");
  // A new address is needed, as the server started above still answers at the old one and would be
  // found without a launch.
  const std::string other = free_url();
  const auto begun = Clock::now();
  EXPECT_EQ(ask({{"root", other}, {"strict", true}, {"start", true}}),
            R"({"address":")" + other + R"(","checked":1,"exitCode":3,"ok":false,"reason":"startup_not_ready","servers":[]})");
  EXPECT_LT(Clock::now() - begun, 5s);

  // Without the program anywhere.
  auto bare = start("/usr/bin:/bin");
  EXPECT_EQ(post(*bare, "/api/ollama/start", json{{"root", closed}, {"strict", true}, {"start", true}}.dump()),
            R"({"checked":1,"ok":false,"reason":"not_installed","servers":[]})");
}

// The silent fake keeps running, so unlike the early exit above the reply carries no "exitCode".
// The lower bound shows the wait is not cut short, the upper one leaves 5 s for everything around
// it.
TEST_F(OllamaRouteTest, OneThatNeverAnswersIsGivenFifteenSeconds) {
  mode("silent");
  const std::string url = free_url();
  const auto begun = Clock::now();
  EXPECT_EQ(ask({{"root", url}, {"strict", true}, {"start", true}}),
            R"({"address":")" + url + R"(","checked":1,"ok":false,"reason":"startup_not_ready","servers":[]})");
  const auto took = Clock::now() - begun;
  EXPECT_GE(took, 15s);
  EXPECT_LT(took, 20s);
}

TEST_F(OllamaRouteTest, AStartedServerOutlivesTheProgramAndTwoStartsShareIt) {
  const std::string url = free_url();
  const json body{{"root", url}, {"strict", true}, {"start", true}};
  // Both requests are on their way before either result is read, so the second arrives while the
  // first may still be waiting for its server.
  auto first = std::async(std::launch::async, [&] { return ask(body); });
  auto second = std::async(std::launch::async, [&] { return ask(body); });
  const json a = json::parse(first.get()), b = json::parse(second.get());
  EXPECT_EQ(a["ok"], true) << a.dump();
  EXPECT_EQ(b["ok"], true) << b.dump();
  ASSERT_EQ(records().size(), 1u) << "the second start found the first one's server";
  const pid_t pid = records()[0]["pid"].get<pid_t>();

  // Closing its input is how the program is told to end. The probe after it runs in the test
  // process, so the answer can only come from the server left behind.
  host->close_stdin();
  EXPECT_EQ(host->wait_exit(10000), 0);
  EXPECT_TRUE(probe_model_server(url).is_object());
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The line reads like "4242 (ollama) S 1 ...". The name in parentheses may itself hold spaces or
  // parentheses, so the search goes for the last ")" and skips it and a space; the state letter is
  // then at 0 and the parent's id starts at 2.
  const std::string after = text.substr(text.rfind(')') + 2);
  // Z marks a process that has ended and was not collected. The two checks below add that its
  // parent is neither the test nor the program that launched it.
  EXPECT_NE(after[0], 'Z') << text;
  EXPECT_NE(std::stoi(after.substr(2)), getpid()) << text;
  EXPECT_NE(std::stoi(after.substr(2)), host->pid()) << text;
}

TEST_F(OllamaRouteTest, FullScansFindOddPortsOneAtATimeWithFewDescriptors) {
  OllamaFake ollama;
  LlamaCppFake llama;
  // The desktop session's usual limit, soft and hard.
  const rlimit tight{1024, 1024};
  // Set from outside on the running program. With 65535 ports to try for each address family, 1024
  // descriptors force the scan to work in portions.
  ASSERT_EQ(prlimit(host->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  const std::string scan = json{{"scanAll", true}, {"root", "http://127.0.0.1:11434"}}.dump();
  auto first = std::async(std::launch::async, [&] { return post(*host, "/api/ollama/start", scan); });
  // Gives the first scan time to begin; the second request must then be refused at once instead of
  // queued.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(post(*host, "/api/ollama/start", scan), R"({"ok":false,"reason":"scan_running"})");
  // An ordinary request has to be answered quickly while the scan is still running, so the scan
  // may not hold up the rest of the server.
  const auto asked = Clock::now();
  const std::string info = post(*host, "/api/info", "", true);
  EXPECT_LT(Clock::now() - asked, 250ms);
  EXPECT_NE(info.find("isDesktop"), std::string::npos) << info;
  const json reply = json::parse(first.get());
  EXPECT_EQ(reply["portScan"], (json{{"ipv4", 65535}, {"ipv6", 65535}})) << reply.dump();
  // Only membership is checked, because a scan of every port may also find servers that belong to
  // the machine.
  std::set<std::string> found;
  for (const json& s : reply["servers"]) found.insert(s["url"].get<std::string>() + " " + s["protocol"].get<std::string>());
  EXPECT_TRUE(found.count(ollama.url() + " ollama")) << reply.dump();
  EXPECT_TRUE(found.count(llama.url() + " llamacpp")) << reply.dump();
}

}  // namespace
}  // namespace kelvaris
