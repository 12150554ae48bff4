#pragma once
// The commands of the shell itself: the page's window buttons and the application's version.
#include <string>

#include "common/result.h"
#include "shell/dispatcher.h"

namespace vk::shell {

Result<std::string> win_minimize(CommandInputs& in);
Result<std::string> win_maximize(CommandInputs& in);
Result<std::string> win_close(CommandInputs& in);
Result<std::string> win_is_maximized(CommandInputs& in);
Result<std::string> app_version(CommandInputs& in);
// Opens only addresses that begin with "https://"; anything else is dropped silently.
Result<std::string> app_open_external(CommandInputs& in);

}  // namespace vk::shell
