// Command rows of the game area.
#include "game/launch.h"
#include "services/app_state.h"
#include "shell/dispatcher.h"

namespace vk::shell {

namespace {

Result<std::string> cmd_game_launch(CommandInputs& in) {
    // The shell's handle lives until the process ends (its owner is never destroyed while the
    // loop runs), so the launch and game threads may keep this non-owning pointer to it.
    std::shared_ptr<AppHandle> app(std::shared_ptr<AppHandle>(), &in.app());
    const LaunchResult result = game_launch(std::move(app), in.state());
    return json::written([&](json::Writer& w) { write_launch_result(result, w); });
}

Result<std::string> cmd_app_pick_java(CommandInputs& in) {
    auto picked = app_pick_java(in.app());
    if (!picked) return Err(picked.error());
    if (!*picked) return std::string("null");
    return json::written([&](json::Writer& w) { w.value(**picked); });
}

}  // namespace

std::vector<CommandRow> game_rows() {
    return {
        {"game_launch", {}, cmd_game_launch},
        {"app_pick_java", {}, cmd_app_pick_java},
    };
}

}  // namespace vk::shell
