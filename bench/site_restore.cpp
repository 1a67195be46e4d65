// What a restore of the stored website account costs over the two Firebase
// exchanges it wraps: against fakes that answer at once, POST
// "/api/auth/site/restore" on kelvaris-headless (token exchange, claims,
// user document, profile switch) is timed beside two sequential direct
// libcurl HTTPS requests to the same fakes, each on a new connection, and the
// medians are compared (target: at most 1.25x). The direct pair is measured
// trusting the system's authorities plus the test authority (as the program
// trusts them) and, for reference, the test authority alone.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "host/core/helpers.h"
#include "host/core/settings.h"
#include "platform/data_protection.h"
#include "tests/fakes/firebase_fake.h"
#include "tests/fakes/headless_process.h"

namespace {

using kelvaris::bench::append_bytes;
using kelvaris::bench::Clock;
using kelvaris::bench::median;
using kelvaris::bench::read_file;
using kelvaris::bench::since;
using nlohmann::json;
// Each run times one restore and then two direct pairs, one per trust setting, so every median
// rests on 31 samples. All three series reach the same fake through the same connect rules and
// differ only in the road taken and the authorities loaded.
constexpr int kRuns = 31;


// One request on a fresh connection; the status.
long direct(const std::string& url, const char* method, const std::vector<std::string>& header_lines,
            const std::string& body, const std::string& connect_to, const std::string& ca_pem, std::string& answer) {
  // The caller passes one string for both exchanges, so the token reply must be gone before the
  // document reply arrives.
  answer.clear();
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& h : header_lines) headers = curl_slist_append(headers, h.c_str());
  curl_slist* rules = nullptr;
  // libcurl wants one rule per list entry. The added comma ends the last rule too: "a,b" becomes
  // "a,b,", which yields "a" and then "b". Empty pieces are skipped, so an empty `connect_to`
  // leaves the list null.
  std::string all = connect_to + ",";
  for (std::size_t at; (at = all.find(',')) != std::string::npos; all.erase(0, at + 1))
    if (at > 0) rules = curl_slist_append(rules, all.substr(0, at).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // An empty string, unlike an unset option, makes libcurl ignore proxy variables in the
  // environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // Only the connection goes elsewhere; the certificate is still checked against the host name in
  // the URL.
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, rules);
  curl_blob blob{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // This replaces just the method word; the body comes from the options below.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  if (std::string(method) == "POST") {
    // libcurl keeps this pointer without copying, so `body` has to outlive the transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_bytes);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  // Stays 0 when the transfer itself fails, so a caller's test against 200 catches that as well as
  // an HTTP error.
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // libcurl refers to both lists during the transfer, so they are freed only after it.
  curl_slist_free_all(rules);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

}  // namespace

// Order matters here: the fake must be up before the host is given its rules, and the host's home
// must be known before the account is stored there.
int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);
  kelvaris::fakes::FirebaseFake firebase;
  firebase.add_user({});
  const std::string app_check = kelvaris::fakes::make_app_check_token(3600);

  kelvaris::testing::HeadlessProcess host(KELVARIS_HEADLESS_PATH, {{"KELVARIS_CA_BUNDLE", kelvaris::fakes::test_ca_file()},
                                                                   {"KELVARIS_CONNECT_TO", firebase.connect_to_rules()}});
  if (!host.ready()) {
    std::fprintf(stderr, "kelvaris-headless did not start\n");
    return 1;
  }
  // The stored account, sealed under the program's per-user key.
  ::setenv("XDG_DATA_HOME", (host.home() + "/.local/share").c_str(), 1);
  // The refresh token, App Check token and user id are the ones the direct pair sends, so both
  // roads ask for the same things.
  const json record = {{"provider", "google"}, {"refreshToken", "refresh-1"}, {"appCheckToken", app_check}, {"sub", "user-1"}};
  const std::string folder = host.home() + "/Kelvaris/secure";
  std::filesystem::create_directories(folder);
  if (FILE* f = std::fopen((folder + "/site-account.dpapi").c_str(), "wb")) {
    const std::string blob = kelvaris::data_protection::protect(record.dump(), "", "Kelvaris website account");
    std::fwrite(blob.data(), 1, blob.size(), f);
    std::fclose(f);
  }

  const std::string request = "POST /api/auth/site/restore HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host.port()) +
                              "\r\nX-Kelvaris-Desktop: " + host.token() + "\r\nContent-Length: 0\r\n\r\n";
  const auto restore = [&](json& reply) {
    const auto start = Clock::now();
    const std::string raw = kelvaris::testing::exchange_raw(host.port(), request, false, 30000);
    // The clock stops before the reply is parsed. Malformed JSON gives a discarded value instead
    // of an exception, and a reply without a header end gives null; neither is an object.
    const double ms = since(start);
    const std::size_t end = raw.find("\r\n\r\n");
    reply = end == std::string::npos ? json() : json::parse(raw.substr(end + 4), nullptr, false);
    return ms;
  };

  const std::string token_url = kelvaris::get_setting("firebase_token_url") + "/v1/token?key=" +
                                kelvaris::get_setting("firebase_web_api_key");
  const std::string doc_url = kelvaris::get_setting("firestore_url") + "/v1/projects/" +
                              kelvaris::get_setting("firebase_project_id") + "/databases/(default)/documents/users/user-1";
  const std::string connect_to = firebase.connect_to_rules();
  // Times both exchanges together, including handle set-up and reading the token. They cannot
  // overlap, because the second needs the ID token from the first. A failure returns -1, which no
  // elapsed time can be.
  const auto pair = [&](const std::string& ca) {
    std::string answer;
    const auto start = Clock::now();
    if (direct(token_url, "POST", {"Content-Type: application/x-www-form-urlencoded", "X-Firebase-AppCheck: " + app_check},
               "grant_type=refresh_token&refresh_token=refresh-1", connect_to, ca, answer) != 200)
      return -1.0;
    const std::string id_token = json::parse(answer).value("id_token", "");
    if (direct(doc_url, "GET", {"Authorization: Bearer " + id_token, "X-Firebase-AppCheck: " + app_check}, "",
               connect_to, ca, answer) != 200)
      return -1.0;
    return since(start);
  };

  const std::string test_ca = read_file(kelvaris::fakes::test_ca_file());
  std::string system_ca = read_file("/etc/ssl/certs/ca-certificates.crt");
  // Without the line break, the last END marker and the test authority's BEGIN marker would share
  // a line and spoil the PEM text.
  if (!system_ca.empty() && system_ca.back() != '\n') system_ca += '\n';
  const std::string both_ca = system_ca + test_ca;

  json reply;
  // This first restore is not measured; it shows that the stored account works. The object test
  // comes first because `value` throws on other JSON types.
  restore(reply);
  if (!reply.is_object() || reply.value("ok", false) != true) {
    std::fprintf(stderr, "restore answered %s\n", reply.dump().c_str());
    return 1;
  }
  // Tries both trust settings once, unmeasured, before the rounds begin.
  if (pair(both_ca) < 0 || pair(test_ca) < 0) {
    std::fprintf(stderr, "a direct request failed\n");
    return 1;
  }
  std::vector<double> route, direct_both, direct_test;
  // The three kinds take turns within a run, so a slow spell of the machine touches them all
  // rather than one series.
  for (int i = 0; i < kRuns; ++i) {
    route.push_back(restore(reply));
    direct_both.push_back(pair(both_ca));
    direct_test.push_back(pair(test_ca));
  }
  // The ratios divide the route by the pair: 12 ms against 10 ms prints 1.20, within the target.
  const double r = median(route), b = median(direct_both), t = median(direct_test);
  std::printf("site restore, %d runs, medians\n", kRuns);
  std::printf("  restore through the route:                     %8.2f ms\n", r);
  std::printf("  two direct requests (system + test authority): %8.2f ms  ratio %.2f (target <= 1.25)\n", b, r / b);
  std::printf("  two direct requests (test authority only):     %8.2f ms  ratio %.2f\n", t, r / t);
  return 0;
}
