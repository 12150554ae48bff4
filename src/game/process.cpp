#include "game/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/files.h"
#include "common/json.h"
#include "common/unicode.h"
#include "services/app_state.h"

extern char** environ;

namespace vk {

namespace fs = std::filesystem;

namespace {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The launcher's environment with `extra` added, a variable of the same name replaced.
std::vector<std::string> child_environment(const std::vector<EnvVar>& extra) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const EnvVar& v : extra) replaced = replaced || v.name == name;
        if (!replaced) out.emplace_back(entry);
    }
    for (const EnvVar& v : extra) out.push_back(v.name + "=" + v.value);
    return out;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

ChildExit exit_of(int status) {
    if (WIFEXITED(status)) return {WEXITSTATUS(status)};
    return {};
}

ChildExit wait_child(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) return exit_of(status);
        if (errno != EINTR) return {};
    }
}

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

Deadline deadline_after(std::optional<std::chrono::milliseconds> limit) {
    if (!limit) return std::nullopt;
    return Clock::now() + *limit;
}

// Milliseconds left until the deadline, for poll(): -1 without one.
int poll_timeout(const Deadline& deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Waits for the child until the deadline; none when the deadline came first. The child is still
// unreaped then, so its process id, and the group it leads, are still ours to signal.
std::optional<ChildExit> wait_child_until(pid_t pid, const Deadline& deadline) {
    if (!deadline) return wait_child(pid);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) return exit_of(status);
        if (got < 0 && errno != EINTR) return ChildExit{};
        if (Clock::now() >= *deadline) return std::nullopt;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

// Kills the process group the child leads (the child and whatever it started) and reaps it.
ChildExit end_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // should it have left its group
    (void)wait_child(pid);
    ChildExit exit;
    exit.timed_out = true;
    return exit;
}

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

Result<SpawnedChild> spawn_process(const SpawnSpec& spawn_spec) {
    if (spawn_spec.argv.empty()) return Err(errno_text(EINVAL));
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (spawn_spec.pipe_output) {
        // Close-on-exec, so that no other child the launcher starts holds a write end and keeps a
        // reader from seeing the game's end of output.
        if (::pipe2(out, O_CLOEXEC) != 0) return Err(errno_text(errno));
        if (::pipe2(err, O_CLOEXEC) != 0) {
            const int e = errno;
            close_fd(out[0]), close_fd(out[1]);
            return Err(errno_text(e));
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (spawn_spec.pipe_output) {
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    }
    // A descriptor duplicated onto itself loses its close-on-exec flag in the child only.
    for (int fd : spawn_spec.inherited_fds) posix_spawn_file_actions_adddup2(&actions, fd, fd);
    const std::string dir = spawn_spec.work_dir ? spawn_spec.work_dir->string() : std::string();
    if (spawn_spec.work_dir) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (spawn_spec.own_process_group) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<std::string> args = spawn_spec.argv;
    std::vector<std::string> env = child_environment(spawn_spec.extra_env);
    std::vector<char*> argv = c_strings(args);
    std::vector<char*> envp = c_strings(env);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close_fd(out[1]);
    close_fd(err[1]);
    if (rc != 0) {
        close_fd(out[0]);
        close_fd(err[0]);
        return Err(errno_text(rc));
    }
    return SpawnedChild{pid, out[0], err[0]};
}

Result<CapturedRun> run_captured(std::vector<std::string> argv, std::optional<std::chrono::milliseconds> time_limit) {
    SpawnSpec spawn_spec;
    spawn_spec.argv = std::move(argv);
    spawn_spec.own_process_group = time_limit.has_value();
    const Deadline deadline = deadline_after(time_limit);
    auto child = spawn_process(spawn_spec);
    if (!child) return Err(child.error());

    CapturedRun run;
    // Both pipes are drained together: a child that fills one while we block on the other would
    // never end.
    pollfd fds[2] = {{child->stdout_fd, POLLIN, 0}, {child->stderr_fd, POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open_count = 2;
    char buf[8192];
    bool timed_out = false;
    while (open_count > 0) {
        const int ready = ::poll(fds, 2, poll_timeout(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0 && deadline && Clock::now() >= *deadline) {
            timed_out = true;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0) ::close(p.fd);
    std::optional<ChildExit> exit;
    if (!timed_out) exit = wait_child_until(child->pid, deadline);
    run.exit = exit ? *exit : end_group(child->pid);
    return run;
}

Result<ChildExit> run_inherited(std::vector<std::string> argv, std::optional<std::chrono::milliseconds> time_limit) {
    SpawnSpec spawn_spec;
    spawn_spec.argv = std::move(argv);
    spawn_spec.pipe_output = false;
    spawn_spec.own_process_group = time_limit.has_value();
    const Deadline deadline = deadline_after(time_limit);
    auto child = spawn_process(spawn_spec);
    if (!child) return Err(child.error());
    auto exit = wait_child_until(child->pid, deadline);
    return exit ? *exit : end_group(child->pid);
}

// ---------------------------------------------------------------------------------------------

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
        exit = wait_child(pid_);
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
