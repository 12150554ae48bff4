// The play button end to end against the loopback world: the refusals, the session check at the
// site, the pipeline's stages, a fake "java" started as the game with the session in its
// environment, its output, exit and crash report, the failures before the spawn, and the two
// command rows.
#include "game/launch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "common/files.h"
#include "common/json.h"
#include "fake_app_handle.h"
#include "game/java.h"
#include "game/process.h"
#include "loopback_world.h"
#include "quiet_window.h"
#include "scoped_env.h"
#include "services/accounts.h"
#include "services/app_state.h"
#include "shell/dispatcher.h"
#include "test_files.h"
#include "waiting.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vk {
namespace {

using test::eventually;
using test::put;
using test::read_all;
using test::write_all;

// The version id the fake loader step writes and returns. The instance folder is named after it,
// so the fake java's record files are read from there.
constexpr const char* kVersion = "neoforge-test";

// Gives text as a JSON string value, quotes and escapes included, so expected event payloads can
// be compared with the launcher's string payloads byte for byte.
std::string json_quoted(std::string_view text) { return json::written([&](json::Writer& w) { w.value(text); }); }

// A "java" that plays the game: it records its arguments, the argument file it was handed, its
// session environment and its working folder, writes a line on each stream and exits with `code`.
std::string game_script(int code, const std::string& extra = "") {
    // The script writes its records into its working directory, so the tests read them from
    // instance(). The `@*` case copies the contents of any argument handed as `@path`, which is
    // how the token is meant to reach the JVM. The env line is sorted so the comparison does not
    // depend on the environment's order. `extra` runs just before the exit.
    return "#!/bin/sh\n"
           "printf '%s\\n' \"$@\" > args.txt\n"
           "for a in \"$@\"; do case \"$a\" in @*) cat \"${a#@}\" > argfile.txt;; esac; done\n"
           "env | grep '^VELKORAN_AUTH_' | sort > env.txt\n"
           "pwd > cwd.txt\n"
           "echo 'Loading Minecraft'\n"
           "echo 'Render thread warning' >&2\n" +
           extra + "exit " + std::to_string(code) + "\n";
}

// Sets up a temporary tree with a loopback auth site that accepts both calls. The store is signed
// in with a stored session and carries filled settings. A fake java sits at tmp/jre/bin/java, and
// the steps never download anything.
class Launch : public ::testing::Test {
protected:
    Launch()
        : tmpdir_("TMPDIR", (tmp_ / "tmp").string()),
          state_(std::make_shared<AppState>(StoreShape{})),
          app_(std::make_shared<test::FakeAppHandle>(tmp_ / "data", state_)) {
        // TMPDIR points at this folder, so it must exist before a launch writes into it.
        fs::create_directories(tmp_ / "tmp");
        // The site's default answers. The launch call hands back the nick "Steve" and uuid
        // "uuid-1", and these, not the stored "stored" and "stored-uuid", are what the game is
        // expected to receive.
        site_.route("POST", "/api/auth/validate", test::Reply::json(R"({"ok":true,"nick":"stored"})"));
        site_.route("POST", "/api/auth/launch", test::Reply::json(R"({"ok":true,"nick":"Steve","uuid":"uuid-1"})"));
        state_->store.with([&](StoreShape& s) {
            s.settings.authUrl = site_.origin();
            // gameDir is the `dir` every step receives, and the folder that holds instance().
            s.settings.gameDir = game().string();
            s.settings.memoryMb = 2048;
            s.settings.resolutionW = 1280;
            s.settings.resolutionH = 720;
            s.settings.jvmArgs = "-Dextra=1";
            s.lastVersion = "1.21.1";
            // The order is token, nick, uuid, matching the comparisons of AuthState values further
            // down.
            s.auth = AuthState{"tok-secret", "stored", "stored-uuid"};
        });
        // owner_all makes the script executable; without it the spawn itself would fail.
        put(java(), game_script(0), fs::perms::owner_all);
        // The steps run on the launch thread: they share what they record, not the fixture.
        auto seen = seen_;
        // Always hands back the fixture's fake java, and records which folder it was asked about.
        steps_.ensure_java = [seen, java = java()](AppHandle&, const fs::path& dir) -> Result<fs::path> {
            seen->java_dir = dir;
            return java;
        };
        steps_.ensure_client = [seen](AppHandle&, const fs::path& dir, std::string_view id) -> Result<GameLayout> {
            seen->client_version = std::string(id);
            // Uses the real game_layout for the asked version, so the later stages see the usual
            // folder shape.
            return game_layout(dir, std::string(id));
        };
        // Writes a minimal version file with main class net.example.Main and a `--username
        // ${auth_player_name}` game argument. The tests expect that placeholder to be filled with
        // the site's nick.
        steps_.ensure_neoforge = [seen](AppHandle&, const fs::path& dir, const fs::path& j) -> Result<std::string> {
            seen->neoforge_java = j;
            put(dir / "versions" / kVersion / (std::string(kVersion) + ".json"),
                R"({"id":"neoforge-test","mainClass":"net.example.Main","libraries":[],"arguments":{"game":["--username","${auth_player_name}"]}})");
            return std::string(kVersion);
        };
        // Stages follow each other without any pause.
        steps_.pause = [](std::chrono::milliseconds) {};
        steps_.timings = {20ms, 300ms};
    }

