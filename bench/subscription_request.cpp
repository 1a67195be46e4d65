// What a ChatGPT subscription chat turn costs over the backend exchange it
// wraps: the fake backend answers 2,000 text deltas at once; the same request
// body is posted directly with libcurl and, in the same run, sent as one turn
// through kelvaris-headless's "/api/subscriptions/request" (the page's road),
// and the medians are compared (target: at most 2x).
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/core/globals.h"
#include "bench/bench_support.h"
#include "host/core/helpers.h"
#include "host/core/profile.h"
#include "host/core/settings.h"
#include "subscriptions/chatgpt_requests.h"
#include "subscriptions/subscriptions.h"
#include "tests/fakes/chatgpt_backend_fake.h"
#include "tests/fakes/headless_process.h"

namespace {

using kelvaris::bench::append_bytes;
using kelvaris::bench::Clock;
using kelvaris::bench::median;
using kelvaris::bench::read_file;
using kelvaris::bench::since;
using kelvaris::fakes::ChatGptBackendFake;
using nlohmann::json;

constexpr int kDeltas = 2000;
constexpr int kRuns = 31;





// One direct POST of the upstream body on a fresh connection, as the turn
// makes one; the answer body goes to `answer`. It trusts `ca_pem`.
double post_direct(const std::string& url, const std::string& body, const std::string& connect_to,
                   const std::string& ca_pem, std::string& answer) {
  answer.clear();
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const char* h : {"Authorization: Bearer bench-token", "ChatGPT-Account-Id: acct-bench",
                        "Content-Type: application/json", "Accept: text/event-stream", "Expect:"})
    headers = curl_slist_append(headers, h);
  curl_slist* resolve = curl_slist_append(nullptr, connect_to.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, resolve);
  curl_blob blob{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_bytes);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  const auto start = Clock::now();
  curl_easy_perform(curl);
  const double ms = since(start);
  curl_slist_free_all(resolve);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return ms;
}

// One turn through the route; the reply object goes to `reply`.
double post_route(const kelvaris::testing::HeadlessProcess& host, const std::string& payload,
                  json& reply) {
  const std::string request =
      "POST /api/subscriptions/request HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host.port()) +
      "\r\nX-Kelvaris-Desktop: " + host.token() +
      "\r\nX-Kelvaris-Profile: 1\r\nContent-Type: application/json\r\nConnection: close"
      "\r\nContent-Length: " +
      std::to_string(payload.size()) + "\r\n\r\n" + payload;
  const auto start = Clock::now();
  const std::string answer = kelvaris::testing::exchange_raw(host.port(), request, false, 30000);
  const double ms = since(start);
  const std::size_t head_end = answer.find("\r\n\r\n");
  reply = head_end == std::string::npos ? json()
                                        : json::parse(answer.substr(head_end + 4), nullptr, false);
  return ms;
}

json credential() {
  return {{"access", "bench-token"},
          {"refresh", "bench-refresh"},
          {"expires", kelvaris::get_time_ms() + 3600000},
          {"clientId", "bench"},
          {"accountId", "acct-bench"},
          {"label", "bench@example.com"},
          {"source", "Kelvaris PKCE"},
          {"type", "oauth"}};
}

