#pragma once
// One kelvaris-headless for a suite of workspace route tests: its folder
// dialog answered from a file, requests sent with the token and the page's
// profile version, replies parsed as JSON.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "host/core/helpers.h"
#include "tests/fakes/headless_process.h"
#include "tests/support/temp_folder.h"

namespace kelvaris::testing {

class WorkspaceHost {
 public:
  explicit WorkspaceHost(std::map<std::string, std::string> env = {}) {
    env["KELVARIS_FAKE_DIALOG"] = dialog_file();
    process = std::make_unique<HeadlessProcess>(KELVARIS_HEADLESS_PATH, env);
  }

  bool ready() const { return process->ready(); }
  std::string guest_dir() const { return process->home() + "/Kelvaris/profiles-v1/guest"; }
  std::string dialog_file() const { return folder / "dialog.json"; }

  // The dialog's next answers: {"answer": path or null} or {"cannotOpen": true}.
  void set_dialog(const nlohmann::json& state) const {
    std::ofstream(dialog_file(), std::ios::binary) << state.dump();
  }
  nlohmann::json dialog_requests() const {
    const auto state = nlohmann::json::parse(load_file_bytes(dialog_file()), nullptr, false);
    return state.is_object() ? state.value("requests", nlohmann::json::array())
                             : nlohmann::json::array();
  }

  // The reply's status line and body (raw); GET when `body` is null.
  RawReply send_raw(const std::string& target, const std::string& method,
                    const std::string& body) const {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(process->port()) + "\r\nX-Kelvaris-Desktop: " +
                          process->token() + "\r\nX-Kelvaris-Profile: 1\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    return parse_raw_reply(exchange_raw(process->port(), request, false, 90000));
  }
  nlohmann::json post(const std::string& target, const std::string& body) const {
    const RawReply reply = send_raw(target, "POST", body);
    if (reply.status != "200 OK") return {{"status", reply.status}, {"body", reply.body}};
    return nlohmann::json::parse(reply.body, nullptr, false);
  }
  nlohmann::json tool(const nlohmann::json& body) const {
    return post("/api/ws/tool", body.dump());
  }
  nlohmann::json get(const std::string& target) const {
    return nlohmann::json::parse(send_raw(target, "GET", "").body, nullptr, false);
  }

  TempFolder folder;
  std::unique_ptr<HeadlessProcess> process;
};

}  // namespace kelvaris::testing
