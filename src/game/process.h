#pragma once
// The game's process and the four threads that look after it: the mods watchdog, the two output
// readers and the exit waiter, with the game events they send.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/app_handle.h"
#include "common/child_process.h"
#include "common/result.h"

namespace vk {

// ---------------------------------------------------------------------------------------------
// Game events

void emit_game_state(AppHandle& app, std::string_view state);  // "running" or "idle"
void emit_game_log(AppHandle& app, std::string_view line);
void emit_game_exit(AppHandle& app, std::optional<int> code);  // a number, or null
void emit_game_error(AppHandle& app, std::string_view text);

inline constexpr std::string_view kModsSubstitutionText =
    "Обнаружена попытка подмены или добавления модов во время игры!\n"
    "Игра закрыта системой безопасности Velkoran.";

// "Игра аварийно закрылась с кодом {code}." and, when `last_lines` is not empty,
// "\nПоследние логи:\n" and the lines.
std::string crash_report_text(int code, std::string_view last_lines);

// ---------------------------------------------------------------------------------------------
// The running game

// The last lines the game wrote, shared by the two readers (which append) and the exit waiter.
class GameLogBuffer {
public:
    static constexpr std::size_t kMaxLines = 61;
    void append(std::string line);
    std::vector<std::string> lines() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
};

// The game's process, owned by the exit waiter and ended by the watchdog. The two never race:
// the process is reaped only under the same lock that guards ending it, so the watchdog never
// signals a process id that was already reaped and may belong to another program by then.
class GameProcess {
public:
    // `after_end`, when given, runs once the game has ended and been reaped: it removes what the
    // launch left for the game (its session argument file, a fallback natives folder).
    explicit GameProcess(pid_t pid, std::function<void()> after_end = {})
        : pid_(pid), after_end_(std::move(after_end)) {}
    pid_t pid() const { return pid_; }
    // Ends the game (SIGKILL) unless it was already reaped. `report` runs before the exit waiter
    // can report the end, so the reason reaches the page first.
    void end(const std::function<void()>& report = {});
    // Waits for the game to end and reaps it.
    ChildExit wait();

private:
    pid_t pid_;
    std::function<void()> after_end_;
    std::mutex mutex_;
    bool reaped_ = false;
};

// The names in a folder, each as text (invalid UTF-8 replaced by U+FFFD); entries that cannot be
// read are left out. None when the folder cannot be listed.
std::optional<std::set<std::string>> folder_entry_names(const std::filesystem::path& dir);

using WatchFlag = std::shared_ptr<std::atomic<bool>>;

struct GameThreadTimings {
    std::chrono::milliseconds watchdog_period{1200};
    std::chrono::milliseconds crash_report_delay{300};
};

// The mods watchdog: every period lists <instance>/mods and, when the names differ from
// `snapshot`, ends the game and reports the substitution once. Ends when the flag is cleared.
void run_sentinel(std::shared_ptr<AppHandle> app, std::filesystem::path instance_dir, WatchFlag watch,
                  std::set<std::string> snapshot, std::shared_ptr<GameProcess> game,
                  std::chrono::milliseconds period = GameThreadTimings{}.watchdog_period);

// The longest line the readers pass on: a longer one is cut there (before a character that
// would be split) and its rest read as a new line.
inline constexpr std::size_t kMaxGameLineBytes = 16 * 1024;

// The output readers: every line that is not blank goes to `buffer` and out as "game:log".
// They close `fd` when the stream ends.
void read_game_stdout(std::shared_ptr<AppHandle> app, std::shared_ptr<GameLogBuffer> buffer, int fd);
void read_game_stderr(std::shared_ptr<AppHandle> app, std::shared_ptr<GameLogBuffer> buffer, int fd);

// The exit waiter: waits for the game, clears the watch flag and game_running, then sends
// "idle", the exit code and, for a non-zero code, the crash report with the last 12 lines.
void wait_game_exit(std::shared_ptr<AppHandle> app, WatchFlag watch, std::shared_ptr<GameLogBuffer> buffer,
                    std::shared_ptr<GameProcess> game,
                    std::chrono::milliseconds crash_report_delay = GameThreadTimings{}.crash_report_delay);

// Hands a just spawned game to its four detached threads: the mods snapshot of
// <instance>/mods is taken now (empty when it cannot be listed). `after_end` runs when the game
// has ended, before the end is reported.
void watch_game(std::shared_ptr<AppHandle> app, const std::filesystem::path& instance_dir, SpawnedChild child,
                GameThreadTimings timings = {}, std::function<void()> after_end = {});

}  // namespace vk
