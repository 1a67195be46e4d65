// The router of the running headless program, over real sockets: the route
// table (method x path x profile header), the inline routes, and the two relays
// against fake HTTPS peers reached through the connect-to rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/core/resources.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/headless_process.h"

namespace kelvaris {
namespace {

using fakes::FakeServer;
using fakes::Reply;
using testing::exchange_raw;
using testing::HeadlessProcess;

// Content types are compared as whole strings, so the two JSON spellings are not interchangeable:
// "/api/info", the window routes and both relays are expected to add the charset, while the status
// routes, refusals and "/api/entity/open" are expected without it.
constexpr const char* json_type = "application/json";
constexpr const char* json_utf8 = "application/json; charset=utf-8";
constexpr const char* html_type = "text/html; charset=utf-8";
constexpr const char* js_type = "application/javascript; charset=utf-8";
constexpr const char* css_type = "text/css; charset=utf-8";
constexpr const char* plain_type = "text/plain; charset=utf-8";

using Answer = testing::RawReply;

// profile: send "X-Kelvaris-Profile: 1" (the fresh guest generation);
// extra_headers: whole lines, each ending in CR LF.
Answer call(const HeadlessProcess& host, const std::string& method, const std::string& target,
            const std::string& body = "", bool profile = true,
            const std::string& extra_headers = "", int timeout_ms = 20000) {
  // The target goes into the request line as it stands, so a caller writes any percent escape
  // itself. That lets the route table send "/chats%2Fa" and see how the router treats the raw
  // path.
  std::string request = method + " " + target + " HTTP/1.1\r\n";
  request += "Host: 127.0.0.1:" + std::to_string(host.port()) + "\r\n";
  request += "X-Kelvaris-Desktop: " + host.token() + "\r\n";
  if (profile) request += "X-Kelvaris-Profile: 1\r\n";
  // These lines land directly before Content-Length. A piece without its closing CR LF would run
  // into that header and leave the request without a usable length.
  request += extra_headers;
  // Content-Length is sent for an empty body too, as 0, so a GET has the same shape as a POST. The
  // size counts bytes, which is what the header needs when a body holds Cyrillic text in UTF-8.
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return testing::parse_raw_reply(exchange_raw(host.port(), request, false, timeout_ms));
}

// Leaves the defaults of call() in place, so the profile header is sent and the time-out is 20
// seconds. A test that has to leave the header out uses call() with false.
Answer post(const HeadlessProcess& host, const std::string& target, const std::string& body) {
  return call(host, "POST", target, body);
}

// An existing file is truncated, so a second write replaces the first. The stream is a temporary
// that closes at the end of the statement, so the bytes are out before the host or the launcher is
// asked to read them.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A missing file gives an empty string, not an error. launcher_runs() relies on this: with no log
// there are no runs.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The launcher the host starts to open folders and URLs, put first on PATH:
// it writes each run's arguments (unit-separated, one run per record) and
// exits with the code in "gio.exit" (0 when there is none).
std::vector<std::vector<std::string>> launcher_runs(const std::string& dir) {
  // Both marks are terminators, so a value is stored only when its mark arrives. "open", 0x1F,
  // "/tmp/a b", 0x1F, 0x1E becomes one run {"open", "/tmp/a b"}, and an empty argument is kept as
  // an empty string.
  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> args;
  std::string arg;
  for (char c : read_file(dir + "/gio.log")) {
    if (c == '\x1f') {
      args.push_back(arg);
      arg.clear();
    } else if (c == '\x1e') {
      // A run counts only from its 0x1E, which the script writes last. A test that polls while the
      // launcher is still writing therefore sees no run yet, not one with arguments missing.
      runs.push_back(args);
      args.clear();
    } else {
      arg.push_back(c);
    }
  }
  return runs;
}

// mkdtemp fills in the X's in place, so the pattern has to be a writable array and not a pointer
// to a literal. The directory is new for each call, and the caller removes it.
std::string make_tools_dir() {
  char pattern[] = "/tmp/kelvaris-router-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  // The script finds its log and exit code beside itself through $0, so the host's working
  // directory doesn't matter. "\\037" and "\\036" reach the shell as octal escapes for 0x1F and
  // 0x1E, the marks launcher_runs() splits on. The log is appended to, so runs add up until a test
  // deletes it. A file written through a stream isn't executable, hence the chmod that follows.
  write_file(dir + "/gio",
             "#!/bin/sh\n"
             "for a in \"$@\"; do printf '%s\\037' \"$a\"; done >> \"$(dirname "
             "\"$0\")/gio.log\"\n"
             "printf '\\036' >> \"$(dirname \"$0\")/gio.log\"\n"
             "exit $(cat \"$(dirname \"$0\")/gio.exit\" 2>/dev/null || echo 0)\n");
  ::chmod((dir + "/gio").c_str(), 0755);
  return dir;
}

// The tools directory comes first on PATH, so a lookup of "gio" finds the fake before an installed
// one. The rest of PATH stays because the script itself needs cat and dirname.
std::map<std::string, std::string> host_environment(const std::string& tools_dir) {
  const char* path = std::getenv("PATH");
  return {
      {"PATH", tools_dir + ":" + (path ? path : "/usr/bin:/bin")},
      // Keep the relay off any proxy of the machine running the tests.
      {"http_proxy", ""},
      {"https_proxy", ""},
      {"HTTP_PROXY", ""},
      {"HTTPS_PROXY", ""},
      {"all_proxy", ""},
      {"ALL_PROXY", ""},
  };
}

// One host process and two fake peers serve all tests of this fixture. Saved state, registered
// replies, request logs and launcher files thus outlive a single test, which is why the tests
// delete the log first, compare request counts from before and after, or look only at the last
// request.
class RouterTest : public ::testing::Test {
 protected:
  // The peers have to exist before the environment is built, since their connect_to() rules go
  // into it, and the environment has to be complete before the host starts, since it is handed
  // over at launch.
  static void SetUpTestSuite() {
    provider = std::make_unique<FakeServer>(true);
    speech = std::make_unique<FakeServer>(true);
    tools_dir = make_tools_dir();
    auto env = host_environment(tools_dir);
    // The relays speak HTTPS to the fakes, so the host is given the fakes' own CA file to check
    // their certificates against.
    env["KELVARIS_CA_BUNDLE"] = fakes::test_ca_file();
    // Two rules joined by a comma: port 443 of api.openai.com leads to the provider fake, and port
    // 443 of api.cloudflare.com to the speech fake. The tests can then use the real host names in
    // their URLs.
    env["KELVARIS_CONNECT_TO"] = provider->connect_to("api.openai.com", 443) + "," +
                                 speech->connect_to("api.cloudflare.com", 443);
    // This variable is what gives the host a window. RouterWithoutWindow starts a host without it
    // and gets "ok":false for a window action.
    env["KELVARIS_FAKE_WINDOW"] = tools_dir + "/window.json";
    host = std::make_unique<HeadlessProcess>(KELVARIS_HEADLESS_PATH, env);
  }
  static void TearDownTestSuite() {
    // The host goes first, while the peers it may still be connected to and the directory holding
    // its launcher and window file exist.
    host.reset();
    provider.reset();
    speech.reset();
    std::filesystem::remove_all(tools_dir);
  }
  // A fatal failure in SetUp keeps the test body from running, so a host that didn't start is
  // reported with its ready line and not as a string of failed requests.
  void SetUp() override { ASSERT_TRUE(host->ready()) << host->ready_line(); }

