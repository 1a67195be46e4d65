// The Antigravity and Grok command-line tools against the fake tool: where
// they are found, what their status and quota outputs mean, the Grok request's
// limits and answers, the terminal sign-in, and the agy installer against a
// fake release feed (good, wrong and off-host manifests, two at once).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/core/globals.h"
#include "host/core/profile.h"
#include "subscriptions/cli_tools.h"
#include "subscriptions/subscriptions.h"
#include "tests/fakes/fake_cli.h"
#include "tests/fakes/fake_server.h"
#include "tests/support/temp_folder.h"

namespace kelvaris {
namespace {

namespace fs = std::filesystem;
using fakes::FakeServer;
using fakes::Reply;
using nlohmann::json;
using testing::ScopedEnv;

// Runs the code that finds, probes and starts the agy and grok programs against a fake executable
// that plays back scripted actions and records how it was started. The base fixture points the
// home and data folders into a temporary folder and leaves PATH unset, so no tool is found until a
// test makes one or calls use_fake_path(). A test then scripts the actions, calls the function and
// reads cli_.runs() for the arguments and environment the tool received. The sign-in tests also
// wait for a terminal that starts in the background. The installer tests add a TLS server that
// plays both the update host and the download host.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A private home, data folder and profile; PATH holds only what a test puts
// there.
class CliToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The members are built before SetUp runs, so the environment already points into temp_ here.
    // The data root is a global, so it is set by hand and cleared again in TearDown, or the next
    // test would inherit this test's path.
    data_root = temp_ / "data";
    set_active_profile_for_tests({"guest", 1}, 0);
  }
  void TearDown() override {
    // One sign-in test switches to an account profile, so the guest is put back here for whatever
    // runs next.
    set_active_profile_for_tests({"guest", 1}, 0);
    data_root.clear();
  }
  // An executable (or not) file at `path`, folders made.
  static std::string make_file(const std::string& path, bool executable = true) {
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream closes at the end of this statement, so the content is written before
    // the mode is set. A second call on the same path sets the mode again, which is how the
    // candidate test turns a 0600 file into a 0700 one.
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), executable ? 0700 : 0600);
    return path;
  }
  // A plain assignment would build the new guard first and destroy the old one afterwards, and the
  // old guard's restore would then undo the new PATH.
  void use_fake_path() {
    path_.reset();  // restores the outer value before the new one is set
    path_ = std::make_unique<ScopedEnv>("PATH", cli_.bin());
  }
  std::string error_of(const json& body) {
    // Catches JSON errors as well as the module's own. When nothing is thrown the marker text
    // comes back, so the comparison fails with a readable value.
    try {
      run_grok_request(body);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "(no error)";
  }

  // Has to stay the first member: the guards below build their values from it. Members are
  // destroyed in reverse order, so the environment is restored before the folder goes.
  testing::TempFolder temp_;
  ScopedEnv home_{"HOME", temp_ / "home"};
  ScopedEnv xdg_{"XDG_DATA_HOME", temp_ / "xdg"};
  ScopedEnv agy_bin_{"AGY_BIN", std::nullopt};
  ScopedEnv gemini_home_{"GEMINI_HOME", std::nullopt};
  ScopedEnv grok_home_{"GROK_HOME", std::nullopt};
  // This key and the Gemini one below are planted in the parent so that the tests can check that a
  // started tool does not inherit them.
  ScopedEnv xai_key_{"XAI_API_KEY", "sk-parent"};
  ScopedEnv gemini_key_{"GEMINI_API_KEY", "parent-gemini"};
  // Held by pointer, unlike the other guards, because use_fake_path() replaces it in the middle of
  // a test.
  std::unique_ptr<ScopedEnv> path_ = std::make_unique<ScopedEnv>("PATH", std::nullopt);
  testing::FakeCli cli_{KELVARIS_FAKE_CLI_PATH};
};

