/*
 * Keeps the one active profile of the process behind a reader-writer lock, while a thread can pin
 * its own copy through ProfileScope. The checks compare a given reference with the active one by
 * id and generation, so a reference taken before a switch to another id stops matching. Account
 * profiles also lapse at a deadline, which switch_active_profile renews.
 */
#include "host/core/profile.h"

#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "host/core/globals.h"
#include "host/core/helpers.h"

namespace kelvaris {
namespace {

// Readers (the request gates, checks, saves between their check and their
// rename) share it; only a switch of the active profile takes it alone, so a
// save flushing a large file to a slow disk holds back switches, never requests.
std::shared_mutex profile_mutex;
ProfileRef active_profile{"guest", 1};
uint64_t profile_session_deadline = 0;
std::function<void()> profile_changed_notifier;

// The caller must hold profile_mutex. An account is refused from the deadline tick itself onwards;
// guest has no deadline.
bool usable_locked(const ProfileRef& profile) {
  return profile_ref_equals(profile, active_profile) &&
         (profile.id == "guest" || get_tick_count_ms() < profile_session_deadline);
}

}  // namespace

bool profile_ref_equals(const ProfileRef& a, const ProfileRef& b) {
  return a.id == b.id && a.generation == b.generation;
}

ThreadProfileContext& thread_profile_context() {
  thread_local ThreadProfileContext context;
  return context;
}

// Saves the earlier binding so that nested scopes unwind in order; guarded_request is left alone.
ProfileScope::ProfileScope(const ProfileRef& profile) {
  ThreadProfileContext& context = thread_profile_context();
  saved_profile_ = context.profile;
  saved_bound_ = context.bound;
  context.profile = profile;
  context.bound = true;
}

ProfileScope::~ProfileScope() {
  ThreadProfileContext& context = thread_profile_context();
  context.profile = saved_profile_;
  context.bound = saved_bound_;
}

ProfileRef get_active_profile() {
  std::shared_lock lock(profile_mutex);
  return active_profile;
}

ProfileRef get_thread_profile() {
  const ThreadProfileContext& context = thread_profile_context();
  return context.bound ? context.profile : get_active_profile();
}

std::string get_profile_dir(const ProfileRef& profile) {
  return data_root + "/profiles-v1/" + profile.id;
}

std::string get_thread_profile_dir() { return get_profile_dir(get_thread_profile()); }

bool is_profile_ref_current(const ProfileRef& profile) {
  // Compared before locking, because get_thread_profile may take profile_mutex itself and one
  // thread must not lock it twice.
  if (!profile_ref_equals(profile, get_thread_profile())) return false;
  std::shared_lock lock(profile_mutex);
  return profile_ref_equals(profile, active_profile);
}

bool is_profile_ref_usable(const ProfileRef& profile) {
  std::shared_lock lock(profile_mutex);
  return usable_locked(profile);
}

// The shared lock is held while the action runs, so no switch can fall between check and action.
// The action must not call anything that locks profile_mutex.
bool with_usable_profile(const ProfileRef& profile, const std::function<void()>& action) {
  std::shared_lock lock(profile_mutex);
  if (!usable_locked(profile)) return false;
  action();
  return true;
}

// A refused profile gives back a lock that owns nothing, so callers must test it before going on.
std::shared_lock<std::shared_mutex> lock_usable_profile(const ProfileRef& profile) {
  std::shared_lock lock(profile_mutex);
  if (!usable_locked(profile)) lock.unlock();
  return lock;
}

bool with_active_profile(const ProfileRef& profile, const std::function<void()>& action) {
  std::shared_lock lock(profile_mutex);
  // Ignores the session deadline, so an account whose session has lapsed still passes.
  if (!profile_ref_equals(profile, active_profile)) return false;
  action();
  return true;
}

bool is_request_profile_stale() {
  const ThreadProfileContext& context = thread_profile_context();
  if (!context.guarded_request) return false;
  std::shared_lock lock(profile_mutex);
  return active_profile.generation != context.profile.generation;
}

std::string format_profile_version(const ProfileRef& profile) {
  return std::to_string(profile.generation);
}

// Going from guest/1 to an account and back ends at guest/3, so old guest/1 references stay
// refused. Repeating the same account only renews the 300,000 ms deadline.
void switch_active_profile(const std::string& account_user_id) {
  std::string new_id = "guest";
  if (!account_user_id.empty()) {
    const std::string digest = compute_sha256(account_user_id);
    if (digest.size() != 32) throw std::runtime_error("storage_unavailable");
    new_id = "account-" + encode_hex(digest);
  }
  std::lock_guard lock(profile_mutex);
  profile_session_deadline = account_user_id.empty() ? 0 : get_tick_count_ms() + 300000;
  if (new_id != active_profile.id) {
    active_profile.id = new_id;
    active_profile.generation += 1;
    // Runs under the exclusive lock, so the notifier must not call functions that lock
    // profile_mutex.
    if (profile_changed_notifier) profile_changed_notifier();
  }
}

void set_profile_changed_notifier(std::function<void()> notifier) {
  std::lock_guard lock(profile_mutex);
  profile_changed_notifier = std::move(notifier);
}

void set_active_profile_for_tests(const ProfileRef& profile, uint64_t session_deadline_ms) {
  std::lock_guard lock(profile_mutex);
  active_profile = profile;
  profile_session_deadline = session_deadline_ms;
}

// Writes each UTF-16 unit low byte first: "g" gives the hex bytes 67 00.
std::string profile_seal_entropy(const std::string& id) {
  std::string bytes;
  for (char16_t unit : utf8_to_wide(id)) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

}  // namespace kelvaris