  // The folder "/api/info" has to report as storagePath and "/api/open-folder" has to create and
  // open.
  static std::string guest_dir() { return host->home() + "/Kelvaris/profiles-v1/guest"; }

  static inline std::unique_ptr<FakeServer> provider, speech;
  static inline std::unique_ptr<HeadlessProcess> host;
  static inline std::string tools_dir;
};

// --- The route table
// ----------------------------------------------------------

constexpr const char* page = "<the main page>";
// The table test compares this with a row's status by address, not by text. A row therefore has to
// name this constant; writing the same words as a literal is not certain to match.
constexpr const char* reaches_handler = "<the family's handler>";

// In a row with reaches_handler, content_type and body are not looked at, so those rows leave them
// empty.
struct RouteCase {
  const char* method;
  const char* target;
  bool profile;
  const char* status;  // or reaches_handler
  const char* content_type;
  std::string body;  // "<the main page>", "resource:<id>", or the exact body
};

// Each row is sent with an empty body and with the profile header only where its flag asks for it.
// Rows marked reaches_handler run the real handler, so their check only rules out the router's
// refusals; the others are compared exactly in status, type and body.
TEST_F(RouterTest, RouteTableByMethodPathAndProfileHeader) {
  const std::string not_found = "Not Found";
  const std::string legacy = R"({"ok":false,"error":"legacy_bridge_disabled"})";
  const std::string disabled = R"({"ok":true,"disabled":true,"running":false})";
  // Paths match byte for byte. "/chats/" gives the page but "/chats" doesn't, because the slash
  // belongs to the prefix; "/Index.html" fails on case, and "/chats%2Fa" because the escape is not
  // decoded before matching. The type tells two kinds of 404 apart: an unlisted asset gets the
  // script type and no body, other unknown routes get plain text "Not Found".
  const RouteCase cases[] = {
      // The page, however deep under "/projects/" and "/chats/"; query ignored.
      {"GET", "/", false, "200 OK", html_type, page},
      {"GET", "/index.html", false, "200 OK", html_type, page},
      {"GET", "/?tab=chats", false, "200 OK", html_type, page},
      {"GET", "/chats/a/b", false, "200 OK", html_type, page},
      {"GET", "/chats/", false, "200 OK", html_type, page},
      {"GET", "/projects/p1/chats/c2?x=1", false, "200 OK", html_type, page},
      {"GET", "/chats", false, "404 Not Found", plain_type, not_found},
      {"GET", "/Index.html", false, "404 Not Found", plain_type, not_found},
      {"GET", "/chats%2Fa", false, "404 Not Found", plain_type, not_found},
      {"HEAD", "/", false, "404 Not Found", plain_type, not_found},
      {"POST", "/", false, "404 Not Found", plain_type, not_found},
      // Assets: listed ones with their types, anything else an empty 404.
      {"GET", "/assets/tailwind.css?v=3", false, "200 OK", css_type, "resource:103"},
      {"GET", "/assets/pdf.worker.min.mjs", false, "200 OK", js_type, "resource:107"},
      {"GET", "/assets/xterm.css", false, "200 OK", css_type, "resource:111"},
      {"GET", "/assets/splash.html", false, "200 OK", html_type, "resource:114"},
      {"GET", "/assets/hexaforge.html", false, "200 OK", html_type, "resource:116"},
      {"GET", "/assets/zip-worker.js", false, "200 OK", js_type, "resource:117"},
      {"GET", "/assets/hexaforge-carried.js", false, "200 OK", js_type, "resource:118"},
      {"GET", "/assets/main.js", false, "200 OK", js_type, "resource:119"},
      {"GET", "/assets/unknown.js", false, "404 Not Found", js_type, ""},
      {"GET", "/assets/", false, "404 Not Found", js_type, ""},
      {"GET", "/assets/Tailwind.css", false, "404 Not Found", js_type, ""},
      {"POST", "/assets/tailwind.css", false, "404 Not Found", plain_type, not_found},
      // Switched-off agent servers and plug-ins.
      {"GET", "/api/agents/status", false, "200 OK", json_type,
       R"({"ok":true,"opencode":{"disabled":true,"running":false}})"},
      {"GET", "/api/opencode/status?x=1", false, "200 OK", json_type, disabled},
      {"GET", "/api/antigravity/status", false, "200 OK", json_type, disabled},
      {"GET", "/api/plugins/status", false, "200 OK", json_type,
       R"({"ok":true,"disabled":true,"plugins":[]})"},
      {"POST", "/api/agents/status", false, "404 Not Found", plain_type, not_found},
      {"POST", "/api/opencode/status", true, "403 Forbidden", json_type, legacy},
      // The four status paths are exempt from the profile guard whatever the
      // method, so a POST needs no profile header to be refused.
      {"POST", "/api/opencode/status", false, "403 Forbidden", json_type, legacy},
      {"PUT", "/api/plugins/status", true, "403 Forbidden", json_type, legacy},
      {"GET", "/api/plugins/list", true, "403 Forbidden", json_type, legacy},
      {"DELETE", "/api/antigravity/stop", true, "403 Forbidden", json_type, legacy},
      {"POST", "/api/opencode/start", true, "403 Forbidden", json_type, legacy},
      {"POST", "/api/agents/install-opencode", true, "403 Forbidden", json_type, legacy},
      {"GET", "/api/opencode", true, "404 Not Found", plain_type, not_found},
      // The four families with method rules: 405 inside, 404 for other methods
      // except on the website sign-in family.
      {"GET", "/api/auth/site/status", false, reaches_handler, "", ""},
      {"POST", "/api/auth/site/start", false, reaches_handler, "", ""},
      {"GET", "/api/auth/site/start", false, "405 Method Not Allowed", json_type, "{}"},
      {"POST", "/api/auth/site/status", false, "405 Method Not Allowed", json_type, "{}"},
      {"PUT", "/api/auth/site/status", false, "405 Method Not Allowed", json_type, "{}"},
      {"GET", "/api/subscriptions/status", true, reaches_handler, "", ""},
      {"GET", "/api/subscriptions/models?provider=openai", true, reaches_handler, "", ""},
      {"POST", "/api/subscriptions/status", true, reaches_handler, "", ""},
      {"GET", "/api/subscriptions/start", true, "405 Method Not Allowed", json_type,
       R"({"ok":false})"},
      {"PUT", "/api/subscriptions/status", true, "404 Not Found", plain_type, not_found},
      {"GET", "/api/runtime/poll", true, reaches_handler, "", ""},
      {"POST", "/api/runtime/poll", true, reaches_handler, "", ""},
      {"GET", "/api/runtime/start", true, "405 Method Not Allowed", json_type, "{}"},
      {"DELETE", "/api/runtime/poll", true, "404 Not Found", plain_type, not_found},
      {"GET", "/api/obsidian/status", true, reaches_handler, "", ""},
      {"POST", "/api/obsidian/notes", true, reaches_handler, "", ""},
      {"GET", "/api/obsidian/notes", true, "405 Method Not Allowed", json_type, R"({"ok":false})"},
      {"PUT", "/api/obsidian/status", true, "404 Not Found", plain_type, not_found},
      // Single routes: their method only.
      {"POST", "/api/ollama/start", true, reaches_handler, "", ""},
      {"GET", "/api/ollama/start", true, "404 Not Found", plain_type, not_found},
      {"GET", "/api/ws/info?root=%2Ftmp", true, reaches_handler, "", ""},
      {"POST", "/api/ws/info", true, "404 Not Found", plain_type, not_found},
      {"POST", "/api/ws/pick", true, reaches_handler, "", ""},
      {"POST", "/api/ws/tool", true, reaches_handler, "", ""},
      {"GET", "/api/update/check", true, reaches_handler, "", ""},
      {"POST", "/api/update/install", true, reaches_handler, "", ""},
      {"POST", "/api/update/check", true, "404 Not Found", plain_type, not_found},
      {"GET", "/api/update/install", true, "404 Not Found", plain_type, not_found},
      {"POST", "/api/openrouter-key", true, reaches_handler, "", ""},
      {"POST", "/api/save-zip", true, reaches_handler, "", ""},
      {"POST", "/api/export", true, reaches_handler, "", ""},
      {"GET", "/api/export", true, "404 Not Found", plain_type, not_found},
      {"POST", "/api/info", false, "404 Not Found", plain_type, not_found},
      {"GET", "/api/info/", true, "404 Not Found", plain_type, not_found},
      {"GET", "/api/window", false, "404 Not Found", plain_type, not_found},
      {"POST", "/api/window/state", false, "404 Not Found", plain_type, not_found},
      {"GET", "/api/proxy", true, "404 Not Found", plain_type, not_found},
      {"GET", "/api/nothing-here", true, "404 Not Found", plain_type, not_found},
  };
  // Resource 102 is the expected main page. It is loaded once here, since several rows compare
  // against it.
  const std::string main_page = load_rcdata_resource(102);
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Answer answer = call(*host, c.method, c.target, "", c.profile);
    if (c.status == reaches_handler) {
      // Neither the router's own 404 nor a family's 405.
      EXPECT_NE(answer.status, "404 Not Found");
      EXPECT_NE(answer.status, "405 Method Not Allowed");
      // rfind with position 0 is a prefix test. Without this check a dropped connection would
      // pass, because its status differs from both refusals above.
      EXPECT_EQ(answer.status.rfind("<no reply>", 0), std::string::npos) << answer.status;
      continue;
    }
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.content_type, c.content_type);
    // Unlike the status marker, this compares text, because body is a std::string.
    if (c.body == page) {
      EXPECT_EQ(answer.body, main_page);
    } else if (c.body.rfind("resource:", 0) == 0) {
      // The nine characters of "resource:" are cut off and the rest is the id, so "resource:103"
      // loads resource 103 and compares its full bytes.
      EXPECT_EQ(answer.body, load_rcdata_resource(std::stoi(c.body.substr(9))));
    } else {
      EXPECT_EQ(answer.body, c.body);
    }
  }
}