TEST_F(CliToolsTest, EachCandidateInTurnFromTheLastToTheFirst) {
  for (const char* provider : {"gemini", "xai"}) EXPECT_EQ(find_cli_exe(provider), "");
  // Both lists run from the lowest priority to the highest, and files made earlier stay in place.
  // A new file must therefore win over its predecessors: home/.local/bin/agy is expected although
  // xdg/Programs/antigravity/bin/agy still exists. The first string of a pair names a variable to
  // set for that step, or is empty.
  const std::vector<std::pair<std::string, std::string>> agy_candidates = {
      {"", temp_ / "xdg/Programs/antigravity/bin/agy"},
      {"", temp_ / "home/.local/bin/agy"},
      {"", temp_ / "home/.gemini/bin/agy"},
      {"GEMINI_HOME", temp_ / "gemini-home/bin/agy"},
      {"", temp_ / "xdg/agy/bin/agy"},
  };
  const std::vector<std::pair<std::string, std::string>> grok_candidates = {
      {"", temp_ / "xdg/Programs/grok/bin/grok"},
      {"", temp_ / "home/.local/bin/grok"},
      {"", temp_ / "home/.grok/bin/grok"},
      {"GROK_HOME", temp_ / "grok-home/bin/grok"},
  };
  // Lives outside the loops so that GEMINI_HOME stays set for the candidate after it.
  // xdg/agy/bin/agy thus has to beat a GEMINI_HOME folder that is in use.
  std::vector<std::unique_ptr<ScopedEnv>> homes;
  for (const auto& [provider, candidates] :
       {std::pair{"gemini", agy_candidates}, std::pair{"xai", grok_candidates}}) {
    for (const auto& [variable, candidate] : candidates) {
      SCOPED_TRACE(candidate);
      // The variable names the tool's home, not its bin folder, hence the two parent steps:
      // gemini-home/bin/agy gives gemini-home.
      if (!variable.empty())
        homes.push_back(std::make_unique<ScopedEnv>(
            variable.c_str(), fs::path(candidate).parent_path().parent_path().string()));
      // A candidate that is not executable, or a folder, does not count.
      make_file(candidate, false);
      // The answer at this point is empty for the first candidate and the previous candidate for
      // later ones, so the test only asks that it is not the new file.
      const std::string before = find_cli_exe(provider);
      EXPECT_NE(before, candidate);
      make_file(candidate);
      EXPECT_EQ(find_cli_exe(provider), candidate);
    }
  }
  // Grok never takes agy's own folder.
  fs::remove_all(temp_ / "xdg/Programs/grok");
  // The places the grok loop filled are emptied first; otherwise one of them would be found and
  // hide whether the agy folder is searched.
  fs::remove_all(temp_ / "home/.local/bin/grok");
  fs::remove_all(temp_ / "home/.grok");
  fs::remove_all(temp_ / "grok-home");
  make_file(temp_ / "xdg/agy/bin/grok");
  EXPECT_EQ(find_cli_exe("xai"), "");

  // PATH (absolute entries only) comes before all of those, AGY_BIN first.
  use_fake_path();
  // The agy files from the loop still exist, so this answer shows that PATH outranks them.
  EXPECT_EQ(find_cli_exe("gemini"), cli_.path("agy"));
  EXPECT_EQ(find_cli_exe("xai"), cli_.path("grok"));
  // A relative AGY_BIN, or one that names a folder, is skipped and the search goes on to PATH
  // instead of failing.
  for (const std::string& ignored : {std::string("relative/agy"), temp_ / "agy-folder"}) {
    fs::create_directories(temp_ / "agy-folder");
    ScopedEnv bin("AGY_BIN", ignored);
    EXPECT_EQ(find_cli_exe("gemini"), cli_.path("agy")) << ignored;
  }
  ScopedEnv bin("AGY_BIN", make_file(temp_ / "own/agy"));
  EXPECT_EQ(find_cli_exe("gemini"), temp_ / "own/agy");
}

