// "/api/update/check" and "/api/update/install" of the running headless
// program over real sockets, against the update feed fake over TLS (manifests
// signed at test time) and the fake window's question.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/core/helpers.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/headless_process.h"
#include "tests/fakes/update_feed_fake.h"

namespace kelvaris {
namespace {

namespace fs = std::filesystem;
using fakes::FakeServer;
using fakes::Reply;
using nlohmann::json;
using testing::exchange_raw;
using testing::HeadlessProcess;

// The feed fake answers by path, so this and installer_path must be exactly the paths the host
// asks for. Build 6, for example, is served at /updates/linux-x64/6/Kelvaris-Setup.sh.
constexpr const char* manifest_path = "/updates/linux-x64/stable.json";

std::string installer_path(int build) {
  return "/updates/linux-x64/" + std::to_string(build) + "/Kelvaris-Setup.sh";
}

// Each test gets its own feed, scratch folder and host. The host is not started by SetUp: a test
// calls start() itself, so that it can choose where connections to the feed go.
class UpdateRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X characters, so this must be a writable array
    // and not a pointer to a literal. The name is copied into scratch_ only after that.
    char name[] = "/tmp/kelvaris-update-api-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    scratch_ = name;
    window_file_ = scratch_ + "/window.json";
    marker_ = scratch_ + "/marker";
  }
  void TearDown() override {
    // The host goes first because it uses the window file and the marker path inside the scratch
    // folder, and it must not be running while that folder is removed.
    host_.reset();
    fs::remove_all(scratch_);
  }

  // Everything the host needs to reach the fakes travels in its environment. Connections for
  // kelvaris.example:443 are redirected to the feed fake, whose certificate and manifest key are
  // the test ones. The proxy variables are emptied so that no proxy setting can divert those
  // connections.
  void start(const std::string& connect_to = "") {
    host_ = std::make_unique<HeadlessProcess>(
        KELVARIS_HEADLESS_PATH,
        std::map<std::string, std::string>{
            {"KELVARIS_CA_BUNDLE", fakes::test_ca_file()},
            {"KELVARIS_CONNECT_TO",
             connect_to.empty() ? feed_.connect_to("kelvaris.example", 443) : connect_to},
            {"KELVARIS_UPDATE_FEED_KEY", fakes::test_feed_key().blob_hex()},
            {"KELVARIS_FAKE_WINDOW", window_file_},
            {"KELVARIS_TEST_INSTALLER_MARKER", marker_},
            {"https_proxy", ""},
            {"HTTPS_PROXY", ""},
            {"all_proxy", ""},
            {"ALL_PROXY", ""}});
    ASSERT_TRUE(host_->ready());
  }

  // Replaces the whole file, so questions and a close request recorded earlier are gone. Tests use
  // this to start a case from zero as well as to set the answer.
  void set_window(const json& state) { std::ofstream(window_file_) << state.dump(); }
  // With exceptions turned off, text that is not JSON gives a discarded value. contains() is then
  // simply false, but value() throws on anything that is not an object, so tests that use value()
  // call set_window first.
  json window() const { return json::parse(load_file_bytes(window_file_), nullptr, false); }

  // Publishes a manifest for `build` whose installer the feed serves.
  void publish(int build, const std::string& installer) {
    feed_.on("GET", manifest_path,
             Reply::json(200, fakes::signed_manifest(fakes::update_payload(build, "1.3.0", installer))));
    feed_.on("GET", installer_path(build), Reply::text(200, installer, "application/octet-stream"));
  }

  // Returns only the body, everything after the first blank line; the 4 skips "\r\n\r\n". The HTTP
  // status is not looked at. A reply without a blank line gives "<no reply>", which matches no
  // expected JSON.
  std::string call(const std::string& method, const std::string& target, const std::string& body,
                   const std::string& profile = "1") {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(host_->port()) + "\r\n";
    request += "X-Kelvaris-Desktop: " + host_->token() + "\r\nX-Kelvaris-Profile: " + profile +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string raw = exchange_raw(host_->port(), request, false, 30000);
    const std::size_t end = raw.find("\r\n\r\n");
    return end == std::string::npos ? "<no reply>" : raw.substr(end + 4);
  }
  std::string check() { return call("GET", "/api/update/check", ""); }
  std::string install(const std::string& body) { return call("POST", "/api/update/install", body); }

  // Counts over the whole life of the feed, not since the last case. Each comparison adds 0 or 1.
  std::size_t requests_for(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : feed_.requests()) n += r.path() == path;
    return n;
  }
  std::string updates_folder() const { return host_->home() + "/Kelvaris/updates"; }

  FakeServer feed_{/*tls=*/true};
  std::unique_ptr<HeadlessProcess> host_;
  std::string scratch_, window_file_, marker_;
};

