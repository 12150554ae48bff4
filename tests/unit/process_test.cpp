// The running game's threads: the output readers, the exit waiter's reports and the mods
// watchdog.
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
#include "services/app_state.h"
#include "test_files.h"
#include "waiting.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vk {
namespace {

// Log and error payloads are JSON strings. This returns the decoded text, or the raw payload when
// it is not a string, so the comparison still shows what arrived.
std::string decoded(const std::string& payload) {
    auto v = json::parse(payload);
    EXPECT_TRUE(v.ok()) << payload;
    return v.ok() && v->is_string() ? v->as_string() : payload;
}

// Each test gets its own temporary tree, app state and fake app handle that records emitted
// events. game_running starts true so the tests can check that exit handling clears it.
class GameThreads : public ::testing::Test {
protected:
    GameThreads()
        : state_(std::make_shared<AppState>(StoreShape{})),
          app_(std::make_shared<test::FakeAppHandle>(tmp_ / "data", state_)) {
        fs::create_directories(instance() / "mods");
        state_->game_running.set(true);
    }

    fs::path instance() const { return tmp_ / "instance"; }

    // Runs the script with /bin/sh -c in the instance folder, which has an empty mods folder from
    // the constructor.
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
    // Every event except game:log, in the order sent, as "name payload".
    std::vector<std::string> names_after_logs() const {
        std::vector<std::string> out;
        for (const auto& e : app_->events())
            if (e.name != "game:log") out.push_back(e.name + " " + e.payload_json);
        return out;
    }
    bool exited() const { return !events("game:exit").empty(); }

    // Must stay declared before app_, because the constructor builds app_ from a path under tmp_.
    test::TempDir tmp_;
    std::shared_ptr<AppState> state_;
    std::shared_ptr<test::FakeAppHandle> app_;
    // Timings for watch_game. The crash report test copies them and raises crash_report_delay to
    // 300ms.
    GameThreadTimings fast_{20ms, 0ms};
};

TEST(GameLog, KeepsTheLast61Lines) {
    GameLogBuffer buffer;
    for (int i = 0; i < 100; ++i) buffer.append("line " + std::to_string(i));
    auto lines = buffer.lines();
    ASSERT_EQ(lines.size(), 61u);
    EXPECT_EQ(lines.front(), "line 39");
    EXPECT_EQ(lines.back(), "line 99");
}

// Closing the write end gives the reader end-of-file, which lets join return. Blank and
// whitespace-only lines are dropped and CRLF endings lose the CR. Other spaces are kept, each
// invalid byte becomes U+FFFD, and the unterminated last line is still forwarded. The buffer gets
// the same lines as the events.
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

// The text is one 'a' followed by two-byte characters, so every second byte offset falls inside a
// character.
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
    // Every piece but the last is kMaxGameLineBytes long, or one byte less when the cut would
    // split a character. The last piece holds the remainder plus " tail", which arrives with no
    // line feed in between.
    for (std::size_t i = 0; i + 1 < logged.size(); ++i) {
        EXPECT_LE(logged[i].size(), kMaxGameLineBytes);
        EXPECT_GE(logged[i].size(), kMaxGameLineBytes - 1);
        EXPECT_EQ(logged[i].find("\uFFFD"), std::string::npos) << "a character was split at line " << i;
        rejoined += logged[i];
    }
    rejoined += logged.back();
    EXPECT_TRUE(rejoined == endless + " tail") << "nothing is lost or added";
}

// A clean exit sends only "idle" and exit code 0, with no game:error. The sleep lets any late
// event show up, and the log line is awaited separately because the reader may still be forwarding
// it.
TEST_F(GameThreads, CleanExitReportsIdleAndZeroWithoutError) {
    watch_game(app_, instance(), start("echo hello; exit 0"), fast_);
    ASSERT_TRUE(test::eventually([&] { return exited(); }));
    EXPECT_FALSE(state_->game_running.copy());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(names_after_logs(), (std::vector<std::string>{"game:state \"idle\"", "game:exit 0"}));
    EXPECT_TRUE(test::eventually([&] { return events("game:log") == std::vector<std::string>{"\"hello\""}; }));
}

TEST_F(GameThreads, CrashReportHoldsTheLast12LinesOldestFirst) {
    GameThreadTimings timings = fast_;
    timings.crash_report_delay = 300ms;  // the launcher's own pause, which lets the readers drain
    watch_game(app_, instance(), start("i=1; while [ $i -le 30 ]; do echo \"line $i\"; i=$((i+1)); done; exit 1"), timings);
    ASSERT_TRUE(test::eventually([&] { return !events("game:error").empty(); }));
    std::string expected = "Игра аварийно закрылась с кодом 1.\nПоследние логи:\n";
    for (int i = 19; i <= 30; ++i) expected += "line " + std::to_string(i) + (i < 30 ? "\n" : "");
    EXPECT_EQ(decoded(events("game:error")[0]), expected);
    EXPECT_EQ(names_after_logs()[0], "game:state \"idle\"");
    EXPECT_EQ(names_after_logs()[1], "game:exit 1");
    EXPECT_FALSE(state_->game_running.copy());
}

