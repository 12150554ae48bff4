#include "game/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/json.h"
#include "common/unicode.h"
#include "services/app_state.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

std::string json_text(std::string_view text) {
    std::string out;
    json::append_quoted(out, text);
    return out;
}

void emit_quietly(AppHandle& app, std::string_view event, std::string payload) {
    try {
        app.emit(event, std::move(payload));
    } catch (...) {
        // An event that cannot be delivered is dropped; the game goes on.
    }
}

}  // namespace

void emit_game_state(AppHandle& app, std::string_view state) { emit_quietly(app, "game:state", json_text(state)); }
void emit_game_log(AppHandle& app, std::string_view line) { emit_quietly(app, "game:log", json_text(line)); }
void emit_game_error(AppHandle& app, std::string_view text) { emit_quietly(app, "game:error", json_text(text)); }
void emit_game_exit(AppHandle& app, std::optional<int> code) {
    emit_quietly(app, "game:exit", code ? std::to_string(*code) : std::string("null"));
}

std::string crash_report_text(int code, std::string_view last_lines) {
    std::string text = "Игра аварийно закрылась с кодом " + std::to_string(code) + ".";
    if (!last_lines.empty()) {
        text += "\nПоследние логи:\n";
        text += last_lines;
    }
    return text;
}

void GameLogBuffer::append(std::string line) {
    std::lock_guard<std::mutex> hold(mutex_);
    while (lines_.size() >= kMaxLines) lines_.pop_front();
    lines_.push_back(std::move(line));
}

std::vector<std::string> GameLogBuffer::lines() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return {lines_.begin(), lines_.end()};
}

void GameProcess::end(const std::function<void()>& report) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!reaped_) ::kill(pid_, SIGKILL);
    if (report) report();
}

ChildExit GameProcess::wait() {
    // Wait without reaping, so the process id stays ours until the lock below is held.
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
        if (errno != EINTR) break;
    }
    ChildExit exit;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        reaped_ = true;
        exit = reap_child(pid_);
    }
    if (after_end_) {
        try {
            after_end_();
        } catch (...) {
            // What could not be removed stays; the end is still reported.
        }
    }
    return exit;
}

std::optional<std::set<std::string>> folder_entry_names(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    std::set<std::string> names;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        names.insert(unicode::to_valid_utf8(it->path().filename().string()));
    }
    return names;
}

// ---------------------------------------------------------------------------------------------
// Thread bodies

void run_sentinel(std::shared_ptr<AppHandle> app, fs::path instance_dir, WatchFlag watch,
                  std::set<std::string> snapshot, std::shared_ptr<GameProcess> game,
                  std::chrono::milliseconds period) {
    try {
        const fs::path mods = instance_dir / "mods";
        while (watch->load()) {
            std::this_thread::sleep_for(period);
            if (!watch->load()) return;
            auto names = folder_entry_names(mods);
            if (!names || *names == snapshot) continue;
            game->end([&] { emit_game_error(*app, kModsSubstitutionText); });
            return;
        }
    } catch (...) {
        // A watchdog that fails stops watching; the game and its other threads go on.
    }
}

namespace {

// Where a too long line is cut: at `limit`, or before the character that `limit` would split.
std::size_t line_cut(std::string_view text, std::size_t limit) {
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut == 0 ? limit : cut;
}

void read_game_output(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<GameLogBuffer>& buffer, int fd) {
    char buf[8192];
    std::string pending;
    bool open = true;
    auto take_line = [&](std::string line) {
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            if (!line.empty() && line.back() == '\r') line.pop_back();
        }
        // A stray byte that is not UTF-8 (a native library's message in another encoding) is
        // shown as U+FFFD rather than silencing the rest of the game's output.
        line = unicode::to_valid_utf8(line);
        if (unicode::trim(line).empty()) return;
        buffer->append(line);
        emit_game_log(*app, line);
    };
    while (open) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            open = false;
        } else {
            pending.append(buf, static_cast<std::size_t>(n));
        }
        std::size_t start = 0;
        for (;;) {
            const std::size_t lf = pending.find('\n', start);
            const std::size_t length = (lf == std::string::npos ? pending.size() : lf) - start;
            if (length > kMaxGameLineBytes) {
                // A game that writes without ever ending its line must not grow this buffer
                // without bound: the first part goes out as a line of its own.
                const std::size_t cut = line_cut(std::string_view(pending).substr(start), kMaxGameLineBytes);
                take_line(pending.substr(start, cut));
                start += cut;
                continue;
            }
            if (lf == std::string::npos) break;
            take_line(pending.substr(start, lf + 1 - start));
            start = lf + 1;
        }
        pending.erase(0, start);
    }
    if (!pending.empty()) take_line(std::move(pending));
}

