/*
 * Prepares the application once at startup and ends the process with code 101 when it has no data
 * path or cannot start the background sync thread. Otherwise it seeds the built-in backgrounds and
 * registers state loaded from the store.
 */
#include "shell/setup.h"

#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "personal/backgrounds.h"
#include "services/app_state.h"
#include "services/store.h"

namespace vk::shell {

void setup_app(AppHandle& app, const StateRegistrar& register_state) {
    if (!launcher_json_path(app)) {
        // Without a data folder nothing the launcher keeps could ever be saved.
        std::fprintf(stderr, "app dir\n");
        // _exit does not flush stdio buffers, so stderr is flushed first.
        std::fflush(stderr);
        _exit(101);
    }
    ensure_builtin_backgrounds(app);
    try {
        start_background_sync(app);
    } catch (const std::system_error&) {
        std::fprintf(stderr, "failed to spawn thread\n");
        std::fflush(stderr);
        _exit(101);
    }
    register_state(std::make_shared<AppState>(load_store(app)));
}

}  // namespace vk::shell
