/*
 * Declares the command bodies for the store and system queries. Each takes the call's
 * CommandInputs and returns either the reply's JSON text or an error text. store_rows binds each
 * body to its command name and argument keys.
 */
#pragma once
#include <string>

#include "shell/dispatcher.h"

namespace vk::shell {

Result<std::string> cmd_store_get(CommandInputs& in);
Result<std::string> cmd_store_set_settings(CommandInputs& in);
Result<std::string> cmd_app_set_last_server(CommandInputs& in);
Result<std::string> cmd_app_get_system_memory(CommandInputs& in);
Result<std::string> cmd_app_get_disk_free(CommandInputs& in);
Result<std::string> cmd_app_open_game_dir(CommandInputs& in);
Result<std::string> cmd_app_pick_game_dir(CommandInputs& in);
Result<std::string> cmd_app_reset_game_dir(CommandInputs& in);
Result<std::string> cmd_app_get_game_dir(CommandInputs& in);
Result<std::string> cmd_app_migrate_game_dir(CommandInputs& in);

}  // namespace vk::shell