    fs::path game() const { return tmp_ / "game"; }
    fs::path java() const { return tmp_ / "jre/bin/java"; }
    fs::path instance() const { return game() / "instances" / kVersion; }

    // game_launch answers at once with a refusal or an acceptance. The rest runs on the launch
    // thread and reports only through app_ events, which is why the tests wait with eventually.
    LaunchResult launch() { return game_launch(app_, *state_, steps_); }

    bool has_event(const std::string& name) const {
        for (const auto& e : app_->events())
            if (e.name == name) return true;
        return false;
    }
    std::vector<std::string> events(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& e : app_->events())
            if (e.name == name) out.push_back(e.payload_json);
        return out;
    }
    // Every event but the game's output and the download pool's own progress, in order.
    std::vector<std::string> timeline() const {
        std::vector<std::string> out;
        for (const auto& e : app_->events()) {
            if (e.name == "game:log") continue;
            if (e.name == "game:progress") {
                auto v = json::parse(e.payload_json);
                out.push_back(v->find("stage")->as_string() + " " + std::to_string(v->find("done")->as_unsigned()) + "/" +
                              std::to_string(v->find("total")->as_unsigned()));
            } else {
                out.push_back(e.name + " " + e.payload_json);
            }
        }
        return out;
    }
    // Waits for the launch thread to finish with a failure.
    std::string failure() {
        // The error payload comes back still JSON-quoted; if none arrived within the wait, the
        // result is "" and the EXPECT has already recorded the miss.
        EXPECT_TRUE(eventually([&] { return has_event("game:error"); }));
        auto errors = events("game:error");
        return errors.empty() ? "" : errors[0];
    }

    test::TempDir tmp_;
    test::ScopedEnv tmpdir_;  // the natives folder stays inside the test's own folder
    test::LoopbackServer site_;
    std::shared_ptr<AppState> state_;
    std::shared_ptr<test::FakeAppHandle> app_;
    struct Seen {
        fs::path java_dir, neoforge_java;
        std::string client_version;
    };
    // Shared with the step lambdas, which write into it from the launch thread.
    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
    LaunchSteps steps_;

    // Another launcher with the same session, on the game folder named `game_dir`.
    struct OtherLauncher {
        std::shared_ptr<AppState> state;
        std::shared_ptr<test::FakeAppHandle> app;
    };
    // Copies the whole store, session included, into a fresh AppState with its own FakeAppHandle.
    // Its game_running and launch_preparing flags are therefore separate, and only the game
    // folder's lock can make it refuse.
    OtherLauncher second_launcher(const std::string& game_dir) {
        auto state = std::make_shared<AppState>(state_->store.copy());
        state->store.with([&](StoreShape& s) { s.settings.gameDir = game_dir; });
        return {state, std::make_shared<test::FakeAppHandle>(tmp_ / "other", state)};
    }
};

// Every progress event and state change up to the spawn, in order. The five stages each report a
// start and an end out of 5, then the state turns "running", then a "done" progress at 1/1. Reused
// by every test that gets as far as the spawn.
const std::vector<std::string> kStagesBeforeSpawn = {
    "Проверка Java 0/5",     "Java готова 1/5",       "Проверка клиента 1/5", "Клиент готов 2/5",
    "Проверка NeoForge 2/5", "NeoForge готов 3/5",    "Подготовка запуска 3/5", "Запуск игры 4/5",
    "game:state \"running\"", "done 1/1",
};

