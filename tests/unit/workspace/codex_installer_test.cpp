// The Codex CLI's private copy installed from an HTTPS registry fake: the
// road to a copy that runs, every refusal (nothing extracted, run or left
// outside), a stop during the download, and two jobs sharing one download.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "host/core/globals.h"
#include "host/core/helpers.h"
#include "host/core/profile.h"
#include "subscriptions/subscriptions.h"
#include "tests/fakes/fake_server.h"
#include "tests/support/temp_folder.h"
#include "workspace/codex_installer.h"

namespace kelvaris {
namespace {

using fakes::FakeServer;
using fakes::Reply;
using nlohmann::json;
using testing::ScopedEnv;
using testing::TempFolder;

// Every refusal case expects this same text, whether the metadata, the digest, the archive or the
// trial run was at fault.
const char* const kFailure =
    "Codex CLI installation failed. Check network access to registry.npmjs.org and retry.";
// Serves both as the entry's path inside the archive and as its path below codex-runtime once
// installed.
const char* const kBinaryPath = "package/vendor/x86_64-unknown-linux-musl/bin/codex";

// A gzip'd tar of `files` (path -> shell script body), made with bsdtar;
// extra bsdtar arguments before the paths.
std::string make_archive(const TempFolder& scratch, const std::map<std::string, std::string>& files,
                         const std::vector<std::string>& extra = {}) {
  const std::string root = scratch / "tree";
  std::filesystem::remove_all(root);
  std::string paths;
  for (const auto& [path, body] : files) {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + path).parent_path());
    // The temporary stream closes at the end of this statement, so the script is fully on disk
    // before its mode is set and bsdtar reads it.
    std::ofstream(root + "/" + path) << "#!/bin/sh\n" << body << "\n";
    ::chmod((root + "/" + path).c_str(), 0755);
    // Single quotes protect spaces but not a quote inside the path, so paths and options passed in
    // must not contain one.
    paths += " '" + path + "'";
  }
  std::string options;
  for (const std::string& option : extra) options += " '" + option + "'";
  const std::string archive = scratch / "out.tgz";
  const std::string command =
      "cd '" + root + "' && bsdtar -czf '" + archive + "'" + options + paths;
  EXPECT_EQ(std::system(command.c_str()), 0);
  // Each call overwrites the same out.tgz, so the bytes are returned rather than the path. That
  // lets a test hold several archives made in one scratch folder.
  return load_file_bytes(archive);
}

// Gives the form an integrity field needs after its "sha512-" prefix: the raw 64-byte digest, not
// its hex text, as 88 base64 characters. The -w0 matters, since base64 would otherwise break the
// line at 76.
std::string sha512_base64(const std::string& bytes, const TempFolder& scratch) {
  const std::string path = scratch / "digest.bin";
  std::ofstream(path) << bytes;
  const std::string command =
      "openssl dgst -sha512 -binary '" + path + "' | base64 -w0 > '" + path + ".b64'";
  EXPECT_EQ(std::system(command.c_str()), 0);
  return load_file_bytes(path + ".b64");
}

class CodexInstallerTest : public ::testing::Test {
 protected:
  // data_root is a global, so it is pointed at this test's own folder before anything looks for or
  // installs a copy, and cleared again in TearDown.
  void SetUp() override {
    data_root = root_.path();
    set_active_profile_for_tests({"guest", 1}, 0);
    good_archive_ = make_archive(scratch_, {{kBinaryPath, "echo codex-cli 1.2.3"}});
  }
  void TearDown() override { data_root.clear(); }

