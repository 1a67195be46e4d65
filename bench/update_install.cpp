// The install road for a 128 MiB installer from the TLS feed fake: download,
// the size and digest check, the store and the check of the stored file
// through its descriptor, measured as the whole POST "/api/update/install"
// (the start of the fake installer that follows takes a millisecond), against
// `curl -s -o` plus `sha256sum` of the same file in the same run; and the
// program's peak resident growth during the install against the installer's
// size.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/fakes/fake_server.h"
#include "tests/fakes/headless_process.h"
#include "tests/fakes/update_feed_fake.h"

namespace {

using kelvaris::fakes::FakeServer;
using kelvaris::fakes::Reply;
using clock_type = std::chrono::steady_clock;

// The shift gives 134,217,728 bytes, which still fits a 32-bit unsigned; shifting back by 20 in
// the printout gives 128.
constexpr std::size_t installer_bytes = 128u << 20;
// An odd count, so that the median is a measured run (the second of three) and no average is
// needed.
constexpr int runs = 3;

// A "Vm..." figure of /proc/<pid>/status in KiB.
long status_kib(pid_t pid, const std::string& field) {
  // Each line is matched at its start only, and the colon belongs to the match, so a longer field
  // name with the same beginning is passed over. atol then skips the blanks after the colon and
  // stops at the unit: "VmRSS:   2048 kB" gives 2048. A missing field or a process that is gone
  // gives -1.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// Takes a copy, so the sort leaves the caller's list in run order. The list must not be empty; an
// even count would give the upper of the two middle values.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  const std::string installer = kelvaris::fakes::fake_installer_script(installer_bytes);
  // The request body further down names the same build as a literal, so the two must change
  // together.
  const int build = 6;
  const std::string installer_path =
      "/updates/linux-x64/" + std::to_string(build) + "/Kelvaris-Setup.sh";
  FakeServer feed(/*tls=*/true);
  // The manifest is made from the very string that is served as the installer below, so what it
  // announces and what is downloaded come from one source.
  feed.on("GET", "/updates/linux-x64/stable.json",
          Reply::json(200, kelvaris::fakes::signed_manifest(
                               kelvaris::fakes::update_payload(build, "1.3.0", installer))));
  feed.on("GET", installer_path, Reply::text(200, installer, "application/octet-stream"));

  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char scratch_name[] = "/tmp/kelvaris-bench-update-XXXXXX";
  if (!mkdtemp(scratch_name)) return 1;
  const std::string scratch = scratch_name;
  const std::string window_file = scratch + "/window.json";
  const std::string connect_to = feed.connect_to("kelvaris.example", 443);

  std::vector<double> ours, reference;
  std::vector<long> growth_kib;
  for (int run = 0; run < runs; ++run) {
    // The temporary stream closes at the end of this statement, so the answer is on disk before
    // the process that is pointed at it starts.
    std::ofstream(window_file) << R"({"questionAnswer":"yes"})";
    // A new process for each run: VmHWM is the highest value since a process began, so a reused
    // host would carry the peak of an earlier install into the next figure.
    kelvaris::testing::HeadlessProcess host(
        KELVARIS_HEADLESS_PATH,
        {{"KELVARIS_CA_BUNDLE", kelvaris::fakes::test_ca_file()},
         {"KELVARIS_CONNECT_TO", connect_to},
         {"KELVARIS_UPDATE_FEED_KEY", kelvaris::fakes::test_feed_key().blob_hex()},
         {"KELVARIS_FAKE_WINDOW", window_file},
         {"KELVARIS_TEST_INSTALLER_MARKER", ""},
         {"https_proxy", ""},
         {"HTTPS_PROXY", ""}});
    if (!host.ready()) {
      std::fprintf(stderr, "kelvaris-headless did not start\n");
      return 1;
    }
    // Taken once the host is ready, so what it needs to start up counts as baseline and not as
    // growth.
    const long before = status_kib(host.pid(), "VmRSS");
    const std::string body = R"({"build":6})";
    const std::string request =
        "POST /api/update/install HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host.port()) +
        "\r\nX-Kelvaris-Desktop: " + host.token() + "\r\nX-Kelvaris-Profile: 1\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    // The clock starts with the request already built and stops when the whole exchange has
    // returned, so only the route is timed.
    const auto start = clock_type::now();
    const std::string raw = kelvaris::testing::exchange_raw(host.port(), request, false, 120000);
    ours.push_back(std::chrono::duration<double>(clock_type::now() - start).count());
    // The high-water mark also catches buffers that were freed before the reply came. It has to be
    // read while the host still runs, since its /proc entry goes with it.
    const long peak = status_kib(host.pid(), "VmHWM");
    // Looks for the exact JSON text in the raw reply, headers included, so a different key order
    // or added spaces would count as a failure.
    if (raw.find(R"({"installing":true,"ok":true})") == std::string::npos) {
      std::fprintf(stderr, "the install answered: %s\n", raw.substr(0, 300).c_str());
      return 1;
    }
    growth_kib.push_back(peak - before);

    const std::string target = scratch + "/curl-copy";
    const std::string command =
        "curl -s -o '" + target + "' --cacert '" + kelvaris::fakes::test_ca_file() +
        "' --connect-to '" + connect_to.substr(0, connect_to.find(":127.0.0.1")) + ":127.0.0.1:" +
        std::to_string(feed.port()) + "' 'https://kelvaris.example" + installer_path +
        "' && sha256sum '" + target + "' > /dev/null";
    const auto reference_start = clock_type::now();
    const int status = std::system(command.c_str());
    reference.push_back(std::chrono::duration<double>(clock_type::now() - reference_start).count());
    if (status != 0) {
      std::fprintf(stderr, "curl or sha256sum failed\n");
      return 1;
    }
    // Removed in each round, so that curl creates a new file every time, as in the first run.
    std::filesystem::remove(target);
  }
  std::filesystem::remove_all(scratch);

  const double ours_s = median(ours), reference_s = median(reference);
  const double installer_kib = static_cast<double>(installer_bytes) / 1024.0;
  // Times are compared by median, but memory by its worst run, because the bound is on a peak.
  const long growth = *std::max_element(growth_kib.begin(), growth_kib.end());
  std::printf("update install of a %zu MiB installer, median of %d runs\n", installer_bytes >> 20,
              runs);
  std::printf("  kelvaris install route:       %.3f s\n", ours_s);
  std::printf("  curl -s -o + sha256sum:       %.3f s\n", reference_s);
  std::printf("  ratio:                        %.2fx (bound 1.5x)\n", ours_s / reference_s);
  // Growth is in KiB: 65,536 would print as 64.0 MiB and, against an installer of 131,072 KiB, as
  // 0.50x.
  std::printf("  peak resident growth:         %.1f MiB = %.2fx the installer (bound 1.1x)\n",
              static_cast<double>(growth) / 1024.0, static_cast<double>(growth) / installer_kib);
  // The bounds are only printed; a ratio above them does not change the exit code.
  return 0;
}
