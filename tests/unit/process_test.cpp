// Child processes and the running game's threads: spawning without a shell, both outputs
// captured, the output readers, the exit waiter's reports and the mods watchdog.
#include "game/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "common/json.h"
#include "fake_app_handle.h"
#include "loopback_world.h"
#include "scoped_env.h"
#include "services/app_state.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vk {
namespace {

// Polls until `done` holds; the deadline only guards against a hang.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

std::string decoded(const std::string& payload) {
    auto v = json::parse(payload);
    EXPECT_TRUE(v.ok()) << payload;
    return v.ok() && v->is_string() ? v->as_string() : payload;
}

class GameThreads : public ::testing::Test {
protected:
    GameThreads()
        : state_(std::make_shared<AppState>(StoreShape{})),
          app_(std::make_shared<test::FakeAppHandle>(tmp_ / "data", state_)) {
        fs::create_directories(instance() / "mods");
        state_->game_running.set(true);
    }

    fs::path instance() const { return tmp_ / "instance"; }

    SpawnedChild start(const std::string& script) {
        SpawnSpec spawn_spec;
        spawn_spec.argv = {"/bin/sh", "-c", script};
        spawn_spec.work_dir = instance();
        auto child = spawn_process(spawn_spec);
        EXPECT_TRUE(child.ok()) << child.error();
        return *child;
    }

    // Events of one name, payloads as sent.
    std::vector<std::string> events(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& e : app_->events())
            if (e.name == name) out.push_back(e.payload_json);
        return out;
    }
    std::vector<std::string> names_after_logs() const {
        std::vector<std::string> out;
        for (const auto& e : app_->events())
            if (e.name != "game:log") out.push_back(e.name + " " + e.payload_json);
        return out;
    }
    bool exited() const { return !events("game:exit").empty(); }

    test::TempDir tmp_;
    std::shared_ptr<AppState> state_;
    std::shared_ptr<test::FakeAppHandle> app_;
    GameThreadTimings fast_{20ms, 0ms};
};

TEST(ChildProcess, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    test::TempDir tmp;
    test::ScopedEnv replaced("VK_PROCESS_TEST", "old");
    SpawnSpec spawn_spec;
    spawn_spec.argv = {"/bin/sh", "-c", "printf '%s|' \"$@\"; pwd; printf '%s' \"$VK_PROCESS_TEST\" >&2", "sh",
                 "$(touch pwned); echo x", "a b", "'\"`;&|<>", ""};
    spawn_spec.work_dir = tmp.path();
    spawn_spec.extra_env = {{"VK_PROCESS_TEST", "new value"}};
    auto child = spawn_process(spawn_spec);
    ASSERT_TRUE(child.ok()) << child.error();
    std::string out, err;
    char buf[4096];
    for (ssize_t n; (n = ::read(child->stdout_fd, buf, sizeof buf)) > 0;) out.append(buf, n);
    for (ssize_t n; (n = ::read(child->stderr_fd, buf, sizeof buf)) > 0;) err.append(buf, n);
    ::close(child->stdout_fd);
    ::close(child->stderr_fd);
    GameProcess game(child->pid);
    EXPECT_EQ(game.wait().code, 0);
    EXPECT_EQ(out, "$(touch pwned); echo x|a b|'\"`;&|<>||" + fs::canonical(tmp.path()).string() + "\n");
    EXPECT_EQ(err, "new value");
    EXPECT_FALSE(fs::exists(tmp / "pwned"));
}

TEST(ChildProcess, StartFailuresCarryTheSystemText) {
    SpawnSpec missing;
    missing.argv = {"/nonexistent/velkoran-java"};
    auto a = spawn_process(missing);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), "No such file or directory (os error 2)");

    SpawnSpec not_on_path;
    not_on_path.argv = {"velkoran-no-such-program"};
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
    EXPECT_FALSE(killed->exit.code.has_value());

    EXPECT_FALSE(run_captured({"/nonexistent/x"}).ok());
    auto inherited = run_inherited({"/bin/sh", "-c", "exit 4"});
    ASSERT_TRUE(inherited.ok());
    EXPECT_EQ(inherited->code, 4);
}

// Whether the process runs: it exists and is not a zombie waiting for its parent.
bool process_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

