// The launcher's 42 commands. A row names the command, the argument keys it reads (in reading
// order, each with its reader) and its body. Adding a command is adding a row.
#include "shell/dispatcher.h"
#include "services/store.h"
#include "shell/store_commands.h"
#include "shell/window_commands.h"

namespace vk::shell {

namespace {

// Commands whose area is not in this build yet still check their arguments, then refuse.
CommandBody not_built(std::string name) {
    return [name](CommandInputs&) -> Result<std::string> { return Err("command " + name + " is not available yet"); };
}

CommandRow pending(std::string name, std::vector<ArgKey> keys = {}) {
    CommandBody body = not_built(name);
    return {std::move(name), std::move(keys), std::move(body)};
}

// Record arguments whose readers come with their areas: until then any JSON value passes.
ArgKey record_placeholder(std::string key) { return any_key(std::move(key)); }

std::vector<CommandRow> build_table() {
    return {
        {"store_get", {}, cmd_store_get},
        {"store_set_settings", {any_key("patch")}, cmd_store_set_settings},
        {"app_set_last_server", {text_key("id")}, cmd_app_set_last_server},
        pending("skin_get"),
        pending("skin_set", {record_placeholder("payload")}),
        pending("skin_set_model", {text_key("model")}),
        pending("skin_reset"),
        pending("backgrounds_list"),
        pending("backgrounds_add"),
        pending("backgrounds_remove", {text_key("id")}),
        pending("background_get_data_url", {text_key("path")}),
        pending("auth_login", {text_key("nick"), text_key("password")}),
        pending("auth_register", {text_key("nick"), text_key("password")}),
        pending("auth_restore"),
        pending("auth_logout"),
        pending("game_launch"),
        pending("update_check"),
        pending("update_install"),
        pending("theme_get"),
        pending("theme_set", {record_key("theme", read_user_theme)}),
        pending("theme_reset"),
        pending("theme_import"),
        pending("theme_export"),
        pending("workshop_list"),
        pending("workshop_publish", {record_placeholder("item")}),
        pending("workshop_install", {text_key("id")}),
        pending("workshop_uninstall", {text_key("id")}),
        pending("workshop_like", {text_key("id")}),
        {"app_version", {}, app_version},
        {"app_open_external", {text_key("url")}, app_open_external},
        pending("app_pick_java"),
        {"app_open_game_dir", {}, cmd_app_open_game_dir},
        {"app_pick_game_dir", {}, cmd_app_pick_game_dir},
        {"app_reset_game_dir", {}, cmd_app_reset_game_dir},
        {"app_get_game_dir", {}, cmd_app_get_game_dir},
        {"app_get_disk_free", {text_key("path")}, cmd_app_get_disk_free},
        {"app_get_system_memory", {}, cmd_app_get_system_memory},
        {"app_migrate_game_dir", {text_key("src"), text_key("dst")}, cmd_app_migrate_game_dir},
        {"win_minimize", {}, win_minimize},
        {"win_maximize", {}, win_maximize},
        {"win_close", {}, win_close},
        {"win_is_maximized", {}, win_is_maximized},
    };
}

}  // namespace

const std::vector<CommandRow>& command_table() {
    static const std::vector<CommandRow> table = build_table();
    return table;
}

}  // namespace vk::shell
