#pragma once
#include <optional>

#include "shell/shell.h"

namespace vk::shell {

// Matches the page's command against the table of the launcher's 42 commands, reads the
// inputs its row declares, runs it and answers; nullopt for a name outside the table.
std::optional<CommandAnswer> dispatch_command(AppHandle& app, const CommandCall& call);

}  // namespace vk::shell
