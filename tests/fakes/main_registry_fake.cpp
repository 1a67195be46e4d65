// The plug-in registries as a program, for the browser suites: over TLS, the
// awesome list's README (section markers and details entries) and the
// community registry's "registry.json", both with the CORS header the raw
// content host sends. It prints one JSON line {"port": N, "caFile": path} and
// serves until its standard input closes. Each further input line scripts one
// registry: {"registry": "readme" or "community", "mode": "ok", "500",
// "bad-json" or "stall"}; a stall answers after 25 s. The line "requests"
// prints the requests received so far as one JSON line.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/fakes/fake_server.h"

using kelvaris::fakes::FakeServer;
using kelvaris::fakes::RecordedRequest;
using kelvaris::fakes::Reply;
using nlohmann::json;

namespace {

const char* const readme_path = "/awesome-opencode/awesome-opencode/main/README.md";
const char* const community_path = "/kelvaris-community/plugins/main/registry.json";
constexpr int stall_ms = 25000;
// More than the hub draws at once, so that its note about the rest shows.
constexpr int filler_entries = 420;

std::string readme_text() {
  return R"(# Awesome OpenCode
<div id="plugins">
<details>
  <summary><b>@scope/fancy-plugin</b> ⭐ 12</summary>
  <blockquote>Adds &lt;b&gt;fancy&lt;/b&gt; things &amp; more</blockquote>
  <a href="https://github.com/scope/fancy-plugin">repo</a>
</details>
<details><summary><b>my-plugin</b></summary>Run it with npx my-plugin. <a href="https://github.com/me/my-plugin">repo</a></details>
<details><summary><b>Shared Plugin</b></summary><blockquote>Also in the community list</blockquote><a href="https://github.com/owner/shared.git">repo</a></details>
</div>
<div id="themes">
<details><summary><b>Dark Theme</b></summary><blockquote>A dark theme for the TUI</blockquote><a href="https://github.com/t/dark-theme">repo</a></details>
<details><summary><b>Light Theme</b></summary><blockquote>A bright one</blockquote><a href="https://github.com/t/light-theme">repo</a></details>
</div>
<div id="agents">
<details><summary><b>Helper Agent</b></summary><blockquote>Reviews code</blockquote><a href="https://github.com/a/helper">repo</a></details>
</div>
<div id="projects">
<details><summary><b>Not A Plugin</b></summary><a href="https://github.com/p/q">repo</a></details>
</div>
)";
}

std::string community_text() {
  json plugins = json::array();
  plugins.push_back({{"package", "github:Owner/Shared"},
                     {"name", "Shared Plugin"},
                     {"summary", {{"en", "The community's entry"}, {"ru", "Запись сообщества"}}},
                     {"community", true}});
  plugins.push_back({{"package", "@org/dark-agent"}, {"name", "Dark Agent"}, {"kind", "agent"}, {"summary", "Works at night"}});
  plugins.push_back({{"package", "evil-plugin"},
                     {"name", "<img src=x onerror=\"window.__pwned=1\">"},
                     {"summary", "<script>window.__pwned=2</script>"}});
  for (int i = 0; i < filler_entries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "filler-%03d", i);
    plugins.push_back({{"package", name}, {"providers", json::array({"p"})}});
  }
  return json{{"plugins", plugins}}.dump();
}

Reply reply_for(const std::string& mode, const std::string& body, const char* content_type) {
  Reply reply;
  if (mode == "500") {
    reply = Reply::text(500, "registry down");
  } else if (mode == "bad-json") {
    reply = Reply::text(200, "{\"plugins\": [", "application/json");
  } else {
    reply = Reply::text(200, body, content_type);
    if (mode == "stall") reply.delay_ms = stall_ms;
  }
  reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
  return reply;
}

}  // namespace

int main() {
  FakeServer registries(/*tls=*/true, {"raw.githubusercontent.com", "localhost", "127.0.0.1"});
  std::mutex mutex;
  std::map<std::string, std::string> modes{{"readme", "ok"}, {"community", "ok"}};
  const std::string readme = readme_text();
  const std::string community = community_text();
  auto mode_of = [&](const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    return modes[name];
  };
  registries.on("GET", readme_path, [&](const RecordedRequest&) {
    return reply_for(mode_of("readme"), readme, "text/plain; charset=utf-8");
  });
  registries.on("GET", community_path, [&](const RecordedRequest&) {
    return reply_for(mode_of("community"), community, "text/plain; charset=utf-8");
  });
  std::cout << json{{"port", registries.port()}, {"caFile", kelvaris::fakes::test_ca_file()}}.dump()
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "requests") {
      std::cout << kelvaris::fakes::recorded_requests_json(registries.requests()) << std::endl;
      continue;
    }
    const json spec = json::parse(line, nullptr, false);
    if (!spec.is_object()) continue;
    const std::string name = spec.value("registry", std::string());
    if (name != "readme" && name != "community") continue;
    {
      std::lock_guard<std::mutex> lock(mutex);
      modes[name] = spec.value("mode", std::string("ok"));
    }
    std::cout << R"({"ok":true})" << std::endl;
  }
  // A stalled reply may still be waiting: leave without joining it.
  std::cout.flush();
  std::_Exit(0);
}