TEST_F(CliToolsTest, StatusFromTheRunAndGroksOutput) {
  // A missing tool is a normal answer, with ok true and installed false, not an error.
  EXPECT_EQ(probe_cli_status("xai"), json({{"ok", true}, {"installed", false}, {"connected", false}}));
  use_fake_path();
  struct Case {
    const char* provider;
    json actions;
    bool connected;
  };
  // The agy verdict follows the exit status: silence with a normal exit is connected, while
  // "Logged in" with exit 1 is not. Grok needs more. The exit must be normal, the output must name
  // grok-4.7 or grok-4.6, and neither output stream may hold a sign-in phrase, whatever its letter
  // case. So a list with just grok-4.5 and grok-3 is not connected, and neither is grok-4.7 next
  // to "Authentication REQUIRED" on stderr.
  const std::vector<Case> cases = {
      {"gemini", json::array(), true},
      {"gemini", {{{"print", "Logged in"}}, {{"exit", 1}}}, false},
      {"xai", {{{"print", "grok-4.7\ngrok-4.6\n"}}}, true},
      {"xai", {{{"print", "available: grok-4.6"}}}, true},
      {"xai", {{{"print", "grok-4.5\ngrok-3\n"}}}, false},
      {"xai", {{{"print", "grok-4.7\nYou are NOT Logged In.\n"}}}, false},
      {"xai", {{{"print", "grok-4.7\n"}}, {{"stderr", "Authentication REQUIRED"}}}, false},
      {"xai", {{{"print", "grok-4.7 run `grok login first`"}}}, false},
      {"xai", {{{"print", "grok-4.7\n"}}, {{"exit", 2}}}, false},
  };
  for (const Case& c : cases) {
    cli_.set_actions(c.actions);
    EXPECT_EQ(probe_cli_status(c.provider),
              json({{"ok", true}, {"installed", true}, {"connected", c.connected}}))
        << c.provider << " " << c.actions;
  }
  // The record adds up over the loop, one start per case, so runs[0] is the first gemini case and
  // runs[2] the first xai case. The probe made before the tool was on PATH left no entry.
  const auto runs = cli_.runs();
  ASSERT_EQ(runs.size(), cases.size());
  EXPECT_EQ(runs[0]["program"], "agy");
  EXPECT_EQ(runs[0]["args"], json({"login", "--status"}));
  EXPECT_EQ(runs[2]["program"], "grok");
  EXPECT_EQ(runs[2]["args"], json({"--no-auto-update", "models"}));
  for (const json& run : runs) {
    EXPECT_FALSE(run["env"].contains("XAI_API_KEY"));
    EXPECT_FALSE(run["env"].contains("GEMINI_API_KEY"));
  }
}

TEST_F(CliToolsTest, QuotaReadsTheJsonInsideTheOutput) {
  EXPECT_EQ(get_antigravity_quota(), json({{"ok", true}, {"groups", json::array()}}));
  use_fake_path();
  // Built from parts to keep and parts to drop. Unknown fields such as extra go, and so do values
  // of the wrong type: a nested id, an array as name, a null window. A bucket with nothing left
  // disappears, and a group with no buckets left goes with it, which is what happens to "Empty". A
  // group without a name stays, with an empty name.
  const json usage = {
      {"command",
       {{"data",
         {{"groups",
           {{{"name", "Gemini"},
             {"buckets",
              {{{"id", "pro"},
                {"name", "Pro"},
                {"window", "5h"},
                {"reset_time", "2026-12-18T00:00:00Z"},
                {"remaining_fraction", 0.25},
                {"extra", "dropped"}},
               {{"id", {{"nested", 1}}}, {"name", json::array()}},
               {{"remaining_fraction", 1}, {"window", nullptr}},
               "not a bucket"}}},
            {{"name", "Empty"}, {"buckets", {{{"id", {{"x", 1}}}}}}},
            {{"buckets", {{{"id", "nameless"}}}}},
            "not a group"}}}}}}};
  // The indented dump spans many lines between two lines of plain text, so the reader has to cut
  // the whole object out of the output; reading line by line would not do.
  cli_.set_actions({{{"print", "Checking quota...\n" + usage.dump(2) + "\nDone.\n"}}});
  EXPECT_EQ(get_antigravity_quota(),
            json({{"ok", true},
                  {"groups",
                   {{{"name", "Gemini"},
                     {"buckets",
                      {{{"id", "pro"},
                        {"name", "Pro"},
                        {"window", "5h"},
                        {"reset_time", "2026-12-18T00:00:00Z"},
                        {"remaining_fraction", 0.25}},
                       {{"remaining_fraction", 1}}}}},
                    {{"name", ""}, {"buckets", {{{"id", "nameless"}}}}}}}}));
  ASSERT_EQ(cli_.runs().size(), 1u);
  EXPECT_EQ(cli_.runs()[0]["args"], json({"usage", "--json"}));
  EXPECT_FALSE(cli_.runs()[0]["env"].contains("GEMINI_API_KEY"));

  // Four ways to fail: good JSON with exit 1, no braces, braces in the wrong order, and data that
  // is an array where an object is expected. They give the same empty list as a missing tool, so a
  // caller cannot tell these cases apart from the answer.
  for (const json& actions :
       {json{{{"print", usage.dump()}}, {{"exit", 1}}}, json{{{"print", "no json here"}}},
        json{{{"print", "} {"}}}, json{{{"print", R"({"command":{"data":[]}})"}}}}) {
    cli_.set_actions(actions);
    EXPECT_EQ(get_antigravity_quota(), json({{"ok", true}, {"groups", json::array()}})) << actions;
  }
}

