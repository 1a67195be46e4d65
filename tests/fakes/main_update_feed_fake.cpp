// The update feed as a program, for the browser suites: it serves, over TLS
// under the website's host, a manifest offering build 3 ("1.3.0") signed at
// start with a fresh key, and that build's installer; it prints one JSON line
// {"connectTo": rule, "caFile": path, "feedKey": hex of the key blob} and
// serves until its standard input closes.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/fakes/fake_server.h"
#include "tests/fakes/update_feed_fake.h"

using kelvaris::fakes::FakeServer;
using kelvaris::fakes::Reply;

int main() {
  FakeServer feed(/*tls=*/true);
  const std::string installer = kelvaris::fakes::fake_installer_script(4096);
  feed.on("GET", "/updates/linux-x64/stable.json",
          Reply::json(200, kelvaris::fakes::signed_manifest(
                               kelvaris::fakes::update_payload(3, "1.3.0", installer))));
  feed.on("GET", "/updates/linux-x64/3/Kelvaris-Setup.sh", Reply::text(200, installer));
  std::cout << nlohmann::json{{"connectTo", feed.connect_to("kelvaris.example", 443)},
                              {"caFile", kelvaris::fakes::test_ca_file()},
                              {"feedKey", kelvaris::fakes::test_feed_key().blob_hex()}}
                   .dump()
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
