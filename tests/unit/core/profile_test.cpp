#include "host/core/profile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <thread>

#include "host/core/globals.h"
#include "host/core/helpers.h"

namespace kelvaris {
namespace {

// SHA-256 of "alice" and of "bob" in lower-case hex.
const std::string kAlice =
    "account-2bd806c97f0e00af1a1fc3328fa763a9269723c8db8fac4f93af71db186d6e90";
const std::string kBob = "account-81b637d8fcd2c6da6359e6963113a1170de795e4b725b84d1e0b4cfd9ec58ce9";

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_active_profile_for_tests({"guest", 1}, 0);
    set_tick_count_offset_for_tests(0);
    set_profile_changed_notifier([this] { ++notices_; });
  }
  void TearDown() override {
    thread_profile_context().guarded_request = false;
    set_profile_changed_notifier(nullptr);
    set_tick_count_offset_for_tests(0);
    set_active_profile_for_tests({"guest", 1}, 0);
  }

  int notices_ = 0;
};

TEST_F(ProfileTest, SwitchesMoveTheGenerationAndNotifyOnlyWhenTheIdChanges) {
  struct Step {
    const char* user;
    std::string id;
    uint64_t generation;
    int notices;
  } steps[] = {
      {"alice", kAlice, 2, 1},  // guest -> alice
      {"alice", kAlice, 2, 1},  // the same account again only renews its window
      {"bob", kBob, 3, 2},      // another account
      {"", "guest", 4, 3},      // signed out
      {"", "guest", 4, 3},      // already the guest
      {"alice", kAlice, 5, 4},  // generations are never reused
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.user);
    switch_active_profile(step.user);
    const ProfileRef active = get_active_profile();
    EXPECT_EQ(active.id, step.id);
    EXPECT_EQ(active.generation, step.generation);
    EXPECT_EQ(notices_, step.notices);
  }
}

TEST_F(ProfileTest, AnAccountIsUsableOnlyInsideItsRenewedSessionWindow) {
  switch_active_profile("alice");
  const ProfileRef alice = get_active_profile();
  set_tick_count_offset_for_tests(299000);
  EXPECT_TRUE(is_profile_ref_usable(alice));
  set_tick_count_offset_for_tests(300000);
  EXPECT_FALSE(is_profile_ref_usable(alice));

  // A renewal at +200 s opens the window until +500 s.
  set_tick_count_offset_for_tests(200000);
  switch_active_profile("alice");
  set_tick_count_offset_for_tests(499000);
  EXPECT_TRUE(is_profile_ref_usable(alice));
  set_tick_count_offset_for_tests(500000);
  EXPECT_FALSE(is_profile_ref_usable(alice));
  EXPECT_TRUE(is_profile_ref_current(alice));  // lapsed, but still the active one

  // The guest profile has no window; an earlier snapshot of it is not usable.
  switch_active_profile("");
  EXPECT_TRUE(is_profile_ref_usable(get_active_profile()));
  EXPECT_FALSE(is_profile_ref_usable({"guest", 1}));
  EXPECT_FALSE(is_profile_ref_usable(alice));
}

TEST_F(ProfileTest, WithUsableProfileRunsOnlyForTheUsableActiveProfile) {
  int runs = 0;
  EXPECT_TRUE(with_usable_profile({"guest", 1}, [&] { ++runs; }));
  EXPECT_FALSE(with_usable_profile({"guest", 2}, [&] { ++runs; }));
  switch_active_profile("alice");
  EXPECT_TRUE(with_usable_profile(get_active_profile(), [&] { ++runs; }));
  set_tick_count_offset_for_tests(300000);
  EXPECT_FALSE(with_usable_profile(get_active_profile(), [&] { ++runs; }));
  EXPECT_EQ(runs, 2);
}

// A save keeps the profile held from its check through its rename and flush:
// only a switch waits for it, never another request's check.
TEST_F(ProfileTest, AHeldSaveLockHoldsBackSwitchesButNotChecks) {
  auto held = lock_usable_profile(get_active_profile());
  ASSERT_TRUE(held.owns_lock());
  bool checked = false;
  std::thread([&] { checked = is_profile_ref_usable(get_active_profile()); }).join();
  EXPECT_TRUE(checked);
  std::atomic<bool> switched{false};
  std::thread switcher([&] {
    switch_active_profile("alice");
    switched = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(switched);
  held.unlock();
  switcher.join();
  EXPECT_TRUE(switched);
  EXPECT_FALSE(lock_usable_profile({"guest", 1}).owns_lock());
}

TEST_F(ProfileTest, ScopesBindTheThreadAndRestoreTheEarlierBindingOnEveryPath) {
  const ProfileRef first{"guest", 1};
  const ProfileRef second{kAlice, 7};
  EXPECT_FALSE(thread_profile_context().bound);
  {
    ProfileScope outer(second);
    EXPECT_TRUE(profile_ref_equals(get_thread_profile(), second));
    EXPECT_FALSE(is_profile_ref_current(first));   // the thread works for another profile
    EXPECT_FALSE(is_profile_ref_current(second));  // not the active one
    try {
      ProfileScope inner(first);
      EXPECT_TRUE(is_profile_ref_current(first));
      throw std::runtime_error("leave the scope");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(profile_ref_equals(get_thread_profile(), second));
    // Another thread is not bound: it sees the active profile.
    std::thread([&] { EXPECT_TRUE(profile_ref_equals(get_thread_profile(), first)); }).join();
  }
  EXPECT_FALSE(thread_profile_context().bound);
  EXPECT_EQ(get_thread_profile_dir(), data_root + "/profiles-v1/guest");
}

TEST_F(ProfileTest, OnlyAGuardedRequestBecomesStaleAndOnlyOnAnIdChange) {
  ThreadProfileContext& context = thread_profile_context();
  ProfileScope scope(get_active_profile());
  EXPECT_FALSE(is_request_profile_stale());
  context.guarded_request = true;
  EXPECT_FALSE(is_request_profile_stale());
  switch_active_profile("");  // the guest again: nothing changes
  EXPECT_FALSE(is_request_profile_stale());
  switch_active_profile("alice");
  EXPECT_TRUE(is_request_profile_stale());
  {
    ProfileScope alice(get_active_profile());
    switch_active_profile("alice");  // a renewal does not make running requests stale
    EXPECT_FALSE(is_request_profile_stale());
  }
  context.guarded_request = false;
  EXPECT_FALSE(is_request_profile_stale());
}

TEST_F(ProfileTest, FormatsTheGenerationInDecimal) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  set_active_profile_for_tests({"guest", max}, 0);
  EXPECT_EQ(format_profile_version(get_active_profile()), "18446744073709551615");
  EXPECT_EQ(format_profile_version({"guest", 1}), "1");
  EXPECT_EQ(format_profile_version({"guest", 10}), "10");
}

}  // namespace
}  // namespace kelvaris
