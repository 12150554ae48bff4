#pragma once
// Where the launcher's and the game's files live, and small services used all over the back
// end: a folder-tree copy, the wall clock, a presence test, the machine's total memory; and the
// two system-query commands.
//
// Every folder the launcher creates is created with all missing parents, mode 0777 before the
// process umask (create_dir_all in common/files.h). No function here creates the folder whose
// path it answers.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vk {

class AppHandle;
struct AppState;

inline constexpr std::string_view kAppIdentifier = "community.velkoran.launcher";

// XDG_DATA_HOME when set, not empty and absolute; else the home folder joined with
// ".local/share". The home folder is HOME when set and not empty, else the home directory of the
// real user's entry in the user database. None when neither gives one.
std::optional<std::filesystem::path> user_data_dir();

// user_data_dir() joined with kAppIdentifier: what the shell's path service answers as the
// application data folder. Back-end code asks the application handle instead.
std::optional<std::filesystem::path> default_app_data_dir();

// user_data_dir() joined with "Velkoran Launcher" and "game". Without a user data directory the
// program does not start (it has no application data folder either); the path is then relative.
std::filesystem::path default_game_dir();

// A stored Settings.gameDir trimmed of white space; none when it is absent or blank (the default
// game folder is then in use).
std::optional<std::string> chosen_game_dir(const std::optional<std::string>& gameDir);

// chosen_game_dir() of the stored settings, else default_game_dir().
// Takes the store's lock for the read: do not call it while holding the lock.
std::filesystem::path current_game_dir(const AppHandle& app);

// The folder of the launcher's own mod jars and built-in backgrounds: "resources" beside the
// executable; else "resources" in the third ancestor of the executable's folder (for
// /a/b/c/d/launcher: /a/resources); else the source tree's resources folder of a developer
// build; else the application data folder joined with "resources" (existing or not), or
// "./resources" without one.
std::filesystem::path resources_dir(const AppHandle& app);
// The same search with its inputs given (tests).
std::filesystem::path resources_dir_for(const std::optional<std::filesystem::path>& executable,
                                        const std::optional<std::filesystem::path>& development,
                                        const std::optional<std::filesystem::path>& app_data);

// The running program's path (/proc/self/exe).
std::optional<std::filesystem::path> executable_path();

// Milliseconds since the Unix epoch.
std::uint64_t now_millis();

// True when `path` exists (following links; any kind of entry) and, when `size` is given, its
// length is exactly `size`.
bool file_present(const std::filesystem::path& path, std::optional<std::uint64_t> size = std::nullopt);

// Copies the tree `src` into `dst`: folders are created, regular files (links to files
// followed) copied with their permission bits unless the target already has the same size
// (never compared by content); a link to a folder is copied as a link, not followed; other
// entries are skipped. A missing `src` succeeds with nothing created. Fails only when a target
// folder cannot be created (with the system's error text; what was copied stays) or when `dst`
// lies inside `src`. Unreadable entries and failed file copies are passed over.
Status copy_dir_recursive(const std::filesystem::path& src, const std::filesystem::path& dst);

inline constexpr std::string_view kTargetInsideSource = "Папка назначения находится внутри исходной папки";
// Whether `dst` lies below `src` (not `src` itself), links resolved as far as the paths exist.
bool target_inside_source(const std::filesystem::path& src, const std::filesystem::path& dst);

// The machine's total memory in MiB from /proc/meminfo's "MemTotal:" line; 16384 when there is
// none. total_memory_mb_in parses a given meminfo text.
std::uint32_t total_memory_mb();
std::uint32_t total_memory_mb_in(std::string_view meminfo);

// A path as text for the page: its bytes as UTF-8, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------------
// Commands

// app_get_system_memory: total_memory_mb().
Result<std::uint32_t> app_get_system_memory(AppHandle& app, AppState& state);

// app_get_disk_free: the launcher does not measure free space; answers null for any path.
Status app_get_disk_free(AppHandle& app, AppState& state, const std::string& path);

}  // namespace vk