TEST_F(RouterTest, HandlersNotBuiltYetAnswerNotImplementedRatherThanSuccess) {
  // Each family's placeholder must be told apart from a real answer; as the
  // handlers are built these become their own replies.
  for (const char* target : {"/api/ws/pick", "/api/ollama/start"}) {
    // Two outcomes pass: a 200, whose body isn't examined, or exactly the 501 placeholder. Any
    // other status, such as a 500 or a 404, fails the test.
    const Answer answer = post(*host, target, "{}");
    if (answer.status == "200 OK") continue;  // built meanwhile
    EXPECT_EQ(answer.status, "501 Not Implemented") << target;
    EXPECT_EQ(answer.body, R"({"ok":false,"error":"not_implemented"})") << target;
  }
}

TEST_F(RouterTest, InfoNamesTheSnapshotsProfileFolder) {
  // The last argument leaves out the profile header: this route has to answer without it.
  const Answer answer = call(*host, "GET", "/api/info", "", false);
  EXPECT_EQ(answer.status, "200 OK");
  EXPECT_EQ(answer.content_type, json_utf8);
  // The folder is put into the expected text unescaped, so the comparison holds only while the
  // host's home path contains nothing that JSON has to escape, such as a quote or a backslash.
  EXPECT_EQ(answer.body,
            R"({"isDesktop":true,"version":"0.1","storagePath":")" + guest_dir() + "\"}");
}