pid_t pid_in(const fs::path& file) {
    std::ifstream in(file);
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
             auto r = run_inherited({"/bin/sh", "-c", "{ " + hang + "; } >/dev/null 2>&1"}, 1s);
             EXPECT_TRUE(r.ok());
             return r.ok() ? *r : ChildExit{};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(tmp / "main");
        fs::remove(tmp / "helper");
        const auto began = std::chrono::steady_clock::now();
        const ChildExit exit = c.run();
        EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
        EXPECT_TRUE(exit.timed_out);
        EXPECT_FALSE(exit.code.has_value());
        EXPECT_FALSE(exit.success());
        const pid_t main = pid_in(tmp / "main"), helper = pid_in(tmp / "helper");
        ASSERT_GT(main, 0);
        ASSERT_GT(helper, 0);
        EXPECT_TRUE(eventually([&] { return !process_alive(main) && !process_alive(helper); }, 5s));
    }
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

TEST(GameLog, KeepsTheLast61Lines) {
    GameLogBuffer buffer;
    for (int i = 0; i < 100; ++i) buffer.append("line " + std::to_string(i));
    auto lines = buffer.lines();
    ASSERT_EQ(lines.size(), 61u);
    EXPECT_EQ(lines.front(), "line 39");
    EXPECT_EQ(lines.back(), "line 99");
}

TEST_F(GameThreads, ReadersForwardNonBlankLinesAsWritten) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto buffer = std::make_shared<GameLogBuffer>();
    std::thread reader(read_game_stdout, app_, buffer, fds[0]);
    const std::string text = std::string("first\n\n   \n\t \r\nsecond\r\n  spaced  \n") + "bad \xff\xfe byte\n" +
                             std::string(20000, 'x') + "\nlast without end";
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    reader.join();

    std::vector<std::string> logged;
    for (const auto& p : events("game:log")) logged.push_back(decoded(p));
    // A line longer than the limit goes on as a new line where it was cut.
    const std::vector<std::string> expected = {"first", "second", "  spaced  ", "bad \uFFFD\uFFFD byte",
                                               std::string(kMaxGameLineBytes, 'x'),
                                               std::string(20000 - kMaxGameLineBytes, 'x'), "last without end"};
    EXPECT_EQ(logged, expected);
    EXPECT_EQ(buffer->lines(), expected);
}

TEST_F(GameThreads, OutputThatNeverEndsItsLineIsCutIntoLines) {
    // 100 000 bytes without a line feed, with two-byte characters across the cut points.
    std::string endless = "a";
    while (endless.size() < 100'000) endless += "ж";
    test::write_all(tmp_ / "endless.txt", endless);
    auto buffer = std::make_shared<GameLogBuffer>();
    SpawnedChild child = start("cat '" + (tmp_ / "endless.txt").string() + "'; sleep 0.2; echo ' tail'");
    ::close(child.stderr_fd);
    std::thread reader(read_game_stdout, app_, buffer, child.stdout_fd);
    reader.join();
    ::waitpid(child.pid, nullptr, 0);

    std::vector<std::string> logged;
    for (const auto& p : events("game:log")) logged.push_back(decoded(p));
    ASSERT_GE(logged.size(), 7u);
    std::string rejoined;
    for (std::size_t i = 0; i + 1 < logged.size(); ++i) {
        EXPECT_LE(logged[i].size(), kMaxGameLineBytes);
        EXPECT_GE(logged[i].size(), kMaxGameLineBytes - 1);
        EXPECT_EQ(logged[i].find("\uFFFD"), std::string::npos) << "a character was split at line " << i;
        rejoined += logged[i];
    }
    rejoined += logged.back();
    EXPECT_TRUE(rejoined == endless + " tail") << "nothing is lost or added";
}

TEST_F(GameThreads, CleanExitReportsIdleAndZeroWithoutError) {
    watch_game(app_, instance(), start("echo hello; exit 0"), fast_);
    ASSERT_TRUE(eventually([&] { return exited(); }));
    EXPECT_FALSE(state_->game_running.copy());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(names_after_logs(), (std::vector<std::string>{"game:state \"idle\"", "game:exit 0"}));
    EXPECT_TRUE(eventually([&] { return events("game:log") == std::vector<std::string>{"\"hello\""}; }));
}

TEST_F(GameThreads, CrashReportHoldsTheLast12LinesOldestFirst) {
    GameThreadTimings timings = fast_;
    timings.crash_report_delay = 300ms;  // the launcher's own pause, which lets the readers drain
    watch_game(app_, instance(), start("i=1; while [ $i -le 30 ]; do echo \"line $i\"; i=$((i+1)); done; exit 1"), timings);
    ASSERT_TRUE(eventually([&] { return !events("game:error").empty(); }));
    std::string expected = "Игра аварийно закрылась с кодом 1.\nПоследние логи:\n";
    for (int i = 19; i <= 30; ++i) expected += "line " + std::to_string(i) + (i < 30 ? "\n" : "");
    EXPECT_EQ(decoded(events("game:error")[0]), expected);
    EXPECT_EQ(names_after_logs()[0], "game:state \"idle\"");
    EXPECT_EQ(names_after_logs()[1], "game:exit 1");
    EXPECT_FALSE(state_->game_running.copy());
}

TEST_F(GameThreads, CrashWithoutOutputAndDeathBySignal) {
    watch_game(app_, instance(), start("exit 2"), fast_);
    ASSERT_TRUE(eventually([&] { return !events("game:error").empty(); }));
    EXPECT_EQ(decoded(events("game:error")[0]), "Игра аварийно закрылась с кодом 2.");

    auto app2 = std::make_shared<test::FakeAppHandle>(tmp_ / "data2", state_);
    state_->game_running.set(true);
    watch_game(app2, instance(), start("kill -9 $$"), fast_);
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : app2->events())
            if (e.name == "game:exit") return true;
        return false;
    }));
    std::this_thread::sleep_for(50ms);
    std::vector<std::string> seen;
    for (const auto& e : app2->events()) seen.push_back(e.name + " " + e.payload_json);
    EXPECT_EQ(seen, (std::vector<std::string>{"game:state \"idle\"", "game:exit null"}));
    EXPECT_FALSE(state_->game_running.copy());
}

