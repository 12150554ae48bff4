#pragma once
#include "shell/shell.h"

namespace vk::shell {

// Runs once on the main thread after the window exists and before any command: the
// built-in backgrounds, the catalogue thread, the saved store, then the shared state.
void setup_app(AppHandle& app, const StateRegistrar& register_state);

}  // namespace vk::shell