TEST_F(CliToolsTest, GrokRequestLimitsComeBeforeTheRun) {
  EXPECT_EQ(error_of({{"prompt", "hi"}}), "Установите и подключите Grok Build CLI.");
  use_fake_path();
  const std::string size_text = "Запрос к Grok CLI должен содержать от 1 до 24 000 байт.";
  const std::string model_text = "Эта модель недоступна через Grok Build CLI.";
  // One byte over the limit of 24000. An empty prompt and a body without a prompt get the same
  // text, so a missing prompt is treated like an empty one.
  EXPECT_EQ(error_of({{"prompt", std::string(24001, 'a')}}), size_text);
  EXPECT_EQ(error_of({{"prompt", ""}}), size_text);
  EXPECT_EQ(error_of(json::object()), size_text);
  // Model names must match exactly: a capital letter, a trailing space or an empty name is
  // refused. Leaving the key out is allowed, as the calls in GrokAnswers show.
  for (const char* model : {"Grok-4.7", "grok-4.5", "grok-4.7 ", ""})
    EXPECT_EQ(error_of({{"model", model}, {"prompt", "hi"}}), model_text) << model;
  EXPECT_THROW(run_grok_request(json::array({"hi"})), nlohmann::json::type_error);
  EXPECT_TRUE(cli_.runs().empty());

  cli_.set_actions({{{"print", R"({"result":"Ответ"})"}}});
  // 23999 bytes and one more make 24000, the longest prompt accepted. The different last character
  // would show up a prompt that was cut short on its way to the tool.
  const std::string prompt = std::string(23999, 'p') + "!";
  EXPECT_EQ(run_grok_request({{"model", "grok-4.6"}, {"prompt", prompt}}),
            json({{"ok", true}, {"text", "Ответ"}}));
  ASSERT_EQ(cli_.runs().size(), 1u);
  EXPECT_EQ(cli_.runs()[0]["program"], "grok");
  // The full list is compared in order, so adding, dropping or moving a flag that restricts the
  // tool fails here. The prompt travels as one argument after -p.
  EXPECT_EQ(cli_.runs()[0]["args"],
            json({"--no-auto-update", "--model", "grok-4.6", "--output-format", "json",
                  "--permission-mode", "dontAsk", "--sandbox", "read-only", "--tools", "",
                  "--disable-web-search", "--no-subagents", "--no-memory", "-p", prompt}));
  EXPECT_FALSE(cli_.runs()[0]["env"].contains("XAI_API_KEY"));
}

TEST_F(CliToolsTest, GrokAnswers) {
  use_fake_path();
  struct Case {
    json actions;
    std::string expected;  // the text, or the error
  };
  // The first pair of braces in the right order marks the JSON, and text around it is ignored. A
  // reply field that is not a string is passed over, so result 5 gives way to message "m". An
  // empty string still counts as found: result "" ends the search and the text "hidden" is not
  // used. The mere presence of error fails the request, even when it is null. A bad exit status
  // outweighs a good answer.
  const std::vector<Case> cases = {
      {{{{"print", "loading\n{\"text\":\"Привет\"}\ntrailing"}}}, "Привет"},
      {{{{"print", R"({"response":"r","message":"m"})"}}}, "r"},
      {{{{"print", R"({"result":5,"message":"m"})"}}}, "m"},
      {{{{"print", R"({"result":"","text":"hidden"})"}}}, "Grok Build CLI не вернул ответ."},
      {{{{"print", R"({"answer":"x"})"}}}, "Grok Build CLI не вернул ответ."},
      {{{{"print", R"({"is_error":true,"result":"x"})"}}}, "Grok Build CLI вернул ошибку."},
      {{{{"print", R"({"error":null,"result":"x"})"}}}, "Grok Build CLI вернул ошибку."},
      {{{{"print", "{not json}"}}}, "Grok Build CLI вернул ошибку."},
      {{{{"print", "plain text"}}}, "Grok Build CLI не вернул JSON."},
      {{{{"print", "} then {"}}}, "Grok Build CLI не вернул JSON."},
      {{{{"print", R"({"result":"x"})"}}, {{"exit", 3}}},
       "Grok Build CLI не завершил запрос. Проверьте вход и доступность модели."},
  };
  for (const Case& c : cases) {
    cli_.set_actions(c.actions);
    std::string got;
    try {
      // Answers and error texts land in the same string, so one table covers both.
      got = run_grok_request({{"prompt", "hi"}}).value("text", "");
    } catch (const std::exception& error) {
      got = error.what();
    }
    EXPECT_EQ(got, c.expected) << c.actions;
  }
}