// Replies are compared as whole strings. The JSON library writes object keys in alphabetical
// order, which is why "error" stands before "ok" here.
const std::string unpublished = R"({"error":"unpublished","ok":false})";
const std::string network = R"({"error":"network","ok":false})";
const std::string failed = R"({"error":"verification_failed","ok":false})";

TEST_F(UpdateRoutes, CheckTellsWhetherANewerBuildIsOffered) {
  start();
  const std::string installer = fakes::fake_installer_script(2048);
  struct Case {
    // Run just before the request, so one running host sees the feed change from case to case.
    // This relies on a later on() for a path taking the place of the earlier one.
    const char* name;
    std::function<void()> feed;
    std::string target;
    std::string reply;
  };
  const Case cases[] = {
      {"a newer build", [&] { publish(3, installer); }, "check",
       R"({"available":true,"build":3,"ok":true,"version":"1.3.0"})"},
      {"this build", [&] { publish(2, installer); }, "check",
       R"({"available":false,"build":2,"ok":true,"version":"1.3.0"})"},
      {"install of this build answers the check", [&] { publish(2, installer); }, "install",
       R"({"available":false,"build":2,"ok":true,"version":"1.3.0"})"},
      {"manifest 404", [&] { feed_.on("GET", manifest_path, Reply::text(404, "none")); }, "check",
       unpublished},
      {"manifest 500", [&] { feed_.on("GET", manifest_path, Reply::text(500, "down")); }, "check",
       network},
      {"manifest not JSON", [&] { feed_.on("GET", manifest_path, Reply::text(200, "<html>")); },
       "check", failed},
      {"manifest over 8,192 bytes",
       [&] { feed_.on("GET", manifest_path, Reply::text(200, std::string(8193, ' '))); }, "check",
       failed},
  };
  for (const Case& c : cases) {
    c.feed();
    // The install case sends the host's own build, 2. It gets the reply of a check, because there
    // is nothing newer to install.
    EXPECT_EQ(c.target == "check" ? check() : install(R"({"build":2})"), c.reply) << c.name;
  }
  EXPECT_FALSE(window().contains("questions"));
}

TEST_F(UpdateRoutes, RefusedConnectionIsANetworkFailure) {
  // The four parts are the host and port asked for, then the host and port really connected to.
  // Nothing listens on the last one, so the connection is refused before TLS begins.
  start("kelvaris.example:443:127.0.0.1:" + std::to_string(fakes::closed_loopback_port()));
  EXPECT_EQ(check(), network);
}

TEST_F(UpdateRoutes, OneRequestAtATime) {
  start();
  Reply slow = Reply::json(
      200, fakes::signed_manifest(fakes::update_payload(3, "1.3.0", fakes::fake_installer_script(2048))));
  // The delay keeps the first check open long enough for the second to arrive while it is still
  // waiting for the manifest.
  slow.delay_ms = 1500;
  feed_.on("GET", manifest_path, slow);
  auto first = std::async(std::launch::async, [&] { return check(); });
  // Waits until the feed has received the first check's request. Without this the second check
  // could reach the host first, and the two replies would be swapped.
  ASSERT_TRUE(feed_.wait_for_requests(1, 5000));
  const std::string second = check();
  EXPECT_EQ(second, R"({"error":"busy","ok":false})");
  // The refused request must not disturb the running one, which still gets its full answer.
  EXPECT_EQ(first.get(), R"({"available":true,"build":3,"ok":true,"version":"1.3.0"})");
}

TEST_F(UpdateRoutes, InstallRefusalsAskNothingOrFetchNothing) {
  start();
  const std::string installer = fakes::fake_installer_script(4096);
  struct Case {
    const char* name;
    std::string body;
    const char* answer;  // the fake window's answer
    std::string reply;
    std::size_t questions;
    std::size_t installer_requests;
  };
  const Case cases[] = {
      {"another build", R"({"build":5})", "yes", failed, 0, 0},
      {"build as a text", R"({"build":"6"})", "yes", failed, 0, 0},
      {"an array body", R"([6])", "yes", failed, 0, 0},
      {"a number body", "6", "yes", failed, 0, 0},
      {"no JSON", "build=6", "yes", failed, 0, 0},
      {"an empty body", "", "yes", failed, 0, 0},
      {"answered No", R"({"build":6})", "no", R"({"cancelled":true,"ok":true})", 1, 0},
      {"no answer set", R"({"build":6})", nullptr, R"({"cancelled":true,"ok":true})", 1, 0},
  };
  // Published once for all cases, so a valid offer of build 6 is always there. The refusals
  // therefore come from the body or the answer, never from the feed.
  publish(6, installer);
  for (const Case& c : cases) {
    // A null answer writes an empty object, which stands for a window that was given no answer;
    // the host must take that as a No. The rewrite also clears the questions of the case before,
    // so each count starts at 0.
    set_window(c.answer ? json{{"questionAnswer", c.answer}} : json::object());
    EXPECT_EQ(install(c.body), c.reply) << c.name;
    const json state = window();
    EXPECT_EQ(state.value("questions", json::array()).size(), c.questions) << c.name;
    EXPECT_EQ(requests_for(installer_path(6)), c.installer_requests) << c.name;
    EXPECT_FALSE(state.value("closeRequested", false)) << c.name;
  }
  // The file was last reset for the final case, so this is the question asked there. Its text
  // shows that the version comes from the manifest.
  const json question = window()["questions"][0];
  EXPECT_EQ(question["caption"], "Обновление Kelvaris");
  EXPECT_EQ(question["text"],
            "Скачать и установить Kelvaris 1.3.0? Сохраните работу. После проверки пакета "
            "приложение перезапустится.");
  EXPECT_FALSE(fs::exists(updates_folder()));
}