TEST_F(Launch, AGameRunsWithItsSessionAndIsReportedToTheEnd) {
    EXPECT_EQ(launch(), (LaunchResult{true, std::nullopt}));
    // The exit and the log lines come from the running game after launch() has already returned,
    // so both are awaited.
    ASSERT_TRUE(eventually([&] { return has_event("game:exit"); }));
    // One line from stdout and one from stderr.
    ASSERT_TRUE(eventually([&] { return events("game:log").size() == 2; }));

    std::vector<std::string> expected = kStagesBeforeSpawn;
    expected.push_back("game:state \"idle\"");
    expected.push_back("game:exit 0");
    EXPECT_EQ(timeline(), expected);
    auto logs = events("game:log");
    // The two streams are read separately, so their order is not fixed; sorting makes the
    // comparison stable.
    std::sort(logs.begin(), logs.end());
    EXPECT_EQ(logs, (std::vector<std::string>{json_quoted("Loading Minecraft"), json_quoted("Render thread warning")}));
    EXPECT_FALSE(state_->game_running.copy());

    // The steps saw the request's snapshot.
    EXPECT_EQ(seen_->java_dir, game());
    EXPECT_EQ(seen_->client_version, "1.21.1");
    EXPECT_EQ(seen_->neoforge_java, java());

    // The site was asked twice with the stored token.
    ASSERT_EQ(site_.requests().size(), 2u);
    EXPECT_EQ(site_.requests()[0].path, "/api/auth/validate");
    EXPECT_EQ(site_.requests()[1].path, "/api/auth/launch");
    for (const auto& r : site_.requests()) EXPECT_EQ(r.body, R"({"token":"tok-secret"})");

    // The game ran in its instance with the site's nick and uuid, and the token never stood on
    // its command line: the JVM got it from a private argument file, gone once the game ended.
    EXPECT_EQ(read_all(instance() / "cwd.txt"), fs::canonical(instance()).string() + "\n");
    // The site's nick and uuid sit next to the stored token.
    EXPECT_EQ(read_all(instance() / "env.txt"),
              "VELKORAN_AUTH_NICK=Steve\nVELKORAN_AUTH_TOKEN=tok-secret\nVELKORAN_AUTH_UUID=uuid-1\n");
    const std::string args = read_all(instance() / "args.txt");
    EXPECT_EQ(args.find("tok-secret"), std::string::npos) << args;
    // The user's -Dextra comes first, then the argument file .velkoran-session.args in the
    // instance, then nick and uuid as plain properties.
    EXPECT_NE(args.find("\n-Dextra=1\n@" + (instance() / ".velkoran-session.args").string() +
                        "\n-Dvelkoran.auth.nick=Steve\n-Dvelkoran.auth.uuid=uuid-1\n"),
              std::string::npos)
        << args;
    // The main class comes next, then ${auth_player_name} resolved to Steve, then width and height
    // taken from the settings' 1280x720.
    EXPECT_NE(args.find("net.example.Main\n--username\nSteve\n--width\n1280\n--height\n720\n"), std::string::npos) << args;
    // The file holds one line: the token property inside double quotes.
    EXPECT_EQ(read_all(instance() / "argfile.txt"), "\"-Dvelkoran.auth.token=tok-secret\"\n");
    // The argument file is removed once the game has exited.
    EXPECT_FALSE(fs::exists(instance() / ".velkoran-session.args"));

    // The stored session is not touched by a launch.
    EXPECT_EQ(state_->store.copy().auth, (AuthState{"tok-secret", "stored", "stored-uuid"}));
}

TEST_F(Launch, ACrashEndsWithTheReportOfTheLastLines) {
    // Exit code 3 turns the run into a crash.
    put(java(), game_script(3), fs::perms::owner_all);
    ASSERT_TRUE(launch().ok);
    const std::string report = failure();
    auto text = json::parse(report);
    ASSERT_TRUE(text.ok());
    const std::string& t = text->as_string();
    // The report opens with a fixed heading that carries the exit code, followed by recent lines
    // from both streams.
    EXPECT_EQ(t.rfind("Игра аварийно закрылась с кодом 3.\nПоследние логи:\n", 0), 0u) << t;
    EXPECT_NE(t.find("Loading Minecraft"), std::string::npos);
    EXPECT_NE(t.find("Render thread warning"), std::string::npos);
    auto line = timeline();
    ASSERT_GE(line.size(), 3u);
    // The last three entries are idle, then exit 3, then the error itself, so the report is told
    // only after the exit.
    EXPECT_EQ(line[line.size() - 3], "game:state \"idle\"");
    EXPECT_EQ(line[line.size() - 2], "game:exit 3");
    EXPECT_FALSE(state_->game_running.copy());
}

