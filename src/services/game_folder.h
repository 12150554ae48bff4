#pragma once
// The settings screen's game-folder controls: open, choose, reset, show and move the folder the
// game is installed in. The command rows refuse the choice, the reset and the move while a launch
// is prepared or the game runs, in this launcher or in any other one on the same folder.
//
// Also the game folder's lock, which says so for every launcher process: a lock on the file
// ".velkoran-game.lock" in the game folder. It lives in the folder itself, so every path that
// leads to the folder (a link, a trailing "/", another mount of it) finds the same lock, and a
// folder that does not exist yet cannot be in use.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/app_handle.h"
#include "common/result.h"

namespace vk {

struct AppState;

inline constexpr std::string_view kGameFolderLockName = ".velkoran-game.lock";
// The refusal of every command that would launch in, change or copy a game folder in use.
inline constexpr std::string_view kGameAlreadyRunning = "Игра уже запущена";

// The held lock of a game folder: an open file description with an exclusive record lock on the
// whole file (an "open file description" lock, which goes with the description rather than the
// process). A launch takes it when it is accepted; the game inherits the descriptor when it is
// spawned, so the lock is held exactly as long as the launcher prepares the launch or the game
// (or whatever the game started with it) runs, and no process id can be mistaken for it.
class GameFolderLock {
public:
    GameFolderLock() = default;
    explicit GameFolderLock(int fd) : fd_(fd) {}
    GameFolderLock(GameFolderLock&& other) noexcept;
    GameFolderLock& operator=(GameFolderLock&& other) noexcept;
    GameFolderLock(const GameFolderLock&) = delete;
    GameFolderLock& operator=(const GameFolderLock&) = delete;
    ~GameFolderLock();

    // The locked descriptor (closed at exec unless handed to a child on purpose), or -1 when the
    // lock could not be taken for another reason than another holder (see lock_game_folder).
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Takes the lock of `game_dir` without waiting, creating the folder and its lock file as needed.
// None when another launch or game holds it. When the folder or the lock file cannot be made,
// or the file system has no such locks, answers a lock without a descriptor: the launch then
// goes on unguarded and its own steps report what is wrong with the folder.
std::optional<GameFolderLock> lock_game_folder(const std::filesystem::path& game_dir);

// Whether a launch or a game holds the lock of `game_dir`, in any launcher process (this one
// too). Only looks: the lock is never taken, so a probe cannot make another launcher's press of
// the play button fail. A missing folder or lock file is not in use.
bool game_folder_locked(const std::filesystem::path& game_dir);

// Whether the game folder in use may not change now: this launcher prepares a launch or its game
// runs, or another launcher's launch or game holds the folder's lock.
bool game_folder_in_use(const AppHandle& app, AppState& state);

// Creates the game folder in use and hands it to the desktop's opener; never fails.
Status app_open_game_dir(AppHandle& app);

// Asks for a folder; a drive root or the file-system root gets "Velkoran/game" below it. Stores
// the choice as Settings.gameDir, remembers the folder in use before it (AppState's
// previous_game_dir) and answers it; none when the player cancels. A path longer than
// STORE_TEXT_LIMIT fails with text_too_long("gameDir") and is not stored.
Result<std::optional<std::string>> app_pick_game_dir(AppHandle& app, AppState& state);

// Clears Settings.gameDir; answers the default game folder.
Result<std::string> app_reset_game_dir(AppHandle& app, AppState& state);

Result<std::string> app_get_game_dir(AppHandle& app);

// Copies an installed game from `src` to `dst` after refusing sources that are no game folder
// of ours (the default one, the one in use, or the one in use before the last pick), targets that
// look like system folders and targets inside the source; nothing is created before those checks
// pass. The copy holds the locks of both folders, so no launcher launches in either meanwhile;
// refused with kGameAlreadyRunning when another launch or game holds one. The store is not changed.
Status app_migrate_game_dir(AppHandle& app, AppState& state, const std::string& src, const std::string& dst);

// Whether two folder texts name the same path, compared component by component: a trailing
// "/", repeated separators and "." components do not matter; links and ".." are not resolved.
bool same_folder(std::string_view a, std::string_view b);

// The target a picked folder stands for (exposed for tests).
std::filesystem::path game_dir_for_pick(const std::filesystem::path& picked);

}  // namespace vk
