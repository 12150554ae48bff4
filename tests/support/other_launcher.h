#pragma once
// Another launcher process that holds a lock, for tests of what must hold across launcher
// processes (the game folder's lock, a natives folder's lock). A forked child takes the lock with
// the launcher's own code and then either keeps it (a launcher in the middle of a launch, until it
// is killed) or starts a stand-in game that inherits the lock and ends itself (a launcher killed
// while its game runs). The child shares no descriptor with the test, as another launcher would not.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>

#include "common/child_process.h"
#include "waiting.h"

namespace vk::test {

class OtherLauncher {
public:
    enum class Stage { preparing, game_running };

    // `take` runs in the child: it takes the lock as a launch does and answers a descriptor (not
    // closed at exec) that holds it, or -1. The stand-in game runs until `stop_file` exists.
    OtherLauncher(Stage stage, const std::function<int()>& take, std::filesystem::path stop_file)
        : stage_(stage), stop_(std::move(stop_file)) {
        std::error_code ec;
        std::filesystem::remove(stop_, ec);
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        launcher_ = ::fork();
        if (launcher_ == 0) {
            ::close(ready[0]);
            if (ready[1] > 3) ::close_range(3, static_cast<unsigned>(ready[1]) - 1, 0);
            ::close_range(static_cast<unsigned>(ready[1]) + 1, ~0u, 0);
            std::int64_t answer = -1;
            const int fd = take();
            if (fd >= 0 && stage_ == Stage::preparing) answer = 0;
            if (fd >= 0 && stage_ == Stage::game_running) {
                SpawnSpec game;
                game.argv = {"/bin/sh", "-c", "while [ ! -e \"$1\" ]; do sleep 0.02; done", "sh", stop_.string()};
                game.pipe_output = false;
                game.inherited_fds = {fd};
                if (auto child = spawn_process(game); child.ok()) answer = child->pid;
            }
            (void)!::write(ready[1], &answer, sizeof answer);
            if (answer != 0) ::_exit(answer > 0 ? 0 : 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        std::int64_t answer = -1;
        if (launcher_ > 0 && ::read(ready[0], &answer, sizeof answer) == sizeof answer && answer >= 0) {
            holding_ = true;
            game_ = static_cast<pid_t>(answer);
        }
        ::close(ready[0]);
        if (launcher_ > 0 && stage_ == Stage::game_running) reap_launcher();
    }
    OtherLauncher(const OtherLauncher&) = delete;
    OtherLauncher& operator=(const OtherLauncher&) = delete;
    ~OtherLauncher() { end(); }

    // Whether the child took the lock (and, for a running game, started the game).
    bool holding() const { return holding_; }
    // The stand-in game, or 0 while preparing.
    pid_t game() const { return game_; }

    // Kills the launcher in the middle of its launch, or lets its game end; answers once the
    // holder is gone.
    void end() {
        if (launcher_ > 0) {
            ::kill(launcher_, SIGKILL);
            reap_launcher();
        }
        if (game_ > 0) {
            std::ofstream(stop_).put('\n');
            (void)eventually([&] { return !process_alive(game_); });
            game_ = 0;
        }
    }

private:
    void reap_launcher() {
        while (::waitpid(launcher_, nullptr, 0) < 0 && errno == EINTR) {
        }
        launcher_ = -1;
    }

    Stage stage_;
    std::filesystem::path stop_;
    pid_t launcher_ = -1;
    pid_t game_ = 0;
    bool holding_ = false;
};

}  // namespace vk::test
