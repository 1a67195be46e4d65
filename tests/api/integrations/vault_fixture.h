#pragma once
// One kelvaris-headless for a vault suite, with its folder dialog answered by
// the file-backed fake, and the requests of the vault API over real sockets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "host/core/helpers.h"
#include "tests/fakes/headless_process.h"
#include "tests/support/temp_folder.h"

namespace kelvaris::testing {

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string sha256_hex(const std::string& bytes) { return encode_hex(compute_sha256(bytes)); }

class VaultServer {
 public:
  explicit VaultServer(std::map<std::string, std::string> env = {}) {
    env["KELVARIS_FAKE_DIALOG"] = dialog_file();
    host_ = std::make_unique<HeadlessProcess>(KELVARIS_HEADLESS_PATH, env);
  }
  bool ready() const { return host_->ready(); }
  const HeadlessProcess& host() const { return *host_; }
  // The folder every vault of a test lives in, and the profile's own files.
  const TempFolder& disk() const { return disk_; }
  std::string profile_dir() const { return host_->home() + "/Kelvaris/profiles-v1/guest"; }
  std::string settings_file() const { return profile_dir() + "/obsidian.json"; }
  std::string dialog_file() const { return disk_ / "dialog.json"; }

  // The reply body of a request, as the server sent it.
  std::string raw(const std::string& action, const std::string& body,
                  const std::string& method = "POST") const {
    std::string request = method + " /api/obsidian/" + action + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(host_->port()) + "\r\nX-Kelvaris-Desktop: " +
                          host_->token() + "\r\nX-Kelvaris-Profile: 1\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    const RawReply reply = parse_raw_reply(exchange_raw(host_->port(), request, false, 30000));
    if (reply.status != "200 OK") return "<" + reply.status + "> " + reply.body;
    return reply.body;
  }
  nlohmann::json post(const std::string& action, const nlohmann::json& body) const {
    const std::string text = raw(action, body.dump());
    return nlohmann::json::parse(text, nullptr, false);
  }
  // The failure "code: message" of a request, or its whole reply when it succeeded.
  std::string failure(const std::string& action, const nlohmann::json& body) const {
    const nlohmann::json reply = post(action, body);
    if (reply.value("ok", true)) return reply.dump();
    return reply.value("code", std::string()) + ": " + reply.value("error", std::string());
  }

  // Connects `folder` as the vault and answers its id.
  std::string connect(const std::string& folder) const {
    const nlohmann::json reply = post("connect", {{"path", folder}});
    return reply.contains("vault") ? reply["vault"]["id"].get<std::string>() : "";
  }

 private:
  TempFolder disk_;
  std::unique_ptr<HeadlessProcess> host_;
};

}  // namespace kelvaris::testing
