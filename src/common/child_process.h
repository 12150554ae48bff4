#pragma once
// Child processes without a shell: spawning with the outputs piped or inherited, running a
// program to its end under a time limit (its whole process group ended when the limit passes)
// with both outputs drained together, and reaping.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace vk {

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
// default signal dispositions and an empty signal mask; no descriptor of the launcher but
// `inherited_fds` leaks into it. Fails with the system's text ("No such file or directory (os error 2)").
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

// Waits for the child to end and reaps it.
ChildExit reap_child(pid_t pid);

}  // namespace vk
