/*
 * Checks the rules that decide what the main web view may load, receive and run. They take strings
 * and flags and return a result, so tables of input and expected output are enough and no window
 * is needed. Most of the address rules start from app_root or api_prefix, built here for port
 * 4321, and compare an address with that text.
 */
#include "host/desktop/view_rules.h"

#include <gtest/gtest.h>

namespace kelvaris {
namespace {

// Only the origin lacks the slash at the end. With the slash, port 4321 cannot match the beginning
// of an address on port 43210.
TEST(ViewRules, AppAddressesComeFromThePort) {
  EXPECT_EQ(app_origin(4321), "http://127.0.0.1:4321");
  EXPECT_EQ(app_root(4321), "http://127.0.0.1:4321/");
  EXPECT_EQ(api_prefix(4321), "http://127.0.0.1:4321/api/");
}

// The prefix has to match from the first character and in the same letter case. An address that
// merely contains it, as in the query of one case, does not get the header.
TEST(ViewRules, DesktopHeaderGoesOnlyToTheAppsApiPrefix) {
  const std::string prefix = api_prefix(4321);
  const struct {
    const char* uri;
    bool applies;
  } cases[] = {
      {"http://127.0.0.1:4321/api/info", true},
      {"http://127.0.0.1:4321/api/", true},
      {"http://127.0.0.1:4321/api", false},
      {"http://127.0.0.1:4321/API/info", false},
      {"http://localhost:4321/api/info", false},
      {"http://127.0.0.1:43210/api/info", false},
      {"http://127.0.0.1:432/api/info", false},
      {"https://127.0.0.1:4321/api/info", false},
      {"http://evil.example/?http://127.0.0.1:4321/api/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(api_header_applies(c.uri, prefix), c.applies) << c.uri;
  // Every string begins with the empty string, so an empty prefix needs a rule of its own: it
  // applies to nothing.
  EXPECT_FALSE(api_header_applies("anything", ""));
}

// Each of the four token names is removed once, along with one space beside it, so "A Edg/1 B"
// becomes "A B" with no double space.
TEST(ViewRules, EdgeTokensLeaveTheUserAgent) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Mozilla/5.0 Chrome/120.0 Safari/537.36 Edg/120.0.1",
       "Mozilla/5.0 Chrome/120.0 Safari/537.36"},
      {"A Edg/1 B EdgA/2 C EdgiOS/3 D EdgAndroid/4 E", "A B C D E"},
      {"A Edg/1 B Edg/2", "A B Edg/2"},  // the first occurrence only
      {"Mozilla/5.0 (X11; Linux x86_64) Safari/605.1.15",
       "Mozilla/5.0 (X11; Linux x86_64) Safari/605.1.15"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_edge_user_agent_tokens(c.in), c.out) << c.in;
}

// Takes the digits directly after "Chrome/", so 131.0.6778.86 gives 131. With no digit there, or
// no such token, the answer is 120.
TEST(ViewRules, ChromeMajorVersionFallsBackTo120) {
  const struct {
    const char* ua;
    const char* major;
  } cases[] = {
      {"Mozilla/5.0 Chrome/131.0.6778.86 Safari/537.36", "131"},
      {"Mozilla/5.0 Chrome/99", "99"},
      {"Mozilla/5.0 Chrome/", "120"},
      {"Mozilla/5.0 Chrome/x1", "120"},
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 Safari/605.1.15", "120"},
  };
  for (const auto& c : cases) EXPECT_EQ(chrome_major_version(c.ua), c.major) << c.ua;
}

TEST(ViewRules, NavigationStaysUnderTheAppRoot) {
  const std::string root = app_root(4321);
  const struct {
    const char* uri;
    bool allow, import;
  } cases[] = {
      {"http://127.0.0.1:4321/", true, false}, {"http://127.0.0.1:4321/chats/abc", true, false},
      {"http://127.0.0.1:4321", false, false}, {"http://localhost:4321/", false, false},
      {"https://example.com/", false, false},  {"about:blank", false, false},
      {"file:///home/u/a.txt", false, true},   {"file://host/a.txt", false, false},
  };
  for (const auto& c : cases) {
    const NavigationDecision d = decide_main_navigation(c.uri, root);
    EXPECT_EQ(d.allow, c.allow) << c.uri;
    EXPECT_EQ(d.import_dropped_file, c.import) << c.uri;
  }
}

TEST(ViewRules, NavigationRequestsStopWebAndFileAddressesOutsideTheApp) {
  const std::string root = app_root(4321);
  const struct {
    const char* uri;
    bool allow, import;
  } cases[] = {
      {"http://127.0.0.1:4321/assets/splash.html", true, false},
      {"https://example.com/", false, false},
      {"HTTP://example.com/", false, false},
      {"http://127.0.0.1:4321", false, false},
      {"file:///tmp/a.txt", false, true},
      {"FILE:///tmp/a.txt", false, false},
      {"about:srcdoc", true, false},
      {"blob:http://127.0.0.1:4321/0b7c", true, false},
      {"data:text/html,x", true, false},
      {"no scheme", false, false},
  };
  for (const auto& c : cases) {
    const NavigationDecision d = decide_navigation_request(c.uri, root);
    EXPECT_EQ(d.allow, c.allow) << c.uri;
    EXPECT_EQ(d.import_dropped_file, c.import) << c.uri;
  }
}

TEST(ViewRules, PopupsOnlyForWebAddresses) {
  EXPECT_TRUE(popup_goes_to_auth_window("https://accounts.example/login"));
  EXPECT_TRUE(popup_goes_to_auth_window("http://127.0.0.1:4321/"));
  for (const char* other :
       {"mailto:a@b.c", "about:blank", "HTTPS://x", "javascript:1", "", "file:///a"}) {
    EXPECT_FALSE(popup_goes_to_auth_window(other)) << other;
  }
}

// An empty name counts as software. The word LLVM alone must not decide, because the AMD driver in
// the table names it too and is a real GPU.
TEST(ViewRules, SoftwareGlRenderersAreToldFromGpus) {
  const struct {
    const char* renderer;
    bool software;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Google SwiftShader", true},
      {"D3D12 (Microsoft Basic Render Driver)", true},
      {"", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
      {"virgl (Mesa Intel(R) Xe Graphics)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_software_gl_renderer(c.renderer), c.software) << c.renderer;
}

// There are three groups: allowed for the app's origin only, allowed for every origin, and refused
// even to the app. Kinds that are not recognised belong to the last group.
TEST(ViewRules, PermissionsByKindAndOrigin) {
  const struct {
    PermissionKind kind;
    bool app, foreign;
  } cases[] = {
      {PermissionKind::microphone, true, false},     {PermissionKind::clipboard_read, true, false},
      {PermissionKind::autoplay, true, true},        {PermissionKind::local_fonts, true, true},
      {PermissionKind::camera, false, false},        {PermissionKind::geolocation, false, false},
      {PermissionKind::notifications, false, false}, {PermissionKind::unknown, false, false},
      {PermissionKind::other, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permission_allowed(c.kind, true), c.app) << static_cast<int>(c.kind);
    EXPECT_EQ(permission_allowed(c.kind, false), c.foreign) << static_cast<int>(c.kind);
  }
}

// Both conditions must hold: the message comes from the top-level document, and its address lies
// under the root. An empty address fails the second.
TEST(ViewRules, WebMessagesOnlyFromTheTopLevelAppDocument) {
  const std::string root = app_root(4321);
  EXPECT_TRUE(web_message_source_accepted(true, "http://127.0.0.1:4321/chats/1", root));
  EXPECT_FALSE(web_message_source_accepted(false, "http://127.0.0.1:4321/", root));
  EXPECT_FALSE(web_message_source_accepted(true, "https://example.com/", root));
  EXPECT_FALSE(web_message_source_accepted(true, "", root));
}

TEST(ViewRules, AttachScriptEscapesEverythingOutsideAscii) {
  EXPECT_EQ(
      build_attach_native_script("é.txt", "x\xff", {{"mime", "image/png"}}),
      "window.kelvarisAttachNative?.(\"\\u00e9.txt\",\"x\\ufffd\",{\"mime\":\"image/png\"});");
  // The emoji lies beyond U+FFFF, so it takes a surrogate pair of two escapes. Missing metadata is
  // written as a plain null.
  EXPECT_EQ(build_attach_native_script("😀", "", nullptr),
            "window.kelvarisAttachNative?.(\"\\ud83d\\ude00\",\"\",null);");
}

TEST(ViewRules, LookalikeScriptIsOneLine) {
  // Line breaks are removed but indentation stays, which is why two spaces stand before a() below.
  // Joined like this, a // comment in the script would swallow everything after it.
  const std::string script = build_lookalike_script("  a();\n  b();\r\n})();\n", "120", 4321);
  EXPECT_EQ(script.find('\n'), std::string::npos);
  EXPECT_EQ(script.find('\r'), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this compares the
  // beginning of the script and leaves the rest open.
  EXPECT_EQ(script.rfind("(() => {  const major = '120';  if (location.origin === "
                         "'http://127.0.0.1:4321') Object.defineProperty(window, "
                         "'__kelvarisDesktopProfile', {value: true});  a();",
                         0),
            0u);
}

}  // namespace
}  // namespace kelvaris