// The save has to come first, since the load is checked against what it stored. The draft remains
// in the shared host's guest profile afterwards.
TEST_F(RouterTest, StateRoutesReachTheProfileHandlers) {
  const Answer saved = post(*host, "/api/state", R"({"draft":"привет"})");
  EXPECT_EQ(saved.status, "200 OK");
  EXPECT_EQ(saved.body, R"({"ok":true})");
  const Answer loaded = call(*host, "GET", "/api/state");
  EXPECT_EQ(loaded.status, "200 OK");
  // With exceptions switched off, bad JSON gives a discarded value, which is not an object. The
  // assertion then stops the test and prints the raw reply.
  const nlohmann::json reply = nlohmann::json::parse(loaded.body, nullptr, false);
  ASSERT_TRUE(reply.is_object()) << loaded.body;
  // Compared as parsed JSON, so key order and the way the Cyrillic letters are escaped make no
  // difference.
  EXPECT_EQ(reply["data"], nlohmann::json::parse(R"({"draft":"привет"})"));
  // The version is a string, not a number, and equals the value call() sends in
  // X-Kelvaris-Profile.
  EXPECT_EQ(reply["profileVersion"], "1");
}

TEST_F(RouterTest, RestoreWithoutAStoredAccountOpensTheGuestProfileForSaving) {
  // The page saves only once a restore has told it the profile version.
  const Answer fresh = post(*host, "/api/auth/site/restore", "");
  EXPECT_EQ(fresh.status, "200 OK");
  // This exact reply depends on there being no stored account in the shared home, so it has to be
  // asked for before the file below is written.
  EXPECT_EQ(fresh.body, R"({"account":null,"ok":true,"profileVersion":"1"})");

  // A stored account that cannot be opened keeps its file and leaves the guest active.
  const std::string secure = host->home() + "/Kelvaris/secure";
  std::filesystem::create_directories(secure);
  // The contents are plain text that can't be opened as a stored account, which brings about the
  // storage_unavailable reply.
  write_file(secure + "/site-account.dpapi", "stored");
  const Answer stored = post(*host, "/api/auth/site/restore", "");
  EXPECT_EQ(stored.body,
            R"({"error":"storage_unavailable","ok":false})");
  EXPECT_TRUE(std::filesystem::exists(secure + "/site-account.dpapi"));
  // The home folder is shared, so a file left here would make a later restore in the same host
  // take the failure path.
  std::filesystem::remove_all(secure);
}

TEST_F(RouterTest, ChatImagesNeedTheImageHeader) {
  const std::string permission = R"({"error":"permission"})";
  struct ImageCase {
    const char* target;
    const char* image_header;  // nullptr: none
    bool refused;
  };
  // "2" and "11" show that the header has to be exactly "1": being present, or merely beginning
  // with a 1, isn't enough.
  const ImageCase cases[] = {
      {"/api/chat-images/read", nullptr, true}, {"/api/chat-images/store", nullptr, true},
      {"/api/chat-images/read", "2", true},     {"/api/chat-images/store", "11", true},
      {"/api/chat-images/read", "1", false},    {"/api/chat-images/store", "1", false},
  };
  for (const ImageCase& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + (c.image_header ? c.image_header : "(none)"));
    // nullptr leaves the whole header line out, which is a different request from one with an
    // empty value.
    const std::string image =
        c.image_header ? std::string("X-Kelvaris-Image: ") + c.image_header + "\r\n" : "";
    const Answer answer = call(*host, "POST", c.target, "{}", true, image);
    if (c.refused) {
      EXPECT_EQ(answer.status, "403 Forbidden");
      EXPECT_EQ(answer.content_type, json_type);
      EXPECT_EQ(answer.body, permission);
    } else {
      // Past the header check the handler gets "{}", which names no image, so its own reply is
      // left open. Only the refusal and the router's 404 are ruled out.
      EXPECT_NE(answer.status, "403 Forbidden");
      EXPECT_NE(answer.status, "404 Not Found");
    }
  }
}

// --- Opening folders
// ----------------------------------------------------------

TEST_F(RouterTest, EntityOpenValidatesTheFolderAndStartsTheLauncherWithPlainArguments) {
  // The name holds a space, a backslash and double quotes. It comes through intact only if the
  // JSON is unescaped properly and the path reaches the launcher as one argument, not by way of a
  // shell command line.
  const std::string folder = tools_dir + "/My Project \\ \"x\"";
  std::filesystem::create_directories(folder);
  write_file(tools_dir + "/plain-file", "x");
  // dump() returns the path already quoted and escaped, so the rows using it add no quotes of
  // their own, while the rows built from tools_dir do.
  const nlohmann::json folder_json = folder;
  const std::string missing =
      R"({"error":"Рабочая папка не выбрана или не существует.","ok":false})";

  // launched holds everything after the program name. launcher_exit goes into "gio.exit" before
  // the request and becomes the exit code of the fake.
  struct OpenCase {
    std::string body;
    std::string reply;                  // exact; empty: {"ok":false} with some error text
    std::vector<std::string> launched;  // the launcher's arguments; empty: not started
    int launcher_exit = 0;
  };
  const OpenCase cases[] = {
      {R"({"path":)" + folder_json.dump() + R"(,"target":"ide"})",
       R"({"ok":true})",
       {"open", "vscode://file/" + folder}},
      {R"({"path":)" + folder_json.dump() + "}", R"({"ok":true})", {"open", folder}},
      {R"({"path":)" + folder_json.dump() + R"(,"target":"explorer"})",
       R"({"ok":true})",
       {"open", folder}},
      {R"({"path":)" + folder_json.dump() + R"(,"target":"ide"})",
       R"({"error":"Не удалось открыть приложение. Проверьте установку IDE.","ok":false})",
       {"open", "vscode://file/" + folder},
       2},
      {R"({"path":)" + folder_json.dump() + R"(,"target":"finder"})",
       R"({"error":"Unknown open target","ok":false})",
       {}},
      {R"({"path":")" + tools_dir + R"(/missing"})", missing, {}},
      {R"({"path":")" + tools_dir + R"(/plain-file"})", missing, {}},
      {R"({"path":")" + tools_dir + R"(\u0000/etc"})", missing, {}},
      {R"({"path":""})", missing, {}},
      {R"({})", missing, {}},
      {R"({"path":5})", "", {}},
      {R"({"path":)" + folder_json.dump() + R"(,"target":true})", "", {}},
      {R"(["not an object"])", "", {}},
      {"not json \xff", "", {}},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.body);
    // The log is appended to, so it is removed for each row; otherwise an earlier row's run would
    // be counted here. Removing a file that isn't there is no error.
    std::filesystem::remove(tools_dir + "/gio.log");
    write_file(tools_dir + "/gio.exit", std::to_string(c.launcher_exit));
    const Answer answer = post(*host, "/api/entity/open", c.body);
    EXPECT_EQ(answer.status, "200 OK");
    EXPECT_EQ(answer.content_type, json_type);
    if (!c.reply.empty()) {
      EXPECT_EQ(answer.body, c.reply);
    } else {
      const nlohmann::json reply = nlohmann::json::parse(answer.body, nullptr, false);
      ASSERT_TRUE(reply.is_object()) << answer.body;
      EXPECT_EQ(reply["ok"], false);
      // The empty default makes a missing "error" fail in the same way as an empty one.
      EXPECT_FALSE(reply.value("error", std::string()).empty());
    }
    // The log is read at once, without the polling of the open-folder test. The reply already
    // depends on how the launcher ended, as the row with exit code 2 shows, so its record has to
    // be complete by now.
    const auto runs = launcher_runs(tools_dir);
    if (c.launched.empty()) {
      EXPECT_TRUE(runs.empty());
    } else {
      ASSERT_EQ(runs.size(), 1u);
      // Comparing the whole argument list also catches a path split at its space or an extra
      // option.
      EXPECT_EQ(runs[0], c.launched);
    }
  }
  // Takes away the last row's exit code, so launches in later tests fall back to 0.
  std::filesystem::remove(tools_dir + "/gio.exit");
}

