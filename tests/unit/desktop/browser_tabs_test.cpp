/*
 * Runs the browser tab code against fakes, with no real window or web engine. A JSON command goes
 * in through handle_main_web_message, and replies and state events come back in the fake host's
 * messages. The first create asks the host for an environment; on_browser_environment_created then
 * has a view requested for the waiting tabs, and on_browser_view_created answers the create that
 * was pending. The tests play the part of the engine by calling these completions themselves,
 * early, late or with null. Tabs, environment and generation are globals, so the fixture resets
 * them around each test. The last test stands apart and checks how engine errors map to status
 * numbers.
 */
#include "host/desktop/browser_tabs.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/core/globals.h"
#include "host/core/profile.h"
#include "host/server/server.h"
#include "tests/support/temp_folder.h"

namespace kelvaris {
namespace {

using nlohmann::json;
using testing::TempFolder;

// Both the accepted message origin and the refused addresses are built from this port, so it must
// stay different from ports the address table expects to be allowed, such as 8080 and 3000.
constexpr int test_api_port = 43127;

// A view that records what it is asked and answers from plain fields.
struct FakeView final : BrowserController, BrowserCoreView {
  // Holds focus and the navigation commands in call order. Close, visibility and bounds go to
  // fields instead, so layouts do not disturb a comparison of the whole list.
  std::vector<std::string> calls;
  // Left empty, these act as a query that failed, which is not the same as an empty address or
  // title.
  std::optional<std::string> uri, page_title;
  bool back = false, forward = false, navigate_ok = true;
  bool shown = false, closed = false;
  BrowserRect bounds;

  void close() override { closed = true; }
  void set_visible(bool visible) override { shown = visible; }
  void set_bounds(const BrowserRect& b) override { bounds = b; }
  void move_focus() override { calls.push_back("focus"); }
  bool navigate(const std::string& url) override {
    // Logged before the result is known, so a navigation that fails through `navigate_ok` still
    // appears in `calls`.
    calls.push_back("navigate " + url);
    return navigate_ok;
  }
  void go_back() override { calls.push_back("back"); }
  void go_forward() override { calls.push_back("forward"); }
  void reload() override { calls.push_back("reload"); }
  void stop() override { calls.push_back("stop"); }
  std::optional<std::string> source() override { return uri; }
  std::optional<std::string> title() override { return page_title; }
  bool can_go_back() override { return back; }
  bool can_go_forward() override { return forward; }
};

// Accepts or refuses requests for a view but never makes one. The test finishes a request later by
// passing the stored tab to on_browser_view_created.
struct FakeEnvironment final : BrowserEnvironment {
  // Weak pointers, so a recorded request does not keep a discarded tab alive. They stay in request
  // order, which lets tests address them by index.
  std::vector<std::weak_ptr<BrowserPage>> asked;
  bool start_ok = true;
  bool create_view(std::weak_ptr<BrowserPage> tab) override {
    // Refused requests are recorded too, so the size counts attempts: one refusal and one retry
    // give 2.
    asked.push_back(tab);
    return start_ok;
  }
};

// Stands for the main window. Its answers come from fields a test can change between two commands,
// for instance to begin a shutdown halfway through.
struct FakeHost final : BrowserHost {
  std::vector<json> messages;
  // One entry for each request, so the size shows whether several creates shared one environment
  // or a retry asked again.
  std::vector<std::pair<std::string, uint64_t>> environments;  // folder, generation
  bool view = true, stopping = false, start_ok = true;
  // Layouts are cut to this area, so no expected edge in the layout table goes past 1000 or 800.
  int width = 1000, height = 800;

