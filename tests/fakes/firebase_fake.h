#pragma once
// A fake of the Firebase secure-token endpoint and of the Firestore user
// documents: one TLS server answering under the hosts of the settings
// "firebase_token_url" and "firestore_url" (as they are when it is made).
//
//   kelvaris::fakes::FirebaseFake firebase;
//   firebase.add_user({.uid = "u1", .refresh_token = "r1"});
//   ScopedEnv ca("KELVARIS_CA_BUNDLE", test_ca_file());
//   ScopedEnv to("KELVARIS_CONNECT_TO", firebase.connect_to_rules());
//
// Routes
// - POST "/v1/token?key=<firebase_web_api_key>" (form grant_type=refresh_token,
//   refresh_token=...): a known refresh token answers {"id_token": an unsigned
//   JWT with "sub", "aud", "iss", "exp", "name", "email" and
//   "firebase"."sign_in_provider", "user_id", and "refresh_token" when the
//   user rotates}. An unknown token or another key: 400.
// - GET "/v1/projects/<project>/databases/(default)/documents/users/<uid>":
//   {"fields": {"uid", "name", "kelvarisId" and, when set, "status"}} as
//   Firestore string values; 404 for a user without a document. The bearer
//   token must be one this fake issued for that user, else 401.
// Both answer 403 unless "X-Firebase-AppCheck" carries the App Check token of
// app_check_token() (when it is set; otherwise any non-empty value passes).
// Each endpoint can be scripted to another status, a delay, or to a port
// where nothing listens (connect_to_rules then sends it there).
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/fake_server.h"

namespace kelvaris::fakes {

struct FirebaseUser {
  std::string uid = "user-1";
  std::string refresh_token = "refresh-1";
  std::string provider = "google";  // the id token's "google.com" / "github.com"
  std::optional<std::string> token_name = "Token Name";  // nullopt: no "name" claim
  std::string email = "user@example.com";
  bool has_document = true;
  std::string document_uid;  // "" means the uid
  std::string name = "Doc Name";
  std::string kelvaris_id = "KV-0001";
  std::optional<std::string> status = "active";  // nullopt: no "status" field
  // "": no "refresh_token" in the reply; else it is sent and then known too.
  std::string rotate_to;
  // Claims as issued unless changed here (applied last).
  nlohmann::json claim_overrides = nlohmann::json::object();
  // Appended to the issued id token (a token that is not JWT-shaped).
  std::string id_token_tail;
};

struct EndpointScript {
  int status = 200;     // another status answers {"error":{...}} with it
  int delay_ms = 0;     // before the answer
  bool closed = false;  // the endpoint's host goes to a port that refuses
};

class FirebaseFake {
 public:
  FirebaseFake();
  ~FirebaseFake();
  FirebaseFake(const FirebaseFake&) = delete;
  FirebaseFake& operator=(const FirebaseFake&) = delete;

  std::string connect_to_rules() const;
  int port() const;

  void add_user(FirebaseUser user);  // replaces a user of the same refresh token
  void set_token_script(EndpointScript script);
  void set_document_script(EndpointScript script);
  void set_app_check_token(std::string token);

  std::vector<RecordedRequest> requests() const;
  bool wait_for_requests(std::size_t count, int timeout_ms) const;
  std::size_t token_requests() const;
  std::size_t document_requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A JWT whose payload holds "exp" now + seconds_left (unsigned, "alg":"none").
std::string make_app_check_token(int64_t seconds_left);

}  // namespace kelvaris::fakes