TEST_F(RouterTest, OpenFolderCreatesAndOpensTheProfileFolder) {
  // Other tests of the fixture use the same log, and the count below expects a single run.
  std::filesystem::remove(tools_dir + "/gio.log");
  const Answer answer = post(*host, "/api/open-folder", "");
  EXPECT_EQ(answer.status, "200 OK");
  EXPECT_EQ(answer.content_type, json_type);
  EXPECT_EQ(answer.body, R"({"ok":true})");
  EXPECT_TRUE(std::filesystem::is_directory(guest_dir()));
  // The launch is not waited for: give the launcher a moment.
  for (int i = 0; i < 250 && launcher_runs(tools_dir).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The wait above ends at the first complete record or after 250 tries of 20 ms, about 5 seconds.
  // If the launcher never ran, the log is still empty and the size check fails here.
  const auto runs = launcher_runs(tools_dir);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"open", guest_dir()}));
}

// --- The window routes
// ----------------------------------------------------------

TEST_F(RouterTest, WindowActionsReachTheWindowAndReportItsState) {
  const std::string window_file = tools_dir + "/window.json";
  // With the old file gone, whatever is read at the end was written during this test.
  std::filesystem::remove(window_file);
  struct WindowCase {
    const char* method;
    const char* target;
    std::string body;
    const char* reply;
  };
  // The rows build on each other and can't be reordered. "maximize" toggles: the first turns it
  // on, the drag leaves it on, the second turns it off, and it stays off to the end. An unknown
  // action and an empty body still answer ok with the current state.
  const WindowCase cases[] = {
      {"GET", "/api/window/state", "", R"({"ok":true,"maximized":false})"},
      {"POST", "/api/window", R"({"action":"maximize"})", R"({"ok":true,"maximized":true})"},
      {"GET", "/api/window/state?x=1", "", R"({"ok":true,"maximized":true})"},
      // A drag of a maximised window reports it maximised: it is restored
      // only once the mouse really moves it.
      {"POST", "/api/window", R"({"action":"drag"})", R"({"ok":true,"maximized":true})"},
      {"POST", "/api/window", R"({"action":"maximize"})", R"({"ok":true,"maximized":false})"},
      {"POST", "/api/window", R"({"action":"minimize"})", R"({"ok":true,"maximized":false})"},
      {"POST", "/api/window", R"({"action":"notopmost"})", R"({"ok":true,"maximized":false})"},
      {"POST", "/api/window", R"({"action":"fly"})", R"({"ok":true,"maximized":false})"},
      {"POST", "/api/window", "", R"({"ok":true,"maximized":false})"},
      {"POST", "/api/window", R"({"action":"close"})", R"({"ok":true,"maximized":false})"},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    // Unguarded: no profile header needed.
    const Answer answer = call(*host, c.method, c.target, c.body, false);
    EXPECT_EQ(answer.status, "200 OK");
    EXPECT_EQ(answer.content_type, json_utf8);
    EXPECT_EQ(answer.body, c.reply);
  }
  const nlohmann::json state = nlohmann::json::parse(read_file(window_file), nullptr, false);
  ASSERT_TRUE(state.is_object());
  // The eight POST rows appear in order, the empty body as "", and the two state queries add
  // nothing.
  EXPECT_EQ(state["actions"],
            nlohmann::json::parse(
                R"(["maximize","drag","maximize","minimize","notopmost","fly","","close"])"));
  EXPECT_EQ(state["dragStarted"], true);
  EXPECT_EQ(state["minimized"], true);
  EXPECT_EQ(state["notTopmost"], true);
  EXPECT_EQ(state["closeRequested"], true);
}

