#pragma once
// The page's own state, stored encrypted per profile ("state.dpapi"), and the
// two "/api/state" routes that load and save it.
#include <string>
#include <string_view>

#include "host/core/profile.h"
#include "host/core/http_reply.h"

namespace kelvaris {

// The state document, "{}" when the profile has none yet, or an empty text
// when it cannot be given (not the active profile, lapsed session, unreadable,
// not decryptable, not a JSON object).
std::string load_profile_state(const ProfileRef& profile);
// Stores the state document (a JSON object of at most 256 MiB). False when refused.
bool save_profile_state(const ProfileRef& profile, std::string_view text);

// GET "/api/state" for the request's snapshot.
HttpReply handle_state_get(const ProfileRef& snapshot);
// POST "/api/state": `profile_header` is the request's "x-kelvaris-profile" value.
HttpReply handle_state_post(const ProfileRef& snapshot, std::string_view profile_header,
                            std::string_view body);

}  // namespace kelvaris
