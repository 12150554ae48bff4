#pragma once
#include "common/app_handle.h"
#include "shell/window.h"

namespace vk::shell {

// Refuses every close request of the window while the game runs. A poisoned game flag
// counts as a game that is not running, so the player can always close a broken launcher.
void window_close_guard(const AppHandle& app, CloseRequest& request);

}  // namespace vk::shell