// This needs a host of its own, because the fixture's host is started with a window. Only the
// window variable, the CA file and the connect-to rules are left out; the fake launcher is still
// first on PATH.
TEST(RouterWithoutWindow, WindowRoutesSayThereIsNoneAndOpenFolderReportsFailure) {
  const std::string tools_dir = make_tools_dir();
  HeadlessProcess host(KELVARIS_HEADLESS_PATH, host_environment(tools_dir));
  ASSERT_TRUE(host.ready()) << host.ready_line();
  EXPECT_EQ(call(host, "POST", "/api/window", R"({"action":"maximize"})", false).body,
            R"({"ok":false,"maximized":false})");
  // Asking for the state succeeds even without a window and reports it as not maximised; only an
  // action answers "ok":false.
  EXPECT_EQ(call(host, "GET", "/api/window/state", "", false).body,
            R"({"ok":true,"maximized":false})");

  // A file where the profiles' folder should be: the profile folder cannot be
  // made.
  std::filesystem::remove_all(host.home() + "/Kelvaris/profiles-v1");
  // Opening a file for writing doesn't create its parent folder, so the parent is made first in
  // case the host hasn't done so.
  std::filesystem::create_directories(host.home() + "/Kelvaris");
  // A regular file in the place of a parent folder makes creating "guest" below it fail whatever
  // rights the user has, which taking away permissions would not do for root.
  write_file(host.home() + "/Kelvaris/profiles-v1", "not a folder");
  const Answer answer = post(host, "/api/open-folder", "");
  EXPECT_EQ(answer.status, "500 Internal Server Error");
  EXPECT_EQ(answer.content_type, json_type);
  EXPECT_EQ(answer.body, R"({"ok":false})");
  // The route doesn't wait for a launch, so an empty log right after the reply would prove little.
  // The pause gives a wrongly started launcher time to leave its record.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(launcher_runs(tools_dir).empty());
  std::filesystem::remove_all(tools_dir);
}

// --- The provider relay ("/api/proxy")
// -----------------------------------------

std::string relay_body(const nlohmann::json& fields) { return fields.dump(); }

TEST_F(RouterTest, ProxyRelaysTheRequestAndAnswersTheExactResultWithRateLimitHeaders) {
  // The peer's 201 is chosen to differ from the 200 the relay route itself answers with, so the
  // two can't be mistaken for each other below.
  Reply reply = Reply::json(201, R"({"id":"r1","text":"привет"})");
  reply.headers.push_back({"Retry-After", "7"});
  reply.headers.push_back({"X-RateLimit-Remaining", "5"});
  reply.headers.push_back({"x-ratelimit-limit-requests", "100"});
  reply.headers.push_back({"anthropic-ratelimit-tokens-reset", "2026-12-17T10:00:00Z"});
  reply.headers.push_back({"X-Unrelated", "no"});
  // The reply is registered under the path alone; the query in the request below doesn't keep it
  // from matching.
  provider->on("PUT", "/v1/chat", reply);

  const Answer answer =
      post(*host, "/api/proxy",
           relay_body({{"url", "https://api.openai.com/v1/chat?q=1"},
                       {"method", "PUT"},
                       {"headersText", "Authorization: Bearer sk-1\r\nX-Trace: t"},
                       {"bodyText", R"({"model":"m"})"}}));
  EXPECT_EQ(answer.status, "200 OK");
  EXPECT_EQ(answer.content_type, json_utf8);
  // The peer's status and body travel inside a 200 reply, the body as a JSON string with its
  // quotes escaped. Retry-After and X-RateLimit-Remaining also get fields of their own. In
  // "headers" the names are lower-cased and sorted, whatever order the peer sent them in, and
  // X-Unrelated is missing.
  EXPECT_EQ(answer.body,
            R"({"status":201,"body":"{\"id\":\"r1\",\"text\":\"привет\"}","retryAfter":"7",)"
            R"("rateLimitRemaining":"5","headers":{"anthropic-ratelimit-tokens-reset":)"
            R"("2026-12-17T10:00:00Z","retry-after":"7","x-ratelimit-limit-requests":"100",)"
            R"("x-ratelimit-remaining":"5"}})");
  const auto requests = provider->requests();
  // back() on an empty vector is undefined, so the test has to stop here if nothing reached the
  // peer.
  ASSERT_FALSE(requests.empty());
  const auto& sent = requests.back();
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.target, "/v1/chat?q=1");
  EXPECT_EQ(sent.header("authorization"), "Bearer sk-1");
  EXPECT_EQ(sent.header("x-trace"), "t");
  EXPECT_EQ(sent.body, R"({"model":"m"})");
}

TEST_F(RouterTest, ProxyRelayOutcomes) {
  provider->on("GET", "/moved", Reply::redirect(302, "https://api.openai.com/target"));
  provider->on("GET", "/target", Reply::text(200, "followed"));
  // Six bytes: "a", 0xFF, 0xFE, a quote, "b" and 0x01. In the result below only the quote and 0x01
  // are escaped, and the two bytes that aren't valid UTF-8 stay as they are.
  provider->on("GET", "/bytes", Reply::text(200, std::string("a\xff\xfe\"b\x01", 6)));
  provider->on("GET", "/first", Reply::text(200, "first"));
  provider->on("GET", "/second", Reply::text(200, "second"));
  // status is read only when reply is empty; a row with an exact reply leaves it at 0.
  struct RelayCase {
    const char* name;
    std::string body;
    std::string reply;  // exact HttpResult, or empty to check only the status
    int status = 0;
  };
  // A failure comes back as a result with its own status and error text, while the route still
  // answers 200. Ports 4096 and 4196 are refused both as the target and as the proxy. In the last
  // row the url inside "meta" stands earlier in the text than the outer one, so "/first" is
  // fetched.
  const RelayCase cases[] = {
      // The relay runs with the local-bridge guard on, which never follows
      // redirects, whatever the page asked.
      {"redirect not followed",
       relay_body(
           {{"url", "https://api.openai.com/moved"}, {"method", "GET"}, {"followRedirects", true}}),
       "", 302},
      // Bytes from 0x20 upwards come back unchanged, invalid UTF-8 included.
      {"invalid UTF-8 body",
       relay_body({{"url", "https://api.openai.com/bytes"}, {"method", "GET"}}),
       std::string(R"({"status":200,"body":"a)") + "\xff\xfe" + R"(\"b\u0001"})"},
      {"no listener", relay_body({{"url", "http://127.0.0.1:1/"}, {"method", "GET"}}),
       R"({"status":0,"error":"Network request failed"})"},
      {"not http", relay_body({{"url", "ftp://api.openai.com/x"}}),
       R"({"status":0,"error":"Invalid URL"})"},
      {"no url", "{}", R"({"status":0,"error":"Invalid URL"})"},
      {"agent-server port",
       relay_body({{"url", "http://127.0.0.1:4096/session"}, {"method", "GET"}}),
       R"({"status":403,"error":"legacy_bridge_disabled"})"},
      {"agent-server port via proxy",
       relay_body({{"url", "https://api.openai.com/first"},
                   {"method", "GET"},
                   {"proxyUrl", "http://127.0.0.1:4196"}}),
       R"({"status":403,"error":"legacy_bridge_disabled"})"},
      // Raw fields: the first occurrence of the quoted key, wherever it is.
      {"first occurrence wins",
       R"({"meta":{"url":"https://api.openai.com/first"},"method":"GET","url":"https://api.openai.com/second"})",
       R"({"status":200,"body":"first"})"},
  };
  for (const RelayCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The provider's log also holds requests from other tests and earlier rows, so only the growth
    // since this point says anything about this row.
    const std::size_t before = provider->requests().size();
    const Answer answer = post(*host, "/api/proxy", c.body);
    EXPECT_EQ(answer.status, "200 OK");
    EXPECT_EQ(answer.content_type, json_utf8);
    if (!c.reply.empty()) {
      EXPECT_EQ(answer.body, c.reply);
    } else {
      // The comma belongs to the prefix, so the number has to end there: {"status":302, can't
      // match a longer number that begins with 302.
      EXPECT_EQ(answer.body.rfind(R"({"status":)" + std::to_string(c.status) + ",", 0), 0u)
          << answer.body;
    }
    // Wrapping the literal in a std::string makes this a comparison of text and not of two
    // addresses.
    if (c.name == std::string("redirect not followed")) {
      const auto requests = provider->requests();
      // Exactly one more request, and it is for "/moved": had the redirect been followed,
      // "/target" would have been a second one.
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back().path(), "/moved");
    }
  }
}

