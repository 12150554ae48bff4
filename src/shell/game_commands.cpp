// Command rows of the game area.
#include "shell/dispatcher.h"

namespace vk::shell {

std::vector<CommandRow> game_rows() {
    return {
        pending("game_launch"),
        pending("app_pick_java"),
    };
}

}  // namespace vk::shell