  bool main_view_exists() override { return view; }
  bool shutting_down() override { return stopping; }
  // Parsing throws on text that is not valid JSON, including invalid UTF-8, so a malformed message
  // fails the test at the moment it is posted.
  void post_to_page(const std::string& text) override { messages.push_back(json::parse(text)); }
  bool client_size(int& w, int& h) override {
    w = width;
    h = height;
    return true;
  }
  bool create_environment(const std::string& folder, uint64_t generation) override {
    // True only says that the work has started. The environment itself arrives when the test calls
    // on_browser_environment_created.
    environments.emplace_back(folder, generation);
    return start_ok;
  }
};

class BrowserTabsTest : public ::testing::Test {
 protected:
  // Saves the two globals before overwriting them, so each SetUp needs its own TearDown before the
  // next SetUp; otherwise the test's values would be saved as the originals.
  void SetUp() override {
    saved_root_ = data_root;
    saved_port_ = api_server_port;
    data_root = temp_ / "data";
    api_server_port = test_api_port;
    // Generation 1 makes the profile version "1", which the tests use both in commands and as the
    // generation of environment completions.
    set_active_profile_for_tests({"guest", 1}, 0);
    browser_tabs.clear();
    browser_environment.reset();
    browser_environment_creating = false;
    browser_generation = 0;
    visible_browser_tab_id.clear();
    set_browser_host(&host);
  }
  void TearDown() override {
    // The fixture owns the host, so the global pointer has to be cleared before the fixture is
    // destroyed.
    set_browser_host(nullptr);
    browser_tabs.clear();
    browser_environment.reset();
    set_active_profile_for_tests({"guest", 1}, 0);
    data_root = saved_root_;
    api_server_port = saved_port_;
    // Not saved by SetUp, only cleared: AddressRule points it at a temporary folder that does not
    // outlive that test.
    opencode_dir.clear();
  }

  // The slash at the end matters: the same text without it is one of the sources whose messages
  // are dropped.
  static std::string source() { return "http://127.0.0.1:" + std::to_string(test_api_port) + "/"; }

  // Sends a command as the page's bridge would; answers its reply, or null
  // when none came.
  json call(json command) {
    command["kind"] = "kelvaris.browser";
    // The defaults are filled in only where the test gave no value, so a test can pass its own
    // request id, a stale version or a value of the wrong type.
    if (!command.contains("requestId")) command["requestId"] = "r" + std::to_string(++serial_);
    if (!command.contains("profileVersion")) command["profileVersion"] = version();
    // Only messages posted during this call are searched, so an older reply with the same id
    // cannot be taken for this one.
    const size_t before = host.messages.size();
    handle_main_web_message(source(), command.dump());
    for (size_t i = before; i < host.messages.size(); ++i) {
      // State events carry no requestId; for them value() gives an empty string, and the loop
      // passes over them to the reply.
      if (host.messages[i].value("requestId", "") == command["requestId"]) return host.messages[i];
    }
    return nullptr;
  }
  // The version travels as decimal text, so generation 1 is "1". A JSON number in its place is
  // answered with a type error.
  static std::string version() { return std::to_string(get_active_profile().generation); }
  static json failed(const std::string& error) { return {{"ok", false}, {"error", error}}; }
  // Keeps only the result of a reply, so tests need not know the generated request id. Null stays
  // null, which lets a table expect that no reply came.
  static json outcome(const json& reply) {
    if (reply.is_null()) return nullptr;
    return {{"ok", reply["ok"]}, {"error", reply["error"]}};
  }

  // A created and ready tab and its view.
  std::shared_ptr<FakeView> ready_tab(const std::string& id) {
    // Create cannot be answered yet, because the tab has no view. The reply is posted later, by
    // on_browser_view_created below.
    const json reply_before = call({{"action", "create"}, {"id", id}, {"requestId", "c-" + id}});
    EXPECT_TRUE(reply_before.is_null());
    // Only the first tab of a test has to deliver the environment; later ones find it in place.
    // The generation is read after the create, since SetUp left it at 0.
    if (!browser_environment) {
      on_browser_environment_created(browser_generation, environment);
    }
    auto view = std::make_shared<FakeView>();
    views[id] = view;
    // One object implements both interfaces, so it is passed once as the controller and once as
    // the view.
    on_browser_view_created(browser_tabs.at(id), view, view);
    return view;
  }

  std::vector<json> states() const {
    std::vector<json> out;
    for (const json& m : host.messages)
      if (m.contains("event")) out.push_back(m);
    return out;
  }

