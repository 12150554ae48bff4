// The child-process runner: spawning without a shell, the descriptors a child keeps, start
// failures, both outputs captured, and the time limit that ends a whole process group.
#include "common/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <vector>

#include "loopback_world.h"
#include "scoped_env.h"
#include "waiting.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vk {
namespace {

TEST(ChildProcess, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    test::TempDir tmp;
    test::ScopedEnv replaced("VK_PROCESS_TEST", "old");
    SpawnSpec spawn_spec;
    // The shell receives the script as its command text, "sh" as its $0, and the four
    // metacharacter-laden strings as $1..$4, so only "$@" expansion sees them; a file named pwned
    // would appear only if some layer ran them through a shell.
    spawn_spec.argv = {"/bin/sh", "-c", "printf '%s|' \"$@\"; pwd; printf '%s' \"$VK_PROCESS_TEST\" >&2", "sh",
                 "$(touch pwned); echo x", "a b", "'\"`;&|<>", ""};
    spawn_spec.work_dir = tmp.path();
    spawn_spec.extra_env = {{"VK_PROCESS_TEST", "new value"}};
    auto child = spawn_process(spawn_spec);
    ASSERT_TRUE(child.ok()) << child.error();
    std::string out, err;
    char buf[4096];
    // Each stream is drained to EOF in turn, which works here only because both outputs are tiny;
    // a child filling the unread pipe would block.
    for (ssize_t n; (n = ::read(child->stdout_fd, buf, sizeof buf)) > 0;) out.append(buf, n);
    for (ssize_t n; (n = ::read(child->stderr_fd, buf, sizeof buf)) > 0;) err.append(buf, n);
    ::close(child->stdout_fd);
    ::close(child->stderr_fd);
    EXPECT_EQ(reap_child(child->pid).code, 0);
    // Each of the four arguments is printed followed by "|", so the empty last one adds a lone "|"
    // and yields "<>||"; canonical() is needed because pwd reports the resolved directory, which
    // may differ from the temp path.
    EXPECT_EQ(out, "$(touch pwned); echo x|a b|'\"`;&|<>||" + fs::canonical(tmp.path()).string() + "\n");
    // extra_env wins over the value the ScopedEnv put into the parent's environment.
    EXPECT_EQ(err, "new value");
    EXPECT_FALSE(fs::exists(tmp / "pwned"));
}

TEST(ChildProcess, KeepsOnlyTheDescriptorsItIsGiven) {
    // Libraries open descriptors without close-on-exec (the HTTP client's sockets): they must not
    // reach a child either, below or above the numbers it keeps.
    const int plain_below = ::open("/dev/null", O_RDONLY);
    const int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int plain_between = ::open("/dev/null", O_RDONLY);
    const int closing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int plain_above = ::open("/dev/null", O_RDONLY);
    // Far above the rest, with numbers that are not open in between.
    const int kept_too = ::fcntl(closing, F_DUPFD_CLOEXEC, 300);
    const std::vector<int> all = {plain_below, kept, plain_between, closing, plain_above, kept_too};
    std::string probe = "for fd in";
    for (int fd : all) {
        ASSERT_GE(fd, 0);
        probe += " " + std::to_string(fd);
    }
    // The test runs inside the child shell, so /proc/self/fd lists the descriptors the child
    // actually holds.
    probe += "; do if [ -e /proc/self/fd/$fd ]; then echo open; else echo closed; fi; done";
    SpawnSpec spawn_spec;
    spawn_spec.argv = {"/bin/sh", "-c", probe};
    // The list is unordered and repeats kept, so the runner must accept duplicates and any order.
    spawn_spec.inherited_fds = {kept_too, kept, kept};
    auto child = spawn_process(spawn_spec);
    ASSERT_TRUE(child.ok()) << child.error();
    ::close(child->stderr_fd);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(child->stdout_fd, buf, sizeof buf)) > 0;) out.append(buf, n);
    ::close(child->stdout_fd);
    EXPECT_EQ(reap_child(child->pid).code, 0);
    // Lines follow the order of all: only kept and kept_too survive, even though kept_too sits far
    // above the others and closing also had close-on-exec.
    EXPECT_EQ(out, "closed\nopen\nclosed\nclosed\nclosed\nopen\n");
    // The launcher's own descriptors are as they were; a kept one keeps its close-on-exec flag.
    for (int fd : all) {
        SCOPED_TRACE(fd);
        const int flags = ::fcntl(fd, F_GETFD);
        ASSERT_GE(flags, 0);
        // Spawning must not alter the parent's flags: kept ones stay close-on-exec, plain ones
        // stay without it.
        const bool cloexec = fd == kept || fd == kept_too || fd == closing;
        EXPECT_EQ(flags & FD_CLOEXEC, cloexec ? FD_CLOEXEC : 0);
        ::close(fd);
    }
}

