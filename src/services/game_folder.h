#pragma once
// The settings screen's game-folder controls: open, choose, reset, show and move the folder the
// game is installed in.
#include <optional>
#include <string>

#include "common/app_handle.h"
#include "common/result.h"

namespace vk {

struct AppState;

// Hands the game folder in use to the desktop's opener; never fails.
Status app_open_game_dir(AppHandle& app);

// Asks for a folder; a drive root or the file-system root gets "Velkoran/game" below it. Stores
// the choice as Settings.gameDir and answers it; none when the player cancels.
Result<std::optional<std::string>> app_pick_game_dir(AppHandle& app, AppState& state);

// Clears Settings.gameDir; answers the default game folder.
Result<std::string> app_reset_game_dir(AppHandle& app, AppState& state);

Result<std::string> app_get_game_dir(AppHandle& app);

// Copies an installed game from `src` to `dst` after refusing sources that are no game folder
// of ours and targets that look like system folders. The store is not changed.
Status app_migrate_game_dir(AppHandle& app, const std::string& src, const std::string& dst);

// The target a picked folder stands for (exposed for tests).
std::filesystem::path game_dir_for_pick(const std::filesystem::path& picked);

}  // namespace vk
