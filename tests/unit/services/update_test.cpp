// The update feed's checks: the key blob, the signed manifest's rules, the
// installer's size and digest, and the download's statuses and bound over TLS.
#include "services/update.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/core/globals.h"
#include "host/core/helpers.h"
#include "host/core/profile.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/update_feed_fake.h"

namespace kelvaris {
namespace {

using fakes::FakeServer;
using fakes::Reply;
using fakes::ScopedEnv;
using fakes::signed_manifest;
using fakes::test_feed_key;
using nlohmann::ordered_json;

// Runs the update checks mostly as tables of named cases: a valid value is changed in one respect
// and the verdict compared with the expected one. For manifests, good_payload() gives the valid
// start, signed_manifest() signs its text and manifest_passes() turns the verifier's exception
// into a bool. The key comes from the environment, so a ScopedEnv has to be in place before the
// verifier is called. The download tests run a real TLS exchange with a local server, and the last
// test drives a whole install up to the user's answer.
ordered_json good_payload() {
  // Only the form of the digest matters here: 64 lower-case hex digits pass, although no installer
  // with that digest exists. Comparing it with real bytes is the job of verify_update_package().
  return ordered_json{{"app", "Kelvaris"},
                      {"build", 3},
                      {"size", 4096},
                      {"version", "1.2.0"},
                      {"sha256", std::string(64, 'a')}};
}

// Any exception counts as a refusal and its reason is lost. A case must therefore differ from a
// valid manifest in one respect only, or it could be refused for another reason and still look
// right.
bool manifest_passes(const std::string& manifest) {
  try {
    verify_update_manifest(manifest);
    return true;
  } catch (...) {
    return false;
  }
}

class UpdateManifest : public ::testing::Test {
 protected:
  // Built with the fixture before each test body and kept until the fixture ends. It holds the
  // public half of the key that signed_manifest() signs with; with another key every passing case
  // would fail.
  ScopedEnv key_{"KELVARIS_UPDATE_FEED_KEY", test_feed_key().blob_hex()};
};

TEST_F(UpdateManifest, PayloadRules) {
  struct Case {
    const char* name;
    const char* member;
    ordered_json value;  // null with `remove` set: the member is left out
    bool passes;
    // Defaults to false so that a row of four values means "replace the member"; the fifth value
    // is written only in the rows that leave a member out.
    bool remove = false;
  };
  // Limits are tested on both sides. The build runs from 0 to 2147483647 and must be an integer,
  // so 3.0 is refused although it equals 3. The size runs from 1,024 to 268435456, which is 256 *
  // 1,024 * 1,024. A version has two or three numbers, and five digits in one number pass where
  // six do not.
  const Case cases[] = {
      {"build 2", "build", 2, true},
      {"build 3", "build", 3, true},
      {"build 0", "build", 0, true},
      {"build -1", "build", -1, false},
      {"build at the 32-bit limit", "build", 2147483647, true},
      {"build above it", "build", 2147483648LL, false},
      {"build as a float", "build", 3.0, false},
      {"build as a text", "build", "3", false},
      {"version of one number", "version", "1", false},
      {"version of two numbers", "version", "1.2", true},
      {"version of three numbers", "version", "1.2.3", true},
      {"version of four numbers", "version", "1.2.3.4", false},
      {"version with five digits", "version", "12345.1", true},
      {"version with six digits", "version", "123456.1", false},
      {"version with a trailing dot", "version", "1.2.", false},
      {"size 1,023", "size", 1023, false},
      {"size 1,024", "size", 1024, true},
      {"size 256 MiB", "size", 268435456, true},
      {"size one above", "size", 268435457, false},
      {"app in lower case", "app", "kelvaris", false},
      {"sha256 in upper case", "sha256", std::string(64, 'A'), false},
      {"sha256 of 63 digits", "sha256", std::string(63, 'a'), false},
      {"sha256 not hex", "sha256", std::string(64, 'g'), false},
      {"no app", "app", nullptr, false, true},
      {"no build", "build", nullptr, false, true},
      {"no size", "size", nullptr, false, true},
      {"no version", "version", nullptr, false, true},
      {"no sha256", "sha256", nullptr, false, true},
      {"another member is ignored", "channel", "stable", true},
  };
  for (const Case& c : cases) {
    // A fresh payload for each case, so that one row's change cannot carry over into the next.
    ordered_json payload = good_payload();
    // Erasing is not the same as assigning null: a null would leave the member present with a
    // wrong type, which is another case than a missing member.
    if (c.remove)
      payload.erase(c.member);
    else
      payload[c.member] = c.value;
    // The payload is signed after the change, so the signature is right in every row and only the
    // payload rules can refuse it.
    EXPECT_EQ(manifest_passes(signed_manifest(payload.dump())), c.passes) << c.name;
  }
}

TEST_F(UpdateManifest, ReturnsThePayloadItVerified) {
  // The result is the inner payload, parsed from the signed string, and not the envelope around
  // it; callers read build and version straight from it.
  const nlohmann::json payload = verify_update_manifest(signed_manifest(good_payload().dump()));
  EXPECT_EQ(payload["build"], 3);
  EXPECT_EQ(payload["version"], "1.2.0");
}

TEST_F(UpdateManifest, SignatureAndEnvelope) {
  // Signs the same text correctly, but with a key that the environment does not hold. Static, so
  // that the key is made once.
  static const fakes::FeedSigningKey other_key;
  const std::string text = good_payload().dump();
  // The signature covers the exact bytes of the text. A 3,072-bit key gives 384 bytes, hence 768
  // hex digits, and the table tries 767, 769 and 770.
  const std::string signature = encode_hex(test_feed_key().sign(text));
  std::string upper = signature;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF. Digits stay as they are, so only the letters a to f change.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Takes JSON values rather than strings, so that a case can also pass the payload as an object.
  // Normally the payload is a string with JSON inside: dump() escapes it, and parsing gives back
  // the same bytes that were signed.
  const auto envelope = [](const nlohmann::json& payload, const nlohmann::json& sig) {
    return nlohmann::json{{"payload", payload}, {"signature", sig}}.dump();
  };
  struct Case {
    const char* name;
    std::string manifest;
    bool passes;
  };
  // Re-spacing keeps every member but changes the bytes, so the signature no longer fits. The two
  // malformed payloads are signed properly, which leaves their content as the only ground for
  // refusal. In the last row the padding alone is 8,192 bytes, so the whole manifest is above the
  // limit though its payload and signature are good.
  const Case cases[] = {
      {"as signed", envelope(text, signature), true},
      {"payload re-spaced after signing", envelope(good_payload().dump(1), signature), false},
      {"signature in upper case", envelope(text, upper), false},
      {"767 hex digits", envelope(text, signature.substr(1)), false},
      {"769 hex digits", envelope(text, signature + "0"), false},
      {"770 hex digits", envelope(text, signature + "00"), false},
      {"signed by another key", envelope(text, encode_hex(other_key.sign(text))), false},
      {"payload that is no JSON", signed_manifest("{\"app\":"), false},
      {"payload that is an array", signed_manifest("[1,2]"), false},
      {"no signature", nlohmann::json{{"payload", text}}.dump(), false},
      {"no payload", nlohmann::json{{"signature", signature}}.dump(), false},
      {"payload as an object", envelope(nlohmann::json::parse(text), signature), false},
      {"manifest that is no JSON", "payload=" + text, false},
      {"manifest above 8,192 bytes",
       nlohmann::json{{"payload", text}, {"signature", signature}, {"pad", std::string(8192, ' ')}}
           .dump(),
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(manifest_passes(c.manifest), c.passes) << c.name;
}

TEST(UpdateFeedKeySetting, EmptyOrMalformedKeyFailsEveryManifest) {
  const std::string manifest = signed_manifest(good_payload().dump());
  const std::string hex = test_feed_key().blob_hex();
  // No setting, one byte too few, one byte too many, and the right length with two characters that
  // are not hex. The manifest itself is good throughout, so only the key can make it fail.
  const std::optional<std::string> keys[] = {std::nullopt, hex.substr(2), hex + "00",
                                             "zz" + hex.substr(2)};
  for (const auto& key : keys) {
    ScopedEnv setting("KELVARIS_UPDATE_FEED_KEY", key);
    // Prints just the first eight characters of the key, as the whole setting is over 800 digits
    // long.
    EXPECT_FALSE(manifest_passes(manifest)) << (key ? key->substr(0, 8) : "unset");
  }
}

TEST(UpdateFeedKeyBlob, OnlyTheExactRsa1ShapeImports) {
  // The blob is 411 bytes: six 4-byte fields (magic, bit count, lengths of exponent, modulus and
  // two primes), then a 3-byte exponent at offset 24 and a 384-byte modulus at offset 27.
  const std::string blob = test_feed_key().blob();
  // Overwrites bytes in place and keeps the length, so the changed field is the only thing wrong
  // and the length check cannot hide it.
  const auto with = [&](std::size_t at, std::string bytes) {
    std::string out = blob;
    out.replace(at, bytes.size(), bytes);
    return out;
  };
  // Lowest byte first, as the header stores its numbers: 2048 is 0x800 and becomes 00 08 00 00.
  const auto le32 = [](uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
  };
  std::string low_modulus = blob;
  // Length and header still claim 3,072 bits, but with a zero top byte the number has at most
  // 3,064. Only a check of the modulus itself can notice that.
  low_modulus[27] = 0;  // the modulus's top byte: fewer than 3,072 bits
  struct Case {
    const char* name;
    std::string blob;
    bool imports;
  };
  const Case cases[] = {
      {"as made", blob, true},
      {"private-key magic", with(0, "RSA2"), false},
      {"magic in another case", with(0, "rsa1"), false},
      {"2,048 bits", with(4, le32(2048)), false},
      {"4-byte exponent", with(8, le32(4)), false},
      {"256-byte modulus", with(12, le32(256)), false},
      {"first prime present", with(16, le32(1)), false},
      {"second prime present", with(20, le32(1)), false},
      {"one byte short", blob.substr(0, 410), false},
      {"one byte over", blob + "x", false},
      {"modulus below 3,072 bits", low_modulus, false},
      {"empty", "", false},
  };
  // The import reports a refusal by returning null, so the result is compared with nullptr and no
  // exception is expected.
  for (const Case& c : cases)
    EXPECT_EQ(import_update_feed_key(c.blob) != nullptr, c.imports) << c.name;
}

TEST(UpdatePackage, SizeAndDigestMustBothMatch) {
  const std::string installer = fakes::fake_installer_script(2048);
  // The payload's size and digest are made from this very installer, so the unchanged bytes must
  // pass.
  const nlohmann::json payload = nlohmann::json::parse(fakes::update_payload(3, "1.0", installer));
  std::string flipped = installer;
  // Flips the lowest bit of one byte. The size stays right, so the digest alone has to catch it;
  // the index must lie inside the script.
  flipped[1500] ^= 1;
  struct Case {
    const char* name;
    std::string bytes;
    bool passes;
  };
  const Case cases[] = {
      {"the signed bytes", installer, true},
      {"one byte short", installer.substr(0, installer.size() - 1), false},
      {"one byte over", installer + "\n", false},
      {"one flipped byte", flipped, false},
      {"empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(verify_update_package(payload, c.bytes), c.passes) << c.name;
}

class UpdateDownload : public ::testing::Test {
 protected:
  FakeServer server{/*tls=*/true};
  // Declared after the server, so these settings are destroyed before the server they point to.
  std::vector<std::unique_ptr<ScopedEnv>> env_;

  void SetUp() override {
    // A proxy set on the developer's machine could take the requests away from the fake server,
    // and another website address would not match the host in the connect rule below.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                             "ALL_PROXY", "KELVARIS_WEBSITE_URL"})
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    env_.push_back(std::make_unique<ScopedEnv>("KELVARIS_CA_BUNDLE", fakes::test_ca_file()));
    // Sends connections for kelvaris.example:443 to the fake server's port, while the TLS
    // certificate is still checked against the real-looking name.
    env_.push_back(std::make_unique<ScopedEnv>("KELVARIS_CONNECT_TO",
                                               server.connect_to("kelvaris.example", 443)));
  }

  // The body, or the failure's text.
  std::string fetch(std::size_t max_bytes) {
    // The prefixes put both outcomes into one string for the table, and a body can never be
    // mistaken for an error text.
    try {
      return "body:" + download_update_file("/updates/x", max_bytes);
    } catch (const std::exception& error) {
      return std::string("error:") + error.what();
    }
  }
};

TEST_F(UpdateDownload, StatusesAndTheBound) {
  struct Case {
    const char* name;
    Reply reply;
    std::size_t max_bytes;
    std::string outcome;
  };
  // With a bound of 4, four bytes pass and five fail. The streamed reply crosses it only with its
  // third chunk (2 + 2 + 1), so the bytes must be counted as they arrive. The 404 has a body of
  // 100 bytes, yet the status decides the outcome and not the bound.
  const Case cases[] = {
      {"200 within the bound", Reply::text(200, "abcd"), 4, "body:abcd"},
      {"200 one byte over", Reply::text(200, "abcde"), 4, "error:download exceeds its bound"},
      {"200 streamed over the bound", Reply::stream({"ab", "cd", "e"}, 0), 4,
       "error:download exceeds its bound"},
      {"404", Reply::text(404, std::string(100, 'x')), 4, "error:unpublished"},
      {"500", Reply::text(500, "no"), 4, "error:network"},
      {"redirect is not followed", Reply::redirect(302, "https://kelvaris.example/else"), 4,
       "error:network"},
  };
  for (const Case& c : cases) {
    server.on("GET", "/updates/x", c.reply);
    EXPECT_EQ(fetch(c.max_bytes), c.outcome) << c.name;
  }
  const auto requests = server.requests();
  // Stops the test here if nothing arrived, since requests[0] on an empty list would be undefined.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].header("user-agent"), "Kelvaris Update");
  EXPECT_EQ(requests[0].header("cache-control"), "no-cache");
  EXPECT_EQ(requests[0].header("cookie"), "");
}

TEST_F(UpdateDownload, RefusedConnectionIsANetworkFailure) {
  // Replaces the fixture's rule for the rest of this test with a port where nobody listens.
  ScopedEnv to("KELVARIS_CONNECT_TO",
               "kelvaris.example:443:127.0.0.1:" + std::to_string(fakes::closed_loopback_port()));
  EXPECT_EQ(fetch(1024), "error:network");
}

// In-process, where a test can switch the profile while the question is open.
TEST_F(UpdateDownload, ProfileSwitchDuringTheQuestionFailsTheInstall) {
  ScopedEnv key("KELVARIS_UPDATE_FEED_KEY", test_feed_key().blob_hex());
  char name[] = "/tmp/kelvaris-update-unit-XXXXXX";
  // mkdtemp() writes the folder's name over the X characters, so the array must be writable. The
  // check comes before data_root is changed, because a failed ASSERT returns at once and would
  // skip the clean-up at the end.
  ASSERT_NE(mkdtemp(name), nullptr);
  const std::string saved_root = data_root;
  data_root = name;
  const std::string installer = fakes::fake_installer_script(2048);
  // Build 6 appears in the manifest, the installer's path and the request below. They must agree,
  // so that the install gets as far as the question and only the profile switch can stop it.
  server.on("GET", "/updates/linux-x64/stable.json",
            Reply::json(200, signed_manifest(fakes::update_payload(6, "1.3.0", installer))));
  server.on("GET", "/updates/linux-x64/6/Kelvaris-Setup.sh", Reply::text(200, installer));

  set_active_profile_for_tests(ProfileRef{}, 0);
  ThreadProfileContext& context = thread_profile_context();
  // The line above holds a reference to the thread's own context and this one a copy, so the
  // changes below can be undone through the reference.
  const ThreadProfileContext saved_context = context;
  // Marks the thread as serving a guarded request that began under the default profile; the switch
  // to the guest has to be noticed against this.
  context.guarded_request = true;
  context.profile = ProfileRef{};
  bool closed = false;
  UpdateWindow window;
  // Switches the profile while the question is open and then answers yes, so the refusal cannot
  // come from the user's answer.
  window.ask = [](const std::string&, const std::string&) {
    set_active_profile_for_tests(ProfileRef{"guest", 2}, 0);
    return true;
  };
  window.close = [&] { closed = true; };
  EXPECT_EQ(handle_update(true, R"({"build":6})", window).dump(),
            R"({"error":"verification_failed","ok":false})");
  // A refused install must leave no trace: the window was not told to close, and no updates folder
  // was made under the data root.
  EXPECT_FALSE(closed);
  EXPECT_FALSE(std::filesystem::exists(std::string(name) + "/updates"));

  // The context, active profile and data root outlive this test, so they are put back for the
  // tests that follow.
  context = saved_context;
  set_active_profile_for_tests(ProfileRef{}, 0);
  data_root = saved_root;
  std::filesystem::remove_all(name);
}

}  // namespace
}  // namespace kelvaris