  // The registry's two documents and the archive, each overridable.
  void serve(const std::string& archive, json latest = nullptr, json version = nullptr) {
    // A null argument means the matching default. The dependency value is an npm alias, and the
    // part after its last @, 1.2.3-linux-x64, is the version whose document is served below.
    if (latest.is_null())
      latest = {{"version", "1.2.3"},
                {"optionalDependencies",
                 {{"@openai/codex-linux-x64", "npm:@openai/codex@1.2.3-linux-x64"}}}};
    // The default integrity is computed from the archive passed in, so a bad archive still passes
    // the digest check and is refused for its own fault.
    if (version.is_null())
      version = {{"dist",
                  {{"tarball", "https://registry.npmjs.org/codex.tgz"},
                   {"integrity", "sha512-" + sha512_base64(archive, scratch_)}}}};
    server_.on("GET", "/@openai/codex/latest", Reply::json(200, latest.dump()));
    server_.on("GET", "/@openai/codex/1.2.3-linux-x64", Reply::json(200, version.dump()));
    server_.on("GET", "/codex.tgz", Reply::text(200, archive, "application/octet-stream"));
  }
  // Counts archive requests only, not the two metadata documents. The count runs over the server's
  // whole life, so a test with several attempts must compare before and after.
  std::size_t downloads() const {
    std::size_t count = 0;
    for (const auto& request : server_.requests()) count += request.path() == "/codex.tgz";
    return count;
  }
  std::string runtime(const std::string& name) const { return data_root + "/codex-runtime/" + name; }

  TempFolder root_, scratch_;
  // Members are built in this order, which matters: the folder must exist before HOME names it,
  // and the server before its address is read for KELVARIS_CONNECT_TO. HOME and PATH are narrowed
  // because a codex found on the machine would leave the installer with nothing to do.
  ScopedEnv home_{"HOME", root_.path()};
  ScopedEnv path_{"PATH", "/usr/bin:/bin"};
  FakeServer server_{true};
  ScopedEnv ca_{"KELVARIS_CA_BUNDLE", fakes::test_ca_file()};
  ScopedEnv to_{"KELVARIS_CONNECT_TO", server_.connect_to("registry.npmjs.org", 443)};
  std::string good_archive_;
};

TEST_F(CodexInstallerTest, InstallsACopyThatRuns) {
  serve(good_archive_);
  RuntimeJob job;
  install_codex_cli(job);
  // The installer leaves the job in this status when it returns; it does not move it on itself.
  EXPECT_EQ(job.status, "installing");
  EXPECT_EQ(job.trace, json::array({"Installing the official Codex CLI\u2026"}));
  EXPECT_EQ(find_codex_exe(), runtime(kBinaryPath));
  EXPECT_EQ(load_file_bytes(runtime("installed.ok")), "1.2.3");
  // Runs the installed script for real, which shows that the executable bit survived packing and
  // extraction.
  const json run = run_cli_process({"--version"}, "", {}, false, find_codex_exe(), false, nullptr,
                                   false, 10000);
  EXPECT_EQ(run["output"], "codex-cli 1.2.3\n");
  // Found now: a later job installs nothing.
  RuntimeJob later;
  install_codex_cli(later);
  // A new job begins as "starting", so an unchanged status shows that the second call returned
  // before announcing an install.
  EXPECT_EQ(later.status, "starting");
  EXPECT_EQ(downloads(), 1u);
}