TEST_F(Launch, WholeLaunchWithTheRuntimeDownloadedFromTheCdn) {
    test::LoopbackServer cdn, official;
    test::ScopedEndpoints endpoints;
    // Routes the launcher's endpoints to the two loopback servers for this test.
    endpoints.point_at(cdn, official);
    // The runtime archive's java is the fake game itself.
    put(tmp_ / "pack/jdk-21-jre/bin/java", game_script(0), fs::perms::owner_all);
    // Packs a tar.gz whose top folder is jdk-21-jre and serves it at the CDN path for a Linux x64
    // runtime.
    auto packed = run_captured({"tar", "-czf", (tmp_ / "jre.tar.gz").string(), "-C", (tmp_ / "pack").string(), "jdk-21-jre"});
    ASSERT_TRUE(packed.ok() && packed->exit.success());
    cdn.route("GET", "/proxy/adoptium/v3/binary/latest/21/ga/linux/x64/jre/hotspot/normal/eclipse",
              test::Reply::file(tmp_ / "jre.tar.gz"));
    // No Java 21 on the search path.
    put(tmp_ / "bin/java", "#!/bin/sh\necho 'openjdk version \"17.0.15\" 2025-04-15' >&2\n", fs::perms::owner_all);
    // /usr/bin and /bin stay on the path so sh and tar still work, but the old java is found
    // first.
    test::ScopedEnv path("PATH", (tmp_ / "bin").string() + ":/usr/bin:/bin");

    // Only the java step is the real one; the client and loader steps stay fake.
    steps_.ensure_java = default_launch_steps().ensure_java;
    ASSERT_TRUE(launch().ok);
    ASSERT_TRUE(eventually([&] { return has_event("game:exit"); }));
    EXPECT_EQ(events("game:exit"), std::vector<std::string>{"0"});
    // The loader step received the bundled path under the game folder, so the downloaded runtime
    // is the one in use.
    EXPECT_EQ(seen_->neoforge_java, bundled_java_path(game()));
    EXPECT_EQ(read_all(instance() / "argfile.txt"), "\"-Dvelkoran.auth.token=tok-secret\"\n");
    auto line = timeline();
    EXPECT_EQ(line.front(), "Проверка Java 0/5");
    // The download reports its own "java" progress, from 0/1 to 1/1.
    EXPECT_NE(std::find(line.begin(), line.end(), "java 0/1"), line.end());
    EXPECT_NE(std::find(line.begin(), line.end(), "java 1/1"), line.end());
}

TEST_F(Launch, RefusalsComeBeforeAnythingStarts) {
    // Both refusal conditions hold at once. "Already running" wins, so the running flag is checked
    // before the session.
    state_->game_running.set(true);
    state_->store.with([](StoreShape& s) { s.auth.reset(); });
    EXPECT_EQ(launch(), (LaunchResult{false, std::string(kGameAlreadyRunning)}));
    state_->game_running.set(false);
    EXPECT_EQ(launch(), (LaunchResult{false, std::string(kSignInFirst)}));
    // A refused press sends no event and makes no request to the site.
    EXPECT_TRUE(app_->events().empty());
    EXPECT_TRUE(site_.requests().empty());

    // write_launch_result leaves out "error" when the result is ok.
    std::string a = json::written([](json::Writer& w) { write_launch_result({true, std::nullopt}, w); });
    std::string b = json::written([](json::Writer& w) { write_launch_result({false, std::string(kSignInFirst)}, w); });
    EXPECT_EQ(a, R"({"ok":true})");
    EXPECT_EQ(b, R"({"ok":false,"error":"Сначала войдите в аккаунт Velkoran."})");
}

TEST_F(Launch, AnEmptyTokenIsSentAsItIs) {
    // Even an empty token is sent as it is. The site's {"ok":false} then becomes the
    // expired-session message.
    state_->store.with([](StoreShape& s) { s.auth = AuthState{"", "", ""}; });
    site_.route("POST", "/api/auth/validate", test::Reply::json(R"({"ok":false})"));
    ASSERT_TRUE(launch().ok);
    EXPECT_EQ(failure(), json_quoted(kSessionExpired));
    EXPECT_EQ(site_.requests().at(0).body, R"({"token":""})");
}