// A large result goes on to the page while the provider still sends it: its
// head has no length (the close ends it) and its text is exactly the whole
// result's, also when the provider stops part-way.
TEST_F(RouterTest, ProxyPassesALargeResultOnAsItArrivesWithTheSameText) {
  // Lines are added until the text reaches 3 MiB. Each holds a quote, a backslash, a tab, 0x01,
  // Cyrillic letters and an invalid 0xFF, so every escaping rule is met again and again, wherever
  // the relay happens to split the stream.
  std::string big;
  for (int i = 0; big.size() < (3u << 20); ++i)
    big += "line " + std::to_string(i) + " \"q\" \\ \t\x01 \xd0\xbf\xd1\x80\xd0\xb8 \xff\n";
  // Written out by hand, independently of the relay's escaping.
  const auto escaped = [](std::string_view text) {
    std::string out;
    for (const char c : text) {
      if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else if (c == '\n') out += "\\n";
      else if (c == '\t') out += "\\t";
      else if (c == '\x01') out += "\\u0001";
      else out += c;
    }
    return out;
  };
  Reply whole = Reply::text(200, big);
  whole.headers.push_back({"Retry-After", "3"});
  provider->on("GET", "/big", whole);
  Reply cut = Reply::text(200, big);
  // 1 << 20 is 1,048,576 bytes, well short of the full text, so the peer falls silent in mid-body.
  // The expected result cuts the source at the same byte before escaping it, so it doesn't matter
  // where in a line or character that falls.
  cut.stall_after_bytes = 1 << 20;
  provider->on("GET", "/cut", cut);
  provider->on("GET", "/small", Reply::text(200, "small \"reply\""));
  // has_length separates the small reply, sent with a Content-Length, from the two that are passed
  // on while they arrive, when the final size isn't known yet.
  const struct {
    const char* path;
    std::string result;
    bool has_length;
  } cases[] = {
      {"/small", R"({"status":200,"body":"small \"reply\""})", true},
      {"/big",
       R"({"status":200,"body":")" + escaped(big) +
           R"(","retryAfter":"3","headers":{"retry-after":"3"}})",
       false},
      // The provider goes quiet after 1 MiB: the relay gives up after the
      // time-out and the text still closes, with the body read so far.
      {"/cut", R"({"status":200,"body":")" + escaped(big.substr(0, 1 << 20)) + R"("})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Answer answer =
        post(*host, "/api/proxy",
             relay_body({{"url", std::string("https://api.openai.com") + c.path},
                         {"method", "GET"},
                         {"timeoutMs", 1000}}));
    EXPECT_EQ(answer.status, "200 OK");
    EXPECT_EQ(answer.content_type, json_utf8);
    // The name is searched for with the line break before it, so it can only match at the start of
    // a header line.
    EXPECT_EQ(answer.head.find("\r\nContent-Length: ") != std::string::npos, c.has_length);
    EXPECT_NE(answer.head.find("\r\nConnection: close"), std::string::npos);
    // Compares with == inside EXPECT_TRUE, so a failure prints the two sizes instead of several
    // megabytes of text.
    EXPECT_TRUE(answer.body == c.result) << answer.body.size() << " bytes, expected "
                                         << c.result.size();
  }
}

TEST_F(RouterTest, ProxyTimeOutIsClampedAndDefaulted) {
  Reply slow = Reply::text(200, "late");
  // 2.5 seconds lies between the lower bound of 1 second and the larger limits, so whether the
  // reply arrives shows which limit was applied.
  slow.delay_ms = 2500;
  provider->on("GET", "/slow", slow);
  struct TimeoutCase {
    nlohmann::json timeout;
    bool answered;  // the 2.5 s reply arrives within the time-out
  };
  // 4294968296 is 2^32 + 1000. Cut to 32 bits it would be 1000 ms and the slow reply would be
  // missed, so getting the answer shows that the full value was clamped.
  const TimeoutCase cases[] = {
      {0, false},            // clamped up to 1,000 ms
      {1000000, true},       // clamped down to 300,000 ms, not cut short
      {4294968296LL, true},  // beyond 32 bits: still the upper bound
      {"5000", true},        // not a number: the 120,000 ms default
  };
  for (const TimeoutCase& c : cases) {
    SCOPED_TRACE(c.timeout.dump());
    const auto start = std::chrono::steady_clock::now();
    const Answer answer = post(
        *host, "/api/proxy",
        relay_body(
            {{"url", "https://api.openai.com/slow"}, {"method", "GET"}, {"timeoutMs", c.timeout}}));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    if (c.answered) {
      EXPECT_EQ(answer.body, R"({"status":200,"body":"late"})");
    } else {
      EXPECT_EQ(answer.body, R"({"status":0,"error":"Network request failed"})");
      // The lower limit shows that 0 was raised to about a second and didn't fail at once, with
      // 100 ms to spare for timing. The upper one lies below the peer's 2,500 ms, so the relay
      // gave up before the reply was due.
      EXPECT_GE(elapsed, 900);
      EXPECT_LT(elapsed, 2400);
    }
  }
}

