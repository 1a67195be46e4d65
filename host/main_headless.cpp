// kelvaris-headless: the same start-up, server and routes without any window.
//
// It prints one line {"port":N,"token":"..."} on standard output once the
// server listens, then serves until SIGTERM or SIGINT arrives or its standard
// input reaches its end (give it a pipe, not /dev/null), and exits 0. A start-up failure prints the user-facing
// message on standard error and exits 1.
//
// Test seams (environment variables):
//   KELVARIS_TEST_EMPTY_MAIN_PAGE=1  start as if the embedded main page were
//                                    empty (exercises the resource failure).
//   KELVARIS_FAKE_WINDOW=<file>      a fake main window whose state lives in
//                                    that JSON file (host/desktop/headless_window.h).
//   KELVARIS_FAKE_DIALOG=<file>      file dialogs answer {"answer": path or null},
//                                    or cannot open with {"cannotOpen": true}
//                                    from that file and record their requests.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "host/core/globals.h"
#include "host/desktop/headless_window.h"
#include "host/core/resources.h"
#include "host/server/server.h"
#include "host/startup.h"
#include "platform/process_info.h"
#include "workspace/runtime_jobs.h"

namespace {

bool env_is_one(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

int main() {
  // Before any thread starts, so that every thread inherits the blocked mask
  // and the stop signals reach only the wait below.
  kelvaris::platform::block_stop_signals();

  kelvaris::install_headless_window_from_env();
  kelvaris::install_headless_dialog_from_env();
  const bool empty_page = env_is_one("KELVARIS_TEST_EMPTY_MAIN_PAGE");
  const std::string error = kelvaris::start_host_core_with([empty_page] {
    return empty_page ? std::string() : kelvaris::load_rcdata_resource(102);
  });
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const nlohmann::json ready = {{"port", kelvaris::api_server_port},
                                {"token", kelvaris::desktop_token}};
  std::printf("%s\n", ready.dump().c_str());
  std::fflush(stdout);

  kelvaris::platform::wait_for_stop_request();
  // Children of running jobs would outlive a process that just exits.
  kelvaris::stop_all_runtime_jobs();
  kelvaris::app_running = false;
  // Connection threads are detached and may still be using process-wide
  // values; end without running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(0);
}
