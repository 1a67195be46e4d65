// The product website and Firebase as one program, for the browser suites.
// It prints one JSON line {"connectTo": the Firebase rules, "caFile": path,
// "siteUrl": "http://127.0.0.1:<port>/desktop-login"} and serves until its
// standard input closes.
//
// The website's "/desktop-login" reads the sign-in's fragment, seals the
// envelope {"refreshToken","appCheckToken"} with WebCrypto (AES-256-GCM, the
// state as additional data) and sends the browser to the program's callback
// page. Input lines {"mode": ...} shape the next envelopes: "good",
// "no-appcheck" (no App Check token), "wrong-key", "damaged-tag"; each is
// answered {"ok":true}. Firebase knows one user, uid "user-1", refresh token
// "refresh-1", name "Ann Lee", e-mail "ann@mail.ru", kelvarisId "KV-0001".
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/fakes/fake_server.h"
#include "tests/fakes/firebase_fake.h"

using kelvaris::fakes::FakeServer;
using kelvaris::fakes::FirebaseFake;
using kelvaris::fakes::FirebaseUser;
using kelvaris::fakes::RecordedRequest;
using kelvaris::fakes::Reply;
using nlohmann::json;

namespace {

const char* const site_script = R"JS(
(async () => {
  const p = new URLSearchParams(location.hash.slice(1));
  const cfg = JSON.parse(document.getElementById("cfg").textContent);
  const hex = (bytes) => Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, "0")).join("");
  const unhex = (text) => new Uint8Array(text.match(/../g).map((h) => parseInt(h, 16)));
  const envelope = { refreshToken: cfg.refreshToken };
  if (cfg.mode !== "no-appcheck") envelope.appCheckToken = cfg.appCheckToken;
  const keyBytes = cfg.mode === "wrong-key" ? new Uint8Array(32).fill(7) : unhex(p.get("key"));
  const key = await crypto.subtle.importKey("raw", keyBytes, "AES-GCM", false, ["encrypt"]);
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const sealed = new Uint8Array(await crypto.subtle.encrypt(
    { name: "AES-GCM", iv, additionalData: new TextEncoder().encode(p.get("state")), tagLength: 128 },
    key, new TextEncoder().encode(JSON.stringify(envelope))));
  if (cfg.mode === "damaged-tag") sealed[sealed.length - 1] ^= 1;
  document.getElementById("s").textContent = "sealed";
  location.replace("http://127.0.0.1:" + p.get("port") + "/oauth/site/callback#state=" + p.get("state") +
    "&iv=" + hex(iv) + "&box=" + hex(sealed) + "&lang=" + p.get("lang"));
})();
)JS";

}  // namespace

int main() {
  FirebaseFake firebase;
  FirebaseUser user;
  user.name = "Ann Lee";
  user.email = "ann@mail.ru";
  firebase.add_user(user);
  std::mutex mutex;
  std::string mode = "good";
  FakeServer site(/*tls=*/false);
  site.on("GET", "/desktop-login", [&](const RecordedRequest&) {
    std::string current;
    {
      const std::lock_guard lock(mutex);
      current = mode;
    }
    const json cfg = {{"mode", current},
                      {"refreshToken", "refresh-1"},
                      {"appCheckToken", kelvaris::fakes::make_app_check_token(3600)}};
    // "</" cannot end the script element early: the JSON has no such text.
    return Reply::text(200,
                       "<!doctype html><html><head><meta charset=\"utf-8\"><title>Kelvaris website</title></head>"
                       "<body><p id=\"s\">signing in</p><script type=\"application/json\" id=\"cfg\">" +
                           cfg.dump() + "</script><script>" + site_script + "</script></body></html>",
                       "text/html; charset=utf-8");
  });
  std::cout << json{{"connectTo", firebase.connect_to_rules()},
                    {"caFile", kelvaris::fakes::test_ca_file()},
                    {"siteUrl", site.base_url() + "/desktop-login"}}
                   .dump()
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    const json spec = json::parse(line, nullptr, false);
    if (!spec.is_object() || !spec.contains("mode") || !spec["mode"].is_string()) continue;
    {
      const std::lock_guard lock(mutex);
      mode = spec["mode"].get<std::string>();
    }
    std::cout << R"({"ok":true})" << std::endl;
  }
  return 0;
}