class CliLoginTest : public CliToolsTest {
 protected:
  // The fake terminal's start line, once it ran.
  std::optional<json> terminal_run() {
    // The terminal runs apart from the caller, so its record can appear after start_cli_login()
    // has returned. 250 tries 20 ms apart give it about five seconds.
    for (int i = 0; i < 250; ++i) {
      for (const json& run : cli_.runs())
        if (run["program"] == "x-terminal-emulator") return run;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
};

TEST_F(CliLoginTest, OpensTheToolsSignInInATerminal) {
  use_fake_path();
  for (const char* provider : {"gemini", "xai"}) {
    cli_.set_actions(json::array());
    EXPECT_EQ(start_cli_login(provider), json({{"ok", true}, {"cli", true}})) << provider;
    const std::optional<json> run = terminal_run();
    ASSERT_TRUE(run) << provider;
    // The tool is handed over by its full path, so the terminal does not have to look it up again.
    EXPECT_EQ((*run)["args"],
              json({"-e", cli_.path(std::string(provider) == "gemini" ? "agy" : "grok"), "login"}));
    // terminal_run() returns the first terminal entry it meets, so without this the xai round
    // would read the gemini one.
    std::ofstream(cli_.scratch("record.jsonl"), std::ios::trunc);
  }
}

TEST_F(CliLoginTest, MissingOrUnsafeToolsGiveTheFailureReplies) {
  // The two providers treat a missing tool differently: gemini answers ok with needsInstall, while
  // xai turns to a web page and answers ok false when that cannot be opened.
  EXPECT_EQ(start_cli_login("gemini"), json({{"ok", true}, {"cli", false}, {"needsInstall", true}}));
  // No launcher for the web page on this PATH either.
  EXPECT_EQ(start_cli_login("xai"), json({{"ok", false}, {"cli", false}}));

  // A path a terminal could split or hand to a shell is never handed over.
  const std::vector<std::string> folders = {"my tools", "a;b", "$(x)", "q'uote"};
  for (const std::string& folder : folders) {
    fs::create_directories(temp_ / folder);
    const std::string agy = temp_ / folder + "/agy";
    // The link leads to a working executable, so the characters in its path are the one reason
    // left to refuse it. PATH also holds a usable agy, and the error shows that the sign-in does
    // not fall back to it.
    fs::create_symlink(KELVARIS_FAKE_CLI_PATH, agy);
    ScopedEnv bin("AGY_BIN", agy);
    ScopedEnv path("PATH", cli_.bin());
    EXPECT_EQ(start_cli_login("gemini"),
              json({{"ok", false},
                    {"error", "Не удалось запустить вход Google через Antigravity CLI."}}))
        << folder;
  }
  EXPECT_TRUE(cli_.runs().empty());
  EXPECT_TRUE(is_plain_command_path("/usr/local/bin/agy-1.2_x+y"));

  use_fake_path();
  set_active_profile_for_tests({"account-" + std::string(64, 'c'), 3}, 0);
  // Tool and terminal are both available here, so the refusal comes from the account profile. The
  // default of true makes a reply without ok fail the check.
  EXPECT_FALSE(start_cli_login("gemini").value("ok", true));
  EXPECT_TRUE(cli_.runs().empty());
}

// --- The agy installer --------------------------------------------------------

std::string sha512_hex(const std::string& data, bool upper) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), hash, &size, EVP_sha512(), nullptr);
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    // Room for two digits and the closing zero byte. The padding keeps leading zeros, so byte 10
    // gives 0a and a 64-byte hash gives 128 digits.
    char piece[3];
    std::snprintf(piece, sizeof piece, upper ? "%02X" : "%02x", hash[i]);
    out += piece;
  }
  return out;
}