TEST_F(GameThreads, WatchdogEndsTheGameWhenTheModsChange) {
    std::ofstream(instance() / "mods" / "a.jar") << "a";
    watch_game(app_, instance(), start("exec sleep 30"), fast_);
    // Rewriting a jar under the same name is not what the watchdog looks at.
    std::ofstream(instance() / "mods" / "a.jar") << "changed";
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(events("game:error").empty());
    EXPECT_FALSE(exited());

    std::ofstream(instance() / "mods" / "cheat.jar") << "x";
    ASSERT_TRUE(eventually([&] { return exited(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(names_after_logs(), (std::vector<std::string>{
                                      "game:error " + json::written([](json::Writer& w) { w.value(kModsSubstitutionText); }),
                                      "game:state \"idle\"", "game:exit null"}));
    EXPECT_FALSE(state_->game_running.copy());
}

TEST_F(GameThreads, WatchdogSeesRemovalsAndRenamesButSkipsAnUnlistableFolder) {
    std::ofstream(instance() / "mods" / "a.jar") << "a";
    watch_game(app_, instance(), start("exec sleep 30"), fast_);
    fs::rename(instance() / "mods" / "a.jar", instance() / "mods" / "b.jar");
    ASSERT_TRUE(eventually([&] { return exited(); }));
    EXPECT_EQ(events("game:error").size(), 1u);

    // No mods folder at the start: an empty snapshot, and a folder that cannot be listed is no
    // substitution.
    auto app2 = std::make_shared<test::FakeAppHandle>(tmp_ / "d2", state_);
    const fs::path bare = tmp_ / "bare";
    fs::create_directories(bare);
    SpawnSpec spawn_spec;
    spawn_spec.argv = {"/bin/sh", "-c", "sleep 0.3"};
    auto child = spawn_process(spawn_spec);
    ASSERT_TRUE(child.ok());
    watch_game(app2, bare, *child, fast_);
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : app2->events())
            if (e.name == "game:exit") return true;
        return false;
    }));
    for (const auto& e : app2->events()) EXPECT_NE(e.name, "game:error");
}

TEST_F(GameThreads, ExitWaiterCleansUpAfterTheGameEndedBeforeReportingIt) {
    const fs::path last_words = tmp_ / "last-words";
    std::atomic<bool> game_had_ended{false};
    std::atomic<std::size_t> events_before{99};
    auto child = start("sleep 0.1; echo bye > '" + last_words.string() + "'; exit 0");
    watch_game(app_, instance(), child, fast_, [&] {
        game_had_ended = fs::exists(last_words);
        events_before = events("game:exit").size();
    });
    ASSERT_TRUE(eventually([&] { return exited(); }));
    EXPECT_TRUE(game_had_ended);
    EXPECT_EQ(events_before, 0u);
}

TEST(ModsFolder, NamesAsTextOrNoneWhenUnlistable) {
    test::TempDir tmp;
    EXPECT_FALSE(folder_entry_names(tmp / "missing").has_value());
    fs::create_directories(tmp / "sub");
    std::ofstream(tmp / "a.jar") << "";
    std::ofstream(tmp / "bad\xff.jar") << "";
    auto names = folder_entry_names(tmp.path());
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, (std::set<std::string>{"a.jar", "bad\uFFFD.jar", "sub"}));
}

}  // namespace
}  // namespace vk
