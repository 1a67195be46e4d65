// "/api/auth/site/<action>" of the running headless program over real sockets,
// with the Firebase fake under the real hosts and a fake `gio` first on PATH
// that records the address the program asks it to open.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "host/core/helpers.h"
#include "platform/data_protection.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/firebase_fake.h"
#include "tests/fakes/headless_process.h"
#include "tests/support/temp_folder.h"

namespace kelvaris {
namespace {

using fakes::EndpointScript;
using fakes::FirebaseFake;
using fakes::FirebaseUser;
using fakes::make_app_check_token;
using nlohmann::json;
using testing::HeadlessProcess;

// Binary mode returns the bytes unchanged, which the sealed account file needs. A file that cannot
// be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Creates the parent folders first, so a test can plant an account file before the program has
// made its own folder. An existing file is replaced, and the stream closes at the end of the
// statement, so the bytes can be read straight afterwards.
void write_file(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}
// Scripts of the fake's endpoints and users.
EndpointScript answering(int status) {
  EndpointScript script;
  script.status = status;
  return script;
}
EndpointScript delayed(int ms) {
  EndpointScript script;
  script.delay_ms = ms;
  return script;
}
// In RestoreTable a closed token endpoint leaves no request on record and a closed document
// endpoint leaves one, because the token request comes first.
EndpointScript closed_port() {
  EndpointScript script;
  script.closed = true;
  return script;
}
// A user whose token exchange hands out a new refresh token. Tests add it after the plain user
// from SetUp and expect the later one to be in force.
FirebaseUser rotating(const std::string& next_token) {
  FirebaseUser user;
  user.rotate_to = next_token;
  return user;
}
// Takes the base by value, so the caller's record stays as it was. Merge-patch rules apply: keys
// that are not named keep their values, so a patch of "sub" alone changes just the uid.
json patched(json base, const json& patch) {
  base.merge_patch(patch);
  return base;
}
// The mask drops the file type and keeps the permission bits, so a private regular file with
// st_mode 0100600 gives 0600. A path that cannot be read gives -1, which equals no real mode.
int mode_of(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// AES-256-GCM as the website seals the envelope: hex of ciphertext + tag.
std::string seal(const std::string& key, const std::string& iv, const std::string& aad,
                 const std::string& plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // GCM ciphertext is as long as the plaintext, and the 16-byte tag follows it: 5 bytes of
  // plaintext give 21 bytes, or 42 hex digits.
  std::string out(plain.size() + 16, '\0');
  int n = 0, last = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The key must have 32 bytes and the iv 12, the GCM default length, since OpenSSL gets bare
  // pointers here and no sizes.
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  // With no output buffer the bytes count as additional data: the tag covers them but they do not
  // appear in the result. This has to come before the plaintext. The length left in n is
  // overwritten by the next call.
  EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                    static_cast<int>(aad.size()));
  EVP_EncryptUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  // GCM adds no padding, so this writes no bytes, but the tag can only be read after it.
  EVP_EncryptFinal_ex(ctx.get(), o + n, &last);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + plain.size());
  return encode_hex(out);
}

// The status is the text after the protocol version, such as "200 OK". If the bytes received are
// not an HTTP reply, it is "<no reply>" and the body holds those bytes as a JSON string, so a
// failed comparison prints them.
struct Answer {
  std::string status;
  json body;
};

// The world of one program: its home (data root, data-protection key), the
// fake `gio` and its record, and the program itself (restartable).
class SiteAccountApiTest : public ::testing::Test {
 protected:
  // Prepares the folder and the fakes but does not start the program. Each test calls start()
  // itself, so it can first script the fake or store an account.
  void SetUp() override {
    std::filesystem::create_directories(bin_);
    // The fake writes its second argument as one line of the record and succeeds. While the file
    // "gio-fails" exists in the home, it exits with 1 before writing anything.
    write_file(bin_ + "/gio",
               "#!/bin/sh\n[ -e '" + home_ + "/gio-fails' ] && exit 1\nprintf '%s\\n' \"$2\" >> '" + record_ +
                   "'\nexit 0\n");
    // Without the execute bit the script could not be run as a command.
    std::filesystem::permissions(bin_ + "/gio", std::filesystem::perms::owner_all);
    firebase_ = std::make_unique<FirebaseFake>();
    // The default user, "user-1" of the provider "google", matches record() and
    // expected_account().
    firebase_->add_user(FirebaseUser{});
  }

