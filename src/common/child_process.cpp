#include "common/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "common/files.h"

extern char** environ;

namespace vk {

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
    if (!deadline) return reap_child(pid);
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
    (void)reap_child(pid);
    ChildExit exit;
    exit.timed_out = true;
    return exit;
}

}  // namespace

ChildExit reap_child(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) return exit_of(status);
        if (errno != EINTR) return {};
    }
}

Result<SpawnedChild> spawn_process(const SpawnSpec& spawn_spec) {
    if (spawn_spec.argv.empty()) return Err(errno_text(EINVAL));
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (spawn_spec.pipe_output) {
        // Close-on-exec, so that no other child the launcher starts holds a write end and keeps a
        // reader from seeing the end of this child's output.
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
    std::vector<int> kept;
    for (int fd : spawn_spec.inherited_fds)
        if (fd > STDERR_FILENO) kept.push_back(fd);
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    for (int fd : kept) posix_spawn_file_actions_adddup2(&actions, fd, fd);
    // Libraries open descriptors without close-on-exec (the HTTP client's sockets); every one but
    // those kept is closed in the child. Closing a number that is not open is no error here.
    int next = STDERR_FILENO + 1;
    for (int fd : kept) {
        for (; next < fd; ++next) posix_spawn_file_actions_addclose(&actions, next);
        next = fd + 1;
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, next);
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

}  // namespace vk
