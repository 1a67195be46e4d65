#pragma once
// The running headless program with the fake CLIs first on its PATH, and the
// runtime API's calls over real sockets, for the runtime suites.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "host/core/globals.h"
#include "host/core/helpers.h"
#include "host/core/profile.h"
#include "subscriptions/subscriptions.h"
#include "tests/fakes/fake_cli.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/headless_process.h"
#include "tests/support/temp_folder.h"

namespace kelvaris {

using Clock = std::chrono::steady_clock;

inline const char* const kExitedEarly =
    "Runtime exited before completing the request. Reconnect the provider or update its CLI.";

class RuntimeApiTest : public ::testing::Test {
 protected:
  using json = nlohmann::json;
  using FakeCli = testing::FakeCli;
  using HeadlessProcess = testing::HeadlessProcess;

  void SetUp() override {
    cli = std::make_unique<FakeCli>(KELVARIS_FAKE_CLI_PATH);
    work = std::make_unique<testing::TempFolder>();
    ASSERT_NO_FATAL_FAILURE(start_host());
  }
  // (Re)starts the program; `extra_env` adds to or replaces the usual
  // environment.
  void start_host(const std::map<std::string, std::string>& extra_env = {}) {
    std::map<std::string, std::string> env = {{"PATH", cli->bin() + ":/usr/bin:/bin"},
                                              {"SHELL", "/bin/bash"},
                                              {"OpenAI_Api_Key", "sk-mixed-case"},
                                              {"OPENAI_BASE_URL", "http://elsewhere"},
                                              {"claude_config_dir", "/lower/case"},
                                              {"RUST_LOG", "trace"}};
    for (const auto& [name, value] : extra_env) env[name] = value;
    host.reset();
    host = std::make_unique<HeadlessProcess>(KELVARIS_HEADLESS_PATH, env);
    ASSERT_TRUE(host->ready());
    // Claude Code's own login, which the credential store takes when no
    // subscription is stored.
    std::filesystem::create_directories(host->home() + "/.claude");
    std::ofstream(host->home() + "/.claude/.credentials.json")
        << json{{"claudeAiOauth",
                 {{"accessToken", "sk-ant-oat-test"},
                  {"expiresAt", static_cast<int64_t>(now_ms() + 3600000)}}}}
               .dump();
  }
  static int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Runs `change` on the host's guest store, in this process, with the
  // host's data root and key.
  template <typename Change>
  void with_host_store(Change change) {
    testing::ScopedEnv home("HOME", host->home());
    testing::ScopedEnv config("XDG_CONFIG_HOME", host->home());
    testing::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    data_root = host->home() + "/Kelvaris";
    set_active_profile_for_tests({"guest", 1}, 0);
    {
      std::lock_guard lock(subscription_store_mutex);
      change();
    }
    data_root.clear();
  }

  // A GET without a body, else a POST of it; with the page's profile version.
  json send(const std::string& target, const json& body) {
    const std::string text = body.is_null() ? "" : body.dump();
    std::string request = std::string(body.is_null() ? "GET" : "POST") + " " + target +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host->port()) + "\r\n";
    request += "X-Kelvaris-Desktop: " + host->token() + "\r\nX-Kelvaris-Profile: " +
               profile_version + "\r\n";
    request += "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    const std::string raw = testing::exchange_raw(host->port(), request, false, 20000);
    const std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return json{{"raw", raw}};
    return json::parse(raw.substr(end + 4), nullptr, false);
  }
  json call(const std::string& action, const json& body, const std::string& query = "") {
    return send("/api/runtime/" + action + (query.empty() ? "" : "?" + query), body);
  }
  std::string start(json body) {
    if (!body.contains("root")) body["root"] = work->path();
    const json reply = call("start", body);
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply.value("id", std::string());
  }
  // Polls until the job is finished; its last poll.
  json wait_finished(const std::string& id, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto deadline = Clock::now() + limit;
    json reply;
    while (Clock::now() < deadline) {
      reply = call("poll", json(), "id=" + id);
      if (reply.value("finished", false) ||
          (reply.contains("text") && reply["status"] != "starting" &&
           reply["status"] != "running" && reply["status"] != "installing" &&
           session_gone(id)))
        return reply;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "not finished: " << reply.dump();
    return reply;
  }
  bool session_gone(const std::string& id) {
    return !std::filesystem::exists(host->home() + "/Kelvaris/profiles-v1/guest/sessions/" + id);
  }

  // A terminal's whole output so far.
  std::string terminal_output(const std::string& id) {
    const json reply = call("poll", json(), "id=" + id);
    return decode_base64(reply.value("dataBase64", std::string()));
  }
  // Waits for `needle` in the terminal's output after `from`.
  bool wait_output(const std::string& id, const std::string& needle, std::size_t from = 0,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      const std::string output = terminal_output(id);
      if (output.size() > from && output.find(needle, from) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no \"" << needle << "\" in: " << terminal_output(id);
    return false;
  }
  // Starts "sleep 300" in the background of the terminal's shell; its pid.
  pid_t start_background_sleep(const std::string& id) {
    return typed_pid(id, "sleep 300 & echo bg=$!=", "bg");
  }
  // Types `command`, which echoes "<tag>=<pid>="; that pid.
  pid_t typed_pid(const std::string& id, const std::string& command, const std::string& tag) {
    type(id, command);
    const std::regex printed(tag + "=([0-9]+)=");
    std::smatch match;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      const std::string output = terminal_output(id);
      if (std::regex_search(output, match, printed)) return std::stoi(match[1].str());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no " << tag << " pid in: " << terminal_output(id);
    return -1;
  }
  // Polls until the job shows `status`; false when it never did in time.
  bool wait_status(const std::string& id, const std::string& status,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + limit;
    json reply;
    while (Clock::now() < deadline) {
      reply = call("poll", json(), "id=" + id);
      if (reply["status"] == status) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "never " << status << ": " << reply.dump();
    return false;
  }
  void type(const std::string& id, const std::string& line) {
    EXPECT_EQ(call("write", {{"id", id}, {"text", line}}), json({{"ok", true}}));
  }

  std::unique_ptr<FakeCli> cli;
  std::unique_ptr<testing::TempFolder> work;
  std::unique_ptr<HeadlessProcess> host;
  std::string profile_version = "1";
};

}  // namespace kelvaris