TEST_F(Launch, SessionFailuresAtTheSite) {
    // Each case pairs a validate reply and a launch reply with the error expected from them. At
    // validate, only an object whose "ok" is the boolean true passes. At launch, a refusal or a
    // JSON answer that is not an object reads as refused, an answer that is not JSON reads as a
    // bad answer, and a dropped connection reads as unreachable.
    struct Case {
        test::Reply validate, launch;
        std::string error;
    } cases[] = {
        {test::Reply::json(R"({"ok":"true"})"), test::Reply::json(R"({"ok":true})"), std::string(kSessionExpired)},
        {test::Reply::json(R"([true])"), test::Reply::json(R"({"ok":true})"), std::string(kSessionExpired)},
        {test::Reply::html_page(), test::Reply::json(R"({"ok":true})"), std::string(kSessionExpired)},
        {test::Reply::json(R"({"ok":true})"), test::Reply::json(R"({"ok":false,"error":"banned"})"), std::string(kLaunchRefused)},
        {test::Reply::json(R"({"ok":true})"), test::Reply::json(R"("ok")"), std::string(kLaunchRefused)},
        {test::Reply::json(R"({"ok":true})"), test::Reply::html_page(), std::string(kAuthBadAnswer)},
        {test::Reply::json(R"({"ok":true})"), test::Reply::closed_before_answer(), std::string(kAuthUnreachable)},
    };
    for (const auto& c : cases) {
        // A fresh handle per case keeps the event counts starting from zero, while state_ is
        // shared across the cases.
        auto app = std::make_shared<test::FakeAppHandle>(tmp_ / "d", state_);
        site_.route("POST", "/api/auth/validate", c.validate);
        site_.route("POST", "/api/auth/launch", c.launch);
        ASSERT_TRUE(game_launch(app, *state_, steps_).ok);
        // The two events are idle and then the error, because no stage has started yet.
        ASSERT_TRUE(eventually([&] { return app->events().size() >= 2; }));
        std::vector<std::string> seen;
        for (const auto& e : app->events()) seen.push_back(e.name + " " + e.payload_json);
        EXPECT_EQ(seen, (std::vector<std::string>{"game:state \"idle\"", "game:error " + json_quoted(c.error)})) << c.error;
        EXPECT_FALSE(state_->game_running.copy());
        // The next press is accepted again.
        ASSERT_TRUE(eventually([&] { return game_launch(app, *state_, steps_).error != std::string(kGameAlreadyRunning); }));
        ASSERT_TRUE(eventually([&] { return app->events().size() >= 4; }));
    }
}

TEST_F(Launch, UnreachableSiteReadsAsAnExpiredSession) {
    test::RefusingPort gone;
    // Connections to this origin are refused. At validate this reads as an expired session, while
    // the table above shows it reads as unreachable at the launch call.
    state_->store.with([&](StoreShape& s) { s.settings.authUrl = gone.origin(); });
    ASSERT_TRUE(launch().ok);
    EXPECT_EQ(failure(), json_quoted(kSessionExpired));
    EXPECT_EQ(timeline(), (std::vector<std::string>{"game:state \"idle\"", "game:error " + json_quoted(kSessionExpired)}));
}

TEST_F(Launch, LaunchAnswerWithoutNickAndUuidGivesEmptyTexts) {
    // A nick of the wrong type and a missing uuid become empty values, and the game still starts.
    site_.route("POST", "/api/auth/launch", test::Reply::json(R"({"ok":true,"nick":5})"));
    ASSERT_TRUE(launch().ok);
    ASSERT_TRUE(eventually([&] { return has_event("game:exit"); }));
    EXPECT_EQ(read_all(instance() / "env.txt"), "VELKORAN_AUTH_NICK=\nVELKORAN_AUTH_TOKEN=tok-secret\nVELKORAN_AUTH_UUID=\n");
}