  void start(const std::map<std::string, std::string>& extra = {}) {
    // The old process object goes before the new one is made, because both would work on the same
    // home. The home itself stays, so a second start() finds the account that the first run
    // stored.
    host_.reset();
    // The folder of the fake gio comes first on PATH and so wins over an installed one. The
    // connect rules are read from the current fake, so a test that replaces firebase_ must call
    // start() again before the program can reach the new one.
    std::map<std::string, std::string> env = {
        {"XDG_CONFIG_HOME", home_},
        {"HOME", home_},
        {"XDG_DATA_HOME", home_ + "/.local/share"},
        {"PATH", bin_ + ":/usr/bin:/bin"},
        {"KELVARIS_CA_BUNDLE", fakes::test_ca_file()},
        {"KELVARIS_CONNECT_TO", firebase_->connect_to_rules()},
    };
    // Assigned after the defaults, so an entry in extra overrides one of the same name.
    for (const auto& [k, v] : extra) env[k] = v;
    host_ = std::make_unique<HeadlessProcess>(KELVARIS_HEADLESS_PATH, env);
    ASSERT_TRUE(host_->ready());
  }

  Answer call(const std::string& method, const std::string& target, const std::string& body,
              const std::string& version = "1") const {
    // The request is written by hand with a Content-Length for any method, which lets the
    // body-limit test send a 26,000-byte body with a GET.
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(host_->port()) + "\r\nX-Kelvaris-Desktop: " + host_->token() +
                          "\r\nX-Kelvaris-Profile: " + version + "\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string raw = testing::exchange_raw(host_->port(), request, false, 20000);
    const std::size_t end = raw.find("\r\n\r\n");
    // Both checks are needed before the cuts below: the status starts at offset 9, right after
    // "HTTP/1.1 ", and the body starts 4 bytes after the blank line is found.
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return {"<no reply>", raw};
    // Parsing without exceptions turns a body that is not JSON into a discarded value, which then
    // fails the comparison in the test.
    return {raw.substr(9, raw.find("\r\n") - 9), json::parse(raw.substr(end + 4), nullptr, false)};
  }
  // Sends profile version "1" even after an account has raised the version. The account actions
  // still answer then: a sign-out succeeds this way while the active version is "2".
  json post(const std::string& action, const std::string& body) const {
    return call("POST", "/api/auth/site/" + action, body).body;
  }
  json status(const std::string& state) const {
    return call("GET", "/api/auth/site/status?state=" + state, "").body;
  }