TEST_F(UpdateRoutes, InstallerThatDoesNotMatchIsNeitherWrittenNorStarted) {
  start();
  const std::string installer = fakes::fake_installer_script(4096);
  std::string other = installer;
  // Changes one byte and keeps the length, so the size check passes and only the digest can tell
  // this installer from the published one.
  other[3000] = 'y';
  const std::string manifest = fakes::signed_manifest(fakes::update_payload(6, "1.3.0", installer));
  struct Case {
    const char* name;
    Reply reply;
    std::string outcome;
  };
  const Case cases[] = {
      {"one byte over the size", Reply::text(200, installer + "\n"), failed},
      {"one byte short", Reply::text(200, installer.substr(1)), failed},
      {"another digest", Reply::text(200, other), failed},
      {"installer 404", Reply::text(404, "none"), unpublished},
      {"installer 500", Reply::text(500, "down"), network},
  };
  // The manifest stays the same and describes the right installer throughout; only the download
  // changes. One byte more, one byte less and a changed byte all fail verification, while 404 and
  // 500 keep the meanings they have for the manifest.
  feed_.on("GET", manifest_path, Reply::json(200, manifest));
  set_window({{"questionAnswer", "yes"}});
  for (const Case& c : cases) {
    feed_.on("GET", installer_path(6), c.reply);
    EXPECT_EQ(install(R"({"build":6})"), c.outcome) << c.name;
  }
  // Checked once after all five cases: had any of them written a package, the folder would still
  // be there.
  EXPECT_FALSE(fs::exists(updates_folder()));
  EXPECT_FALSE(fs::exists(marker_));
  EXPECT_FALSE(window().value("closeRequested", false));
}

TEST_F(UpdateRoutes, YesStoresVerifiesStartsAndCloses) {
  start();
  // 64 * 1024 + 5 = 65541 bytes, so the download does not end on a round block size and the last
  // few bytes have to be stored too.
  const std::string installer = fakes::fake_installer_script(64 * 1024 + 5);
  publish(6, installer);
  set_window({{"questionAnswer", "yes"}});
  EXPECT_EQ(install(R"({"build":6})"), R"({"installing":true,"ok":true})");
  // The close request is already recorded when the reply arrives, so no waiting is needed here,
  // unlike for the marker below.
  EXPECT_TRUE(window().value("closeRequested", false));

  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(updates_folder())) folders.push_back(entry.path());
  ASSERT_EQ(folders.size(), 1u);
  const std::string folder = folders[0].string();
  const std::string name = folders[0].filename().string();
  // 64 hex digits stand for 32 bytes.
  EXPECT_EQ(name.size(), 64u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat info{};
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(updates_folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((folder + "/Kelvaris-Setup.sh").c_str(), &info), 0);
  // Owner read and write, with no execute bit, so the script cannot be executed directly as a
  // program.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The installer runs as a process of its own and may finish after the reply. This polls for up
  // to 500 * 20 ms = 10 s and stops as soon as the marker exists.
  for (int i = 0; i < 500 && !fs::exists(marker_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<std::string> lines;
  std::istringstream in(load_file_bytes(marker_));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Asserted before the lines are indexed, since a shorter marker would make the accesses below
  // run past the end.
  ASSERT_EQ(lines.size(), 7u) << load_file_bytes(marker_);
  EXPECT_EQ(lines[0], "/SILENT");
  EXPECT_EQ(lines[1], "/NORESTART");
  EXPECT_EQ(lines[2], "/KELVARISUPDATE=1");
  // Both sides are resolved first, so a symbolic link in the path does not make the same folder
  // look different.
  EXPECT_EQ(fs::canonical(lines[3]), fs::canonical(folder));
  // Ties the script that ran to the published bytes: the digest in the marker must be that of the
  // installer the feed served.
  EXPECT_EQ(lines[4], encode_hex(compute_sha256(installer)));
  EXPECT_EQ(lines[5], lines[6]) << "leads a session of its own";
  EXPECT_NE(lines[5], std::to_string(host_->pid()));
}

}  // namespace
}  // namespace kelvaris
