#pragma once
// Child processes of the game area (the game, `java -version`, `tar`, installers) and the four
// threads that look after a running game: the mods watchdog, the two output readers and the
// exit waiter, with the game events they send.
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
#include "common/result.h"

namespace vk {

// ---------------------------------------------------------------------------------------------
// Starting child processes

struct EnvVar {
    std::string name;
    std::string value;
};

struct SpawnSpec {
    // The program first, then its arguments. A program without "/" is found through PATH.
    std::vector<std::string> argv;
    // The child's working folder; none keeps the launcher's.
    std::optional<std::filesystem::path> work_dir;
    // Added to the launcher's environment; a variable of the same name is replaced.
    std::vector<EnvVar> extra_env;
    // Standard output and error on two new pipes, or inherited from the launcher. Standard input
    // is always inherited.
    bool pipe_output = true;
    // The child leads a process group of its own, so that it can be ended together with every
    // process it started.
    bool own_process_group = false;
    // Descriptors of the launcher the child keeps, under the same numbers; every other one is
    // closed in the child.
    std::vector<int> inherited_fds;
};

// A started child. The pipe ends are owned by whoever takes them (-1 when not piped).
struct SpawnedChild {
    pid_t pid = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
};

// Starts the program without a shell: the arguments reach it exactly as given. The child gets
// default signal dispositions and an empty signal mask; no other descriptor of the launcher
// leaks into it. Fails with the system's text ("No such file or directory (os error 2)").
Result<SpawnedChild> spawn_process(const SpawnSpec& spawn_spec);

// How a child ended: its exit status, or none when a signal ended it (or waiting failed).
struct ChildExit {
    std::optional<int> code;
    // Ended by us, with its whole process group, because it outlived its time limit.
    bool timed_out = false;
    bool success() const { return code && *code == 0; }
};

// A child run to its end with both outputs captured.
struct CapturedRun {
    ChildExit exit;
    std::string out;
    std::string err;
};

// Runs a program to its end, reading both of its outputs while it runs. With a time limit the
// program runs in a process group of its own, and when it has not ended (or not closed its
// outputs) within the limit the whole group is killed and the run answers `timed_out`. Fails
// only when it cannot be started.
Result<CapturedRun> run_captured(std::vector<std::string> argv,
                                 std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// Runs a program to its end with the launcher's standard streams; the time limit as above.
// Fails only when it cannot be started.
Result<ChildExit> run_inherited(std::vector<std::string> argv,
                                std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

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