  TempFolder temp_;
  FakeHost host;
  std::shared_ptr<FakeEnvironment> environment = std::make_shared<FakeEnvironment>();
  std::map<std::string, std::shared_ptr<FakeView>> views;
  std::string saved_root_;
  int saved_port_ = 0;
  int serial_ = 0;
};

// The port decides, not the loopback host: localhost is allowed on 3000 and refused on the API
// port, while example.com is refused there too. Scheme, user info, a missing host, control
// characters and malformed URLs are further grounds for refusal.
TEST_F(BrowserTabsTest, AddressRule) {
  TempFolder opencode;
  std::filesystem::create_directories(opencode / "data");
  // The unnamed stream closes at the end of the statement, so the port is on disk before the rule
  // is asked.
  std::ofstream(opencode / "data/server.port") << "5123";
  opencode_dir = opencode.path();
  const std::string api = std::to_string(test_api_port);
  struct Case {
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"http://example.com/", true},
      {"https://example.com/path?q=1#f", true},
      {"HTTP://EXAMPLE.COM/", true},
      {"http://127.0.0.1:8080/", true},  // another loopback port
      {"http://localhost:3000/", true},
      {"http://[::1]:3000/", true},
      {"http://127.0.0.1:" + api + "/", false},
      {"http://localhost:" + api + "/api/info", false},
      {"https://example.com:" + api + "/", false},  // the host is not looked at
      {"http://127.0.0.1:4096/", false},
      {"http://example.com:4196/", false},
      {"http://10.0.0.1:5123/", false},  // the port file's port
      {"http://user@example.com/", false},
      {"http://user:pw@example.com/", false},
      {"http://:pw@example.com/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
      {"http:///path", false},
      {"http://", false},
      {"", false},
      {"http://exa\rmple.com/", false},
      {"http://example.com/\n", false},
      {"http://example.com/a\tb", false},
      {"http://example.com:99999/", false},
      {"http://example.com/%zz", false},  // a broken escape is not a URL
  };
  for (const Case& c : cases) EXPECT_EQ(is_allowed_browser_url(c.url), c.allowed) << c.url;

  // The head is 19 bytes long, so 16365 letters bring the address to exactly 16384, the longest
  // one allowed. One more letter is refused.
  const std::string head = "http://example.com/";
  EXPECT_TRUE(is_allowed_browser_url(head + std::string(16384 - head.size(), 'a')));
  EXPECT_FALSE(is_allowed_browser_url(head + std::string(16385 - head.size(), 'a')));
}

// A message that fails these checks is ignored without even an error reply, since its sender or
// its request id cannot be relied on.
TEST_F(BrowserTabsTest, MessagesThatAreDroppedGetNoAnswer) {
  // Hide needs no tab, so this message succeeds with no setup and each case's single change is the
  // only reason for its drop.
  const json good = {{"kind", "kelvaris.browser"}, {"action", "hide"}, {"requestId", "x"},
                     {"profileVersion", "1"}};
  struct Case {
    const char* name;
    std::string source;
    std::string text;
  };
  const std::string port = std::to_string(test_api_port);
  // `good` with one member changed, or removed when `value` is absent.
  auto with = [&](const char* key, std::optional<json> value) {
    // Works on a copy, so the changes of one case do not carry over into the next.
    json changed = good;
    if (value) {
      changed[key] = *value;
    } else {
      changed.erase(key);
    }
    return changed.dump();
  };
  // "Another port" appends a 0 to the port, giving 431270, which still begins with the right
  // digits. It shows that the source is compared whole and not by its beginning.
  const std::vector<Case> cases = {
      {"another origin", "http://localhost:" + port + "/", good.dump()},
      {"another port", "http://127.0.0.1:" + port + "0/", good.dump()},
      {"no slash after the port", "http://127.0.0.1:" + port, good.dump()},
      {"invalid JSON", source(), "{"},
      {"not an object", source(), "[1]"},
      {"another kind", source(), with("kind", "other")},
      {"kind not a string", source(), with("kind", 1)},
      {"request id not a string", source(), with("requestId", 7)},
      {"stale profile version", source(), with("profileVersion", "2")},
      {"no profile version", source(), with("profileVersion", std::nullopt)},
  };
  for (const Case& c : cases) {
    handle_main_web_message(c.source, c.text);
    EXPECT_TRUE(host.messages.empty()) << c.name;
    // Without this, one unexpected message would make all later cases fail as well.
    host.messages.clear();
  }
  // The unchanged message is answered, which proves that the drops above came from the changes and
  // not from the base message. The comparison also fixes the exact members of a reply.
  handle_main_web_message(source(), good.dump());
  EXPECT_EQ(host.messages, std::vector<json>({{{"kind", "kelvaris.browser"},
                                               {"requestId", "x"},
                                               {"ok", true},
                                               {"error", ""}}}));
}

// The checks run in the order version, id, known tab, readiness, action, and the first that fails
// gives the answer. Each case breaks one check, or two to show which of them wins.
TEST_F(BrowserTabsTest, ChecksComeInTheirOrder) {
  ready_tab("ready");
  call({{"action", "create"}, {"id", "waiting"}});  // no view yet
  const std::string id100(100, 'a'), id101(101, 'a');
  struct Case {
    const char* name;
    json command;
    json expected;  // null: no reply
  };
  // The action "x" shows the order: with "nope" the tab is missing, with "waiting" it is not
  // ready, and only with "ready" is the action itself reported. Values of the wrong type are
  // answered with the JSON library's own exception text, so those strings depend on its wording.
  const std::vector<Case> cases = {
      {"hide without id", {{"action", "hide"}}, {{"ok", true}, {"error", ""}}},
      {"no id", {{"action", "close"}}, failed("Invalid browser tab")},
      {"101-byte id", {{"action", "create"}, {"id", id101}}, failed("Invalid browser tab")},
      {"unknown id", {{"action", "navigate"}, {"id", "nope"}}, failed("Browser tab no longer exists")},
      {"unknown action, unknown id", {{"action", "x"}, {"id", "nope"}},
       failed("Browser tab no longer exists")},
      {"not ready", {{"action", "layout"}, {"id", "waiting"}}, failed("Browser tab is not ready")},
      {"unknown action, not ready", {{"action", "x"}, {"id", "waiting"}},
       failed("Browser tab is not ready")},
      {"unknown action", {{"action", "x"}, {"id", "ready"}}, failed("Unknown browser action")},
      {"no action", {{"id", "ready"}}, failed("Unknown browser action")},
      {"create while waiting", {{"action", "create"}, {"id", "waiting"}},
       failed("Browser tab is starting")},
      {"refused address", {{"action", "navigate"}, {"id", "ready"}, {"url", "file:///x"}},
       failed("Use an HTTP/HTTPS address outside Kelvaris")},
      {"id of the wrong type", {{"action", "close"}, {"id", 5}},
       failed("[json.exception.type_error.302] type must be string, but is number")},
      {"profile version of the wrong type", {{"action", "hide"}, {"profileVersion", 1}},
       failed("[json.exception.type_error.302] type must be string, but is number")},
      {"visible of the wrong type", {{"action", "layout"}, {"id", "ready"}, {"visible", "yes"}},
       failed("[json.exception.type_error.302] type must be boolean, but is string")},
      {"stale version before everything", {{"action", "x"}, {"profileVersion", "9"}}, nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(call(c.command)), c.expected) << c.name;

  // A 100-byte id is a tab id; create is answered once its view is ready.
  EXPECT_TRUE(call({{"action", "create"}, {"id", id100}}).is_null());
  EXPECT_EQ(browser_tabs.count(id100), 1u);
}

TEST_F(BrowserTabsTest, CreatesShareOneEnvironmentAndAreAnsweredWhenTheirViewsAreReady) {
  EXPECT_TRUE(call({{"action", "create"}, {"id", "a"}, {"requestId", "ra"}}).is_null());
  EXPECT_TRUE(call({{"action", "create"}, {"id", "b"}, {"requestId", "rb"}}).is_null());
  // The second create came while the environment was still being made, so it joined the wait
  // instead of asking again.
  ASSERT_EQ(host.environments.size(), 1u);
  EXPECT_EQ(host.environments[0].first, data_root + "/profiles-v1/guest/BrowserWebView2");
  EXPECT_EQ(host.environments[0].second, 1u);
  EXPECT_TRUE(host.messages.empty());

  // One completion requests a view for both waiting tabs.
  on_browser_environment_created(1, environment);
  ASSERT_EQ(environment->asked.size(), 2u);
  // A repeated create gets an error of its own and does not replace the pending request: "ra" is
  // still the id that is answered below.
  EXPECT_EQ(outcome(call({{"action", "create"}, {"id", "a"}})), failed("Browser tab is starting"));

  auto view = std::make_shared<FakeView>();
  view->uri = "about:blank";
  // The view starts out visible, so the check below proves that it is hidden on arrival and waits
  // for a layout before it shows.
  view->shown = true;
  on_browser_view_created(environment->asked[0], view, view);
  EXPECT_FALSE(view->shown);
  ASSERT_EQ(host.messages.size(), 3u);  // the starting error, the reply, the state
  EXPECT_EQ(host.messages[1], json({{"kind", "kelvaris.browser"}, {"requestId", "ra"}, {"ok", true},
                                    {"error", ""}}));
  EXPECT_EQ(host.messages[2], json({{"kind", "kelvaris.browser"}, {"event", "state"}, {"id", "a"},
                                    {"url", "about:blank"}, {"title", ""}, {"loading", false},
                                    {"canGoBack", false}, {"canGoForward", false}, {"error", ""}}));

  // Once ready, a create is answered at once and without a state event.
  host.messages.clear();
  EXPECT_EQ(outcome(call({{"action", "create"}, {"id", "a"}})), json({{"ok", true}, {"error", ""}}));
  EXPECT_EQ(host.messages.size(), 1u);
}

TEST_F(BrowserTabsTest, TwelveTabsAtMost) {
  // Tabs count from their create, not from the arrival of a view: none of these twelve has one
  // yet.
  for (int i = 0; i < 12; ++i) call({{"action", "create"}, {"id", "t" + std::to_string(i)}});
  EXPECT_EQ(outcome(call({{"action", "create"}, {"id", "t12"}})), failed("Close a browser tab first"));
  EXPECT_EQ(browser_tabs.size(), 12u);
  on_browser_environment_created(1, environment);
  auto view = std::make_shared<FakeView>();
  on_browser_view_created(browser_tabs.at("t5"), view, view);
  // The limit applies to new ids only. With twelve tabs open, a create for an existing ready tab
  // still succeeds.
  EXPECT_EQ(outcome(call({{"action", "create"}, {"id", "t5"}})), json({{"ok", true}, {"error", ""}}));
  EXPECT_EQ(outcome(call({{"action", "close"}, {"id", "t5"}})), json({{"ok", true}, {"error", ""}}));
  EXPECT_TRUE(view->closed);
  EXPECT_TRUE(call({{"action", "create"}, {"id", "t12"}}).is_null());  // waits for its view
}

TEST_F(BrowserTabsTest, LayoutClampsToTheClientAreaAndShowsOneTabAtMost) {
  auto view = ready_tab("a");
  struct Case {
    const char* name;
    json bounds;
    BrowserRect expected;
    bool shown;
  };
  // The origin is clamped first and the size added afterwards: x -50 with width 100 becomes 0 to
  // 100, not 0 to 50. The far edge is cut last, so 900 plus 300 ends at 1000. A width of
  // 4000000000 does not fit a 32-bit int and must be cut without overflowing.
  const std::vector<Case> cases = {
      {"inside", {{"x", 10}, {"y", 20}, {"width", 300}, {"height", 200}}, {10, 20, 310, 220}, true},
      {"sticks out", {{"x", 900}, {"y", 700}, {"width", 300}, {"height", 300}},
       {900, 700, 1000, 800}, true},
      {"negative", {{"x", -50}, {"y", -5}, {"width", 100}, {"height", -10}}, {0, 0, 100, 0}, false},
      {"beyond the window", {{"x", 5000}, {"y", 10}, {"width", 10}, {"height", 10}},
       {1000, 10, 1000, 20}, false},
      {"huge", {{"x", 0}, {"y", 0}, {"width", 4000000000}, {"height", 20000}}, {0, 0, 1000, 800}, true},
      {"no bounds", nullptr, {0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    json command = {{"action", "layout"}, {"id", "a"}, {"visible", true}};
    // Leaving the member out must act like an empty rectangle: the command succeeds and the view
    // is hidden.
    if (!c.bounds.is_null()) command["bounds"] = c.bounds;
    EXPECT_EQ(outcome(call(command)), json({{"ok", true}, {"error", ""}})) << c.name;
    const BrowserRect& b = view->bounds;
    EXPECT_EQ(std::vector<int>({b.left, b.top, b.right, b.bottom}),
              std::vector<int>({c.expected.left, c.expected.top, c.expected.right,
                                c.expected.bottom}))
        << c.name;
    // A visible request is not enough: a rectangle with no width or no height keeps the view
    // hidden and clears the visible tab id.
    EXPECT_EQ(view->shown, c.shown) << c.name;
    EXPECT_EQ(visible_browser_tab_id, c.shown ? "a" : "") << c.name;
    // The reply is posted first and the state event after it, so the event is the last message.
    EXPECT_EQ(host.messages.back().value("event", ""), "state") << c.name;
  }

  call({{"action", "layout"}, {"id", "a"}, {"visible", true},
        {"bounds", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}}});
  auto other = ready_tab("b");
  call({{"action", "layout"}, {"id", "b"}, {"visible", true},
        {"bounds", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}}});
  // Tab "a" got no command of its own; showing "b" is what hid it.
  EXPECT_FALSE(view->shown);
  EXPECT_TRUE(other->shown);
  EXPECT_EQ(visible_browser_tab_id, "b");
  call({{"action", "layout"}, {"id", "b"}});  // visible defaults to false
  EXPECT_FALSE(other->shown);

  // Shown again so that the close below acts on the visible tab and has an id to clear.
  call({{"action", "layout"}, {"id", "b"}, {"visible", true},
        {"bounds", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}}});
  EXPECT_EQ(outcome(call({{"action", "close"}, {"id", "b"}})), json({{"ok", true}, {"error", ""}}));
  EXPECT_EQ(visible_browser_tab_id, "");
  EXPECT_EQ(outcome(call({{"action", "focus"}, {"id", "b"}})), failed("Browser tab no longer exists"));
}

TEST_F(BrowserTabsTest, ViewCommandsReachTheViewAndPostState) {
  auto view = ready_tab("a");
  for (const char* action : {"back", "forward", "reload", "stop", "focus"}) {
    host.messages.clear();
    EXPECT_EQ(outcome(call({{"action", action}, {"id", "a"}})), json({{"ok", true}, {"error", ""}}));
    // One reply, followed by one state event.
    ASSERT_EQ(host.messages.size(), 2u) << action;
    EXPECT_EQ(host.messages[1]["event"], "state") << action;
  }
  // Planted by hand to show that a new navigate clears what an earlier failure left behind.
  browser_tabs.at("a")->error = "old";
  call({{"action", "navigate"}, {"id", "a"}, {"url", "http://127.0.0.1:8080/"}});
  EXPECT_EQ(host.messages.back()["error"], "");
  // The address passes the rule here but the view refuses the call, so the page gets a different
  // error from the one for a refused address.
  view->navigate_ok = false;
  EXPECT_EQ(outcome(call({{"action", "navigate"}, {"id", "a"}, {"url", "http://x.test/"}})),
            failed("Could not navigate to the website"));
  EXPECT_EQ(view->calls, std::vector<std::string>({"back", "forward", "reload", "stop", "focus",
                                                   "navigate http://127.0.0.1:8080/",
                                                   "navigate http://x.test/"}));
}

// Follows a tab through the engine's callbacks: each one updates the tab and posts a state event,
// so the last message shows what the page now knows.
TEST_F(BrowserTabsTest, ViewEventsKeepThePageInformed) {
  auto view = ready_tab("a");
  const std::weak_ptr<BrowserPage> tab = browser_tabs.at("a");
  auto last = [&] { return host.messages.back(); };

  // True lets the navigation go on and false makes the caller cancel it.
  EXPECT_TRUE(on_browser_navigation_starting(tab, "http://site.test/"));
  EXPECT_EQ(last()["loading"], true);
  // Changed between the two callbacks because address, title and history flags are read from the
  // view again on completion.
  view->uri = "http://site.test/";
  view->page_title = "<b>Title</b>";
  view->back = true;
  on_browser_navigation_completed(tab, true, 0);
  EXPECT_EQ(last(), json({{"kind", "kelvaris.browser"}, {"event", "state"}, {"id", "a"},
                          {"url", "http://site.test/"}, {"title", "<b>Title</b>"},
                          {"loading", false}, {"canGoBack", true}, {"canGoForward", false},
                          {"error", ""}}));

  // A redirect to a refused address: the error stays through the cancelled completion.
  EXPECT_TRUE(on_browser_navigation_starting(tab, "http://site.test/redirect"));
  const std::string api = "http://127.0.0.1:" + std::to_string(test_api_port) + "/api/info";
  EXPECT_FALSE(on_browser_navigation_starting(tab, api));
  EXPECT_EQ(last()["error"], browser_refused_text);
  // Refusing the redirect is what makes the engine report a cancelled navigation. That completion
  // must end the loading state without replacing the reason for the refusal.
  on_browser_navigation_completed(tab, false, web_error_cancelled);
  EXPECT_EQ(last()["error"], browser_refused_text);
  EXPECT_EQ(last()["loading"], false);

  // The start of another navigation clears the old error. A failure other than a cancel then puts
  // its status number into the text, here 12.
  on_browser_navigation_starting(tab, "http://127.0.0.1:1/");
  EXPECT_EQ(last()["error"], "");
  on_browser_navigation_completed(tab, false, 12);
  EXPECT_EQ(last()["error"], "Navigation failed (12)");

  // A query that fails keeps the last known text.
  view->uri.reset();
  view->page_title.reset();
  on_browser_title_changed(tab);
  EXPECT_EQ(last()["url"], "http://site.test/");
  EXPECT_EQ(last()["title"], "<b>Title</b>");

  // Invalid UTF-8 in a title reaches the page as U+FFFD.
  view->page_title = std::string("a\xff");
  on_browser_title_changed(tab);
  EXPECT_EQ(last()["title"], "a\xEF\xBF\xBD");

  // A popup opens in the tab that asked for it, under the same address rule. Of these three only
  // the first is navigated to; the other two leave no call.
  on_browser_new_window(tab, "http://site.test/popup");
  on_browser_new_window(tab, api);
  on_browser_new_window(tab, "javascript:1");
  EXPECT_EQ(view->calls, std::vector<std::string>({"navigate http://site.test/popup"}));
}

TEST_F(BrowserTabsTest, FailuresAtOnceAreAnsweredAndTheTabStaysToTryAgain) {
  struct Case {
    const char* name;
    std::function<void(FakeHost&, const std::shared_ptr<FakeEnvironment>&)> fail;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"environment cannot start", [](FakeHost& h, auto&) { h.start_ok = false; },
       "Could not initialize browser environment"},
      {"profile folder cannot be made",
       [](FakeHost&, auto&) {
         // The folder is rebuilt with a plain file where the profiles directory belongs, so no
         // directory can be created below it.
         std::filesystem::remove_all(data_root);
         std::filesystem::create_directories(data_root);
         std::ofstream(data_root + "/profiles-v1") << "a file";
       },
       "Could not initialize browser profile"},
      {"view request fails",
       [](FakeHost&, const std::shared_ptr<FakeEnvironment>& e) {
         e->start_ok = false;
         // The environment is delivered before there is a tab, so the create below asks for its
         // view at once and fails within the same call. The generation is set by hand because
         // SetUp left it at 0.
         browser_generation = 1;
         on_browser_environment_created(1, e);
       },
       "Could not start workspace browser"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh start. TearDown goes first so that SetUp saves the real data_root
    // and port again, not the values of the previous case.
    TearDown();
    host = FakeHost();
    environment = std::make_shared<FakeEnvironment>();
    SetUp();
    c.fail(host, environment);
    EXPECT_EQ(outcome(call({{"action", "create"}, {"id", "a"}})), failed(c.error));
    ASSERT_EQ(browser_tabs.count("a"), 1u);
    // With a request still pending, the next create would be told that the tab is starting and
    // could never try again.
    EXPECT_TRUE(browser_tabs.at("a")->pending_request_id.empty());
    EXPECT_FALSE(browser_environment_creating);
  }
  // The last case's tab: the next create tries again and waits for its view.
  environment->start_ok = true;
  EXPECT_TRUE(call({{"action", "create"}, {"id", "a"}}).is_null());
  EXPECT_EQ(environment->asked.size(), 2u);
}

TEST_F(BrowserTabsTest, LateFailuresAnswerThePendingCreates) {
  call({{"action", "create"}, {"id", "a"}, {"requestId", "a1"}});
  call({{"action", "create"}, {"id", "b"}, {"requestId", "b1"}});
  // A null environment reports that the creation failed. Both waiting creates get the error, each
  // under its own request id.
  on_browser_environment_created(1, nullptr);
  ASSERT_EQ(host.messages.size(), 2u);
  for (const json& m : host.messages) EXPECT_EQ(outcome(m), failed("Could not initialize browser profile"));
  EXPECT_TRUE(browser_tabs.at("a")->pending_request_id.empty());

  EXPECT_TRUE(call({{"action", "create"}, {"id", "a"}, {"requestId", "a2"}}).is_null());
  // The failed attempt no longer counts as running, so a new create asks the host for a second
  // environment.
  ASSERT_EQ(host.environments.size(), 2u);
  on_browser_environment_created(1, environment);
  ASSERT_EQ(environment->asked.size(), 2u);  // every tab without a view, b too
  // A null controller and view report a view that could not be made. Only the request waiting on
  // this tab is answered.
  on_browser_view_created(environment->asked[0], nullptr, nullptr);
  EXPECT_EQ(host.messages.back()["requestId"], "a2");
  EXPECT_EQ(outcome(host.messages.back()), failed("Could not create workspace browser"));

  EXPECT_TRUE(call({{"action", "create"}, {"id", "a"}, {"requestId", "a3"}}).is_null());
  auto view = std::make_shared<FakeView>();
  // Index 2 is the retry: 0 and 1 were the requests for "a" and "b" when the environment arrived.
  on_browser_view_created(environment->asked[2], view, view);
  // The state event follows the reply, so the reply is the last message but one.
  const json& reply = host.messages[host.messages.size() - 2];
  EXPECT_EQ(reply["requestId"], "a3");
  EXPECT_EQ(outcome(reply), json({{"ok", true}, {"error", ""}}));
}

TEST_F(BrowserTabsTest, AProfileSwitchDiscardsTheTabsAndTheirLateCompletions) {
  auto view = ready_tab("a");
  call({{"action", "create"}, {"id", "waiting"}, {"requestId", "never"}});
  const std::weak_ptr<BrowserPage> waiting = browser_tabs.at("waiting");
  // Switching alone closes nothing. The old tabs stay in the map until the next command notices
  // the new generation.
  switch_active_profile("user-2");
  const std::string new_version = version();
  ASSERT_NE(new_version, "1");
  host.messages.clear();

  // Before the reset nothing reaches the page for the old tab set.
  on_browser_title_changed(browser_tabs.at("a"));
  EXPECT_TRUE(host.messages.empty());

  // The stale command resets first and is not answered.
  EXPECT_TRUE(call({{"action", "hide"}, {"profileVersion", "1"}}).is_null());
  EXPECT_TRUE(view->closed);
  EXPECT_TRUE(browser_tabs.empty());
  EXPECT_FALSE(browser_environment);

  auto late = std::make_shared<FakeView>();
  // The tab behind this weak pointer is gone, so the view has no owner and must be closed on
  // arrival.
  on_browser_view_created(waiting, late, late);
  EXPECT_TRUE(late->closed);
  // This completion carries the old generation, 1, so its environment must not be taken for the
  // new profile.
  on_browser_environment_created(1, std::make_shared<FakeEnvironment>());
  EXPECT_FALSE(browser_environment);
  EXPECT_TRUE(host.messages.empty());

  EXPECT_TRUE(call({{"action", "create"}, {"id", "a"}, {"requestId", "fresh"}}).is_null());
  ASSERT_EQ(host.environments.size(), 2u);
  EXPECT_EQ(host.environments[1].first,
            get_profile_dir(get_active_profile()) + "/BrowserWebView2");
  EXPECT_NE(host.environments[1].first, host.environments[0].first);
  on_browser_environment_created(std::stoull(new_version), environment);
  auto fresh = std::make_shared<FakeView>();
  // The same fake environment served the old profile, so its first entries belong to discarded
  // tabs and the newest request is at the back.
  on_browser_view_created(environment->asked.back(), fresh, fresh);
  ASSERT_EQ(host.messages.size(), 2u);
  EXPECT_EQ(host.messages[0]["requestId"], "fresh");
}

TEST_F(BrowserTabsTest, NothingReachesThePageOnceShuttingDown) {
  auto view = ready_tab("a");
  call({{"action", "create"}, {"id", "b"}});
  // Taken before the close empties the map, to deliver a view to a tab that no longer exists.
  const std::weak_ptr<BrowserPage> b = browser_tabs.at("b");
  host.stopping = true;
  close_browser_tabs();
  EXPECT_TRUE(view->closed);
  EXPECT_TRUE(browser_tabs.empty());
  EXPECT_FALSE(browser_environment);
  host.messages.clear();
  auto late = std::make_shared<FakeView>();
  on_browser_view_created(b, late, late);
  EXPECT_TRUE(late->closed);
  // The check for shutdown sits in posting itself, so even a direct reply is held back.
  reply_browser_request("x", true, "");
  EXPECT_TRUE(host.messages.empty());
}

TEST(NavigationErrorStatus, MapsEngineErrorsToStatusNumbers) {
  struct Case {
    const char* domain;
    int code;
    int status;
  };
  // Domain and code decide together: 302 from the network domain counts as cancelled, while 300
  // from the same domain falls to 16, the status for what has no closer match. The three kinds of
  // cancel share 14, whichever domain they come from.
  const Case cases[] = {
      {"WebKitNetworkError", 302, 14},   // cancelled (stop)
      {"WebKitPolicyError", 102, 14},    // interrupted by a policy decision
      {"g-io-error-quark", G_IO_ERROR_CANCELLED, 14},
      {"g-io-error-quark", G_IO_ERROR_CONNECTION_REFUSED, 12},
      {"g-io-error-quark", G_IO_ERROR_TIMED_OUT, 7},
      {"g-io-error-quark", G_IO_ERROR_HOST_NOT_FOUND, 13},
      {"g-io-error-quark", G_IO_ERROR_FAILED, 16},
      {"g-resolver-error-quark", 0, 13},  // not found
      {"g-tls-error-quark", 3, 5},
      {"WebKitNetworkError", 300, 16},
      {"WebKitPolicyError", 100, 16},
      {"other", 1, 16},
  };
  for (const Case& c : cases)
    EXPECT_EQ(navigation_error_status(c.domain, c.code), c.status) << c.domain << " " << c.code;
}

}  // namespace
}  // namespace kelvaris
