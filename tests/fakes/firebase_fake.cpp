/*
 * Answers token refreshes and user document reads from a table of scripted users, on one TLS
 * server. A request reaches the server's fallback handler, which sends it by method and path to
 * token() or document(). The two are linked by the table of issued id tokens: a document is given
 * only for a bearer token that token() handed out earlier for the same uid. Handlers run on the
 * server's connection threads while the test changes users and scripts, so one mutex guards that
 * state. Scripts apply to later requests, except the closed flag, which counts only when
 * connect_to_rules() builds its text.
 */
#include "tests/fakes/firebase_fake.h"

#include <map>
#include <mutex>
#include <thread>

#include "host/core/helpers.h"
#include "host/core/settings.h"
#include "tests/fakes/openai_auth_fake.h"

namespace kelvaris::fakes {
namespace {

using nlohmann::json;

std::string host_of(const std::string& url) {
  std::string rest = url.substr(url.find("://") + 3);
  return rest.substr(0, rest.find_first_of("/:"));
}

Reply error_reply(int status) {
  return Reply::json(status, json{{"error", {{"code", status}, {"message", "scripted"}}}}.dump());
}

// Firestore wraps each field value in an object that names its type.
json string_value(const std::string& text) { return {{"stringValue", text}}; }

}  // namespace

std::string make_app_check_token(int64_t seconds_left) {
  // The clock is in milliseconds and "exp" in seconds, hence the division. A negative seconds_left
  // gives a token that has already expired.
  return make_unsigned_jwt({{"sub", "app"}, {"exp", get_time_ms() / 1000 + seconds_left}});
}

// Hosts, project and key are read from the settings once, when this is made; later changes to the
// settings do not reach it.
struct FirebaseFake::Impl {
  FakeServer server{/*tls=*/true};
  std::string token_host = host_of(get_setting("firebase_token_url"));
  std::string firestore_host = host_of(get_setting("firestore_url"));
  std::string project = get_setting("firebase_project_id");
  std::string api_key = get_setting("firebase_web_api_key");
  std::string issuer = get_setting("firebase_issuer_prefix") + project;
  mutable std::mutex mutex;
  std::map<std::string, FirebaseUser> users;     // by refresh token
  std::map<std::string, std::string> id_tokens;  // issued id token -> uid
  EndpointScript token_script, document_script;
  std::string app_check_token;
  int issued = 0;

  // Reads app_check_token, so the caller must hold the mutex.
  bool app_check_ok(const RecordedRequest& r) const {
    const std::string sent = r.header("X-Firebase-AppCheck");
    return app_check_token.empty() ? !sent.empty() : sent == app_check_token;
  }

  Reply token(const RecordedRequest& r) {
    EndpointScript script;
    {
      const std::lock_guard lock(mutex);
      // The script is copied so that the delay below runs without the lock; otherwise a slow token
      // reply would also hold up document requests and the setters.
      script = token_script;
    }
    if (script.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(script.delay_ms));
    const std::lock_guard lock(mutex);
    // The order decides which error wins: the scripted status first, then 403 for App Check, then
    // 400 for the key, the grant type or the refresh token.
    if (script.status != 200) return error_reply(script.status);
    if (!app_check_ok(r)) return error_reply(403);
    // The key comes from the query and the other parameters from the form body; both use the same
    // name=value&name=value format, so one parser serves both.
    if (get_query_param(r.target.substr(r.target.find('?') + 1), "key") != api_key ||
        get_query_param(r.body, "grant_type") != "refresh_token") {
      return error_reply(400);
    }
    const auto user = users.find(get_query_param(r.body, "refresh_token"));
    if (user == users.end()) return error_reply(400);
    const FirebaseUser& u = user->second;
    json claims = {{"sub", u.uid},
                   {"aud", project},
                   {"iss", issuer},
                   {"exp", get_time_ms() / 1000 + 3600},
                   {"email", u.email},
                   {"n", ++issued},
                   {"firebase", {{"sign_in_provider", u.provider + ".com"}}}};
    if (u.token_name) claims["name"] = *u.token_name;
    // A merge patch replaces the claims it names and removes those given as null, so {"email":
    // null} issues a token without an email.
    claims.merge_patch(u.claim_overrides);
    const std::string id_token = make_unsigned_jwt(claims) + u.id_token_tail;
    // Stored with its tail and under the user's real uid, so document() still knows the token when
    // the overrides change "sub".
    id_tokens[id_token] = u.uid;
    json body = {{"id_token", id_token}, {"user_id", u.uid}};
    if (!u.rotate_to.empty()) {
      body["refresh_token"] = u.rotate_to;
      // The rotated token works from now on, and rotates no further.
      if (!users.contains(u.rotate_to)) {
        FirebaseUser next = u;
        next.refresh_token = u.rotate_to;
        next.rotate_to.clear();
        users[next.refresh_token] = next;
      }
    }
    return Reply::json(200, body.dump());
  }