std::string manifest_path() {
  struct utsname name {};
  ::uname(&name);
  // Must choose the same name as the installer does on the machine running the test, or the fake
  // feed has no answer for the request.
  const bool arm = std::strcmp(name.machine, "aarch64") == 0 || std::strcmp(name.machine, "arm64") == 0;
  return std::string("/manifests/linux_") + (arm ? "arm64" : "amd64") + ".json";
}

class AgyInstallTest : public CliToolsTest {
 protected:
  void SetUp() override {
    CliToolsTest::SetUp();
    // A proxy or download host set outside the test would steer requests away from the fake feed
    // or change which URLs are accepted.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                             "ALL_PROXY", "KELVARIS_AGY_DOWNLOAD_HOST"})
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    // The next three settings work together: the update address names a made-up host, the CA file
    // lets the fake server's certificate pass, and the connect rules send both host names to the
    // fake server's port. The installer can thus use real host names over TLS without leaving the
    // machine.
    env_.push_back(std::make_unique<ScopedEnv>("KELVARIS_AGY_UPDATE_URL", "https://" + kUpdateHost));
    env_.push_back(std::make_unique<ScopedEnv>("KELVARIS_CA_BUNDLE", fakes::test_ca_file()));
    env_.push_back(std::make_unique<ScopedEnv>(
        "KELVARIS_CONNECT_TO", feed_.connect_to(kUpdateHost, 443) + "," +
                                   feed_.connect_to("storage.googleapis.com", 443)));
    feed_.on("GET", "/agy-release/agy", Reply::text(200, kRelease, "application/octet-stream"));
  }
  void serve_manifest(const std::string& url, const std::string& sha512) {
    feed_.on("GET", manifest_path(), Reply::json(200, json{{"url", url}, {"sha512", sha512}}.dump()));
  }
  std::string installed() const { return temp_ / "xdg/agy/bin/agy"; }
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    // With an error code the iterator is simply empty when the folder does not exist, which is
    // normal after a refused install; without it the constructor would throw.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(temp_ / "xdg/agy/bin", ignored))
      names.push_back(entry.path().filename().string());
    return names;
  }
  std::string install_error() {
    try {
      install_antigravity_cli();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "(no error)";
  }

  inline static const std::string kUpdateHost = "agy-update.kelvaris.example";
  inline static const std::string kRelease = "#!/bin/sh\necho agy release\n";
  inline static const std::string kReleaseUrl = "https://storage.googleapis.com/agy-release/agy";
  inline static const std::string kFailed =
      "Не удалось установить Antigravity CLI. Проверьте сеть и свободное место на диске.";
  // Declared before env_, so the guards that hold its address are destroyed first.
  FakeServer feed_{/*tls=*/true, {kUpdateHost, "storage.googleapis.com", "127.0.0.1"}};
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(AgyInstallTest, InstallsTheCheckedReleaseOnce) {
  // The feed gives the hash in upper case.
  serve_manifest(kReleaseUrl, sha512_hex(kRelease, true));
  // A link where the program goes is replaced, never written through.
  fs::create_directories(temp_ / "xdg/agy/bin");
  std::ofstream(temp_ / "victim") << "keep";
  fs::create_symlink(temp_ / "victim", installed());

  EXPECT_EQ(install_error(), "(no error)");
  EXPECT_EQ(read_bytes(installed()), kRelease);
  EXPECT_FALSE(fs::is_symlink(installed()));
  struct stat info {};
  ASSERT_EQ(::stat(installed().c_str(), &info), 0);
  // The mask strips the file type and keeps the permission and special bits, so the mode must be
  // exactly owner read, write and execute.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(read_bytes(temp_ / "victim"), "keep");
  // A download left behind under a temporary name would show up here.
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"agy"});
  EXPECT_EQ(find_cli_exe("gemini"), installed());

  const auto requests = feed_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, manifest_path());
  // One server plays both hosts, so the Host header is what tells which of them the installer
  // meant to reach.
  EXPECT_EQ(requests[0].header("host"), kUpdateHost);
  EXPECT_EQ(requests[1].target, "/agy-release/agy");
  EXPECT_EQ(requests[1].header("host"), "storage.googleapis.com");

  // Once there, nothing is fetched again.
  EXPECT_EQ(install_error(), "(no error)");
  EXPECT_EQ(feed_.requests().size(), 2u);
}

