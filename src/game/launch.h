#pragma once
// The play button: `game_launch` decides at once whether a launch may start and hands a snapshot
// of what it needs to the launch thread, which runs the pipeline (session check at the site,
// Java, the client, NeoForge with the modpack and overrides, the instance and the command line)
// and starts the game with its four watching threads. Also `app_pick_java`.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/app_handle.h"
#include "common/json.h"
#include "common/result.h"
#include "game/command_line.h"
#include "game/instance.h"
#include "game/layout.h"
#include "game/process.h"
#include "services/game_folder.h"
#include "services/store.h"

namespace vk {

struct AppState;

inline constexpr std::string_view kSignInFirst = "Сначала войдите в аккаунт Velkoran.";
inline constexpr std::string_view kSessionExpired = "Сессия истекла. Войдите заново.";
inline constexpr std::string_view kLaunchRefused = "Не удалось подготовить запуск. Войдите заново.";

// The reply of game_launch: {"ok":true} or {"ok":false,"error":…}.
struct LaunchResult {
    bool ok = false;
    std::optional<std::string> error;
    bool operator==(const LaunchResult&) const = default;
};
void write_launch_result(const LaunchResult& r, json::Writer& w);

// What the launch thread owns: a snapshot taken when the command ran.
struct LaunchRequest {
    std::shared_ptr<AppHandle> app;
    std::string token;             // the stored session's token
    std::string authUrl;           // Settings.authUrl as stored
    std::filesystem::path game_dir;
    std::string lastVersion;       // the Minecraft version id
    Settings settings;
    // The game folder's lock, held from the accepted command until the pipeline ends; the game
    // inherits it.
    GameFolderLock folder_lock;
};

// The pipeline's steps, replaceable one by one (tests run a launch without installing a game).
struct LaunchSteps {
    std::function<Result<std::filesystem::path>(AppHandle&, const std::filesystem::path&)> ensure_java;
    std::function<Result<GameLayout>(AppHandle&, const std::filesystem::path&, std::string_view)> ensure_client;
    std::function<Result<std::string>(AppHandle&, const std::filesystem::path&, const std::filesystem::path&)>
        ensure_neoforge;
    std::function<void(std::chrono::milliseconds)> pause;
    GameThreadTimings timings;
};

// The real steps: ensure_java, ensure_client, ensure_neoforge, a sleeping pause.
LaunchSteps default_launch_steps();

// game_launch. Refuses with kGameAlreadyRunning while a game runs or another launch of the same
// state is still preparing, or while any launcher's launch or game holds the lock of the game
// folder in use; then with kSignInFirst without a stored session. Otherwise takes the folder's
// lock, starts the launch thread and answers ok at once. Never fails as a command. The real
// shell's handle lives as long as the process; tests hand one they share with the threads.
LaunchResult game_launch(std::shared_ptr<AppHandle> app, AppState& state, LaunchSteps steps = default_launch_steps());

// The pipeline, run on the launch thread: success once the game was spawned and handed to its
// threads, else the first failure's text.
Status run_launch(const LaunchRequest& request, const LaunchSteps& steps = default_launch_steps());

// The launch thread's body: drops the launcher's hold of the game folder's lock once the pipeline
// has ended (a spawned game holds its own), then a failed pipeline clears game_running and sends
// "game:state" "idle" and then "game:error" with the text.
void run_launch_thread(LaunchRequest request, LaunchSteps steps);

// Starts the game of `command` with the session in its environment and hands it to the four game
// threads. The token reaches the JVM through a private argument file instead of the command line,
// where every local user could read it; the file goes when the game ends. The game inherits the
// lock of its natives folder and, when `folder_lock_fd` is one, the game folder's lock (the caller
// drops its own hold afterwards); a fallback natives folder goes when the game ends, or at once
// when the game cannot be started.
Status spawn_game(std::shared_ptr<AppHandle> app, const LaunchCommand& command, const AuthState& session,
                  GameThreadTimings timings = {}, NativesFolder natives = {}, int folder_lock_fd = -1);

// app_pick_java: a native file dialog; the picked local path as text, or none when cancelled,
// not a local file or not UTF-8. Nothing is stored.
Result<std::optional<std::string>> app_pick_java(AppHandle& app);

}  // namespace vk