TEST_F(CodexInstallerTest, RefusalsLeaveNothingUsable) {
  const std::string bad_version = make_archive(scratch_, {{kBinaryPath, "exit 3"}});
  // The -s rule renames the entry x to ../x inside the archive while the file on disk stays x. The
  // codex entry itself is fine, so only the escaping path can cause the refusal.
  const std::string escaping =
      make_archive(scratch_, {{kBinaryPath, "echo ok"}, {"x", "echo x"}}, {"-s", ",^x$,../x,"});
  // Each of the next three documents breaks one rule. Here the integrity has the right prefix and
  // only the host is wrong, so the refusal must come from the URL.
  const json dist_other_host = {
      {"dist", {{"tarball", "https://evil.example/codex.tgz"}, {"integrity", "sha512-x"}}}};
  const json dist_http = {
      {"dist", {{"tarball", "http://registry.npmjs.org/codex.tgz"}, {"integrity", "sha512-x"}}}};
  const json dist_no_sha512 = {
      {"dist", {{"tarball", "https://registry.npmjs.org/codex.tgz"}, {"integrity", "sha1-x"}}}};
  // A well-formed digest of different bytes: the mismatch can only be found once the archive has
  // arrived, hence downloaded is true for this row.
  const json dist_wrong_digest = {
      {"dist",
       {{"tarball", "https://registry.npmjs.org/codex.tgz"},
        {"integrity", "sha512-" + sha512_base64("other bytes", scratch_)}}}};
  struct Case {
    const char* name;
    std::string archive;
    json latest;
    json version;
    bool downloaded;
  };
  const Case cases[] = {
      {"another platform's dependency", good_archive_,
       {{"version", "1.2.3"},
        {"optionalDependencies", {{"@openai/codex-linux-x64", "npm:@openai/codex@1.2.3-win32-x64"}}}},
       nullptr, false},
      {"a dependency that is not a version", good_archive_,
       {{"optionalDependencies", {{"@openai/codex-linux-x64", "npm:@openai/codex@latest-linux-x64"}}}},
       nullptr, false},
      {"a tarball on another host", good_archive_, nullptr, dist_other_host, false},
      {"a tarball over http", good_archive_, nullptr, dist_http, false},
      {"no sha512 integrity", good_archive_, nullptr, dist_no_sha512, false},
      {"a wrong digest", good_archive_, nullptr, dist_wrong_digest, true},
      {"an entry leaving the folder", escaping, nullptr, nullptr, true},
      {"a copy whose --version fails", bad_version, nullptr, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One server handles all the rows, so its request log keeps growing and only the difference
    // belongs to this row.
    const std::size_t before = downloads();
    serve(c.archive, c.latest, c.version);
    RuntimeJob job;
    try {
      install_codex_cli(job);
      ADD_FAILURE() << "installed";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), kFailure);
    }
    EXPECT_EQ(downloads() - before, c.downloaded ? 1u : 0u);
    EXPECT_FALSE(std::filesystem::exists(runtime("package")));
    EXPECT_FALSE(std::filesystem::exists(runtime("installed.ok")));
    // Where ../x would land depends on the folder of extraction: from codex-runtime it is
    // data_root/x, from a folder one level below it is codex-runtime/x. Both places are checked.
    EXPECT_FALSE(std::filesystem::exists(runtime("x")));
    EXPECT_FALSE(std::filesystem::exists(data_root + "/x"));
    EXPECT_EQ(find_codex_exe(), "");
    // Nothing of the attempt stays: no staging folder, no archive.
    for (const auto& entry : std::filesystem::directory_iterator(data_root + "/codex-runtime")) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "install.lock" || name == "profile") << name;
    }
  }
}

TEST_F(CodexInstallerTest, AStopDuringTheDownloadEndsIt) {
  serve(good_archive_);
  // The version document still carries the digest of the good archive, so these 50,000 bytes of
  // 'a' would be refused even if they all arrived. The exception alone therefore does not prove
  // that the stop worked; the time limit below is needed too.
  Reply slow = Reply::stream(std::vector<std::string>(50, std::string(1000, 'a')), 100);
  server_.on("GET", "/codex.tgz", slow);
  RuntimeJob job;
  std::thread stopper([&] {
    // The archive is the third request, after the latest and version documents. The short sleep
    // then lets the body start to flow, so the stop arrives in the middle of it.
    server_.wait_for_requests(3, 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    job.stop_requested = true;
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(install_codex_cli(job), std::runtime_error);
  // The thread holds references to the job and the server, so it must end before they go.
  // EXPECT_THROW catches whatever is thrown, so this line is reached either way.
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_FALSE(std::filesystem::exists(runtime("package")));
}

TEST_F(CodexInstallerTest, TwoJobsShareOneDownload) {
  serve(good_archive_);
  RuntimeJob first, second;
  // Which of the two jobs does the download is left open, so only the shared result is checked. An
  // exception inside this thread would end the whole test program.
  std::thread other([&] { install_codex_cli(second); });
  install_codex_cli(first);
  other.join();
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(find_codex_exe(), runtime(kBinaryPath));
}

}  // namespace
}  // namespace kelvaris