void reader_body(std::shared_ptr<AppHandle> app, std::shared_ptr<GameLogBuffer> buffer, int fd) {
    try {
        read_game_output(app, buffer, fd);
    } catch (...) {
        // Out of memory at worst; the pipe is closed below and the game goes on.
    }
    ::close(fd);
}

}  // namespace

void read_game_stdout(std::shared_ptr<AppHandle> app, std::shared_ptr<GameLogBuffer> buffer, int fd) {
    reader_body(std::move(app), std::move(buffer), fd);
}

void read_game_stderr(std::shared_ptr<AppHandle> app, std::shared_ptr<GameLogBuffer> buffer, int fd) {
    reader_body(std::move(app), std::move(buffer), fd);
}

void wait_game_exit(std::shared_ptr<AppHandle> app, WatchFlag watch, std::shared_ptr<GameLogBuffer> buffer,
                    std::shared_ptr<GameProcess> game, std::chrono::milliseconds crash_report_delay) {
    try {
        const ChildExit exit = game->wait();
        watch->exchange(false);
        if (auto state = app->state()) state->game_running.set(false);
        emit_game_state(*app, "idle");
        emit_game_exit(*app, exit.code);
        if (exit.code && *exit.code != 0) {
            std::this_thread::sleep_for(crash_report_delay);
            const std::vector<std::string> lines = buffer->lines();
            const std::size_t first = lines.size() > 12 ? lines.size() - 12 : 0;
            std::string joined;
            for (std::size_t i = first; i < lines.size(); ++i) {
                if (i > first) joined += '\n';
                joined += lines[i];
            }
            emit_game_error(*app, crash_report_text(*exit.code, joined));
        }
    } catch (...) {
        // Nothing in here is expected to throw; whatever happens, the window must not stay locked.
        watch->store(false);
        try {
            if (auto state = app->state()) state->game_running.set(false);
        } catch (...) {
        }
    }
}

void watch_game(std::shared_ptr<AppHandle> app, const fs::path& instance_dir, SpawnedChild child,
                GameThreadTimings timings, std::function<void()> after_end) {
    auto watch = std::make_shared<std::atomic<bool>>(true);
    std::set<std::string> snapshot = folder_entry_names(instance_dir / "mods").value_or(std::set<std::string>{});
    auto buffer = std::make_shared<GameLogBuffer>();
    auto game = std::make_shared<GameProcess>(child.pid, std::move(after_end));
    // Should the system refuse a thread, the game is still looked after: a reader that cannot
    // start closes its pipe, and an exit waiter that cannot start waits here instead.
    try {
        std::thread(run_sentinel, app, instance_dir, watch, std::move(snapshot), game, timings.watchdog_period).detach();
    } catch (...) {
    }
    for (auto reader : {&read_game_stdout, &read_game_stderr}) {
        const int fd = reader == &read_game_stdout ? child.stdout_fd : child.stderr_fd;
        try {
            std::thread(reader, app, buffer, fd).detach();
        } catch (...) {
            ::close(fd);
        }
    }
    try {
        std::thread(wait_game_exit, app, watch, buffer, game, timings.crash_report_delay).detach();
    } catch (...) {
        wait_game_exit(app, watch, buffer, game, timings.crash_report_delay);
    }
}

}  // namespace vk
