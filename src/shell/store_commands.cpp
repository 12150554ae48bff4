// Command bodies of the store and system queries: argument plumbing and reply writing around
// the store's own functions.
#include "shell/store_commands.h"

#include "game/launch.h"
#include "services/app_state.h"
#include "services/folders.h"
#include "services/game_folder.h"
#include "services/store.h"

namespace vk::shell {

Result<std::string> cmd_store_get(CommandInputs& in) {
    auto store = store_get(in.app(), in.state());
    if (!store) return Err(store.error());
    return json::written([&](json::Writer& w) { write_store_shape(*store, w); });
}

Result<std::string> cmd_store_set_settings(CommandInputs& in) {
    AppState& state = in.state();
    // A launch being prepared writes into the game folder and a running game reads it: the folder
    // in use must not change under them (the next launch would fetch everything again elsewhere).
    auto settings =
        store_set_settings(in.app(), state, in.get<json::Value>("patch"), game_folder_in_use(in.app(), state));
    if (!settings) return Err(settings.error());
    return json::written([&](json::Writer& w) { write_settings(*settings, w); });
}

Result<std::string> cmd_app_set_last_server(CommandInputs& in) {
    if (auto s = app_set_last_server(in.app(), in.state(), in.text("id")); !s) return Err(s.error());
    return std::string("null");
}

Result<std::string> cmd_app_get_system_memory(CommandInputs& in) {
    auto mb = app_get_system_memory(in.app(), in.state());
    if (!mb) return Err(mb.error());
    return std::to_string(*mb);
}

Result<std::string> cmd_app_get_disk_free(CommandInputs& in) {
    if (auto s = app_get_disk_free(in.app(), in.state(), in.text("path")); !s) return Err(s.error());
    return std::string("null");
}

namespace {
std::string json_text(const std::string& text) {
    return json::written([&](json::Writer& w) { w.value(text); });
}
const std::string kNull = "null";
}  // namespace

Result<std::string> cmd_app_open_game_dir(CommandInputs& in) {
    (void)app_open_game_dir(in.app());
    return kNull;
}

Result<std::string> cmd_app_pick_game_dir(CommandInputs& in) {
    // Refused before the dialog opens: a pick is stored as soon as it is made.
    if (game_folder_in_use(in.app(), in.state())) return Err(std::string(kGameAlreadyRunning));
    auto picked = app_pick_game_dir(in.app(), in.state());
    if (!picked) return Err(picked.error());
    return *picked ? json_text(**picked) : kNull;
}

Result<std::string> cmd_app_reset_game_dir(CommandInputs& in) {
    if (game_folder_in_use(in.app(), in.state())) return Err(std::string(kGameAlreadyRunning));
    auto dir = app_reset_game_dir(in.app(), in.state());
    if (!dir) return Err(dir.error());
    return json_text(*dir);
}

Result<std::string> cmd_app_get_game_dir(CommandInputs& in) {
    auto dir = app_get_game_dir(in.app());
    if (!dir) return Err(dir.error());
    return json_text(*dir);
}

Result<std::string> cmd_app_migrate_game_dir(CommandInputs& in) {
    // Nor is a folder copied while a launch writes into it, nor copied into while a game runs
    // from it.
    const std::string src = in.text("src"), dst = in.text("dst");
    if (game_folder_in_use(in.app(), in.state()) || game_folder_locked(src) || game_folder_locked(dst))
        return Err(std::string(kGameAlreadyRunning));
    if (auto moved = app_migrate_game_dir(in.app(), in.state(), src, dst); !moved) return Err(moved.error());
    return kNull;
}

}  // namespace vk::shell

namespace vk::shell {

std::vector<CommandRow> store_rows() {
    return {
        {"store_get", {}, cmd_store_get},
        {"store_set_settings", {any_key("patch")}, cmd_store_set_settings},
        {"app_set_last_server", {text_key("id")}, cmd_app_set_last_server},
        {"app_open_game_dir", {}, cmd_app_open_game_dir},
        {"app_pick_game_dir", {}, cmd_app_pick_game_dir},
        {"app_reset_game_dir", {}, cmd_app_reset_game_dir},
        {"app_get_game_dir", {}, cmd_app_get_game_dir},
        {"app_get_disk_free", {text_key("path")}, cmd_app_get_disk_free},
        {"app_get_system_memory", {}, cmd_app_get_system_memory},
        {"app_migrate_game_dir", {text_key("src"), text_key("dst")}, cmd_app_migrate_game_dir},
    };
}

}  // namespace vk::shell
