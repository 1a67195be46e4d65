// The website account's routes. Only "restore" is built so far: with no stored
// account it makes the guest profile active and hands the page the profile
// version it needs before it may save. Sign-in itself is not built, so the
// other actions answer 501.
#include "services/auth_site.h"

#include <cstdint>
#include <mutex>

#include "host/core/globals.h"
#include "host/core/not_implemented.h"
#include "host/core/profile.h"
#include "host/core/helpers.h"

namespace kelvaris {
namespace {

std::mutex site_sign_in_mutex;
uint64_t site_sign_in_generation = 0;

std::string site_account_path() { return data_root + "/secure/site-account.dpapi"; }

nlohmann::json restore_site_account() {
  const std::lock_guard lock(site_sign_in_mutex);
  ++site_sign_in_generation;
  // The account is always proven again before its profile opens. Without the
  // verification in this build a stored account cannot be proven: like any
  // other failed restore it keeps the file and leaves the guest profile active.
  const bool stored = is_existing_file(site_account_path());
  switch_active_profile("");
  const std::string version = format_profile_version(get_active_profile());
  if (stored) return {{"ok", false}, {"error", "account_unavailable"}, {"profileVersion", version}};
  return {{"ok", true}, {"account", nullptr}, {"profileVersion", version}};
}

}  // namespace

nlohmann::json handle_auth_site(std::string_view action, std::string_view, std::string_view) {
  try {
    if (action == "restore") return restore_site_account();
  } catch (...) {
    return {{"ok", false}, {"error", "account_unavailable"}};
  }
  return not_implemented_result();
}

const std::string site_callback_html = not_implemented_text();
const std::string site_callback_js = not_implemented_text();

}  // namespace kelvaris