TEST_F(AgyInstallTest, BadManifestsAndDownloadsInstallNothing) {
  struct Case {
    const char* name;
    std::string url;
    std::string sha512;
    std::size_t requests;  // manifest, and the download when it was tried
  };
  const std::string good = sha512_hex(kRelease, false);
  // A count of 1 means the manifest alone was enough to refuse, before any download. The short
  // checksum has 127 digits; the one that is not hex has the full 128 characters, so its length
  // cannot give it away. A wrong but well-formed checksum shows only after the download, hence 2.
  const std::vector<Case> cases = {
      {"wrong checksum", kReleaseUrl, sha512_hex("other", false), 2},
      {"short checksum", kReleaseUrl, good.substr(1), 1},
      {"checksum not hex", kReleaseUrl, good.substr(1) + "g", 1},
      {"plain http", "http://storage.googleapis.com/agy-release/agy", good, 1},
      {"another host", "https://" + kUpdateHost + "/agy-release/agy", good, 1},
      {"host named in the path", "https://" + kUpdateHost + "/storage.googleapis.com/agy", good, 1},
      {"missing release", "https://storage.googleapis.com/agy-release/none", good, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's list keeps growing over the cases, so the difference is compared.
    const std::size_t before = feed_.requests().size();
    serve_manifest(c.url, c.sha512);
    EXPECT_EQ(install_error(), kFailed);
    EXPECT_EQ(feed_.requests().size() - before, c.requests);
    EXPECT_TRUE(folder_entries().empty());
  }
  // An error status, a body that is not JSON and a url of the wrong type give the same user text;
  // no JSON exception reaches the caller.
  for (const Reply& manifest : {Reply::json(404, "{}"), Reply::text(200, "<html>"),
                                Reply::json(200, R"({"url":5,"sha512":"x"})")}) {
    feed_.on("GET", manifest_path(), manifest);
    EXPECT_EQ(install_error(), kFailed) << manifest.body;
    EXPECT_TRUE(folder_entries().empty());
  }
}

TEST_F(AgyInstallTest, ASecondInstallWaitsForTheFirst) {
  serve_manifest(kReleaseUrl, sha512_hex(kRelease, false));
  Reply slow = Reply::text(200, kRelease, "application/octet-stream");
  // Holds the first install in its download long enough for the second call to overlap with it.
  slow.delay_ms = 400;
  feed_.on("GET", "/agy-release/agy", slow);
  std::string first;
  std::thread other([&] { first = install_error(); });
  // The manifest request proves that the other thread is inside the installer before this thread
  // calls it.
  ASSERT_TRUE(feed_.wait_for_requests(1, 5000));
  EXPECT_EQ(install_error(), "(no error)");
  // The join comes before first is read, since the other thread writes it without a lock.
  other.join();
  EXPECT_EQ(first, "(no error)");
  // One manifest and one download for two calls: the second found the program in place once the
  // first was done.
  EXPECT_EQ(feed_.requests().size(), 2u);
  EXPECT_EQ(read_bytes(installed()), kRelease);
}

TEST(AgyDownloadUrl, OnlyHttpsOnTheDownloadHost) {
  testing::ScopedEnv host("KELVARIS_AGY_DOWNLOAD_HOST", std::nullopt);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://storage.googleapis.com/agy/1.0/agy", true},
      {"HTTPS://Storage.GoogleApis.com/agy", true},
      {"https://storage.googleapis.com:443/agy", true},
      {"http://storage.googleapis.com/agy", false},
      {"ftp://storage.googleapis.com/agy", false},
      {"https://storage.googleapis.com:8443/agy", false},
      {"https://user@storage.googleapis.com/agy", false},
      {"https://:secret@storage.googleapis.com/agy", false},
      {"https://storage.googleapis.com@evil.example/agy", false},
      {"https://storage.googleapis.com.evil.example/agy", false},
      {"https://evil.example/storage.googleapis.com/agy", false},
      {"https://evil.example/?https://storage.googleapis.com/", false},
      {"https://storage.googleapis.com\\@evil.example/agy", false},
      {"https://storage.googleapis.com /agy", false},
      {"//storage.googleapis.com/agy", false},
      {"", false},
  };
  for (const auto& [url, accepted] : cases)
    EXPECT_EQ(!checked_agy_download_url(url).empty(), accepted) << url;
}

}  // namespace
}  // namespace kelvaris