// Exit code 2 with no output gives the crash message without any log section. A second handle
// keeps the next run's events apart, and game_running is set again for it.
TEST_F(GameThreads, CrashWithoutOutputAndDeathBySignal) {
    watch_game(app_, instance(), start("exit 2"), fast_);
    ASSERT_TRUE(test::eventually([&] { return !events("game:error").empty(); }));
    EXPECT_EQ(decoded(events("game:error")[0]), "Игра аварийно закрылась с кодом 2.");

    auto app2 = std::make_shared<test::FakeAppHandle>(tmp_ / "data2", state_);
    state_->game_running.set(true);
    // The shell kills itself with SIGKILL. The exit code is then null and no game:error is sent.
    watch_game(app2, instance(), start("kill -9 $$"), fast_);
    ASSERT_TRUE(test::eventually([&] {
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

// exec makes sleep replace the shell, so the child being watched is sleep itself.
TEST_F(GameThreads, WatchdogEndsTheGameWhenTheModsChange) {
    std::ofstream(instance() / "mods" / "a.jar") << "a";
    watch_game(app_, instance(), start("exec sleep 30"), fast_);
    // Rewriting a jar under the same name is not what the watchdog looks at.
    std::ofstream(instance() / "mods" / "a.jar") << "changed";
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(events("game:error").empty());
    EXPECT_FALSE(exited());

    // A new jar name ends the game. The substitution error comes first, then "idle", and the exit
    // code is null since the game was killed.
    std::ofstream(instance() / "mods" / "cheat.jar") << "x";
    ASSERT_TRUE(test::eventually([&] { return exited(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(names_after_logs(), (std::vector<std::string>{
                                      "game:error " + json::written([](json::Writer& w) { w.value(kModsSubstitutionText); }),
                                      "game:state \"idle\"", "game:exit null"}));
    EXPECT_FALSE(state_->game_running.copy());
}

TEST_F(GameThreads, WatchdogSeesRemovalsAndRenamesButNotAMissingModsFolder) {
    std::ofstream(instance() / "mods" / "a.jar") << "a";
    watch_game(app_, instance(), start("exec sleep 30"), fast_);
    // A rename counts as a change, because the set of names differs even though the file count
    // stays the same.
    fs::rename(instance() / "mods" / "a.jar", instance() / "mods" / "b.jar");
    ASSERT_TRUE(test::eventually([&] { return exited(); }));
    EXPECT_EQ(events("game:error").size(), 1u);

    // No mods folder at all: an empty snapshot, and a folder that cannot be listed is no
    // substitution.
    auto app2 = std::make_shared<test::FakeAppHandle>(tmp_ / "d2", state_);
    // bare has no mods folder, and the 0.3s run must end with no game:error.
    const fs::path bare = tmp_ / "bare";
    fs::create_directories(bare);
    SpawnSpec spawn_spec;
    spawn_spec.argv = {"/bin/sh", "-c", "sleep 0.3"};
    auto child = spawn_process(spawn_spec);
    ASSERT_TRUE(child.ok());
    watch_game(app2, bare, *child, fast_);
    ASSERT_TRUE(test::eventually([&] {
        for (const auto& e : app2->events())
            if (e.name == "game:exit") return true;
        return false;
    }));
    for (const auto& e : app2->events()) EXPECT_NE(e.name, "game:error");
}

// The callback passed to watch_game must run after the game has ended and before game:exit is
// sent. events_before starts at 99 so that a callback that never runs fails the check.
TEST_F(GameThreads, ExitWaiterCleansUpAfterTheGameEndedBeforeReportingIt) {
    const fs::path last_words = tmp_ / "last-words";
    std::atomic<bool> game_had_ended{false};
    std::atomic<std::size_t> events_before{99};
    auto child = start("sleep 0.1; echo bye > '" + last_words.string() + "'; exit 0");
    watch_game(app_, instance(), child, fast_, [&] {
        game_had_ended = fs::exists(last_words);
        events_before = events("game:exit").size();
    });
    ASSERT_TRUE(test::eventually([&] { return exited(); }));
    EXPECT_TRUE(game_had_ended);
    EXPECT_EQ(events_before, 0u);
}

// A missing folder gives no value. Otherwise it gives the names of files and subfolders alike,
// each invalid byte shown as U+FFFD.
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