// Stores the bench credential under the data root in use.
bool store_credential() {
  std::lock_guard lock(kelvaris::subscription_store_mutex);
  try {
    kelvaris::save_subscription_store(json{{"openai", credential()}});
    return true;
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "storing the credential failed: %s\n", e.what());
    return false;
  }
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                           "ALL_PROXY", "XDG_DATA_HOME", "KELVARIS_CHATGPT_BACKEND_URL"})
    ::unsetenv(name);

  ChatGptBackendFake backend;
  std::vector<std::string> events;
  for (int i = 0; i < kDeltas; ++i)
    events.push_back(ChatGptBackendFake::delta("word" + std::to_string(i % 10) + " "));
  events.push_back(ChatGptBackendFake::completed(1200, kDeltas));
  backend.script({ChatGptBackendFake::events(events)});
  ::setenv("KELVARIS_CA_BUNDLE", kelvaris::fakes::test_ca_file().c_str(), 1);
  ::setenv("KELVARIS_CONNECT_TO", backend.connect_to_rules().c_str(), 1);

  const json chat = {{"model", "gpt-5"},
                     {"system", "Be brief."},
                     {"messages", {{{"role", "user"}, {"content", "Count to two thousand."}}}}};
  const std::string upstream_body = kelvaris::build_chatgpt_request_body(chat);
  const std::string url =
      kelvaris::get_setting("chatgpt_backend_url") + "/backend-api/codex/responses";
  const std::string connect_to = backend.connect_to_rules();

  kelvaris::testing::HeadlessProcess host(
      KELVARIS_HEADLESS_PATH,
      {{"http_proxy", ""}, {"https_proxy", ""}, {"HTTP_PROXY", ""}, {"HTTPS_PROXY", ""}});
  if (!host.ready()) {
    std::fprintf(stderr, "kelvaris-headless did not start: %s\n", host.ready_line().c_str());
    return 1;
  }
  // This process writes the credential where the server's guest profile
  // reads it: the same data root and the same per-user key.
  ::setenv("HOME", host.home().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", host.home().c_str(), 1);
  ::setenv("CODEX_HOME", (host.home() + "/codex").c_str(), 1);
  kelvaris::data_root = host.home() + "/Kelvaris";
  kelvaris::set_active_profile_for_tests({"guest", 1}, 0);
  const bool stored = store_credential();

  json route_payload = chat;
  route_payload["provider"] = "openai";
  const std::string payload = route_payload.dump();

  json reply;
  if (!stored) return 1;
  post_route(host, payload, reply);
  if (!reply.is_object() || !reply.value("ok", false)) {
    std::fprintf(stderr, "the route answered %s\n", reply.dump().substr(0, 200).c_str());
    return 1;
  }
  const auto turn = [&](json& out) { return post_route(host, payload, out); };

  std::string expected_text;
  for (int i = 0; i < kDeltas; ++i) expected_text += "word" + std::to_string(i % 10) + " ";

  // The program trusts the test authority next to the system's, as libcurl
  // trusts the system's when it talks to the real backend; the direct POST is
  // measured with that same trust and, for reference, with the test authority
  // alone.
  const std::string test_ca = read_file(kelvaris::fakes::test_ca_file());
  std::string system_ca = read_file("/etc/ssl/certs/ca-certificates.crt");
  if (const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
      info != nullptr && info->cainfo != nullptr && !read_file(info->cainfo).empty())
    system_ca = read_file(info->cainfo);
  if (!system_ca.empty() && system_ca.back() != '\n') system_ca += '\n';
  const std::string both_ca = system_ca + test_ca;

  std::string answer;
  post_direct(url, upstream_body, connect_to, both_ca, answer);
  post_direct(url, upstream_body, connect_to, test_ca, answer);
  turn(reply);
  std::vector<double> direct, direct_test_ca, turned;
  for (int i = 0; i < kRuns; ++i) {
    direct_test_ca.push_back(post_direct(url, upstream_body, connect_to, test_ca, answer));
    direct.push_back(post_direct(url, upstream_body, connect_to, both_ca, answer));
    if (answer.find("\"delta\"") == std::string::npos) {
      std::fprintf(stderr, "the direct POST got no events\n");
      return 1;
    }
    turned.push_back(turn(reply));
    if (!reply.is_object() || reply.value("text", std::string()) != expected_text) {
      std::fprintf(stderr, "the turn answered %s\n", reply.dump().substr(0, 300).c_str());
      return 1;
    }
  }
  const double d = median(direct), d_test = median(direct_test_ca), t = median(turned);
  std::printf("%d deltas, %zu-byte event stream, %d runs each, medians\n", kDeltas, answer.size(),
              kRuns);
  std::printf("direct POST, system + test CAs:  %8.2f ms\n", d);
  std::printf("direct POST, test CA only:       %8.2f ms\n", d_test);
  std::printf("turn:                            %8.2f ms\n", t);
  std::printf("ratio turn / direct: %.2f (target 2.00); against test CA only: %.2f\n", t / d,
              t / d_test);
  curl_global_cleanup();
  return 0;
}
