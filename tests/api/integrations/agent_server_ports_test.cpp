// The local agent servers' port files, end to end: a copy of
// kelvaris-headless placed beside an "opencode" folder refuses to relay to the
// port its port file names, re-reads the file at every request, and keeps
// answering when a FIFO sits where the file belongs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/fakes/fake_server.h"
#include "tests/fakes/headless_process.h"
#include "tests/support/temp_folder.h"

namespace kelvaris {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HeadlessProcess;

TEST(AgentServerPortFiles, TheRelayRefusesThePortTheFileNamesAtEachRequest) {
  testing::TempFolder folder;
  const std::string program = folder / "kelvaris-headless";
  fs::copy_file(KELVARIS_HEADLESS_PATH, program);
  fs::create_directories(folder / "opencode/data");
  std::ofstream(folder / "opencode/start-opencode.ps1") << "# marker\n";
  const std::string port_file = folder / "opencode/data/server.port";

  fakes::FakeServer agent;
  agent.on("GET", "/session", fakes::Reply::text(200, "agent"));
  std::ofstream(port_file) << " " << agent.port() << "\r\n";

  HeadlessProcess host(program, {{"http_proxy", ""}, {"HTTP_PROXY", ""}, {"all_proxy", ""},
                                 {"ALL_PROXY", ""}, {"no_proxy", ""}, {"NO_PROXY", ""}});
  ASSERT_TRUE(host.ready()) << host.ready_line();
  const auto relay = [&] {
    const std::string body =
        json{{"url", "http://127.0.0.1:" + std::to_string(agent.port()) + "/session"},
             {"method", "GET"}}
            .dump();
    const std::string request =
        "POST /api/proxy HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host.port()) +
        "\r\nX-Kelvaris-Desktop: " + host.token() +
        "\r\nX-Kelvaris-Profile: 1\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    return testing::parse_raw_reply(testing::exchange_raw(host.port(), request, false, 10000))
        .body;
  };

  EXPECT_EQ(relay(), R"({"status":403,"error":"legacy_bridge_disabled"})");
  EXPECT_TRUE(agent.requests().empty());

  // The server moved: the old port is free again from the next request on.
  std::ofstream(port_file, std::ios::trunc) << "5999";
  EXPECT_EQ(relay(), R"({"status":200,"body":"agent"})");

  // A FIFO there must not hold the relay: it counts as an empty file.
  fs::remove(port_file);
  ASSERT_EQ(::mkfifo(port_file.c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(relay(), R"({"status":200,"body":"agent"})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kelvaris
