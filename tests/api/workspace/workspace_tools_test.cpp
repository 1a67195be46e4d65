// "/api/ws/tool" over sockets on a real folder: confinement, each tool's
// edge cases and bounds, the kept file modes, replies that stay JSON for
// bytes that are not UTF-8, and commands with their time, output and
// process bounds.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/api/workspace/workspace_host.h"

namespace kelvaris {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Compared exactly with the replies. The first answers a path that ends up outside the root,
// including an absolute one such as /etc/passwd; the second answers drive and double-backslash
// forms.
constexpr char kLeaves[] = "Path leaves the workspace";
constexpr char kRelative[] = "Use a relative workspace path";

void write(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The mask drops the file type and keeps the permission bits: a regular file's 0100755 becomes
// 0755.
mode_t mode_of(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// The tests share one host process but no files: each gets its own temporary folder, with the
// workspace in "app" and a sibling "outside" holding a secret that confined calls must not reach.
// Requests go through tool(), which adds the tool's name and the root, and most replies are
// compared whole.
class WorkspaceTools : public ::testing::Test {
 protected:
  // SHELL is set here so that its value does not come from the machine that runs the tests.
  static void SetUpTestSuite() {
    host = std::make_unique<testing::WorkspaceHost>(
        std::map<std::string, std::string>{{"SHELL", "/bin/bash"}});
  }
  static void TearDownTestSuite() { host.reset(); }
  void SetUp() override {
    ASSERT_TRUE(host->ready());
    // Replies contain resolved paths, such as the output of pwd, and are compared with strings
    // built from this one. A symlink in the temporary path would otherwise make them differ.
    base = fs::canonical(folder.path()).string();
    root = base + "/app";
    outside = base + "/outside";
    fs::create_directories(root);
    write(outside + "/secret.txt", "secret");
  }

  // One tool call on the root.
  json tool(const std::string& name, json body = json::object()) {
    // The body is a copy, so the caller's case stays unchanged. A root already in it is kept,
    // which is how TheRootMustBeAnExistingFolder sends bad ones.
    body["tool"] = name;
    if (!body.contains("root")) body["root"] = root;
    return host->tool(body);
  }
  static json error(const std::string& text) { return {{"ok", false}, {"error", text}}; }

  static inline std::unique_ptr<testing::WorkspaceHost> host;
  testing::TempFolder folder;
  std::string base, root, outside;
};

TEST_F(WorkspaceTools, PathsAreConfinedBeforeAnythingElse) {
  fs::create_directories(root + "/sub");
  write(root + "/notes.md", "notes\n");
  // Differs from the root "app" only in case, so a confinement check that ignored case would let
  // "../App/x" through.
  fs::create_directories(base + "/App");
  write(base + "/App/x", "sibling\n");
  // Two links lead out of the root and two stay inside, one with a relative and one with an
  // absolute target. Links are judged by where they lead, so only the first two are refused.
  fs::create_directory_symlink(outside, root + "/out");
  fs::create_symlink(outside + "/secret.txt", root + "/secret_link");
  fs::create_directory_symlink("sub", root + "/rel");
  fs::create_directory_symlink(root + "/sub", root + "/abs");
  write(root + "/sub/inner.txt", "inner\n");

  // Backslashes separate like slashes: "sub\..\notes.md" goes down and up again and reads
  // notes.md, while "..\x" leaves. "sub/../../x" goes down one level and up two, so it leaves as
  // well. An absolute path is accepted when it lies inside the root.
  struct Case {
    std::string path;
    json expected;
  } cases[] = {
      {"sub\\..\\notes.md", {{"ok", true}, {"content", "notes\n"}, {"offset", 1}}},
      {"..\\x", error(kLeaves)},
      {"sub/../../x", error(kLeaves)},
      {"C:x", error(kRelative)},
      {"C:\\x", error(kRelative)},
      {"\\\\srv\\s\\x", error(kRelative)},
      {"/etc/passwd", error(kLeaves)},
      {root + "/notes.md", {{"ok", true}, {"content", "notes\n"}, {"offset", 1}}},
      {"../App/x", error(kLeaves)},
      {"out/secret.txt", error(kLeaves)},
      {"secret_link", error(kLeaves)},
      {"rel/inner.txt", {{"ok", true}, {"content", "inner\n"}, {"offset", 1}}},
      {"abs/inner.txt", {{"ok", true}, {"content", "inner\n"}, {"offset", 1}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tool("read_file", {{"path", c.path}}), c.expected) << c.path;

  // The root itself, by an empty path or ".".
  for (const char* path : {"", "."}) {
    const json reply = tool("list_dir", {{"path", path}});
    EXPECT_EQ(reply["ok"], true) << path;
    // The six are sub, notes.md, out, secret_link, rel and abs. App and outside lie beside the
    // root, not in it.
    EXPECT_EQ(reply["entries"].size(), 6u) << reply.dump();
  }
  // Writes through the same rows change nothing outside.
  for (const char* path : {"out/new.txt", "secret_link", "../x", "/tmp/kelvaris-never"})
    EXPECT_EQ(tool("write_file", {{"path", path}, {"content", "x"}})["ok"], false) << path;
  // The "ok" flag alone would not show a write that went through the link before the call failed.
  EXPECT_EQ(load_file_bytes(outside + "/secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(outside + "/new.txt"));
  EXPECT_FALSE(fs::exists("/tmp/kelvaris-never"));
  // A bad path is reported before an unknown tool; a good one then is not.
  EXPECT_EQ(tool("delete_all", {{"path", "../x"}}), error(kLeaves));
  EXPECT_EQ(tool("delete_all"), error("Unknown tool"));

  // Full access is unconfined by design.
  const std::string elsewhere = base + "/elsewhere.txt";
  EXPECT_EQ(tool("write_file", {{"path", elsewhere}, {"content", "free"}, {"access", "full"}}),
            json({{"ok", true}}));
  EXPECT_EQ(load_file_bytes(elsewhere), "free");
}

TEST_F(WorkspaceTools, TheRootMustBeAnExistingFolder) {
  write(base + "/file.txt", "x");
  // An empty root, a missing one and one that is a file all get the same answer.
  for (const json& root_value : {json(""), json(base + "/missing"), json(base + "/file.txt")})
    EXPECT_EQ(tool("list_dir", {{"root", root_value}}), error("Choose a workspace folder first"))
        << root_value;
  // Bodies that are no object, or keys of the wrong type, fail with the JSON library's text.
  for (const std::string body : {"not json", "[1]", R"({"root":5})"}) {
    // Posted directly, because tool() can only send an object. "[1]" is valid JSON but no object,
    // and the last body has a root of the wrong type.
    const json reply = host->post("/api/ws/tool", body);
    EXPECT_EQ(reply["ok"], false) << body;
    // Only the prefix is compared, since the rest of the text differs between parse and type
    // errors.
    EXPECT_NE(reply["error"].get<std::string>().find("[json.exception."), std::string::npos)
        << reply;
  }
  EXPECT_EQ(tool("read_file", {{"path", 5}})["ok"], false);
}

TEST_F(WorkspaceTools, ReadFileSelectsLinesAndKeepsItsBounds) {
  // Three lines: one ends in a line feed, one in a carriage return and line feed, and the last has
  // no ending. The carriage return must survive, as "b\r\n" below shows.
  write(root + "/three.txt", "a\nb\r\nc");
  std::string many;
  for (int i = 1; i <= 2500; ++i) many += std::to_string(i) + "\n";
  write(root + "/many.txt", many);

  // Offsets count from 1. Zero and -4 are raised to 1, and the reply reports the raised value. An
  // offset past the end gives empty content and comes back as it was sent. A limit of 0 still
  // gives one line.
  struct Case {
    json request;
    std::string content;
    int offset;
  } cases[] = {
      {json::object(), "a\nb\r\nc\n", 1},  // a last line gets its line feed
      {{{"offset", 0}}, "a\nb\r\nc\n", 1},
      {{{"offset", -4}}, "a\nb\r\nc\n", 1},
      {{{"offset", 2}, {"limit", 1}}, "b\r\n", 2},
      {{{"offset", 3}}, "c\n", 3},
      {{{"offset", 10}}, "", 10},
      {{{"limit", 0}}, "a\n", 1},
  };
  for (const Case& c : cases) {
    json request = c.request;
    request["path"] = "three.txt";
    EXPECT_EQ(tool("read_file", request),
              json({{"ok", true}, {"content", c.content}, {"offset", c.offset}}))
        << c.request;
  }
  // A limit of 5000 is cut to 2000. The check of the ending shows that it is the first 2000 lines
  // that are kept.
  const std::string capped = tool("read_file", {{"path", "many.txt"}, {"limit", 5000}})["content"];
  EXPECT_EQ(std::count(capped.begin(), capped.end(), '\n'), 2000);
  EXPECT_TRUE(capped.ends_with("\n2000\n"));

  // Exactly 1 MB is accepted and one byte more is refused. The accepted file is read raw because a
  // plain read would add a line feed and change the size.
  write(root + "/limit.bin", std::string(1048576, 'x'));
  write(root + "/over.bin", std::string(1048577, 'x'));
  EXPECT_EQ(tool("read_file", {{"path", "limit.bin"}, {"raw", true}})["content"].get<std::string>().size(),
            1048576u);
  EXPECT_EQ(tool("read_file", {{"path", "over.bin"}}), error("File exceeds 1 MB"));

  // The explicit length is needed: a plain C string would end at the NUL.
  write(root + "/nul.txt", std::string("a\0b", 3));
  // A lone 0xE9 byte followed by a line feed is not valid UTF-8, so the raw read refuses it and
  // the plain read shows U+FFFD in its place.
  write(root + "/latin1.txt", "caf\xe9\n");
  write(root + "/empty.txt", "");
  write(root + "/utf8.txt", "café ✓\n");
  EXPECT_EQ(tool("read_file", {{"path", "nul.txt"}, {"raw", true}}),
            error("Binary files cannot be edited here"));
  EXPECT_EQ(tool("read_file", {{"path", "latin1.txt"}, {"raw", true}}),
            error("File is not UTF-8. Open it in an external editor."));
  // The whole reply is compared, so this also fixes that a raw read returns no "offset".
  EXPECT_EQ(tool("read_file", {{"path", "empty.txt"}, {"raw", true}}),
            json({{"ok", true}, {"content", ""}}));
  EXPECT_EQ(tool("read_file", {{"path", "utf8.txt"}, {"raw", true}})["content"], "café ✓\n");
  // Without "raw" the bytes come as they are, the reply stays JSON.
  EXPECT_EQ(tool("read_file", {{"path", "latin1.txt"}})["content"], "caf\uFFFD\n");
  // Four bytes: "a", NUL, "b" and the line feed added to the last line.
  EXPECT_EQ(tool("read_file", {{"path", "nul.txt"}})["content"], std::string("a\0b\n", 4));

  const json missing = tool("read_file", {{"path", "missing.txt"}});
  EXPECT_EQ(missing["ok"], false);
  EXPECT_NE(missing["error"].get<std::string>().find("No such file or directory"),
            std::string::npos);
  EXPECT_NE(missing["error"].get<std::string>().find(root + "/missing.txt"), std::string::npos);

  // A FIFO answers what it holds instead of holding the call.
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
  // Nothing has the pipe open for writing, so an ordinary blocking open for reading would wait
  // without end.
  EXPECT_EQ(tool("read_file", {{"path", "pipe"}})["ok"], true);
}

TEST_F(WorkspaceTools, WriteAndEditReplaceWholeFilesAndKeepModes) {
  // The folders a and a/b do not exist yet; the write creates them.
  EXPECT_EQ(tool("write_file", {{"path", "a/b/c.txt"}, {"content", "deep"}}), json({{"ok", true}}));
  EXPECT_EQ(load_file_bytes(root + "/a/b/c.txt"), "deep");
  // Without "content" the tool writes an empty file and does not fail.
  EXPECT_EQ(tool("write_file", {{"path", "a/empty.txt"}}), json({{"ok", true}}));
  EXPECT_TRUE(fs::exists(root + "/a/empty.txt"));
  EXPECT_EQ(fs::file_size(root + "/a/empty.txt"), 0u);
  EXPECT_EQ(tool("write_file", {{"path", "big.txt"}, {"content", std::string(1048577, 'x')}}),
            error("Content exceeds 1 MB"));
  EXPECT_FALSE(fs::exists(root + "/big.txt"));

  // A new file gets 0666 less the umask (the program's is the test's).
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a umask of 022 this is 0644. The mask can only be read by setting it, hence the pair of
  // calls above.
  EXPECT_EQ(mode_of(root + "/a/b/c.txt"), 0666 & ~mask);
  // A script stays executable through a write and an edit.
  write(root + "/run.sh", "#!/bin/sh\necho one\n");
  // 0755 has execute bits that a newly created file would lack, so a replacement that did not take
  // over the old mode would be noticed.
  fs::permissions(root + "/run.sh", fs::perms(0755));
  ASSERT_EQ(tool("write_file", {{"path", "run.sh"}, {"content", "#!/bin/sh\necho two\n"}})["ok"],
            true);
  EXPECT_EQ(mode_of(root + "/run.sh"), 0755);
  ASSERT_EQ(tool("edit_file", {{"path", "run.sh"}, {"old_string", "two"}, {"new_string", "3"}})["ok"],
            true);
  EXPECT_EQ(mode_of(root + "/run.sh"), 0755);
  EXPECT_EQ(load_file_bytes(root + "/run.sh"), "#!/bin/sh\necho 3\n");

  // Matches are counted without overlap, so "aa" occurs once in "aaa" and leaves "Xa". Replaced
  // text is not searched again, so "aXa" with "a" to "aa" gives "aaXaa". The keys have alternative
  // names, and old_string wins over old_text. The size bound applies to the edited result, and a
  // refused edit leaves the file as it was.
  struct Case {
    std::string before;
    json request;
    json reply;
    std::string after;
  } cases[] = {
      {"aaa", {{"old_string", "aa"}, {"new_string", "X"}}, {{"ok", true}}, "Xa"},
      {"abab", {{"old_string", "ab"}, {"new_string", "X"}},
       error("Text occurs more than once; use a larger fragment or replace_all"), "abab"},
      {"abab", {{"old_string", "ab"}, {"new_string", "X"}, {"replace_all", true}}, {{"ok", true}},
       "XX"},
      {"aXa", {{"old", "a"}, {"new", "aa"}, {"replace_all", true}}, {{"ok", true}}, "aaXaa"},
      {"one two", {{"old_text", "two"}, {"new_text", "2"}}, {{"ok", true}}, "one 2"},
      {"one two", {{"old_string", "one"}, {"old_text", "two"}, {"new_string", "1"}},
       {{"ok", true}}, "1 two"},
      {"one", {{"old_string", ""}, {"new_string", "x"}}, error("Text not found"), "one"},
      {"one", {{"old_string", "zzz"}, {"new_string", "x"}}, error("Text not found"), "one"},
      {"x", {{"old_string", "x"}, {"new_string", std::string(1048577, 'y')}},
       error("Content exceeds 1 MB"), "x"},
  };
  for (const Case& c : cases) {
    write(root + "/edit.txt", c.before);
    json request = c.request;
    request["path"] = "edit.txt";
    // The request is cut in the failure message because one case carries more than 1 MB.
    EXPECT_EQ(tool("edit_file", request), c.reply) << c.before << " " << c.request.dump().substr(0, 200);
    EXPECT_EQ(load_file_bytes(root + "/edit.txt"), c.after) << c.before;
  }
  // A missing file is answered like a text that is not there, and the edit must not create it.
  EXPECT_EQ(tool("edit_file", {{"path", "nothing.txt"}, {"old_string", "a"}}),
            error("Text not found"));
  EXPECT_FALSE(fs::exists(root + "/nothing.txt"));
  // Nothing of the atomic writes is left behind.
  for (const auto& entry : fs::recursive_directory_iterator(root))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

TEST_F(WorkspaceTools, ListDirNamesEntriesUpToItsBound) {
  fs::create_directories(root + "/folder");
  write(root + "/file.txt", "x");
  fs::create_directory_symlink(root + "/folder", root + "/folder_link");
  write(root + "/caf\xe9.txt", "x");  // a name that is not UTF-8
  const json reply = tool("list_dir");
  ASSERT_EQ(reply["ok"], true) << reply;
  // A map sorts by name, so the comparison does not depend on the order in which the folder is
  // listed.
  std::map<std::string, bool> seen;
  for (const json& entry : reply["entries"]) seen[entry["name"]] = entry["directory"];
  // The link to a folder counts as a folder, and the byte that is not UTF-8 arrives as U+FFFD.
  EXPECT_EQ(seen, (std::map<std::string, bool>{{"caf\uFFFD.txt", false},
                                               {"file.txt", false},
                                               {"folder", true},
                                               {"folder_link", true}}));
  for (int i = 0; i < 600; ++i) write(root + "/folder/f" + std::to_string(i), "");
  // 600 files exist, so the list stops at its bound of 500.
  EXPECT_EQ(tool("list_dir", {{"path", "folder"}})["entries"].size(), 500u);
  EXPECT_EQ(tool("list_dir", {{"path", "file.txt"}})["ok"], false);
}

TEST_F(WorkspaceTools, SearchWalksTheTreeWithItsSkipsAndBounds) {
  // Each file holds the query, so one missing from the result was skipped. The folders .git and
  // node_modules are skipped, the latter at depth too, but the name is matched by case: .Git is
  // searched.
  write(root + "/src/a.txt", "one\nfind me here\nthree find me\n");
  write(root + "/.git/objects/x.txt", "find me\n");
  write(root + "/node_modules/pkg/x.txt", "find me\n");
  write(root + "/deep/node_modules/x.txt", "find me\n");
  write(root + "/.Git/x.txt", "find me in .Git\n");
  // Eight bytes: the seven of the query and a NUL, which marks the file as binary.
  write(root + "/binary.bin", std::string("find me\0", 8));
  // The match is on the first line and the file is 8 bytes over 1 MB, so only its size can keep it
  // out.
  write(root + "/large.txt", "find me\n" + std::string(1048576, 'x'));
  write(outside + "/linked.txt", "find me\n");
  // Neither a linked folder nor a linked file may bring in matches from outside the root.
  fs::create_directory_symlink(outside, root + "/out");
  fs::create_symlink(outside + "/linked.txt", root + "/linked.txt");
  // A long line cut at 400 bytes in the middle of "é" (2 bytes at 399..400).
  write(root + "/long.txt", "find me" + std::string(392, '-') + "é and more");

  const json reply = tool("search_files", {{"query", "find me"}});
  ASSERT_EQ(reply["ok"], true) << reply;
  std::map<std::string, std::vector<int>> lines;
  // Grouping by path makes the order of the files irrelevant, while the lines within one file must
  // come in order.
  for (const json& match : reply["matches"]) lines[match["path"]].push_back(match["line"]);
  EXPECT_EQ(lines, (std::map<std::string, std::vector<int>>{
                       {".Git/x.txt", {1}}, {"long.txt", {1}}, {"src/a.txt", {2, 3}}}));
  for (const json& match : reply["matches"]) {
    if (match["path"] == "long.txt") {
      // 7 + 392 = 399 bytes stand before "é", so the cut at 400 keeps only its first byte, which
      // the reply shows as U+FFFD.
      EXPECT_EQ(match["text"], "find me" + std::string(392, '-') + "\uFFFD");
    }
  }
  // "pattern" is the other name of the query; a sub-folder keeps root-relative paths.
  EXPECT_EQ(tool("search_files", {{"path", "src"}, {"pattern", "three"}})["matches"],
            json::parse(R"([{"line":3,"path":"src/a.txt","text":"three find me"}])"));
  EXPECT_EQ(tool("search_files", {{"query", ""}}), error("Empty search query"));
  // Full access into a folder outside the workspace finds a file there: refused.
  EXPECT_EQ(tool("search_files", {{"path", outside}, {"query", "x"}, {"access", "full"}}),
            error(kLeaves));
}

TEST_F(WorkspaceTools, SearchStopsAtAHundredMatchesAndTenThousandEntries) {
  std::string lines;
  for (int i = 0; i < 150; ++i) lines += "needle\n";
  write(root + "/hits.txt", lines);
  EXPECT_EQ(tool("search_files", {{"query", "needle"}})["matches"].size(), 100u);
  // Left in place, this file would count as an entry and supply matches of its own, upsetting the
  // positions below.
  fs::remove(root + "/hits.txt");

  // "many" is the first entry; its files follow in the order the file system
  // lists them, which is read here the same way the search reads it.
  fs::create_directories(root + "/many");
  for (int i = 0; i < 10000; ++i) write(root + "/many/f" + std::to_string(i), "");
  std::vector<std::string> order;
  DIR* listing = ::opendir((root + "/many").c_str());
  ASSERT_NE(listing, nullptr);
  while (const dirent* entry = ::readdir(listing))
    if (entry->d_name[0] != '.') order.emplace_back(entry->d_name);
  ::closedir(listing);
  // The indexes below need the full listing.
  ASSERT_EQ(order.size(), 10000u);
  // The folder "many" counts as the first entry, so order[i] is entry i + 2, and 9998 gives
  // 10,000. Filling an existing file adds no entry, so the order just read still holds.
  write(root + "/many/" + order[9998], "needle 10000\n");  // the 10,000th entry
  write(root + "/many/" + order[9999], "needle 10001\n");  // the 10,001st entry
  const json matches = tool("search_files", {{"query", "needle"}})["matches"];
  ASSERT_EQ(matches.size(), 1u) << matches;
  EXPECT_EQ(matches[0]["text"], "needle 10000");
}

// --- run_command -------------------------------------------------------------

// Running, not merely a zombie waiting for its parent.
bool process_alive(pid_t pid) {
  // The text reads "pid (name) state ...", and the name may itself contain spaces or parentheses,
  // so the last ")" is taken. In "812 (sleep) S 1" it is at index 10 and the state at 12. A text
  // without ")", such as an empty one, counts as not alive.
  const std::string stat = load_file_bytes("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST_F(WorkspaceTools, CommandsReportCodeOutputAndFolder) {
  fs::create_directories(root + "/sub");
  // "cmd" wins over "command", both output streams arrive in one text, and "ok" is true only for
  // exit code 0. Death by signal 9 is reported as 128 + 9 = 137. "yes" must end quietly when
  // "head" closes the pipe, or its error message would join the output. A command with a NUL is
  // refused, not cut to "echo a". The working folder is confined like any path.
  struct Case {
    json request;
    json reply;
  } cases[] = {
      {{{"cmd", "echo from-cmd"}, {"command", "echo from-command"}},
       {{"ok", true}, {"exitCode", 0}, {"output", "from-cmd\n"}, {"timedOut", false}}},
      {{{"command", "echo out; echo err >&2; exit 1"}},
       {{"ok", false}, {"exitCode", 1}, {"output", "out\nerr\n"}, {"timedOut", false}}},
      {{{"cmd", "pwd"}, {"cwd", "sub"}},
       {{"ok", true}, {"exitCode", 0}, {"output", root + "/sub\n"}, {"timedOut", false}}},
      {{{"cmd", "kill -9 $$"}},
       {{"ok", false}, {"exitCode", 137}, {"output", ""}, {"timedOut", false}}},
      {{{"cmd", "cat; echo done"}},  // standard input is empty, not ours
       {{"ok", true}, {"exitCode", 0}, {"output", "done\n"}, {"timedOut", false}}},
      {{{"cmd", "yes | head -1"}},
       {{"ok", true}, {"exitCode", 0}, {"output", "y\n"}, {"timedOut", false}}},
      {{{"cmd", ""}}, error("Empty command")},
      {{{"cmd", std::string("echo a\0b", 8)}}, error("Failed to start command")},
      {{{"cmd", "true"}, {"cwd", "missing"}}, error("Failed to start command")},
      {{{"cmd", "true"}, {"cwd", "../"}}, error(kLeaves)},
      {{{"cmd", 5}}, error("[json.exception.type_error.302] type must be string, but is number")},
  };
  for (const Case& c : cases) EXPECT_EQ(tool("run_command", c.request), c.reply) << c.request;
}

TEST_F(WorkspaceTools, CommandOutputIsCutButTheCodeIsReal) {
  // "exit 3" comes after the pipeline, so code 3 shows that the command ran to its end and was not
  // killed when its output reached 100,000 bytes.
  const json reply = tool("run_command", {{"cmd", "head -c 300000 /dev/zero | tr '\\0' x; exit 3"}});
  EXPECT_EQ(reply["exitCode"], 3);
  EXPECT_EQ(reply["output"], std::string(100000, 'x'));
  EXPECT_EQ(reply["ok"], false);
}

TEST_F(WorkspaceTools, NothingTheCommandStartedOutlivesIt) {
  const auto start = Clock::now();
  // The first sleep inherits the output, so waiting for the output to close would take 300
  // seconds. The second ignores hangups and has its output redirected, so neither a hangup nor a
  // closed pipe ends it.
  const json reply = tool(
      "run_command", {{"cmd", "sleep 300 & echo $!; nohup sleep 300 >/dev/null 2>&1 & echo $!"}});
  // Far below the 300 seconds of the sleeps, so the call cannot have waited for them.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  ASSERT_EQ(reply["ok"], true) << reply;
  std::istringstream pids(reply["output"].get<std::string>());
  int count = 0;
  // Each line of output is one process id. Each process gets up to 250 waits of 20 ms, or 5
  // seconds, to disappear.
  for (pid_t pid; pids >> pid; ++count) {
    // Reaped by the program or, for the stray, by init: gone within moments.
    for (int i = 0; i < 250 && process_alive(pid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(process_alive(pid)) << pid;
  }
  // Without this, an output with no ids would pass, since the loop would check nothing.
  EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace kelvaris