TEST(ChildProcess, StartFailuresCarryTheSystemText) {
    SpawnSpec missing;
    missing.argv = {"/nonexistent/velkoran-java"};
    auto a = spawn_process(missing);
    ASSERT_FALSE(a.ok());
    // Errors read as the system message followed by "(os error N)".
    EXPECT_EQ(a.error(), "No such file or directory (os error 2)");

    SpawnSpec not_on_path;
    not_on_path.argv = {"velkoran-no-such-program"};
    // Bare names are looked up on PATH; only failure is checked, not the text.
    EXPECT_FALSE(spawn_process(not_on_path).ok());

    SpawnSpec bad_dir;
    bad_dir.argv = {"/bin/true"};
    bad_dir.work_dir = "/nonexistent/folder";
    auto b = spawn_process(bad_dir);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error(), "No such file or directory (os error 2)");
}

TEST(ChildProcess, CapturesBothLargeOutputsWithoutDeadlock) {
    // Far more than a pipe holds, on both streams at once.
    auto run = run_captured({"/bin/sh", "-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; exit 3"});
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->out.size(), 300000u);
    EXPECT_EQ(run->err.size(), 200000u);
    EXPECT_EQ(run->exit.code, 3);
    EXPECT_FALSE(run->exit.success());

    auto killed = run_captured({"/bin/sh", "-c", "kill -9 $$"});
    ASSERT_TRUE(killed.ok());
    // A child ended by a signal has no exit code.
    EXPECT_FALSE(killed->exit.code.has_value());

    EXPECT_FALSE(run_captured({"/nonexistent/x"}).ok());
    auto inherited = run_inherited({"/bin/sh", "-c", "exit 4"});
    ASSERT_TRUE(inherited.ok());
    EXPECT_EQ(inherited->code, 4);
}

pid_t pid_in(const fs::path& file) {
    std::ifstream in(file);
    // A missing file leaves -1 and unparsable text gives 0, so the ASSERT_GT checks below catch
    // either.
    pid_t pid = -1;
    in >> pid;
    return pid;
}

TEST(ChildProcess, TimeLimitEndsTheWholeProcessGroup) {
    test::TempDir tmp;
    // A program that hangs, and a helper it started that would hold the outputs open forever.
    const std::string hang = "sleep 60 & echo $! > '" + (tmp / "helper").string() + "'; echo $$ > '" +
                             (tmp / "main").string() + "'; echo started; echo noise >&2; wait";
    struct Case {
        const char* what;
        std::function<ChildExit()> run;
    };
    std::string out;
    const std::vector<Case> cases = {
        {"captured",
         [&] {
             auto r = run_captured({"/bin/sh", "-c", hang}, 1s);
             EXPECT_TRUE(r.ok());
             out = r.ok() ? r->out : "";
             return r.ok() ? r->exit : ChildExit{};
         }},
        {"inherited",
         [&] {
             // Redirecting the whole group keeps its output off the test's own terminal.
             auto r = run_inherited({"/bin/sh", "-c", "{ " + hang + "; } >/dev/null 2>&1"}, 1s);
             EXPECT_TRUE(r.ok());
             return r.ok() ? *r : ChildExit{};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing the pid files keeps a stale pid from the earlier case from being read.
        fs::remove(tmp / "main");
        fs::remove(tmp / "helper");
        const auto began = std::chrono::steady_clock::now();
        const ChildExit exit = c.run();
        // Five seconds is well above the one-second limit but far below sleep 60, so only a kill
        // ends it this fast.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
        EXPECT_TRUE(exit.timed_out);
        EXPECT_FALSE(exit.code.has_value());
        EXPECT_FALSE(exit.success());
        const pid_t main = pid_in(tmp / "main"), helper = pid_in(tmp / "helper");
        ASSERT_GT(main, 0);
        ASSERT_GT(helper, 0);
        // Both the shell and its helper must disappear, showing the whole process group was ended,
        // not only the direct child; eventually polls since death may lag the return.
        EXPECT_TRUE(test::eventually([&] { return !test::process_alive(main) && !test::process_alive(helper); }));
    }
    // Only the captured case sets out; "noise" went to stderr, so stdout holds just the line
    // printed before the kill.
    EXPECT_EQ(out, "started\n") << "what came before the limit is kept";

    // Within its limit a program ends as it would without one.
    auto quick = run_captured({"/bin/sh", "-c", "echo fine; exit 5"}, 10s);
    ASSERT_TRUE(quick.ok());
    EXPECT_EQ(quick->out, "fine\n");
    EXPECT_EQ(quick->exit.code, 5);
    EXPECT_FALSE(quick->exit.timed_out);
    auto quick_inherited = run_inherited({"/bin/sh", "-c", "exit 0"}, 10s);
    ASSERT_TRUE(quick_inherited.ok());
    EXPECT_TRUE(quick_inherited->success());
    EXPECT_FALSE(quick_inherited->timed_out);
}

}  // namespace
}  // namespace vk