TEST_F(Launch, AFailedStepEndsTheLaunchAndTheNextPressIsAccepted) {
    steps_.ensure_client = [](AppHandle&, const fs::path&, std::string_view) -> Result<GameLayout> {
        return Err("Download failed for x: HTTP 404 Not Found");
    };
    ASSERT_TRUE(launch().ok);
    EXPECT_EQ(failure(), json_quoted("Download failed for x: HTTP 404 Not Found"));
    // The failure follows the start of the client stage, with idle sent before the error, and no
    // later stage begins.
    EXPECT_EQ(timeline(), (std::vector<std::string>{"Проверка Java 0/5", "Java готова 1/5", "Проверка клиента 1/5",
                                                    "game:state \"idle\"",
                                                    "game:error " + json_quoted("Download failed for x: HTTP 404 Not Found")}));
    EXPECT_FALSE(state_->game_running.copy());
    // Retried because the flag may not be cleared yet when the error event is seen.
    EXPECT_TRUE(eventually([&] { return launch().ok; }));
    EXPECT_TRUE(eventually([&] { return events("game:error").size() == 2; }));
}

TEST_F(Launch, ASpawnFailureComesAfterRunningAndClearsTheFlag) {
    // The path passes every step, so the failure only comes from the spawn, and it carries the OS
    // error text.
    steps_.ensure_java = [](AppHandle&, const fs::path&) -> Result<fs::path> { return fs::path("/nonexistent/bin/java"); };
    ASSERT_TRUE(launch().ok);
    EXPECT_EQ(failure(), json_quoted("No such file or directory (os error 2)"));
    std::vector<std::string> expected = kStagesBeforeSpawn;
    expected.push_back("game:state \"idle\"");
    expected.push_back("game:error " + json_quoted("No such file or directory (os error 2)"));
    EXPECT_EQ(timeline(), expected);
    EXPECT_FALSE(state_->game_running.copy());
    // The argument file written for the spawn is removed, and the folder lock is released even
    // though no game ran.
    EXPECT_FALSE(fs::exists(instance() / ".velkoran-session.args"));
    EXPECT_FALSE(game_folder_locked(game()));
}

TEST_F(Launch, ASecondPressWhilePreparingIsRefused) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false, entered = false;
    // Blocks inside the client step until released, and signals on entry so that the second press
    // lands while the launch is still preparing.
    steps_.ensure_client = [&](AppHandle&, const fs::path& dir, std::string_view id) -> Result<GameLayout> {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return game_layout(dir, std::string(id));
    };
    // Ends the launch once the client step is let go.
    steps_.ensure_neoforge = [](AppHandle&, const fs::path&, const fs::path&) -> Result<std::string> {
        return Err("stop here");
    };
    ASSERT_TRUE(launch().ok);
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
    }
    EXPECT_EQ(launch(), (LaunchResult{false, std::string(kGameAlreadyRunning)}));
    // A second launcher on the same folder, whose own flags know nothing of this launch.
    auto other = second_launcher(game().string() + "/");
    EXPECT_EQ(game_launch(other.app, *other.state, steps_), (LaunchResult{false, std::string(kGameAlreadyRunning)}));
    EXPECT_TRUE(game_folder_locked(game()));
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    // Notified after the mutex is released, so the waiting step can take it at once.
    cv.notify_all();
    EXPECT_EQ(failure(), json_quoted("stop here"));
    // Free before the failure is told, for this launcher and every other one.
    EXPECT_FALSE(game_folder_locked(game()));
    EXPECT_TRUE(eventually([&] { return launch().ok; }));
    EXPECT_TRUE(eventually([&] { return events("game:error").size() == 2; }));
}

// The game inherits the folder's lock and the launcher lets its own hold go: the folder stays in
// use for every launcher exactly as long as the game runs.
TEST_F(Launch, TheGameHoldsItsFolderForEveryLauncherUntilItEnds) {
    const fs::path stop = tmp_ / "stop";
    // This java loops until the stop file exists, which keeps the game running while the lock is
    // checked.
    put(java(), "#!/bin/sh\nwhile [ ! -e '" + stop.string() + "' ]; do sleep 0.02; done\n", fs::perms::owner_all);
    auto other = second_launcher(game().string());
    ASSERT_TRUE(launch().ok);
    // The state event and a cleared preparing flag show the launcher has moved past its own part
    // of the launch.
    ASSERT_TRUE(eventually([&] { return has_event("game:state") && !state_->launch_preparing.copy(); }));
    ASSERT_TRUE(state_->game_running.copy());
    EXPECT_TRUE(game_folder_locked(game()));
    EXPECT_EQ(game_launch(other.app, *other.state, steps_), (LaunchResult{false, std::string(kGameAlreadyRunning)}));

    // Lets the looping game exit.
    write_all(stop, "");
    ASSERT_TRUE(eventually([&] { return has_event("game:exit"); }));
    EXPECT_FALSE(game_folder_locked(game())) << "nothing but the game held the lock";
    // The fixture's looping java is also the other launcher's game; the stop file already exists,
    // so this run exits at once.
    EXPECT_TRUE(game_launch(other.app, *other.state, steps_).ok);
    EXPECT_TRUE(eventually([&] {
        for (const auto& e : other.app->events())
            if (e.name == "game:exit") return true;
        return false;
    }));
}

