#pragma once
// The settings screen's game-folder controls: open, choose, reset, show and move the folder the
// game is installed in. The command rows refuse the choice, the reset and the move while a launch
// is prepared or the game runs.
#include <optional>
#include <string>
#include <string_view>

#include "common/app_handle.h"
#include "common/result.h"

namespace vk {

struct AppState;

// Creates the game folder in use and hands it to the desktop's opener; never fails.
Status app_open_game_dir(AppHandle& app);

// Asks for a folder; a drive root or the file-system root gets "Velkoran/game" below it. Stores
// the choice as Settings.gameDir and answers it; none when the player cancels. A path longer
// than STORE_TEXT_LIMIT fails with text_too_long("gameDir") and is not stored.
Result<std::optional<std::string>> app_pick_game_dir(AppHandle& app, AppState& state);

// Clears Settings.gameDir; answers the default game folder.
Result<std::string> app_reset_game_dir(AppHandle& app, AppState& state);

Result<std::string> app_get_game_dir(AppHandle& app);

// Copies an installed game from `src` to `dst` after refusing sources that are no game folder
// of ours, targets that look like system folders and targets inside the source; nothing is
// created before those checks pass. The store is not changed.
Status app_migrate_game_dir(AppHandle& app, const std::string& src, const std::string& dst);

// Whether two folder texts name the same path, compared component by component: a trailing
// "/", repeated separators and "." components do not matter; links and ".." are not resolved.
bool same_folder(std::string_view a, std::string_view b);

// The target a picked folder stands for (exposed for tests).
std::filesystem::path game_dir_for_pick(const std::filesystem::path& picked);

}  // namespace vk
