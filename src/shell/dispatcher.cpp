#include "shell/dispatcher.h"

namespace vk::shell {

std::optional<CommandAnswer> dispatch_command(AppHandle&, const CommandCall& call) {
    if (call.name == "app_version") return CommandAnswer::value("\"1.5.4\"");
    return std::nullopt;
}

}  // namespace vk::shell
