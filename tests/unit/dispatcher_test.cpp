/*
 * Tests for the command dispatcher, which looks up a command name in its table, checks the JSON
 * arguments against that command's keys and runs the handler against a fake app handle and a fake
 * window. The first fixture covers name matching, the wording of argument errors and the window
 * and external-link commands. The two game-folder tests check that commands which would launch
 * into, move, pick or reset the game folder are refused while a launch is being prepared or the
 * game runs. They cover this launcher's own in-memory flags and the folder lock held by another
 * launcher process. The refusal only holds the folder back: a settings patch still applies its
 * other fields.
 */
#include "shell/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <set>

#include "common/files.h"
#include "common/version.h"
#include "fake_app_handle.h"
#include "game/launch.h"
#include "loopback_world.h"
#include "other_launcher.h"
#include "scoped_env.h"
#include "services/app_state.h"
#include "services/game_folder.h"
#include "waiting.h"

namespace vk::shell {
namespace {

// Window double that records each action in `log`, except `is_maximized`, so tests can check which
// calls reached the window and in what order; `maximized` is the only state a command can read
// back.
struct FakeWindow : WindowOps {
    void minimize() override { log.push_back("minimize"); }
    void maximize() override {
        log.push_back("maximize");
        maximized = true;
    }
    void unmaximize() override {
        log.push_back("unmaximize");
        maximized = false;
    }
    bool is_maximized() override { return maximized; }
    void request_close() override { log.push_back("close"); }
    bool maximized = false;
    std::vector<std::string> log;
};

// Fixture with a fresh window and an app handle whose data directory does not exist and whose
// store starts empty.
class Dispatch : public ::testing::Test {
protected:
    // Returns nullopt when the dispatcher does not claim the name, and otherwise the handler's
    // answer.
    std::optional<CommandAnswer> call(const std::string& name, const std::string& args = "{}") {
        CommandCall c{name, args, window};
        return dispatch_command(app, c);
    }
    // Records a failure unless the command was claimed and answered with ok false, and returns the
    // error text, or an empty string when nothing was answered.
    std::string error_of(const std::string& name, const std::string& args) {
        auto a = call(name, args);
        EXPECT_TRUE(a && !a->ok) << name << " " << args;
        return a ? a->text : "";
    }
    FakeWindow window;
    test::FakeAppHandle app{"/nonexistent", std::make_shared<AppState>(StoreShape{})};
};

// Names go into a set, so a name repeated in the table would leave the set smaller than the
// table's 42 rows.
TEST_F(Dispatch, TheTableHoldsTheFortyTwoCommandsOnce) {
    std::set<std::string> names;
    for (const auto& row : command_table()) names.insert(row.name);
    EXPECT_EQ(command_table().size(), 42u);
    EXPECT_EQ(names.size(), 42u);
}

// Matching is exact and case-sensitive: a different case, a trailing space, a prefix or an empty
// name all come back as nullopt rather than as an error answer.
TEST_F(Dispatch, NamesMatchExactlyOrAreLeftToTheShell) {
    EXPECT_TRUE(call("app_version"));
    for (const char* name : {"App_version", "app_version ", "app_versio", "", "APP_VERSION"}) {
        EXPECT_FALSE(call(name)) << '"' << name << '"';
    }
}

// Every argument error has the form "invalid args `key` for command `name`: cause". Arguments that
// are not an object, such as `[1]` or `7`, are reported as a missing key rather than as a wrong
// type, and keys are checked in order, so `auth_login` with only a nick fails on `password`.
TEST_F(Dispatch, ArgumentFailuresNameKeyCommandAndCause) {
    struct Case {
        const char* command;
        const char* args;
        const char* error;
    } cases[] = {
        {"workshop_like", "{}",
         "invalid args `id` for command `workshop_like`: command workshop_like missing required key id"},
        {"workshop_like", R"({"id":null})",
         "invalid args `id` for command `workshop_like`: invalid type: null, expected a string"},
        {"workshop_like", R"({"id":5})",
         "invalid args `id` for command `workshop_like`: invalid type: integer `5`, expected a string"},
        {"workshop_like", R"({"id":[1]})",
         "invalid args `id` for command `workshop_like`: invalid type: sequence, expected a string"},
        {"workshop_like", R"([1])",
         "invalid args `id` for command `workshop_like`: command workshop_like missing required key id"},
        {"workshop_like", "7",
         "invalid args `id` for command `workshop_like`: command workshop_like missing required key id"},
        {"auth_login", "{}",
         "invalid args `nick` for command `auth_login`: command auth_login missing required key nick"},
        {"auth_login", R"({"nick":"Steve"})",
         "invalid args `password` for command `auth_login`: command auth_login missing required key password"},
        {"app_migrate_game_dir", R"({"dst":"/x"})",
         "invalid args `src` for command `app_migrate_game_dir`: command app_migrate_game_dir missing required key src"},
        {"app_open_external", R"({"url":true})",
         "invalid args `url` for command `app_open_external`: invalid type: boolean `true`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.error) << c.command << " " << c.args;
}

TEST_F(Dispatch, ValuesOfTheWrongKindAreNamedNotReportedMissing) {
    // The page's JSON.stringify writes a lone surrogate as an escape and nests to any depth; such
    // a value is the fault of the key that holds it.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    // Each expected cause names the JSON kind that was found; a value nested 300 levels deep is
    // still named by its outer kind, "sequence".
    const std::string map = "invalid type: map, expected a string";
    const std::string sequence = "invalid type: sequence, expected a string";
    const std::string lone = "invalid type: string with a lone surrogate escape, expected a string";
    struct Case {
        std::string command, key, args, inner;
    } cases[] = {
        {"app_set_last_server", "id", R"({"id":{"a":{"b":1}}})", map},
        {"app_set_last_server", "id", R"({"id":"\ud800"})", lone},
        {"app_set_last_server", "id", R"({"id":"a\udc00b"})", lone},
        {"app_set_last_server", "id", R"({"id":"\ud83d\ud83d\ude00"})", lone},
        {"app_set_last_server", "id", R"({"id":)" + deep + "}", sequence},
        {"skin_set_model", "model", R"({"model":[["slim"]]})", sequence},
        {"skin_set_model", "model", R"({"model":"sl\ud800im"})", lone},
        {"backgrounds_remove", "id", R"({"id":[{"id":"u:a.png"}]})", sequence},
        {"backgrounds_remove", "id", R"({"id":"u:\udfff.png"})", lone},
        {"background_get_data_url", "path", R"({"path":{"path":"/x.png"}})", map},
        {"background_get_data_url", "path", R"({"path":"/x\ud800.png"})", lone},
        {"background_get_data_url", "path", R"({"path":)" + deep + "}", sequence},
        {"skin_set", "payload", R"({"payload":{"dataUrl":{"x":1},"model":"slim"}})", map},
        {"skin_set", "payload", R"({"payload":{"dataUrl":"data:image/png;base64,\ud800","model":"slim"}})", lone},
        {"skin_set", "payload", R"({"payload":)" + deep + "}", sequence},
        {"workshop_like", "id", R"({"id":"\ud800"})", lone},
        {"app_migrate_game_dir", "src", R"({"src":"\ud800","dst":"/x"})", lone},
        {"app_migrate_game_dir", "dst", R"({"src":"/x","dst":)" + deep + "}", sequence},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(c.command, c.args),
                  "invalid args `" + c.key + "` for command `" + c.command + "`: " + c.inner)
            << c.args;
    }
    // After all eighteen refusals the stored last server is still the empty default.
    EXPECT_EQ(app.state()->store.copy().lastServer, "") << "no refused call reached its handler";

    // Such values in members the command does not read are ignored; a proper pair is a character.
    auto ok = call("app_set_last_server", R"({"junk":"\ud800","id":"s\ud83d\ude00","deep":)" + deep + "}");
    ASSERT_TRUE(ok && ok->ok) << (ok ? ok->text : "");
    EXPECT_EQ(app.state()->store.copy().lastServer, "s\xF0\x9F\x98\x80");
}

// Every table row with keys must report its first key as missing when given `{}`, so the first key
// is always checked first.
TEST_F(Dispatch, EveryKeyedCommandRefusesAMissingFirstKey) {
    for (const auto& row : command_table()) {
        if (row.keys.empty()) continue;
        EXPECT_EQ(error_of(row.name, "{}"), "invalid args `" + row.keys[0].key + "` for command `" + row.name +
                                                "`: command " + row.name + " missing required key " +
                                                row.keys[0].key);
    }
}

// A command with no keys accepts any JSON value as its arguments, including `null` and arrays, and
// still answers with its result written as a JSON string.
TEST_F(Dispatch, CommandsWithoutKeysIgnoreTheirArgumentValue) {
    for (const char* args : {"{}", "[1,2]", "42", R"({"extra":1})", "null"}) {
        auto a = call("app_version", args);
        ASSERT_TRUE(a);
        EXPECT_TRUE(a->ok);
        EXPECT_EQ(a->text, "\"" + std::string(kAppVersion) + "\"");
    }
}

// `win_maximize` acts as a toggle: the second call finds the window maximized and unmaximizes it,
// which is why the log reads maximize, then unmaximize. Void commands answer with the text `null`.
TEST_F(Dispatch, WindowCommandsActOnTheCallingWindow) {
    EXPECT_EQ(call("win_is_maximized")->text, "false");
    EXPECT_EQ(call("win_maximize")->text, "null");
    EXPECT_EQ(call("win_is_maximized")->text, "true");
    EXPECT_EQ(call("win_maximize")->text, "null");
    EXPECT_EQ(call("win_minimize")->text, "null");
    EXPECT_EQ(call("win_close")->text, "null");
    EXPECT_EQ(window.log, (std::vector<std::string>{"maximize", "unmaximize", "minimize", "close"}));
}

TEST_F(Dispatch, OnlyHttpsAddressesReachTheOpener) {
    for (const char* url : {"https://velkoran.net/", "http://velkoran.net/", "HTTPS://velkoran.net/", "https:/x",
                            "/home/player", "", "https://"}) {
        auto a = call("app_open_external", std::string(R"({"url":)") + json::Value(url).dump() + "}");
        ASSERT_TRUE(a && a->ok);
        EXPECT_EQ(a->text, "null");
    }
    EXPECT_EQ(app.opened, (std::vector<std::string>{"https://velkoran.net/", "https://"}));
}

TEST(DispatchGameFolder, ChangesAreRefusedWhileALaunchIsPreparedOrTheGameRuns) {
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    test::TempDir tmp;
    // Redirects the data home into the temporary tree, so the launcher's data directory and
    // default game folder are created under `tmp`.
    test::ScopedEnv xdg("XDG_DATA_HOME", (tmp / "share").string());
    test::LoopbackServer site;
    // A local HTTP server answers the two auth endpoints, so a launch gets past its session checks
    // and reaches the Java step.
    site.route("POST", "/api/auth/validate", test::Reply::json(R"({"ok":true})"));
    site.route("POST", "/api/auth/launch", test::Reply::json(R"({"ok":true,"nick":"P","uuid":"u"})"));
    // The player's own game folder, with a game in it.
    const fs::path chosen = tmp / "chosen";
    fs::create_directories(chosen / "mods");
    ASSERT_TRUE(write_file_atomic(chosen / "mods" / "a.jar", "jar"));
    auto state = std::make_shared<AppState>(StoreShape{});
    state->store.with([&](StoreShape& s) {
        s.settings.authUrl = site.origin();
        s.settings.gameDir = chosen.string();
        // A stored session, so `game_launch` is not refused for lack of a login.
        s.auth = AuthState{"token", "P", "u"};
    });
    auto app = std::make_shared<test::FakeAppHandle>(tmp / "share" / "community.velkoran.launcher", state);
    FakeWindow window;
    const fs::path target = tmp / "moved";
    const fs::path picked = tmp / "picked";
    const std::string move_args = json::written([&](json::Writer& w) {
        w.begin_object().member("src", chosen.string()).member("dst", target.string()).end_object();
    });
    const std::string patch_args = json::written([&](json::Writer& w) {
        w.begin_object().key("patch").begin_object();
        w.member("gameDir", target.string()).member("fullscreen", true);
        w.end_object().end_object();
    });
    auto call = [&](const std::string& name, const std::string& args) {
        return dispatch_command(*app, CommandCall{name, args, window}).value();
    };
    auto stored = [&] { return state->store.with([](StoreShape& s) { return clone_settings(s.settings); }); };
    // Reads the folder back from `launcher.json` in the data directory, which shows that a change
    // was written to disk and not only kept in memory.
    auto stored_on_disk = [&] { return load_store_file(app->app_data_dir().value() / "launcher.json").settings.gameDir; };

    // Each command that changes the game folder, refused before any dialog or change; a settings
    // patch keeps the stored folder and applies the rest.
    auto expect_all_refused = [&](const char* while_) {
        SCOPED_TRACE(while_);
        // A queued dialog answer would be used up if a pick reached its dialog; the empty
        // `dialog_log` and the missing `picked` folder show that it never did.
        app->dialog_answers.push_back(DialogPick{picked, "file://" + picked.string()});
        for (const auto& [name, args] : {std::pair{"app_pick_game_dir", "{}"}, std::pair{"app_reset_game_dir", "{}"},
                                         std::pair{"app_migrate_game_dir", move_args.c_str()}}) {
            const CommandAnswer answer = call(name, args);
            EXPECT_FALSE(answer.ok) << name;
            EXPECT_EQ(answer.text, "Игра уже запущена") << name;
        }
        // Fullscreen is reset before each patch, so a true value afterwards proves that the
        // patch's other fields were applied.
        state->store.with([](StoreShape& s) { s.settings.fullscreen = false; });
        EXPECT_TRUE(call("store_set_settings", patch_args).ok);
        EXPECT_EQ(stored().gameDir, chosen.string());
        EXPECT_TRUE(stored().fullscreen);
        EXPECT_EQ(stored_on_disk(), chosen.string());
        EXPECT_EQ(app->dialog_log, std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(target));
        EXPECT_FALSE(fs::exists(picked));
        app->dialog_answers.clear();
    };

    // A launch is being prepared: its thread waits inside the Java step. (First: a settings patch
    // puts the site's address back to the official one.)
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    LaunchSteps steps;
    // Blocks the launch thread inside the Java step until `release` is set, which keeps the launch
    // in its preparing state. The error it then returns ends the launch without starting a game.
    steps.ensure_java = [&](AppHandle&, const fs::path&) -> Result<fs::path> {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return Err("stopped here");
    };
    // A no-op pause, so the launch does not wait between steps.
    steps.pause = [](std::chrono::milliseconds) {};
    // `game_launch` answers ok while its work continues on another thread, which is why the test
    // then waits for `entered`.
    ASSERT_TRUE(game_launch(app, *state, steps).ok);
    {
        std::unique_lock<std::mutex> lock(m);
        // Waits up to 15 seconds for the launch thread to reach the Java step; the assertion fails
        // if it never does.
        ASSERT_TRUE(cv.wait_for(lock, 15s, [&] { return entered; }));
    }
    // The game is not running yet, so the refusals that follow come from the preparing flag alone.
    EXPECT_FALSE(state->game_running.copy());
    expect_all_refused("a launch is prepared");
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    // After release, the launch fails on the Java step's error and clears `launch_preparing`; this
    // waits for that before the game-running case.
    ASSERT_TRUE(test::eventually([&] { return !state->launch_preparing.copy(); }));

    // The running flag is set directly, with no game process behind it.
    state->game_running.set(true);
    expect_all_refused("the game runs");
    state->game_running.set(false);

    // Neither: each goes ahead.
    const CommandAnswer moved = call("app_migrate_game_dir", move_args);
    EXPECT_TRUE(moved.ok) << moved.text;
    EXPECT_TRUE(fs::exists(target / "mods" / "a.jar"));
    EXPECT_TRUE(call("store_set_settings", patch_args).ok);
    EXPECT_EQ(stored().gameDir, target.string());
    app->dialog_answers.push_back(DialogPick{picked, "file://" + picked.string()});
    EXPECT_TRUE(call("app_pick_game_dir", "{}").ok);
    EXPECT_EQ(app->dialog_log, std::vector<std::string>{"folder"});
    EXPECT_EQ(stored().gameDir, picked.string());
    EXPECT_TRUE(call("app_reset_game_dir", "{}").ok);
    // A reset clears the stored folder on disk to an absent value, not to a default path.
    EXPECT_EQ(stored_on_disk(), std::nullopt);
}

// The same guard when another launcher process prepares a launch or runs the game on the folder:
// its in-memory flags are out of reach here, the folder's lock is not.
TEST(DispatchGameFolder, ChangesAreRefusedWhileAnotherLauncherUsesTheFolder) {
    namespace fs = std::filesystem;
    using Stage = test::OtherLauncher::Stage;
    test::TempDir tmp;
    test::ScopedEnv xdg("XDG_DATA_HOME", (tmp / "share").string());
    const fs::path chosen = tmp / "chosen";
    fs::create_directories(chosen / "mods");
    ASSERT_TRUE(write_file_atomic(chosen / "mods" / "a.jar", "jar"));
    // A link to the same folder, used as the stored path in one case to check that the guard still
    // recognises it.
    fs::create_directory_symlink(chosen, tmp / "link");
    // This launcher has no session: a launch the guard lets through is refused for that instead.
    auto state = std::make_shared<AppState>(StoreShape{});
    test::FakeAppHandle app(tmp / "share" / "community.velkoran.launcher", state);
    FakeWindow window;
    const fs::path target = tmp / "moved";
    const fs::path picked = tmp / "picked";
    auto call = [&](const std::string& name, const std::string& args) {
        return dispatch_command(app, CommandCall{name, args, window}).value();
    };
    auto move_args = [](const fs::path& src, const fs::path& dst) {
        return json::written([&](json::Writer& w) {
            w.begin_object().member("src", src.string()).member("dst", dst.string()).end_object();
        });
    };
    const std::string patch_args = json::written([&](json::Writer& w) {
        w.begin_object().key("patch").begin_object();
        w.member("gameDir", target.string()).member("fullscreen", true);
        w.end_object().end_object();
    });
    auto stored = [&] { return state->store.with([](StoreShape& s) { return clone_settings(s.settings); }); };
    const std::string refused_launch = R"({"ok":false,"error":"Игра уже запущена"})";
    const std::string no_session = R"({"ok":false,"error":"Сначала войдите в аккаунт Velkoran."})";
    // Builds the callable handed to the other launcher: each call takes the folder lock and
    // returns a duplicate of its descriptor, or -1 when no lock was obtained.
    auto hold = [](const fs::path& dir) {
        return [dir] {
            auto lock = lock_game_folder(dir);
            return lock && lock->fd() >= 0 ? ::dup(lock->fd()) : -1;
        };
    };

    struct Case {
        const char* what;
        Stage stage;
        fs::path stored;  // the folder in use here, as the store names it
    };
    // The last two cases name the held folder through a link and with a trailing slash; both must
    // still be refused, so the guard cannot compare the stored text alone.
    const Case cases[] = {
        {"another launcher prepares a launch", Stage::preparing, chosen},
        {"another launcher's game runs, its launcher killed", Stage::game_running, chosen},
        {"the folder in use through a link", Stage::game_running, tmp / "link"},
        {"the folder in use with a trailing slash", Stage::preparing, chosen.string() + "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case created, so the existence checks below start from nothing.
        fs::remove_all(target);
        fs::remove_all(picked);
        state->store.with([&](StoreShape& s) {
            s.settings.gameDir = c.stored.string();
            s.settings.fullscreen = false;
        });
        app.dialog_log.clear();
        // Only `chosen` is locked in every case, whatever path the store names.
        test::OtherLauncher other(c.stage, hold(chosen), tmp / "stop");
        ASSERT_TRUE(other.holding());

        // Each command that would launch in, change or copy the folder is refused before any
        // dialog or change; a settings patch keeps the stored folder and applies the rest.
        app.dialog_answers.push_back(DialogPick{picked, "file://" + picked.string()});
        // `game_launch` answers with JSON text whose error is the same refusal as for the folder
        // commands.
        EXPECT_EQ(call("game_launch", "{}").text, refused_launch);
        for (const auto& [name, args] : {std::pair{"app_pick_game_dir", std::string("{}")},
                                         std::pair{"app_reset_game_dir", std::string("{}")},
                                         std::pair{"app_migrate_game_dir", move_args(c.stored, target)}}) {
            const CommandAnswer answer = call(name, args);
            EXPECT_FALSE(answer.ok) << name;
            EXPECT_EQ(answer.text, "Игра уже запущена") << name;
        }
        EXPECT_TRUE(call("store_set_settings", patch_args).ok);
        EXPECT_EQ(stored().gameDir, c.stored.string());
        EXPECT_TRUE(stored().fullscreen);
        EXPECT_EQ(app.dialog_log, std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(target));
        EXPECT_FALSE(fs::exists(picked));
        app.dialog_answers.clear();

        // The holder is gone (the launcher killed in the middle of its launch, or the game ended
        // after its launcher): nothing is left that keeps the folder, and each goes ahead.
        other.end();
        // Once the other launcher has ended, the folder lock is free.
        EXPECT_FALSE(game_folder_locked(chosen));
        // The launch now fails for lack of a session, which shows that the folder guard let it
        // through.
        EXPECT_EQ(call("game_launch", "{}").text, no_session);
        const CommandAnswer moved = call("app_migrate_game_dir", move_args(c.stored, target));
        EXPECT_TRUE(moved.ok) << moved.text;
        EXPECT_TRUE(fs::exists(target / "mods" / "a.jar"));
        EXPECT_TRUE(call("store_set_settings", patch_args).ok);
        EXPECT_EQ(stored().gameDir, target.string());
        app.dialog_answers.push_back(DialogPick{picked, "file://" + picked.string()});
        EXPECT_TRUE(call("app_pick_game_dir", "{}").ok);
        EXPECT_EQ(stored().gameDir, picked.string());
        EXPECT_TRUE(call("app_reset_game_dir", "{}").ok);
        // In memory, a reset likewise leaves the stored folder absent.
        EXPECT_EQ(stored().gameDir, std::nullopt);
    }

    // A move reads its source and writes its target: either one in use by another launcher
    // refuses it, though the folder in use here is free. That alone refuses nothing else.
    fs::remove_all(target);
    state->store.with([&](StoreShape& s) { s.settings.gameDir = chosen.string(); });
    // Only `elsewhere` is locked now, while the stored folder is `chosen`, which is free.
    const fs::path elsewhere = tmp / "share" / "Velkoran Launcher" / "game";  // the default folder
    fs::create_directories(elsewhere / "mods");
    test::OtherLauncher other(Stage::preparing, hold(elsewhere), tmp / "stop");
    ASSERT_TRUE(other.holding());
    // Both directions are refused: `elsewhere` as the source being read and as the target being
    // written.
    for (const auto& [src, dst] : {std::pair{elsewhere, target}, std::pair{chosen, elsewhere}}) {
        const CommandAnswer answer = call("app_migrate_game_dir", move_args(src, dst));
        EXPECT_EQ(answer.text, "Игра уже запущена") << src << " -> " << dst;
    }
    EXPECT_FALSE(fs::exists(target));
    // Neither refused move created the target or copied the jar into the locked folder.
    EXPECT_FALSE(fs::exists(elsewhere / "mods" / "a.jar"));
    // A lock on a folder that is neither the stored one nor part of a move blocks nothing: the
    // launch reaches the session check.
    EXPECT_EQ(call("game_launch", "{}").text, no_session);
    // A move between two free folders goes ahead while `elsewhere` is still held.
    EXPECT_TRUE(call("app_migrate_game_dir", move_args(chosen, target)).ok);
}

}  // namespace
}  // namespace vk::shell
