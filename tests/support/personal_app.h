#pragma once
// An application for the personalisation tests: a temporary data folder and game folder, a
// registered state, and the command table's personalisation rows behind a fake window, so a
// test can send a command exactly as the page does and read the reply text.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "common/files.h"
#include "fake_app_handle.h"
#include "loopback_world.h"
#include "personal/skins.h"
#include "quiet_window.h"
#include "services/app_state.h"
#include "services/store.h"
#include "shell/dispatcher.h"

namespace vk::test {

struct PersonalApp {
    TempDir dir;
    std::filesystem::path data = dir / "data";
    std::filesystem::path game = dir / "game";
    std::shared_ptr<AppState> state;
    FakeAppHandle app{data};
    QuietWindow window;

    PersonalApp() {
        StoreShape s;
        s.lastVersion = default_last_version();
        normalize_settings(s.settings);
        s.settings.backgroundId = "b:space.png";
        s.settings.gameDir = game.string();
        state = std::make_shared<AppState>(std::move(s));
        app.set_state(state);
    }

    // A request to the site still under way would outlive the handle and the folders.
    ~PersonalApp() { (void)wait_for_site_requests(*state, std::chrono::seconds(20)); }
    PersonalApp(const PersonalApp&) = delete;
    PersonalApp& operator=(const PersonalApp&) = delete;

    // The reply of one command: the JSON text, or "error: " and the error text.
    std::string send(const std::string& name, const std::string& args = "{}") {
        static const std::vector<shell::CommandRow> rows = shell::personal_rows();
        auto answer = shell::dispatch_with(rows, app, shell::CommandCall{name, args, window});
        if (!answer) return "no such command";
        return answer->ok ? answer->text : "error: " + answer->text;
    }

    StoreShape store() { return state->store.copy(); }
    StoreShape saved_store() { return load_store_file(data / "launcher.json"); }
    std::string file(const std::filesystem::path& p) {
        auto r = read_file(p);
        return r ? *r : "<missing>";
    }
};

}  // namespace vk::test