  Reply document(const RecordedRequest& r) {
    EndpointScript script;
    {
      const std::lock_guard lock(mutex);
      script = document_script;
    }
    if (script.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(script.delay_ms));
    const std::lock_guard lock(mutex);
    if (script.status != 200) return error_reply(script.status);
    if (!app_check_ok(r)) return error_reply(403);
    const std::string prefix = "/v1/projects/" + project + "/databases/(default)/documents/users/";
    const std::string path = r.path();
    // rfind with position 0 matches only at the start, so this tests for the prefix.
    if (path.rfind(prefix, 0) != 0) return error_reply(404);
    const std::string uid = decode_url_component(path.substr(prefix.size()));
    const std::string bearer = r.header("Authorization");
    const auto issued_to = id_tokens.find(bearer.rfind("Bearer ", 0) == 0 ? bearer.substr(7) : "");
    // A token issued for another user is refused just like an unknown one. The token's "exp" is
    // not looked at.
    if (issued_to == id_tokens.end() || issued_to->second != uid) return error_reply(401);
    // After a rotation, entries under different refresh tokens share one uid; the first one that
    // has a document answers.
    for (const auto& [refresh, u] : users) {
      if (u.uid != uid || !u.has_document) continue;
      // document_uid lets a test serve a document whose uid field disagrees with its path.
      json fields = {{"uid", string_value(u.document_uid.empty() ? u.uid : u.document_uid)},
                     {"name", string_value(u.name)},
                     {"kelvarisId", string_value(u.kelvaris_id)}};
      if (u.status) fields["status"] = string_value(*u.status);
      return Reply::json(200, json{{"name", "projects/" + project + "/documents/users/" + uid},
                                   {"fields", fields}}
                                  .dump());
    }
    return error_reply(404);
  }
};

FirebaseFake::FirebaseFake() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  // The lambda keeps a plain pointer to the Impl, whose heap address stays the same for the life
  // of the fake. No routes are registered, so each request comes here.
  impl->server.set_fallback([impl](const RecordedRequest& r) {
    if (r.method == "POST" && r.path() == "/v1/token") return impl->token(r);
    if (r.method == "GET") return impl->document(r);
    return error_reply(404);
  });
}
FirebaseFake::~FirebaseFake() = default;

std::string FirebaseFake::connect_to_rules() const {
  const std::lock_guard lock(impl_->mutex);
  // A closed endpoint gets a port that refuses connections in place of the server's. Call this
  // after setting the scripts, since text handed out earlier does not change.
  const auto rule = [&](const std::string& host, bool closed) {
    return host + ":443:127.0.0.1:" + std::to_string(closed ? closed_loopback_port() : impl_->server.port());
  };
  return rule(impl_->token_host, impl_->token_script.closed) + "," +
         rule(impl_->firestore_host, impl_->document_script.closed);
}
int FirebaseFake::port() const { return impl_->server.port(); }

void FirebaseFake::add_user(FirebaseUser user) {
  const std::lock_guard lock(impl_->mutex);
  // std::move is only a cast here; the fields move during the assignment, after the key has been
  // read.
  impl_->users[user.refresh_token] = std::move(user);
}
void FirebaseFake::set_token_script(EndpointScript script) {
  const std::lock_guard lock(impl_->mutex);
  impl_->token_script = script;
}
void FirebaseFake::set_document_script(EndpointScript script) {
  const std::lock_guard lock(impl_->mutex);
  impl_->document_script = script;
}
void FirebaseFake::set_app_check_token(std::string token) {
  const std::lock_guard lock(impl_->mutex);
  impl_->app_check_token = std::move(token);
}
std::vector<RecordedRequest> FirebaseFake::requests() const { return impl_->server.requests(); }
bool FirebaseFake::wait_for_requests(std::size_t count, int timeout_ms) const {
  return impl_->server.wait_for_requests(count, timeout_ms);
}
std::size_t FirebaseFake::token_requests() const {
  std::size_t n = 0;
  // Counts by method alone, so refused refreshes and POSTs to other paths are included.
  for (const auto& r : requests()) n += r.method == "POST" ? 1 : 0;
  return n;
}
std::size_t FirebaseFake::document_requests() const {
  std::size_t n = 0;
  for (const auto& r : requests()) n += r.method == "GET" ? 1 : 0;
  return n;
}

}  // namespace kelvaris::fakes
