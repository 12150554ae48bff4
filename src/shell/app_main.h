#pragma once
#include "shell/shell.h"

namespace vk::shell {

// The whole program: registrations, the configuration on its big-stack thread, the shell,
// the event loop. Answers the exit code (101 when start-up fails, after one line on stderr).
int app_main(CommandHandler handler);

}  // namespace vk::shell
