#pragma once
// Profiles: the one active profile of the process, the per-thread binding of
// requests and jobs to a snapshot of it, and the profile folders.
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>

namespace kelvaris {

struct ProfileRef {
  std::string id = "guest";  // "guest" or "account-" + 64 lower-case hex digits
  uint64_t generation = 1;
};

bool profile_ref_equals(const ProfileRef& a, const ProfileRef& b);

struct ThreadProfileContext {
  bool bound = false;
  bool guarded_request = false;
  ProfileRef profile;
};

// The calling thread's own context (thread-local).
ThreadProfileContext& thread_profile_context();

// Binds the calling thread to a profile for the length of a scope.
class ProfileScope {
 public:
  explicit ProfileScope(const ProfileRef& profile);
  ~ProfileScope();
  ProfileScope(const ProfileScope&) = delete;
  ProfileScope& operator=(const ProfileScope&) = delete;

 private:
  ProfileRef saved_profile_;
  bool saved_bound_;
};

ProfileRef get_active_profile();
ProfileRef get_thread_profile();
std::string get_profile_dir(const ProfileRef& profile);  // data_root/profiles-v1/<id>
std::string get_thread_profile_dir();
// The extra entropy that ties a sealed file to its profile: the id as UTF-16
// little-endian bytes, so a file copied into another profile's folder does
// not open there.
std::string profile_seal_entropy(const std::string& id);
bool is_profile_ref_current(const ProfileRef& profile);
bool is_profile_ref_usable(const ProfileRef& profile);
bool is_request_profile_stale();
std::string format_profile_version(const ProfileRef& profile);

// Runs `action` with the profile mutex held when `profile` is usable (as
// is_profile_ref_usable), so that no switch can come between the check and
// what the action does; false, without running it, when it is not. The action
// must not call the other functions of this module that take the mutex.
bool with_usable_profile(const ProfileRef& profile, const std::function<void()>& action);
// The profile mutex, held shared (a switch waits for it; checks and other
// requests do not), when `profile` is usable; an empty lock when it is not.
// For a check that must stay true until a step the caller cannot put in an
// action (a rename deep inside a file write); the holder must not call the
// other functions of this module that take the mutex.
std::shared_lock<std::shared_mutex> lock_usable_profile(const ProfileRef& profile);
// As with_usable_profile, but only asks that `profile` is the active profile
// (same id and generation); an account profile's session window is not
// looked at.
bool with_active_profile(const ProfileRef& profile, const std::function<void()>& action);

// Makes the account's profile active ("guest" for an empty id) and renews its
// 300,000 ms session window. Throws std::runtime_error("storage_unavailable")
// when SHA-256 is unavailable.
void switch_active_profile(const std::string& account_user_id);

// Called (with the profile mutex held, so it must only post) when the active
// profile id changes; the main window connects it to close its sign-in window
// and browser tabs.
void set_profile_changed_notifier(std::function<void()> notifier);

// Test seam: sets the active profile and session deadline directly.
void set_active_profile_for_tests(const ProfileRef& profile, uint64_t session_deadline_ms);

}  // namespace kelvaris