TEST(SpawnGame, ARealJvmReadsTheTokenFromItsArgumentFile) {
    if (!run_captured({"java", "-version"}).ok()) GTEST_SKIP() << "no java on the search path";
    test::TempDir tmp;
    auto state = std::make_shared<AppState>(StoreShape{});
    auto app = std::make_shared<test::FakeAppHandle>(tmp / "data", state);
    // The token carries a backslash, both kinds of quote, a space, a dollar sign, a semicolon and
    // backticks. The JVM must read it back unchanged, so the argument file's quoting has to hold
    // for all of them.
    const std::string token = "a\\b\"c d$e'f;`x`";
    // The token property is part of argv here, and spawn_game is expected to move it into the
    // argument file. -XshowSettings:properties makes the JVM print its system properties.
    LaunchCommand cmd{{"java", std::string(kSessionTokenProperty) + token, "-XshowSettings:properties", "-version"},
                      tmp.path()};
    ASSERT_TRUE(spawn_game(app, cmd, AuthState{token, "n", "u"}, {20ms, 0ms}).ok());
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : app->events())
            if (e.name == "game:exit") return true;
        return false;
    }));
    // Gives the output readers a moment after the exit event before the log is searched.
    std::this_thread::sleep_for(100ms);
    bool found = false;
    for (const auto& e : app->events())
        if (e.name == "game:log") found = found || json::parse(e.payload_json)->as_string() == "    velkoran.auth.token = " + token;
    EXPECT_TRUE(found);
    EXPECT_FALSE(fs::exists(tmp / ".velkoran-session.args"));
}

TEST(GameCommands, RowsAnswerTheirRecords) {
    test::QuietWindow window;
    test::TempDir tmp;
    auto state = std::make_shared<AppState>(StoreShape{});
    test::FakeAppHandle app(tmp / "data", state);
    // Runs a command by name through the dispatcher with empty arguments. Each answer must be ok
    // at the dispatch level, and its text holds the command's own record.
    auto call = [&](const char* name) {
        shell::CommandCall c{name, "{}", window};
        auto answer = shell::dispatch_command(app, c);
        EXPECT_TRUE(answer && answer->ok) << name;
        return answer ? answer->text : "";
    };
    // Without a session, the refusal is the command's normal record, not a dispatch failure.
    EXPECT_EQ(call("game_launch"), R"({"ok":false,"error":"Сначала войдите в аккаунт Velkoran."})");

    // The queued dialog answers are a local file, a cancel, a pick with only a remote URI, and a
    // path containing a byte that is not valid UTF-8. Only the first yields a path; the others
    // answer null.
    app.dialog_answers.push_back(DialogPick{fs::path("/opt/jdk/bin/java.exe"), "file:///opt/jdk/bin/java.exe"});
    app.dialog_answers.push_back(std::nullopt);
    app.dialog_answers.push_back(DialogPick{std::nullopt, "sftp://host/java.exe"});
    app.dialog_answers.push_back(DialogPick{fs::path("/opt/\xff/java.exe"), ""});
    EXPECT_EQ(call("app_pick_java"), R"("/opt/jdk/bin/java.exe")");
    EXPECT_EQ(call("app_pick_java"), "null");
    EXPECT_EQ(call("app_pick_java"), "null");
    EXPECT_EQ(call("app_pick_java"), "null");
    // Each of the four calls logged the same "file:java.exe" dialog.
    EXPECT_EQ(app.dialog_log, std::vector<std::string>(4, "file:java.exe"));
    // Picking never stores the path and never writes launcher.json.
    EXPECT_FALSE(state->store.copy().settings.javaPath.has_value());
    EXPECT_FALSE(fs::exists(tmp / "data" / "launcher.json"));
}

}  // namespace
}  // namespace vk
