/*
 * Vetoes a window close while the registered state's game flag reads true; without state, or with
 * a poisoned flag, the close goes ahead.
 */
#include "shell/close_guard.h"

#include "services/app_state.h"

namespace vk::shell {

void window_close_guard(const AppHandle& app, CloseRequest& request) {
    auto state = app.state();
    if (!state) return;
    auto running = state->game_running.read_unless_poisoned();
    if (running && *running) request.prevent();
}

}  // namespace vk::shell