  // The addresses the fake gio was asked to open, in order.
  std::vector<std::string> opened() const {
    // Before the first address is recorded there is no file, and the loop then yields an empty
    // list. The record is never cleared, so it grows over restarts within one test.
    std::vector<std::string> lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The fragment parameters of the last address opened.
  std::map<std::string, std::string> last_fragment() const {
    std::map<std::string, std::string> out;
    const auto lines = opened();
    // With nothing opened the map is empty, and the at() calls in the tests throw, which gtest
    // reports as a failure.
    if (lines.empty()) return out;
    // The added "&" lets the last parameter end like the others, so one loop handles them all.
    std::string rest = lines.back().substr(lines.back().find('#') + 1) + "&";
    // Each round cuts one item off the front: "port=1&state=ab&" gives port=1, then state=ab, then
    // ends on the empty rest. Values are kept as written, without URL decoding.
    for (std::size_t at; (at = rest.find('&')) != std::string::npos; rest.erase(0, at + 1)) {
      const std::string item = rest.substr(0, at);
      out[item.substr(0, item.find('='))] = item.substr(item.find('=') + 1);
    }
    return out;
  }

  // Both values are kept as the text found in the address; envelope_body() decodes the key from
  // hex to 32 bytes.
  struct Started {
    std::string state, key;
  };
  // Plays the part of the page: the reply carries the state but not the key, so the key has to be
  // taken from the address handed to gio.
  Started start_sign_in(const std::string& provider = "google") {
    const json reply = post("start", json{{"provider", provider}, {"lang", "ru"}}.dump());
    EXPECT_EQ(reply["ok"], true) << reply;
    const auto fragment = last_fragment();
    EXPECT_EQ(fragment.at("state"), reply.value("state", ""));
    return {fragment.at("state"), fragment.at("key")};
  }
  // The state is used twice, as a plain field and as the additional data of the seal, so a box
  // made for one sign-in does not open under another. The plaintext is dumped as JSON, so passing
  // "plain" seals a quoted JSON string instead of an object.
  static json envelope_body(const Started& s, const json& plain, const std::string& iv_bytes = std::string(12, '\7')) {
    return {{"state", s.state},
            {"iv", encode_hex(iv_bytes)},
            {"box", seal(decode_hex(s.key, 32), iv_bytes, s.state, plain.dump())}};
  }
  // The App Check token gets 3600 seconds to live. A test that later compares the stored token
  // must keep one result in a variable instead of calling this again.
  static json tokens(const std::string& refresh = "refresh-1") {
    return {{"refreshToken", refresh}, {"appCheckToken", make_app_check_token(3600)}};
  }

  std::string account_file() const { return home_ + "/Kelvaris/secure/site-account.dpapi"; }
  json stored_record() const {
    // The unsealing runs in the test process, so it needs the same XDG_DATA_HOME that start()
    // gives the program.
    testing::ScopedEnv xdg("XDG_DATA_HOME", home_ + "/.local/share");
    auto plain = data_protection::unprotect(read_file(account_file()), "");
    // A file that cannot be unsealed gives null and one without JSON inside gives a discarded
    // value, so a comparison with the expected record fails without an exception.
    return plain ? json::parse(plain->view(), nullptr, false) : json();
  }
  // Plants an account as if an earlier run had saved it. It needs no running program, so it may be
  // called before start().
  void store_record(const json& record) const {
    testing::ScopedEnv xdg("XDG_DATA_HOME", home_ + "/.local/share");
    write_file(account_file(), data_protection::protect(record.dump(), "", "Kelvaris website account"));
  }
  // The default argument is evaluated on each call, so a record does not age while earlier cases
  // of a table run.
  static json record(const std::string& app_check = make_app_check_token(3600)) {
    return {{"provider", "google"}, {"refreshToken", "refresh-1"}, {"appCheckToken", app_check}, {"sub", "user-1"}};
  }
  // The name is a parameter because the program can take it from three places; RestoreTable covers
  // each of them.
  static json expected_account(const std::string& name = "Doc Name") {
    return {{"provider", "google"}, {"sub", "user-1"},  {"name", name},    {"email", "user@example.com"},
            {"kelvarisId", "KV-0001"}, {"signedIn", true}, {"verified", true}, {"website", true}};
  }

  // Declared first because the paths below are built from it. Members are destroyed in reverse
  // order, so the program goes first, then the fake, and the folder both rely on goes last.
  testing::TempFolder temp_;
  std::string home_ = temp_.path();
  std::string bin_ = temp_ / "bin";
  std::string record_ = temp_ / "gio-record.txt";
  std::unique_ptr<FirebaseFake> firebase_;
  std::unique_ptr<HeadlessProcess> host_;
};

TEST_F(SiteAccountApiTest, BodyLimitAndActionNamesHoldForEveryAction) {
  start();
  // A JSON body of exactly n bytes.
  const auto body_of = [](std::size_t n, json base) {
    // The body is measured with an empty pad and then filled up. The letter "a" needs no escaping,
    // so each one adds one byte: {"pad":"","provider":"none"} has 28 bytes and gets 25,972 letters
    // to reach 26,000.
    base["pad"] = "";
    const std::size_t bare = base.dump().size();
    base["pad"] = std::string(n - bare, 'a');
    return base.dump();
  };
  struct Case {
    const char* method;
    const char* action;
    json base;
    json at_limit;  // the reply at 26,000 bytes
  };
  // The replies at the limit are the actions' own, which shows that the body was accepted. Restore
  // still reports version "1" after the sign-out before it, so signing out as the guest does not
  // raise the version.
  const Case cases[] = {
      {"POST", "start", {{"provider", "none"}}, {{"ok", false}, {"error", "invalid_provider"}}},
      {"GET", "status", json::object(), {{"ok", false}, {"error", "expired"}}},
      {"POST", "callback", {{"state", "x"}}, {{"ok", false}, {"error", "expired"}}},
      {"POST", "cancel", {{"state", "x"}}, {{"ok", true}}},
      {"POST", "signout", json::object(), {{"ok", true}}},
      {"POST", "restore", json::object(), {{"ok", true}, {"account", nullptr}, {"profileVersion", "1"}}},
  };
  // One byte decides: at 26,000 the action answers for itself, at 26,001 the answer is
  // invalid_request, for the GET action too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const std::string target = std::string("/api/auth/site/") + c.action;
    EXPECT_EQ(call(c.method, target, body_of(26000, c.base)).body, c.at_limit);
    EXPECT_EQ(call(c.method, target, body_of(26001, c.base)).body,
              json({{"ok", false}, {"error", "invalid_request"}}));
  }
  // Action names are matched exactly, including case, and an empty name is refused like an unknown
  // one.
  for (const char* action : {"Start", "RESTORE", "login", ""}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(post(action, "{}"), json({{"ok", false}, {"error", "invalid_request"}}));
  }
  EXPECT_TRUE(opened().empty());
}

TEST_F(SiteAccountApiTest, StartOpensTheWebsiteWithTheFragmentByteForByte) {
  start();
  struct Case {
    json body;
    json reply_error;  // null: started
    std::string provider, lang;
  };
  // Of the languages tried, only the exact "ru" is kept; a missing one, "de" and "RU" become "en".
  // A missing or unknown provider is invalid_provider, while a value of the wrong type or a body
  // that is not an object gives account_unavailable.
  const Case cases[] = {
      {{{"provider", "google"}, {"lang", "ru"}}, nullptr, "google", "ru"},
      {{{"provider", "github"}}, nullptr, "github", "en"},
      {{{"provider", "github"}, {"lang", "de"}}, nullptr, "github", "en"},
      {{{"provider", "google"}, {"lang", "RU"}}, nullptr, "google", "en"},
      {{{"provider", "Google"}}, "invalid_provider", "", ""},
      {{{"provider", "email"}}, "invalid_provider", "", ""},
      {json::object(), "invalid_provider", "", ""},
      {{{"provider", 5}}, "account_unavailable", "", ""},
      {json::array(), "account_unavailable", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    // The record is read right after the reply, so the program must not answer before gio has
    // written its line.
    const std::size_t before = opened().size();
    const json reply = post("start", c.body.dump());
    if (!c.reply_error.is_null()) {
      EXPECT_EQ(reply, json({{"ok", false}, {"error", c.reply_error}}));
      EXPECT_EQ(opened().size(), before);
      continue;
    }
    // Fatal on purpose: without a new line, last_fragment() would return the address of an earlier
    // case and the checks below would judge the wrong sign-in.
    ASSERT_EQ(opened().size(), before + 1);
    const std::string state = reply.value("state", "");
    const auto fragment = last_fragment();
    ASSERT_EQ(reply.size(), 3u) << reply;
    EXPECT_EQ(state.size(), 64u);
    EXPECT_EQ(fragment.at("key").size(), 64u);
    EXPECT_NE(fragment.at("key"), state);
    const int64_t expires = reply["expiresAt"].get<int64_t>();
    // A sign-in lasts 420,000 ms, which is 7 minutes. The 5 seconds either way allow for the time
    // between the program's clock reading and this one.
    EXPECT_NEAR(static_cast<double>(expires - get_time_ms()), 420000.0, 5000.0);
    // Comparing the whole address also fixes the order of the parameters and rules out extra ones.
    // The expiry must be the same number that the reply gave.
    EXPECT_EQ(opened().back(), "https://kelvaris.example/desktop-login#port=" + std::to_string(host_->port()) +
                                   "&state=" + state + "&key=" + fragment.at("key") + "&protocol=2&provider=" +
                                   c.provider + "&expires=" + std::to_string(expires) + "&lang=" + c.lang);
    // The key travels only to the browser.
    EXPECT_EQ(reply.dump().find(fragment.at("key")), std::string::npos);
    EXPECT_EQ(status(state), json({{"ok", true}, {"pending", true}}));
  }
  // A launcher that fails leaves nothing pending.
  write_file(home_ + "/gio-fails", "");
  EXPECT_EQ(post("start", R"({"provider":"google"})"), json({{"ok", false}, {"error", "browser_unavailable"}}));
  // The failing gio recorded nothing, so this state belongs to the last start that worked, the
  // "RU" case. It was pending until now, so a failed launch ends the earlier sign-in as well.
  EXPECT_EQ(status(last_fragment().at("state")), json({{"ok", false}, {"error", "expired"}}));
}

TEST_F(SiteAccountApiTest, EnvelopesThatDoNotOpenKeepTheSignInWaiting) {
  start();
  const Started first = start_sign_in();
  const Started s = start_sign_in();
  // The first envelope was overtaken by the second start.
  EXPECT_EQ(post("callback", envelope_body(first, tokens()).dump()), json({{"ok", false}, {"error", "expired"}}));

  // The same bytes as the default of envelope_body(), so the good box can be reused in the cases
  // with this iv written out.
  const std::string iv(12, '\7');
  const json good = envelope_body(s, tokens());
  const std::string box = good["box"];
  std::string damaged = box;
  // Swaps the last hex digit for a different one. The text stays valid hex and only the tag, which
  // ends the box, is wrong.
  damaged.back() = damaged.back() == '0' ? '1' : '0';
  std::string upper = box;
  // The same bytes in capital letters must be refused, so the box is accepted in lower-case hex
  // only. The cast is needed because toupper is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const json invalid = {{"ok", false}, {"error", "invalid_callback"}};
  struct Case {
    const char* name;
    json body;
    json reply;
  };
  // The error tells the stages apart: an envelope that does not open or lacks its content is
  // invalid_callback, a field of the wrong type is account_unavailable, and a state that is not
  // the current one is expired. The "tag only" case keeps the last 32 hex digits, the 16-byte tag
  // with no ciphertext.
  const Case cases[] = {
      {"another key",
       {{"state", s.state}, {"iv", encode_hex(iv)}, {"box", seal(std::string(32, 'k'), iv, s.state, tokens().dump())}},
       invalid},
      {"another nonce", {{"state", s.state}, {"iv", encode_hex(std::string(12, '\1'))}, {"box", box}}, invalid},
      {"another additional data",
       {{"state", s.state}, {"iv", encode_hex(iv)}, {"box", seal(decode_hex(s.key, 32), iv, first.state, tokens().dump())}},
       invalid},
      {"damaged tag", {{"state", s.state}, {"iv", good["iv"]}, {"box", damaged}}, invalid},
      {"tag only", {{"state", s.state}, {"iv", good["iv"]}, {"box", box.substr(box.size() - 32)}}, invalid},
      {"upper-case box", {{"state", s.state}, {"iv", good["iv"]}, {"box", upper}}, invalid},
      {"upper-case iv", {{"state", s.state}, {"iv", "0A0A0A0A0A0A0A0A0A0A0A0A"}, {"box", box}}, invalid},
      {"not JSON inside", envelope_body(s, "plain"), invalid},
      {"no refresh token", envelope_body(s, {{"appCheckToken", "a.b.c"}}), invalid},
      {"null iv", {{"state", s.state}, {"iv", nullptr}, {"box", box}}, {{"ok", false}, {"error", "account_unavailable"}}},
      {"another state", {{"state", first.state}, {"iv", good["iv"]}, {"box", box}}, {{"ok", false}, {"error", "expired"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post("callback", c.body.dump()), c.reply);
    // Asked after each case, because a bad envelope must not use up the key or end the sign-in.
    EXPECT_EQ(status(s.state), json({{"ok", true}, {"pending", true}}));
  }
  EXPECT_EQ(firebase_->token_requests(), 0u);
  // The untouched envelope still works, once.
  EXPECT_EQ(post("callback", good.dump()), json({{"ok", true}}));
  // The second delivery is refused although no status call has fetched the result yet.
  EXPECT_EQ(post("callback", good.dump()), json({{"ok", false}, {"error", "expired"}}));
}

TEST_F(SiteAccountApiTest, AnOutdatedSignInPageFailsUntilTheExpiry) {
  start();
  const Started s = start_sign_in();
  const json failed = {{"ok", false}, {"error", "appcheck_update_required"}};
  // This envelope opens correctly but has no App Check token. Unlike a missing refresh token,
  // which leaves the sign-in pending, this ends it with an error.
  EXPECT_EQ(post("callback", envelope_body(s, {{"refreshToken", "refresh-1"}}).dump()), failed);
  EXPECT_EQ(status(s.state), failed);
  // Asked twice because a failure stays readable, while a success is handed out once and is then
  // gone.
  EXPECT_EQ(status(s.state), failed);
  // The key is spent: a complete envelope is no longer accepted.
  EXPECT_EQ(post("callback", envelope_body(s, tokens()).dump()), json({{"ok", false}, {"error", "expired"}}));
  EXPECT_EQ(firebase_->token_requests(), 0u);
  // Cancelling a state that is not the current one answers ok but changes nothing, as the next
  // status shows. Only the matching state removes the failure.
  EXPECT_EQ(post("cancel", json{{"state", "other"}}.dump()), json({{"ok", true}}));
  EXPECT_EQ(status(s.state), failed);
  EXPECT_EQ(post("cancel", json{{"state", s.state}}.dump()), json({{"ok", true}}));
  EXPECT_EQ(status(s.state), json({{"ok", false}, {"error", "expired"}}));
  EXPECT_EQ(post("cancel", ""), json({{"ok", false}, {"error", "account_unavailable"}}));
}

TEST_F(SiteAccountApiTest, AGoodCallbackStoresTheAccountAndOpensItsProfile) {
  firebase_->add_user(rotating("refresh-2"));
  start();
  const Started s = start_sign_in();
  // Kept in a variable because the same App Check token is looked for later in the stored record
  // and in the request header.
  const json envelope = tokens();
  EXPECT_EQ(post("callback", envelope_body(s, envelope).dump()), json({{"ok", true}}));
  EXPECT_EQ(status(s.state), json({{"ok", true}, {"account", expected_account()}}));
  EXPECT_EQ(status(s.state), json({{"ok", false}, {"error", "expired"}}));

  // The stored record: the rotated token, sealed, private, no token bytes in the clear.
  EXPECT_EQ(stored_record(), json({{"provider", "google"},
                                   {"refreshToken", "refresh-2"},
                                   {"appCheckToken", envelope["appCheckToken"]},
                                   {"sub", "user-1"}}));
  const std::string file = read_file(account_file());
  EXPECT_EQ(mode_of(account_file()), 0600);
  EXPECT_EQ(mode_of(home_ + "/Kelvaris/secure"), 0700);
  for (const std::string& secret : std::vector<std::string>{"refresh-1", "refresh-2", envelope["appCheckToken"].get<std::string>()}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  }
  // The account's profile is active: the page's state goes into its folder.
  const std::string profile = "account-" + encode_hex(compute_sha256("user-1"));
  // The guest had version "1" and the account's profile took "2", so the request must carry "2" to
  // be accepted.
  EXPECT_EQ(call("POST", "/api/state", R"({"draft":"x"})", "2").status, "200 OK");
  EXPECT_TRUE(std::filesystem::is_directory(home_ + "/Kelvaris/profiles-v1/" + profile));
  EXPECT_EQ(firebase_->requests().at(0).header("X-Firebase-AppCheck"), envelope["appCheckToken"]);

  // A restart restores it; sign-out deletes it and returns to the guest.
  start();
  const json restored = post("restore", "");
  // The count starts again at "1" with each run: restoring the account makes it "2", and the
  // sign-out below makes it "3".
  EXPECT_EQ(restored, json({{"ok", true}, {"account", expected_account()}, {"profileVersion", "2"}}));
  EXPECT_EQ(post("signout", ""), json({{"ok", true}}));
  EXPECT_FALSE(std::filesystem::exists(account_file()));
  EXPECT_EQ(post("restore", ""), json({{"ok", true}, {"account", nullptr}, {"profileVersion", "3"}}));
}

TEST_F(SiteAccountApiTest, AFailedVerificationIsReportedThroughStatus) {
  firebase_->set_document_script(answering(500));
  start();
  const Started s = start_sign_in();
  const json failed = {{"ok", false}, {"error", "profile_unavailable"}};
  EXPECT_EQ(post("callback", envelope_body(s, tokens()).dump()), failed);
  EXPECT_EQ(status(s.state), failed);
  // The token exchange had succeeded by then, so this shows that nothing is saved until the
  // profile document has been read too.
  EXPECT_FALSE(std::filesystem::exists(account_file()));
  // A stale App Check token never reaches the network.
  const Started t = start_sign_in();
  const std::size_t before = firebase_->requests().size();
  // The token has 20 seconds left but is already answered as expired, so the program asks for more
  // remaining time than that.
  EXPECT_EQ(post("callback", envelope_body(t, {{"refreshToken", "r"}, {"appCheckToken", make_app_check_token(20)}}).dump()),
            json({{"ok", false}, {"error", "appcheck_expired"}}));
  EXPECT_EQ(firebase_->requests().size(), before);
}

TEST_F(SiteAccountApiTest, RestoreTable) {
  struct Case {
    const char* name;
    json stored;  // null: no file; a string: these raw bytes
    FirebaseUser user;
    EndpointScript token, document;
    json reply;            // without "profileVersion"
    bool file_kept;
    std::size_t requests;  // to the fake
  };
  const json ok_account = {{"ok", true}, {"account", expected_account()}};
  const auto failed = [](const char* code) { return json{{"ok", false}, {"error", code}}; };
  // Each user below departs from the default to reach one check. For the name, the order is the
  // document, then the token, then the provider's own name, "Google".
  FirebaseUser other_provider;
  other_provider.provider = "github";
  FirebaseUser disabled;
  disabled.status = "disabled";
  FirebaseUser no_status;
  no_status.status = std::nullopt;
  FirebaseUser nameless;
  nameless.name = "";
  nameless.token_name = std::nullopt;
  FirebaseUser token_named;
  token_named.name = "";
  FirebaseUser no_document;
  no_document.has_document = false;
  FirebaseUser other_document;
  other_document.document_uid = "user-2";
  FirebaseUser other_audience;
  other_audience.claim_overrides = {{"aud", "another-project"}};
  FirebaseUser expired_id;
  expired_id.claim_overrides = {{"exp", 1000}};
  FirebaseUser header_in_token;
  // Placed in a request header, this token would begin a new line there. The case expects one
  // request, so the exchange happens but the document is not asked for.
  header_in_token.id_token_tail = "\r\nX-Injected: 1";
  // In these cases a failure with invalid_session or blocked deletes the file, and the other
  // failures keep it so that a later try can succeed. The request count shows where the restore
  // stopped: 0 before the network, 1 after the token exchange, 2 after the document.
  const Case cases[] = {
      {"id token that would add a header line", record(), header_in_token, {}, {}, failed("invalid_session"), false, 1},
      {"no file", nullptr, {}, {}, {}, {{"ok", true}, {"account", nullptr}}, false, 0},
      {"empty record", json::object(), {}, {}, {}, {{"ok", true}, {"account", nullptr}}, true, 0},
      {"good", record(), {}, {}, {}, ok_account, true, 2},
      {"no status field", record(), no_status, {}, {}, ok_account, true, 2},
      {"name from the token", record(), token_named, {}, {}, {{"ok", true}, {"account", expected_account("Token Name")}}, true, 2},
      {"name from the provider", record(), nameless, {}, {}, {{"ok", true}, {"account", expected_account("Google")}}, true, 2},
      {"App Check 20 s from expiry", record(make_app_check_token(20)), {}, {}, {}, failed("appcheck_expired"), true, 0},
      {"other provider", record(), other_provider, {}, {}, failed("invalid_session"), false, 1},
      {"other audience", record(), other_audience, {}, {}, failed("invalid_session"), false, 1},
      {"expired id token", record(), expired_id, {}, {}, failed("invalid_session"), false, 1},
      {"disabled", record(), disabled, {}, {}, failed("blocked"), false, 2},
      {"no document", record(), no_document, {}, {}, failed("profile_unavailable"), true, 2},
      {"document of another uid", record(), other_document, {}, {}, failed("profile_unavailable"), true, 2},
      {"token 400", record(), {}, answering(400), {}, failed("invalid_session"), false, 1},
      {"token 401", record(), {}, answering(401), {}, failed("invalid_session"), false, 1},
      {"token 403", record(), {}, answering(403), {}, failed("appcheck_unavailable"), true, 1},
      {"token 404", record(), {}, answering(404), {}, failed("network_unavailable"), true, 1},
      {"token 500", record(), {}, answering(500), {}, failed("network_unavailable"), true, 1},
      {"token closed", record(), {}, closed_port(), {}, failed("network_unavailable"), true, 0},
      {"document 400", record(), {}, {}, answering(400), failed("profile_unavailable"), true, 2},
      {"document 401", record(), {}, {}, answering(401), failed("invalid_session"), false, 2},
      {"document 403", record(), {}, {}, answering(403), failed("appcheck_unavailable"), true, 2},
      {"document 404", record(), {}, {}, answering(404), failed("profile_unavailable"), true, 2},
      {"document 500", record(), {}, {}, answering(500), failed("profile_unavailable"), true, 2},
      {"document closed", record(), {}, {}, closed_port(), failed("profile_unavailable"), true, 1},
      {"stored uid differs", patched(record(), {{"sub", "user-9"}}), {}, {}, {}, failed("invalid_session"), false, 2},
      {"unknown provider stored", patched(record(), {{"provider", "email"}}), {}, {}, {}, failed("invalid_session"), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake starts with an empty request list, so the count at the end belongs to this case
    // alone. The program learns of it through start() below.
    firebase_ = std::make_unique<FirebaseFake>();
    firebase_->add_user(c.user);
    firebase_->set_token_script(c.token);
    firebase_->set_document_script(c.document);
    // Removes the account and profiles of the previous case. It must come before store_record(),
    // which writes into the same folder.
    std::filesystem::remove_all(home_ + "/Kelvaris");
    if (!c.stored.is_null()) store_record(c.stored);
    start();
    json reply = post("restore", "");
    EXPECT_TRUE(reply.contains("profileVersion")) << reply;
    // The version depends on whether the case activated an account, so the table checks that it is
    // present and compares the rest.
    reply.erase("profileVersion");
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(std::filesystem::exists(account_file()), c.file_kept);
    EXPECT_EQ(firebase_->requests().size(), c.requests);
  }
}

TEST_F(SiteAccountApiTest, RestoreKeepsFilesItCannotReadAndRewritesOnlyARotatedToken) {
  start();
  write_file(account_file(), "not a sealed blob");
  EXPECT_EQ(post("restore", ""), json({{"ok", false}, {"error", "storage_unavailable"}}));
  EXPECT_EQ(read_file(account_file()), "not a sealed blob");

  const json stored = record();
  store_record(stored);
  const std::string unrotated = read_file(account_file());
  EXPECT_EQ(post("restore", "")["ok"], true);
  // Equal bytes show that a restore without a new token leaves the file alone.
  EXPECT_EQ(read_file(account_file()), unrotated);

  firebase_->add_user(rotating("refresh-2"));
  EXPECT_EQ(post("restore", "")["account"], expected_account());
  EXPECT_EQ(stored_record(), patched(stored, {{"refreshToken", "refresh-2"}}));
  // write_file() asks for no special mode, so the private mode is set by the program when it saves
  // the new token.
  EXPECT_EQ(mode_of(account_file()), 0600);
}

TEST_F(SiteAccountApiTest, OfTwoRestoresAtOnceTheLaterDecides) {
  store_record(record());
  // Holds back the token reply for 600 ms, so the first restore is still waiting when the second
  // one runs.
  firebase_->set_token_script(delayed(600));
  start();
  auto earlier = std::async(std::launch::async, [this] { return post("restore", ""); });
  // Makes the order certain: the second restore is sent only after the first one's token request
  // has reached the fake.
  ASSERT_TRUE(firebase_->wait_for_requests(1, 5000));
  firebase_->set_token_script({});
  const json later = post("restore", "");
  // The overtaken restore reports expired although its token was good. The later reply has version
  // "2", not "3", so the profile was switched once.
  EXPECT_EQ(earlier.get(), json({{"ok", false}, {"error", "expired"}}));
  EXPECT_EQ(later, json({{"ok", true}, {"account", expected_account()}, {"profileVersion", "2"}}));
}

TEST_F(SiteAccountApiTest, ASignOutWhoseDeleteFailsStaysOnTheGuest) {
  store_record(record());
  start();
  EXPECT_EQ(post("restore", "")["profileVersion"], "2");
  // An immutable file cannot be deleted even by root, which forces the failure. Setting the flag
  // needs privileges and a file system that supports it, hence the skip.
  const std::string lock = "chattr +i '" + account_file() + "' 2>/dev/null";
  if (std::system(lock.c_str()) != 0) GTEST_SKIP() << "no immutable files here";
  const json reply = post("signout", "");
  // The flag is cleared before the checks, since the temporary folder could not be removed with it
  // set.
  EXPECT_EQ(std::system(("chattr -i '" + account_file() + "'").c_str()), 0);
  EXPECT_EQ(reply, json({{"ok", false}, {"error", "storage_unavailable"}}));
  EXPECT_TRUE(std::filesystem::exists(account_file()));
  // The guest is active: the account's profile version no longer passes.
  EXPECT_EQ(call("POST", "/api/state", R"({"draft":"x"})", "2").status, "409 Conflict");
  // Version "3" passes, so the switch to the guest happened even though the sign-out answered with
  // an error.
  EXPECT_EQ(call("POST", "/api/state", R"({"draft":"x"})", "3").status, "200 OK");
}

}  // namespace
}  // namespace kelvaris
