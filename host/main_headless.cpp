// kelvaris-headless: the same start-up, server and routes without any window.
#include <cstdio>

#include "host/startup.h"

int main() {
  const std::string error = kelvaris::start_host_core();
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}
