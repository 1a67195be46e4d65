// The chat-image routes of the running headless program, over real sockets:
// the encrypted store, reads by id, and reads of files a chat names, with
// every refusal the routes can give.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/data_protection.h"
#include "tests/fakes/headless_process.h"

namespace kelvaris {
namespace {

using testing::exchange_raw;
using testing::HeadlessProcess;

using Answer = testing::RawReply;

// The explicit lengths 16 and 13 matter: both literals hold NUL bytes, and a string built from the
// bare literal would end at the first one. Together they give a 29-byte head that the routes take
// as a PNG, with no image data behind it.
const std::string kPngHead = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) +
                             std::string("\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 13);
// The first four bytes carry the format and the rest is filler, 64 bytes in all. The same string
// is stored as JPEG and also planted under a .png name, to show that the bytes decide the reported
// type.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(60, 'j');
const std::string kGif = "GIF89a" + std::string(20, 'g');

// Pads or cuts the head to exactly the size asked. From 29 bytes upwards the head stays whole and
// 0x42 fills the rest; png_of_size(20) cuts inside the head, which is how the store test gets a
// PNG signature that must still be refused.
std::string png_of_size(std::size_t size) {
  std::string bytes = kPngHead;
  bytes.resize(size, '\x42');
  return bytes;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement. The host can
// therefore read the whole file as soon as this returns. An existing file is replaced.
void write_file(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Uses the wall clock because the result is compared with file modification times and sent as
// startedAt and finishedAt. A steady clock has no fixed epoch and could not be compared with
// either.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One host process and one home folder serve the whole suite, so stored images and planted files
// outlive the test that made them. A new test must not count on an empty image folder, nor change
// a planted file that another test reads.
class ChatImagesTest : public ::testing::Test {
 protected:
  // Plants the files once, before the first test. The folder work plays the chat's root, and what
  // lies beside it is for the cases outside that root. If the host did not start, nothing is
  // planted and SetUp fails each test instead.
  static void SetUpTestSuite() {
    host = std::make_unique<HeadlessProcess>(KELVARIS_HEADLESS_PATH);
    if (!host->ready()) return;
    const std::string home = host->home();
    // The user's pictures folder has a name of its own, as a localised desktop gives it.
    write_file(home + "/user-dirs.dirs", "# written by xdg-user-dirs-update\n"
                                         "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
    write_file(home + "/work/out/a.png", png_of_size(64));
    write_file(home + "/work/jpeg-inside.png", kJpeg);
    write_file(home + "/work/text.png", "not an image at all, only text");
    // A real PNG one level above work. The request for "../a.png" would find it, so the refusal in
    // that case comes from leaving the root and not from a missing file.
    write_file(home + "/a.png", png_of_size(40));
    write_file(home + "/real/a.png", png_of_size(40));
    // Both links lead to the same valid PNG under real, one through a folder on the way and one as
    // the file itself. With good content behind them, only the link can be the ground for refusal.
    std::filesystem::create_directory_symlink(home + "/real", home + "/work/linked");
    std::filesystem::create_symlink(home + "/real/a.png", home + "/work/link.png");
    ::mkfifo((home + "/work/fifo.png").c_str(), 0600);
    std::filesystem::create_directories(home + "/work/folder.png");
    // One byte over 16 MiB (16 * 1024 * 1024 = 16777216), with a valid PNG head, so that size is
    // the only thing wrong with it.
    write_file(home + "/work/big.png", png_of_size(16777217));
    write_file(home + "/work/upper.PNG", png_of_size(30));
    write_file(home + "/Downloads/shot.png", png_of_size(30));
    write_file(home + "/Bilder/drawn.gif", kGif);
    write_file(home + "/.codex/generated_images/gen.png", png_of_size(50));
    // Lies under the home folder but in none of the places a chat may read from. It is refused
    // without approval and served with it, which shows that approval lifts the rule of place.
    write_file(home + "/Documents/elsewhere.png", png_of_size(50));
  }
  static void TearDownTestSuite() { host.reset(); }
  // A fatal failure in SetUp keeps the test body from running, so no test sends requests to a host
  // that never came up.
  void SetUp() override { ASSERT_TRUE(host->ready()) << host->ready_line(); }

  // Writes the HTTP request by hand and sends it on a socket of its own. Content-Length counts
  // bytes and the body is appended as a std::string, so bodies with NUL bytes arrive whole. It
  // keeps no state of its own, which lets the parallel test call it from many threads.
  static Answer call(const std::string& route, const std::string& body,
                     const std::string& content_type) {
    std::string request = "POST /api/chat-images/" + route + " HTTP/1.1\r\n";
    request += "Host: 127.0.0.1:" + std::to_string(host->port()) + "\r\n";
    request += "X-Kelvaris-Desktop: " + host->token() + "\r\n";
    request += "X-Kelvaris-Profile: 1\r\nX-Kelvaris-Image: 1\r\n";
    request += "Content-Type: " + content_type + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return testing::parse_raw_reply(exchange_raw(host->port(), request, false, 30000));
  }
  // Every body is declared as image/png, even JPEG, GIF and plain text. The type in the reply must
  // therefore come from the bytes and not from this header.
  static Answer store(const std::string& bytes) { return call("store", bytes, "image/png"); }
  // Sends the text untouched, which is how bodies that are not JSON reach the route. The overload
  // below serialises a JSON value and ends up here.
  static Answer read(const std::string& json) { return call("read", json, "application/json"); }
  static Answer read(const nlohmann::json& json) { return read(json.dump()); }

  static std::string home() { return host->home(); }
  static std::string images_dir() { return home() + "/Kelvaris/profiles-v1/guest/chat-images"; }

  static inline std::unique_ptr<HeadlessProcess> host;
};

// Gives the exact compact body, for example {"error":"size"}. Tests compare it as a whole string,
// so an extra field or a space in a refusal would fail them.
std::string error_of(const std::string& code) { return nlohmann::json{{"error", code}}.dump(); }

// --- The store -----------------------------------------------------------------

TEST_F(ChatImagesTest, StoreAcceptsTheFourKindsUpTo16MiBAndRefusesTheRest) {
  // The last field has two meanings: the MIME type when the status is 200 OK, the error code
  // otherwise. The two 16 MiB cases stand on either side of the limit, 16777216 bytes accepted and
  // 16777217 refused.
  struct Case {
    const char* name;
    std::string body;
    std::string status, mime_or_error;
  } cases[] = {
      {"a PNG of exactly 16 MiB", png_of_size(16777216), "200 OK", "image/png"},
      {"one byte more", png_of_size(16777217), "413 Content Too Large", "size"},
      {"a bare 20-byte PNG signature", png_of_size(20), "415 Unsupported Media Type", "format"},
      {"JPEG", kJpeg, "200 OK", "image/jpeg"},
      {"GIF", kGif, "200 OK", "image/gif"},
      {"WebP", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + std::string(8, 'w'), "200 OK",
       "image/webp"},
      {"text", "hello", "415 Unsupported Media Type", "format"},
      {"nothing", "", "415 Unsupported Media Type", "format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = store(c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.content_type, "application/json");
    // The mismatch is already recorded. Going on would read the body as the wrong kind of reply,
    // and parsing an error as a stored image would find no id, so the loop moves to the next case.
    if (a.status != c.status) continue;
    if (c.status != "200 OK") {
      EXPECT_EQ(a.body, error_of(c.mime_or_error));
      continue;
    }
    const auto reply = nlohmann::json::parse(a.body);
    EXPECT_EQ(reply["mime"], c.mime_or_error);
    const std::string id = reply["id"];
    // The id becomes part of a file path below, so its form is asserted before use: 32 lower-case
    // hex digits. A failure here ends the test rather than the case.
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_EQ(id.size(), 32u);
    // Sealed on disk (the bytes do not appear), private, and read back whole.
    std::ifstream in(images_dir() + "/" + id, std::ios::binary);
    std::ostringstream disk;
    disk << in.rdbuf();
    // Sixteen bytes are enough to recognise the plain image, and each accepted body is longer than
    // that; the shortest, WebP, has 24. Finding them would mean the file was written unsealed.
    EXPECT_EQ(disk.str().find(c.body.substr(0, 16)), std::string::npos);
    struct stat file {}, folder {};
    ASSERT_EQ(::stat((images_dir() + "/" + id).c_str(), &file), 0);
    ASSERT_EQ(::stat(images_dir().c_str(), &folder), 0);
    // The mask drops the file-type bits that stat returns along with the permissions. What is left
    // must be owner-only: read and write for the file, plus search for the folder.
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    const Answer back = read(nlohmann::json{{"id", id}});
    EXPECT_EQ(back.status, "200 OK");
    EXPECT_EQ(back.content_type, c.mime_or_error);
    // Compared inside EXPECT_TRUE so that a failure prints a short line; EXPECT_EQ would print
    // both bodies, up to 16 MiB each.
    EXPECT_TRUE(back.body == c.body);
  }
  // No temporary file stays behind.
  for (const auto& entry : std::filesystem::directory_iterator(images_dir()))
    EXPECT_EQ(entry.path().filename().string().size(), 32u) << entry.path();
}

// Each store sends a different length, 100000 to 100031 bytes, so the length read back tells which
// store an id belongs to. Two stores that shared or swapped a file would show up as a wrong size.
TEST_F(ChatImagesTest, ThirtyTwoParallelStoresEachGetTheirOwnFile) {
  std::vector<std::future<Answer>> pending;
  for (int i = 0; i < 32; ++i)
    pending.push_back(std::async(std::launch::async, [i] {
      // The index is captured by value because the loop goes on changing it while the threads run.
      // By reference, several threads could send the same size.
      return store(png_of_size(100000 + static_cast<std::size_t>(i)));
    }));
  std::set<std::string> ids;
  for (int i = 0; i < 32; ++i) {
    const Answer a = pending[static_cast<std::size_t>(i)].get();
    ASSERT_EQ(a.status, "200 OK") << a.body;
    const std::string id = nlohmann::json::parse(a.body)["id"];
    ids.insert(id);
    const Answer back = read(nlohmann::json{{"id", id}});
    EXPECT_EQ(back.body.size(), 100000u + static_cast<std::size_t>(i));
  }
  // A set drops duplicates, so 32 entries mean that no id was handed out twice.
  EXPECT_EQ(ids.size(), 32u);
}

// --- Reads by id ----------------------------------------------------------------

TEST_F(ChatImagesTest, ReadByIdRefusesMalformedForeignAndOversizedBlobs) {
  // A blob sealed for another profile, made with this user's own key: the same
  // bytes sealed for the guest open, so only the profile differs.
  ::setenv("XDG_DATA_HOME", (home() + "/.local/share").c_str(), 1);
  ASSERT_EQ(store(kGif).status, "200 OK");  // the host has made the user key
  const std::string other = std::string("account-") + std::string(64, 'a');
  // Puts a NUL after each character, so "guest" becomes 10 bytes, the UTF-16LE form of ASCII text.
  // It has to equal what the host uses when it opens a blob, which the first case proves by
  // getting the GIF back.
  auto entropy = [](const std::string& id) {
    std::string out;
    for (char c : id) out += std::string{c, '\0'};
    return out;
  };
  write_file(images_dir() + "/" + std::string(32, 'a'),
             data_protection::protect(kGif, entropy("guest"), "Kelvaris chat image"));
  write_file(images_dir() + "/" + std::string(32, 'b'),
             data_protection::protect(kGif, entropy(other), "Kelvaris chat image"));
  // These two sit on either side of the limit for sealed files, 16 MiB plus 65536 bytes (16777216
  // + 65536 = 16842752). The first is read, fails to open and counts as missing; the second, one
  // byte longer, is refused for its size.
  write_file(images_dir() + "/" + std::string(32, 'c'), std::string(16842752, 'x'));
  write_file(images_dir() + "/" + std::string(32, 'd'), std::string(16842753, 'x'));

  // An empty error means that the GIF itself is expected back. The bad paths stand next to the id
  // of the blob that does open, so those refusals show that the whole body is checked before the
  // id is used.
  struct Case {
    const char* name;
    std::string body;
    std::string status, error;
  } cases[] = {
      {"this profile's blob", nlohmann::json{{"id", std::string(32, 'a')}}.dump(), "200 OK", ""},
      {"another profile's blob", nlohmann::json{{"id", std::string(32, 'b')}}.dump(),
       "404 Not Found", "missing"},
      {"a damaged blob at the size limit", nlohmann::json{{"id", std::string(32, 'c')}}.dump(),
       "404 Not Found", "missing"},
      {"a blob past the size limit", nlohmann::json{{"id", std::string(32, 'd')}}.dump(),
       "413 Content Too Large", "size"},
      {"an id that does not exist", nlohmann::json{{"id", std::string(32, 'e')}}.dump(),
       "404 Not Found", "missing"},
      {"31 characters", nlohmann::json{{"id", std::string(31, 'a')}}.dump(), "400 Bad Request",
       "path"},
      {"upper-case digits", nlohmann::json{{"id", std::string(32, 'A')}}.dump(), "400 Bad Request",
       "path"},
      {"a path of 32,769 bytes next to an id",
       nlohmann::json{{"id", std::string(32, 'a')}, {"path", std::string(32769, 'p')}}.dump(),
       "400 Bad Request", "path"},
      {"a path with NUL next to an id",
       nlohmann::json{{"id", std::string(32, 'a')}, {"path", std::string("a\0.png", 6)}}.dump(),
       "400 Bad Request", "path"},
      {"not JSON", "{id:", "400 Bad Request", "path"},
      {"a JSON array", "[]", "400 Bad Request", "path"},
      {"a path that is a number", R"({"path":5})", "400 Bad Request", "path"},
      {"approved as text", R"({"path":"a.png","approved":"yes"})", "400 Bad Request", "path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = read(c.body);
    EXPECT_EQ(a.status, c.status);
    if (c.error.empty())
      EXPECT_EQ(a.body, kGif);
    else
      EXPECT_EQ(a.body, error_of(c.error));
  }
}

// --- Reads of files a chat names -------------------------------------------------

TEST_F(ChatImagesTest, ReadByPathFollowsTheRulesOfPlaceLinksKindAndTime) {
  const std::string work = home() + "/work";
  // Taken once, so that the download's file time and all the turns are measured from the same
  // instant and the gaps between them are exact.
  const std::int64_t now = now_ms();
  // The download was written a minute ago.
  const std::int64_t minute_ago = now - 60000;
  // Splits milliseconds into seconds and nanoseconds: 1700000000123 gives 1700000000 s and 123 *
  // 1000000 = 123000000 ns. The two equal entries are the access and the modification time.
  const struct timespec times[2] = {{minute_ago / 1000, (minute_ago % 1000) * 1000000},
                                    {minute_ago / 1000, (minute_ago % 1000) * 1000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (home() + "/Downloads/shot.png").c_str(), times, 0), 0);
  // A root opens its folder with no turn given. Downloads, Pictures and generated images need a
  // turn around the file time, or approval. The download is 60000 ms old, so a turn from 61000 to
  // 59000 ms ago holds it, while a start 57500 ms ago comes 2500 ms too late. Approval lifts place
  // and time, but not the rules on links and extensions.
  struct Case {
    const char* name;
    nlohmann::json body;
    std::string status, result;  // result: the MIME type, or the error code
  } cases[] = {
      {"relative to the chat's folder", {{"path", "out/a.png"}, {"root", work}}, "200 OK",
       "image/png"},
      {"absolute inside the folder", {{"path", work + "/out/a.png"}, {"root", work}}, "200 OK",
       "image/png"},
      {"the root spelled with dots", {{"path", "out/a.png"}, {"root", work + "/out/../."}},
       "200 OK", "image/png"},
      {"\"..\" climbing out of the folder", {{"path", "../a.png"}, {"root", work}},
       "403 Forbidden", "permission"},
      {"relative with no root", {{"path", "out/a.png"}}, "403 Forbidden", "permission"},
      {"relative with a relative root", {{"path", "out/a.png"}, {"root", "work"}},
       "403 Forbidden", "permission"},
      {"outside every allowed place", {{"path", home() + "/Documents/elsewhere.png"}},
       "403 Forbidden", "permission"},
      {"a .bmp name, refused before any file access", {{"path", "/nowhere/x.bmp"}},
       "415 Unsupported Media Type", "format"},
      {"no extension", {{"path", work + "/out/a"}, {"approved", true}},
       "415 Unsupported Media Type", "format"},
      {"a .png holding JPEG", {{"path", "jpeg-inside.png"}, {"root", work}}, "200 OK",
       "image/jpeg"},
      {"an extension in capitals", {{"path", "upper.PNG"}, {"root", work}}, "200 OK",
       "image/png"},
      {"a .png holding text", {{"path", "text.png"}, {"root", work}},
       "415 Unsupported Media Type", "format"},
      {"a folder link on the way", {{"path", "linked/a.png"}, {"root", work}}, "403 Forbidden",
       "path"},
      {"the file itself a link", {{"path", "link.png"}, {"root", work}}, "403 Forbidden", "path"},
      {"a FIFO named a.png", {{"path", "fifo.png"}, {"root", work}}, "403 Forbidden", "path"},
      {"a folder named a.png", {{"path", "folder.png"}, {"root", work}}, "403 Forbidden", "path"},
      {"a missing file", {{"path", "gone.png"}, {"root", work}}, "404 Not Found", "missing"},
      {"a missing folder on the way", {{"path", "no/such/a.png"}, {"root", work}},
       "404 Not Found", "missing"},
      {"16 MiB + 1 byte", {{"path", "big.png"}, {"root", work}}, "413 Content Too Large", "size"},
      {"Downloads, written during the turn",
       {{"path", home() + "/Downloads/shot.png"}, {"startedAt", now - 61000},
        {"finishedAt", now - 59000}},
       "200 OK", "image/png"},
      {"Downloads, written 2 s before the turn began",
       {{"path", home() + "/Downloads/shot.png"}, {"startedAt", now - 57500}, {"finishedAt", now}},
       "403 Forbidden", "permission"},
      {"Downloads, written 2 s after the turn ended",
       {{"path", home() + "/Downloads/shot.png"}, {"startedAt", now - 70000},
        {"finishedAt", now - 62500}},
       "403 Forbidden", "permission"},
      {"Downloads, the turn without startedAt",
       {{"path", home() + "/Downloads/shot.png"}, {"finishedAt", now}}, "403 Forbidden",
       "permission"},
      {"Downloads, a turn ending in the future",
       {{"path", home() + "/Downloads/shot.png"}, {"startedAt", now - 60000},
        {"finishedAt", now + 60000}},
       "403 Forbidden", "permission"},
      {"Downloads, approved with no turn", {{"path", home() + "/Downloads/shot.png"}, {"approved", true}},
       "200 OK", "image/png"},
      {"the Pictures folder as user-dirs.dirs names it",
       {{"path", home() + "/Bilder/drawn.gif"}, {"startedAt", now - 60000}, {"finishedAt", now}},
       "200 OK", "image/gif"},
      {"the coding agent's generated images",
       {{"path", home() + "/.codex/generated_images/gen.png"}, {"startedAt", now - 60000},
        {"finishedAt", now}},
       "200 OK", "image/png"},
      {"approved elsewhere", {{"path", home() + "/Documents/elsewhere.png"}, {"approved", true}},
       "200 OK", "image/png"},
      {"approved through a link", {{"path", work + "/linked/a.png"}, {"approved", true}},
       "403 Forbidden", "path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = read(c.body);
    // Status and code are checked together because 403 has two: "permission" for a place or time
    // that is not allowed, "path" for links, FIFOs and folders.
    EXPECT_EQ(a.status, c.status);
    if (c.status == "200 OK")
      EXPECT_EQ(a.content_type, c.result);
    else
      EXPECT_EQ(a.body, error_of(c.result));
  }
}

}  // namespace
}  // namespace kelvaris