// --- The speech relay ("/api/transcribe")
// ---------------------------------------

constexpr const char* whisper_path = "/ai/run/@cf/openai/whisper-large-v3-turbo";

// The JSON library does the escaping, so line breaks in an account or token arrive as part of the
// value and are judged by the relay's own checks, not rejected as broken JSON.
std::string transcribe_body(const std::string& account, const std::string& token,
                            const std::string& language, const std::string& audio_base64) {
  return nlohmann::json{
      {"account", account}, {"token", token}, {"language", language}, {"audioBase64", audio_base64}}
      .dump();
}

TEST_F(RouterTest, TranscribeSendsTheAudioToTheSpeechService) {
  // Digits and hexadecimal letters in both cases are accepted, and the expected target below keeps
  // their case.
  const std::string account = "0123456789abcdefABCDEF";
  speech->on("POST", "/client/v4/accounts/" + account + whisper_path,
             Reply::json(200, R"({"result":{"text":"привет"},"success":true})"));
  // The length is given because the literal has a NUL as its fifth byte, where it would otherwise
  // end. The base64 text below is these 11 bytes, and its "/" belongs to the standard alphabet.
  const std::string audio("RIFF\0\x01\xffWAVE", 11);
  const Answer answer = post(*host, "/api/transcribe",
                             transcribe_body(account, "tok-1", "PT-br", "UklGRgAB/1dBVkU="));
  EXPECT_EQ(answer.status, "200 OK");
  EXPECT_EQ(answer.content_type, json_utf8);
  EXPECT_EQ(answer.body,
            R"({"status":200,"body":"{\"result\":{\"text\":\"привет\"},\"success\":true}"})");
  const auto requests = speech->requests();
  ASSERT_FALSE(requests.empty());
  const auto& sent = requests.back();
  EXPECT_EQ(sent.method, "POST");
  // "PT-br" is sent in lower case, followed by two fixed parameters.
  EXPECT_EQ(sent.target, "/client/v4/accounts/" + account + whisper_path +
                             "?language=pt-br&task=transcribe&vad_filter=true");
  EXPECT_EQ(sent.header("authorization"), "Bearer tok-1");
  EXPECT_EQ(sent.header("content-type"), "audio/wav");
  // The peer gets the decoded bytes, not the base64 text, and the NUL inside them doesn't cut the
  // body short.
  EXPECT_EQ(sent.body, audio);
}

TEST_F(RouterTest, TranscribeLanguageKeepsAsciiLettersAndHyphensOnly) {
  const std::string account = "abc123";
  speech->on("POST", "/client/v4/accounts/" + account + whisper_path,
             Reply::json(200, R"({"success":true})"));
  // Anything but ASCII letters and hyphens is dropped and the rest lower-cased, so "en_US" gives
  // "enus". If nothing is left, as with "123_", or more than eight characters are, "ru" is sent:
  // "abcdefgh" stays, "abcdefghi" doesn't. "fr&x=1" shrinks to "frx", so the value can't add a
  // query parameter.
  const std::pair<const char*, const char*> cases[] = {
      {"PT-br", "pt-br"},       {"en_US", "enus"},   {"e1n-2", "en-"},       {"de", "de"},
      {"abcdefgh", "abcdefgh"}, {"abcdefghi", "ru"}, {"english-us", "ru"},   {"", "ru"},
      {"123_", "ru"},           {"ру", "ru"},        {"zh-Hans", "zh-hans"}, {"fr&x=1", "frx"},
  };
  for (const auto& [language, sent_language] : cases) {
    SCOPED_TRACE(language);
    const Answer answer =
        post(*host, "/api/transcribe", transcribe_body(account, "tok", language, "UklGRg=="));
    EXPECT_EQ(answer.body, R"({"status":200,"body":"{\"success\":true}"})");
    const auto requests = speech->requests();
    ASSERT_FALSE(requests.empty());
    // The whole target is compared, which also shows that the language never spills into the
    // parameters around it.
    EXPECT_EQ(requests.back().target, "/client/v4/accounts/" + account + whisper_path +
                                          "?language=" + sent_language +
                                          "&task=transcribe&vad_filter=true");
  }
}

TEST_F(RouterTest, TranscribeRefusesBadRequestsWithoutSendingAnything) {
  const std::string refused = R"({"status":0,"error":"Invalid transcription request"})";
  // The account has to be non-empty hexadecimal, since it becomes part of the path, and the token
  // must be non-empty and free of line breaks, since it goes into a header. The audio has to leave
  // at least one byte after decoding. A missing account field and text that isn't JSON get the
  // same reply.
  const std::string cases[] = {
      transcribe_body("12g4", "tok", "en", "UklGRg=="),  // not hexadecimal
      transcribe_body("", "tok", "en", "UklGRg=="),
      transcribe_body("abc/../x", "tok", "en", "UklGRg=="),
      transcribe_body("abc\r\n", "tok", "en", "UklGRg=="),
      transcribe_body("abc", "", "en", "UklGRg=="),
      transcribe_body("abc", "t\r\nX-Injected: 1", "en", "UklGRg=="),
      transcribe_body("abc", "t\nX-Injected: 1", "en", "UklGRg=="),
      transcribe_body("abc", "tok", "en", ""),
      transcribe_body("abc", "tok", "en",
                      "!!!!"),  // nothing left after decoding
      R"({"token":"tok","audioBase64":"UklGRg=="})",
      "not json",
  };
  // Other tests may already have used the speech fake, so the check at the end is for no growth
  // and not for an empty log.
  const std::size_t before = speech->requests().size();
  for (const std::string& body : cases) {
    SCOPED_TRACE(body);
    const Answer answer = post(*host, "/api/transcribe", body);
    EXPECT_EQ(answer.status, "200 OK");
    EXPECT_EQ(answer.content_type, json_utf8);
    EXPECT_EQ(answer.body, refused);
  }
  // Checked once after all rows: a single request that got out, from whichever row, makes the
  // count differ.
  EXPECT_EQ(speech->requests().size(), before);
}

}  // namespace
}  // namespace kelvaris
