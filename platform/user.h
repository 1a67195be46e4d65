#pragma once
// The current user's account details.
#include <string>

namespace kelvaris::platform {

// The current user's home folder: HOME when it is 1 to 32,767 bytes long,
// otherwise the account database's entry; empty when neither is known.
std::string current_user_home();
// The login shell of the account database's entry; empty when unknown.
std::string current_user_shell();

}  // namespace kelvaris::platform
