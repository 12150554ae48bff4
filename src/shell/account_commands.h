#pragma once
// Command bodies of the account commands: argument plumbing and reply writing around the
// account service (services/accounts.h).
#include <string>

#include "shell/dispatcher.h"

namespace vk::shell {

Result<std::string> cmd_auth_login(CommandInputs& in);
Result<std::string> cmd_auth_register(CommandInputs& in);
Result<std::string> cmd_auth_restore(CommandInputs& in);
Result<std::string> cmd_auth_logout(CommandInputs& in);

}  // namespace vk::shell
