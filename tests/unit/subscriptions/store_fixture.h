#pragma once
// A private world for credential-store tests: the data root, the user's home
// (where the CLIs keep their logins) and the data-protection key all live in a
// fresh temporary folder; the guest profile is active; the clock is real.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "host/core/globals.h"
#include "host/core/profile.h"
#include "subscriptions/credential_store.h"
#include "tests/support/temp_folder.h"

namespace kelvaris {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_root = temp_ / "data";
    set_active_profile_for_tests(guest_, 0);
  }
  void TearDown() override {
    freeze_credential_clock_for_tests(0);
    set_active_profile_for_tests(guest_, 0);
    data_root.clear();
  }

  static std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static int mode_of(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
  }
  std::string home() const { return temp_ / "home"; }

  testing::TempFolder temp_;
  testing::ScopedEnv xdg_{"XDG_DATA_HOME", temp_ / "xdg"};
  testing::ScopedEnv home_{"HOME", temp_ / "home"};
  testing::ScopedEnv codex_home_{"CODEX_HOME", std::nullopt};
  testing::ScopedEnv claude_dir_{"CLAUDE_CONFIG_DIR", std::nullopt};
  const ProfileRef guest_{"guest", 1};
};

}  // namespace kelvaris
