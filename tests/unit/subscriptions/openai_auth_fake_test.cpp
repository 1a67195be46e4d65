// The fake sign-in service's code flow, which the sign-in tests build on:
// the authorize redirect and the code exchange with its PKCE check.
#include "tests/fakes/openai_auth_fake.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/core/helpers.h"
#include "host/core/settings.h"

namespace kelvaris {
namespace {

using nlohmann::json;

// Sends requests to the fake's authorize and token endpoints and checks what a client gets back.
// fetch makes one transfer and hands back an Answer, leaving redirects unfollowed so that a test
// can read the code out of the redirect address and put it into the next form. authorize_url and
// exchange_form build the two halves of one flow, so an exchange succeeds when both carry the same
// verifier and redirect address. Codes are single-use, which is why the tests authorize again
// before a further attempt.
struct Answer {
  // Stays 0 when the transfer itself fails, so a status check fails instead of passing by
  // accident.
  long status = 0;
  std::string location;
  std::string body;
};

// One request straight through libcurl, redirects not followed.
Answer fetch(const fakes::OpenAiAuthFake& auth, const std::string& url,
             const std::string& form = "") {
  CURL* curl = curl_easy_init();
  curl_slist* connect_to = nullptr;
  // The added comma ends the last rule too, so the loop needs no special case: "a,b" becomes
  // "a,b," and yields "a", then "b".
  const std::string rules = auth.connect_to_rules() + ",";
  for (std::size_t start = 0, end; (end = rules.find(',', start)) != std::string::npos;
       start = end + 1)
    connect_to = curl_slist_append(connect_to, rules.substr(start, end - start).c_str());
  Answer answer;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Changes where libcurl connects while the URL, and with it the host name checked by TLS, stays
  // the same. libcurl does not copy the list, so it is freed after the transfer.
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(curl, CURLOPT_CAINFO, fakes::test_ca_file().c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // Setting a body turns the request into a POST; an empty form leaves it a GET. libcurl keeps
  // this pointer without copying, so `form` has to outlive the perform call.
  if (!form.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  // The plus sign turns the lambda into a plain function pointer, which a variadic call needs.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
      });
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    char* location = nullptr;
    // The handle owns this string, so it is copied before the cleanup. It is null when the reply
    // was no redirect.
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (location != nullptr) answer.location = location;
  }
  curl_slist_free_all(connect_to);
  curl_easy_cleanup(curl);
  return answer;
}

const std::string kRedirect = "http://localhost:1455/auth/callback";
const std::string kVerifier = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// `state` goes in unencoded, so callers pass URL-safe text such as "s1".
std::string authorize_url(const std::string& state, const std::string& verifier = kVerifier) {
  return get_setting("openai_auth_url") + "/oauth/authorize?response_type=code&client_id=" +
         encode_url_component(get_setting("openai_oauth_client_id")) +
         "&redirect_uri=" + encode_url_component(kRedirect) +
         "&scope=openid%20email&code_challenge=" +
         encode_url_component(encode_base64url(compute_sha256(verifier))) +
         "&code_challenge_method=S256&state=" + state;
}

std::string exchange_form(const std::string& code, const std::string& verifier,
                          const std::string& redirect = kRedirect) {
  return "grant_type=authorization_code&client_id=" +
         encode_url_component(get_setting("openai_oauth_client_id")) +
         "&code=" + encode_url_component(code) + "&redirect_uri=" + encode_url_component(redirect) +
         "&code_verifier=" + verifier;
}

// Without a '?', find gives npos and npos + 1 wraps to 0, so the whole text comes back.
std::string query_of(const std::string& location) {
  return location.substr(location.find('?') + 1);
}

TEST(OpenAiAuthFake, CodeFlowWithPkce) {
  fakes::OpenAiAuthFake auth;
  const std::string token_url = get_setting("openai_auth_url") + "/oauth/token";

  const Answer redirect = fetch(auth, authorize_url("s1"));
  EXPECT_EQ(redirect.status, 302);
  ASSERT_EQ(redirect.location.rfind(kRedirect + "?", 0), 0u) << redirect.location;
  EXPECT_EQ(get_query_param(query_of(redirect.location), "state"), "s1");
  const std::string code = get_query_param(query_of(redirect.location), "code");
  ASSERT_FALSE(code.empty());

  // A wrong verifier or redirect address spends the code.
  EXPECT_EQ(fetch(auth, token_url, exchange_form(code, std::string(64, 'f'))).status, 400);
  // This form is correct in every field, so the refusal shows that the failed attempt before it
  // used up the code.
  EXPECT_EQ(fetch(auth, token_url, exchange_form(code, kVerifier)).status, 400);
  const std::string second =
      get_query_param(query_of(fetch(auth, authorize_url("s2")).location), "code");
  EXPECT_EQ(fetch(auth, token_url, exchange_form(second, kVerifier, kRedirect + "x")).status, 400);

  const std::string third =
      get_query_param(query_of(fetch(auth, authorize_url("s3")).location), "code");
  const Answer tokens = fetch(auth, token_url, exchange_form(third, kVerifier));
  // Stops here on failure, since parsing an error body that is not JSON would throw.
  ASSERT_EQ(tokens.status, 200) << tokens.body;
  const json reply = json::parse(tokens.body);
  EXPECT_EQ(reply["expires_in"], 3600);
  EXPECT_FALSE(reply.value("refresh_token", "").empty());
  const json id = decode_jwt_payload(reply["id_token"].get<std::string>());
  EXPECT_EQ(id["email"], auth.account().email);
  EXPECT_EQ(id[get_setting("openai_auth_claim")]["chatgpt_account_id"], auth.account().account_id);
  EXPECT_EQ(reply["access_token"], auth.last_access_token());
  EXPECT_EQ(fetch(auth, token_url, exchange_form(third, kVerifier)).status, 400);  // used once
}

TEST(OpenAiAuthFake, ScriptedAuthorizeErrors) {
  fakes::OpenAiAuthFake auth;
  auth.fail_authorize("access_denied");
  std::string query = query_of(fetch(auth, authorize_url("s1")).location);
  EXPECT_EQ(get_query_param(query, "error"), "access_denied");
  EXPECT_EQ(get_query_param(query, "code"), "");
  EXPECT_EQ(get_query_param(query, "state"), "s1");
  auth.fail_authorize("access_denied", /*with_code=*/true);
  query = query_of(fetch(auth, authorize_url("s2")).location);
  EXPECT_EQ(get_query_param(query, "error"), "access_denied");
  EXPECT_NE(get_query_param(query, "code"), "");
  // An empty error name switches the scripted failure off again.
  auth.fail_authorize("");
  query = query_of(fetch(auth, authorize_url("s3")).location);
  EXPECT_EQ(get_query_param(query, "error"), "");
  EXPECT_EQ(fetch(auth, authorize_url("s4") + "&client_id=x").status, 302);  // first one counts
  EXPECT_EQ(fetch(auth, get_setting("openai_auth_url") + "/oauth/authorize?state=s").status, 400);
}

}  // namespace
}  // namespace kelvaris
