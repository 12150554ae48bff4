// Instance preparation: the mods mirror, copied folders, the game language, the natives folder,
// the loader configuration, the parent version and the failures that stop a launch.
#include "game/instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "common/files.h"
#include "fake_app_handle.h"
#include "game/launch.h"
#include "loopback_world.h"
#include "no_wait.h"
#include "other_launcher.h"
#include "scoped_env.h"
#include "services/app_state.h"
#include "test_files.h"
#include "waiting.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vk {
namespace {

using test::mode_of;
using test::read_all;
using test::write_all;

// Fixture version files: the loader version and its 1.21.1 parent. The constructor copies both
// into each test's own game folder, so a test may overwrite or delete them freely.
const fs::path kFixtures = fs::path(VK_SOURCE_DIR) / "tests/support/fixtures/game";
// Used both as the instance folder name under instances/ and as the suffix of the natives folder
// name built in TMPDIR.
constexpr const char* kId = "neoforge-21.1.251";

// Lists only the entries directly inside dir, without recursing, and a symlink is listed under its
// own name. directory_iterator throws if dir does not exist, so callers first assert that
// preparation succeeded.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Each test gets a fresh temporary tree. TMPDIR points at its tmp subfolder, so natives folders
// are created inside the tree rather than in the real temp folder.
class Instance : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so tmp_ already exists when tmpdir_ takes its
    // path and when layout_ is built from it.
    Instance() : tmpdir_("TMPDIR", (tmp_ / "tmp").string()) {
        // TMPDIR must name an existing folder before preparation tries to create natives folders
        // inside it.
        fs::create_directories(tmp_ / "tmp");
        write_all(layout_.version_json, read_all(kFixtures / "neoforge-21.1.251.json"));
        // The parent is placed where the loader version file leads preparation to look for it.
        // Later tests corrupt or remove this file to change how the parent is read.
        write_all(game() / "versions/1.21.1/1.21.1.json", read_all(kFixtures / "1.21.1.json"));
    }

    fs::path game() const { return tmp_ / "game"; }
    fs::path inst() const { return game() / "instances" / kId; }
    // The primary natives folder expected for kId: TMPDIR/velkoran-natives-<id>. The first test
    // checks this against natives_folder_for.
    fs::path natives() const { return tmp_ / "tmp" / (std::string("velkoran-natives-") + kId); }

    // Runs the whole preparation again on each call, so tests call it repeatedly to check that
    // earlier state is repaired or reused.
    Result<PreparedInstance> prepare() {
        Settings s;
        s.memoryMb = 4096;
        s.resolutionW = 800;
        s.resolutionH = 600;
        return prepare_instance(layout_, "/rt/bin/java", s, AuthState{"t", "Steve", "u"});
    }

    // Must stay declared before tmpdir_ and layout_, because both are initialised from its path.
    test::TempDir tmp_;
    test::ScopedEnv tmpdir_;
    GameLayout layout_ = game_layout(tmp_ / "game", kId);
};

TEST_F(Instance, AnswersTheCommandForTheInstance) {
    auto cmd = prepare();
    ASSERT_TRUE(cmd.ok()) << cmd.error();
    const LaunchCommand& command = cmd->command;
    EXPECT_EQ(command.work_dir, inst());
    EXPECT_EQ(command.argv[0], "/rt/bin/java");
    // The game gets the natives folder in TMPDIR, not layout_.natives_dir. layout_.natives_dir is
    // only the source the libraries are copied from.
    EXPECT_NE(std::find(command.argv.begin(), command.argv.end(), "-Djava.library.path=" + natives().string()),
              command.argv.end());
    EXPECT_NE(std::find(command.argv.begin(), command.argv.end(), inst().string()), command.argv.end());  // --gameDir
    EXPECT_EQ(cmd->natives.path(), natives());
    // The primary name was free, so no suffixed fallback folder was needed.
    EXPECT_FALSE(cmd->natives.fallback());
    // natives_folder_for reads TMPDIR each time it is called, so the scoped override below takes
    // effect immediately.
    EXPECT_EQ(natives_folder_for("x"), tmp_ / "tmp" / "velkoran-natives-x");
    {
        // With TMPDIR unset, the folder is placed under /tmp.
        test::ScopedEnv unset("TMPDIR", std::nullopt);
        EXPECT_EQ(natives_folder_for("x"), fs::path("/tmp/velkoran-natives-x"));
    }
}

// The version file is read before anything is written. If it is missing, unparsable or not UTF-8,
// no instance folder, options file or natives folder appears.
TEST_F(Instance, WithoutTheVersionJsonNothingIsWritten) {
    fs::remove(layout_.version_json);
    auto cmd = prepare();
    ASSERT_FALSE(cmd.ok());
    // The text of a missing file error, with its errno.
    EXPECT_EQ(cmd.error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(game() / "instances"));
    EXPECT_FALSE(fs::exists(game() / "options.txt"));
    EXPECT_FALSE(fs::exists(natives()));

    // This is valid JSON without mainClass. Only the prefix is compared (rfind at 0 means
    // starts-with), because the column in the parser's message is not fixed here.
    write_all(layout_.version_json, R"({"id":"x","libraries":[]})");
    cmd = prepare();
    ASSERT_FALSE(cmd.ok());
    EXPECT_EQ(cmd.error().rfind("missing field `mainClass` at line 1 column ", 0), 0u) << cmd.error();

    // A byte that is not valid UTF-8 inside the string makes the read fail before any JSON
    // parsing.
    write_all(layout_.version_json, "{\"id\":\"\xff\"}");
    cmd = prepare();
    ASSERT_FALSE(cmd.ok());
    EXPECT_EQ(cmd.error(), "stream did not contain valid UTF-8");
}

// Admitted mods are plain files whose names end in .jar. The double-dot name, the text file and
// the folder named folder.jar are not admitted.
TEST_F(Instance, ModsMirrorHoldsExactlyTheAdmittedFiles) {
    write_all(game() / "mods/a.jar", "AAAA");
    write_all(game() / "mods/b.jar", "BBBB");
    write_all(game() / "mods/c.jar", "CCCC");
    write_all(game() / "mods/x..jar", "bad");
    write_all(game() / "mods/readme.txt", "text");
    fs::create_directories(game() / "mods/folder.jar");

    // a.jar differs in size and b.jar has the same size with other content. Both get recopied, so
    // mods are compared by content, unlike the config copy below.
    write_all(inst() / "mods/a.jar", "A");           // other size
    write_all(inst() / "mods/b.jar", "bbbb");        // same size, other content
    write_all(inst() / "mods/extra.jar", "E");
    write_all(inst() / "mods/notes.txt", "n");
    write_all(inst() / "mods/x..jar", "bad");
    write_all(inst() / "mods/readme.txt", "text");
    // A nested folder, a link and stray files in the mirror must all be removed, since only the
    // admitted names may remain.
    write_all(inst() / "mods/sub/deep.jar", "d");
    fs::create_directories(tmp_ / "elsewhere");
    write_all(tmp_ / "elsewhere/keep.jar", "k");
    // The link itself is removed without descending into it. Following it would delete keep.jar
    // from the folder it points at.
    fs::create_directory_symlink(tmp_ / "elsewhere", inst() / "mods/linked");

    ASSERT_TRUE(prepare().ok());
    EXPECT_EQ(names_in(inst() / "mods"), (std::set<std::string>{"a.jar", "b.jar", "c.jar"}));
    EXPECT_EQ(read_all(inst() / "mods/a.jar"), "AAAA");
    EXPECT_EQ(read_all(inst() / "mods/b.jar"), "BBBB");
    EXPECT_EQ(read_all(inst() / "mods/c.jar"), "CCCC");
    // A link to a folder goes; what it pointed at stays.
    EXPECT_EQ(read_all(tmp_ / "elsewhere/keep.jar"), "k");
    // The game folder is only a source: nothing in it is pruned, not even the entries that are not
    // admitted.
    EXPECT_EQ(names_in(game() / "mods"), (std::set<std::string>{"a.jar", "b.jar", "c.jar", "x..jar", "readme.txt", "folder.jar"}));
}

TEST_F(Instance, ALinkedModsFolderBecomesARealOne) {
    write_all(game() / "mods/a.jar", "AAAA");
    fs::create_directories(inst());
    // The instance mods folder is a link back to the game's mods. Pruning or copying through it
    // would change the source itself, so it must be replaced by a real folder.
    fs::create_directory_symlink(game() / "mods", inst() / "mods");
    ASSERT_TRUE(prepare().ok());
    EXPECT_FALSE(fs::is_symlink(inst() / "mods"));
    EXPECT_EQ(read_all(inst() / "mods/a.jar"), "AAAA");
    EXPECT_EQ(names_in(game() / "mods"), std::set<std::string>{"a.jar"});

    // A file standing as a link inside the mirror is replaced, not written through.
    write_all(tmp_ / "victim.txt", "precious");
    fs::remove(inst() / "mods/a.jar");
    // Copying into this name would overwrite the link's target, so the link must be replaced with
    // a fresh copy.
    fs::create_symlink(tmp_ / "victim.txt", inst() / "mods/a.jar");
    ASSERT_TRUE(prepare().ok());
    EXPECT_FALSE(fs::is_symlink(inst() / "mods/a.jar"));
    EXPECT_EQ(read_all(inst() / "mods/a.jar"), "AAAA");
    EXPECT_EQ(read_all(tmp_ / "victim.txt"), "precious");
}

TEST_F(Instance, ModsOfTheInstanceStayWhenTheGameFolderHasNone) {
    write_all(tmp_ / "own/x.jar", "x");
    fs::create_directories(inst());
    // The game folder has no mods folder at all. The instance's own mods, here a link, are left in
    // place untouched.
    fs::create_directory_symlink(tmp_ / "own", inst() / "mods");
    ASSERT_TRUE(prepare().ok());
    EXPECT_TRUE(fs::is_symlink(inst() / "mods"));

    // A mods folder that admits nothing empties the mirror.
    fs::remove(inst() / "mods");
    write_all(inst() / "mods/x.jar", "x");
    fs::create_directories(inst() / "mods/dir");
    write_all(game() / "mods/readme.txt", "r");
    ASSERT_TRUE(prepare().ok());
    EXPECT_TRUE(names_in(inst() / "mods").empty());
}

// config, kubejs, quickskin and vkskin-skins are copied from the game folder. Files only in the
// instance survive, and a folder absent from the game folder is not created.
TEST_F(Instance, CopiesTheConfigAndSkinFolders) {
    write_all(game() / "config/a.toml", "game");
    write_all(game() / "kubejs/startup_scripts/s.js", "js");
    write_all(game() / "quickskin/skins/Steve.png", "png");
    write_all(game() / "vkskin-skins/Steve.png", "png2");
    // Both files are four bytes long, so this copy treats them as equal and keeps the instance
    // text.
    write_all(inst() / "config/a.toml", "inst");  // same size: left alone
    write_all(inst() / "config/own.toml", "own");
    ASSERT_TRUE(prepare().ok());
    EXPECT_EQ(read_all(inst() / "config/a.toml"), "inst");
    EXPECT_EQ(read_all(inst() / "config/own.toml"), "own");
    EXPECT_EQ(read_all(inst() / "kubejs/startup_scripts/s.js"), "js");
    EXPECT_EQ(read_all(inst() / "quickskin/skins/Steve.png"), "png");
    EXPECT_EQ(read_all(inst() / "vkskin-skins/Steve.png"), "png2");
    EXPECT_FALSE(fs::exists(inst() / "defaultconfigs"));
}

// Trace: every lang:en_us line becomes lang:ru_ru, and other languages stay. With no lang line, a
// newline and a lang line are appended to the instance file only, which yields a blank line when
// one newline was already there. A missing file is created in both folders, and non-UTF-8 text is
// left untouched.
TEST_F(Instance, GameLanguageBecomesRussian) {
    struct Case {
        std::optional<std::string> before;
        std::string instance_after;
        std::string game_after;  // the same text in the game folder
    } cases[] = {
        {std::nullopt, "lang:ru_ru\n", "lang:ru_ru\n"},
        {"lang:en_us\nfov:1\nlang:en_us\n", "lang:ru_ru\nfov:1\nlang:ru_ru\n", "lang:ru_ru\nfov:1\nlang:ru_ru\n"},
        {"lang:de_de\n", "lang:de_de\n", "lang:de_de\n"},
        {"fov:0.0", "fov:0.0\nlang:ru_ru\n", "fov:0.0"},
        {"fov:0.0\n", "fov:0.0\n\nlang:ru_ru\n", "fov:0.0\n"},
        {"\xff lang:en_us", "\xff lang:en_us", "\xff lang:en_us"},
    };
    // Both option files are removed first, so one case's output never becomes the next case's
    // input.
    for (const auto& c : cases) {
        fs::remove(inst() / "options.txt");
        fs::remove(game() / "options.txt");
        if (c.before) {
            write_all(inst() / "options.txt", *c.before);
            write_all(game() / "options.txt", *c.before);
        }
        ASSERT_TRUE(prepare().ok());
        // The input is streamed on failure so the failing case can be identified, with "(none)"
        // for the case that has no file.
        EXPECT_EQ(read_all(inst() / "options.txt"), c.instance_after) << c.before.value_or("(none)");
        EXPECT_EQ(read_all(game() / "options.txt"), c.game_after) << c.before.value_or("(none)");
    }
}

// Admitted names end in .so, .so followed by a version number, .DLL (upper case accepted) or
// .dylib. The names libfoo.so2 and readme.txt and the folder sub.so are left out, and the stale
// file in the target is removed.
TEST_F(Instance, NativesFolderIsEmptiedAndRefilledWithLibrariesOnly) {
    for (const char* name : {"libglfw.so", "liblwjgl.so.3", "OpenAL.DLL", "libx.dylib", "libfoo.so2", "readme.txt"})
        write_all(layout_.natives_dir / name, name);
    fs::create_directories(layout_.natives_dir / "sub.so");
    write_all(natives() / "stale.so", "old");

    ASSERT_TRUE(prepare().ok());
    EXPECT_EQ(names_in(natives()), (std::set<std::string>{"libglfw.so", "liblwjgl.so.3", "OpenAL.DLL", "libx.dylib"}));
    // Every copied library gets mode 0755, whatever mode its source had.
    for (const auto& name : names_in(natives())) EXPECT_EQ(mode_of(natives() / name), 0755u) << name;
    EXPECT_EQ(read_all(natives() / "OpenAL.DLL"), "OpenAL.DLL");

    // Without a source folder, preparation still succeeds and leaves an empty natives folder.
    fs::remove_all(layout_.natives_dir);
    ASSERT_TRUE(prepare().ok());
    EXPECT_TRUE(fs::is_directory(natives()));
    EXPECT_TRUE(names_in(natives()).empty());
}

// The natives folder the command hands the game.
fs::path library_path_of(const LaunchCommand& cmd) {
    const std::string key = "-Djava.library.path=";
    // Returns the value after the first -Djava.library.path= argument, or an empty path if there
    // is none.
    for (const std::string& a : cmd.argv)
        if (a.starts_with(key)) return a.substr(key.size());
    return {};
}

// Only a real folder owned by the current user is reused, and it is then emptied, refilled and set
// to 0700. A link, a file or another user's folder makes preparation create a suffixed fallback
// beside it instead.
TEST_F(Instance, NativesFolderOfOursIsReusedAnythingElseAtItsNameIsLeftAlone) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& at)> plant;
        bool reused;
    };
    const fs::path planted = tmp_ / "planted";
    const std::vector<Case> cases = {
        {"our own folder, open to all and holding a stale file",
         [](const fs::path& at) {
             write_all(at / "stale.so", "old");
             // fs::perms::all is 0777. The check below expects 0700, so reuse also tightens the
             // mode.
             fs::permissions(at, fs::perms::all);
         },
         true},
        {"a link to a folder elsewhere",
         [&](const fs::path& at) {
             write_all(planted / "libevil.so", "evil");
             fs::create_directory_symlink(planted, at);
         },
         false},
        {"a file", [](const fs::path& at) { write_all(at, "a file"); }, false},
        {"another user's folder",
         [](const fs::path& at) {
             write_all(at / "libtheirs.so", "theirs");
             // Gives the folder to another uid, which only root can do.
             ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
         },
         false},
    };
    write_all(layout_.natives_dir / "libglfw.so", "glfw");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without root the chown would fail, so this case runs only under root.
        if (std::string(c.what) == "another user's folder" && ::geteuid() != 0) continue;  // needs chown
        // tmp is rebuilt for each case so that the snapshot below holds only what this case
        // planted.
        fs::remove_all(tmp_ / "tmp");
        fs::remove_all(planted);
        fs::create_directories(tmp_ / "tmp");
        c.plant(natives());
        const auto before = names_in(tmp_ / "tmp");

        auto cmd = prepare();
        ASSERT_TRUE(cmd.ok()) << cmd.error();
        const fs::path used = library_path_of(cmd->command);
        EXPECT_EQ(cmd->natives.path(), used);
        EXPECT_EQ(cmd->natives.fallback(), !c.reused);
        // symlink_status makes a link to a folder fail this check instead of passing as a
        // directory.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(used)));
        EXPECT_EQ(names_in(used), std::set<std::string>{"libglfw.so"});
        EXPECT_EQ(mode_of(used), 0700u);
        struct stat st {};
        ASSERT_EQ(::lstat(used.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
        if (c.reused) {
            EXPECT_EQ(used, natives());
            continue;
        }
        // A fresh folder beside it, of the same prefix; what was there is untouched.
        EXPECT_EQ(used.parent_path(), natives().parent_path());
        // The fallback name is the primary name plus "-" and a suffix. rfind at 0 tests the
        // prefix.
        EXPECT_EQ(used.filename().string().rfind(natives().filename().string() + "-", 0), 0u) << used;
        auto after = names_in(tmp_ / "tmp");
        after.erase(used.filename().string());
        // Apart from the new fallback, tmp holds exactly what it held before the launch.
        EXPECT_EQ(after, before);
        if (fs::exists(planted)) {
            EXPECT_EQ(read_all(planted / "libevil.so"), "evil");
        }
        // Only the other user's folder is a real folder here, and its single planted file must
        // still be there.
        if (fs::is_directory(fs::symlink_status(natives()))) {
            EXPECT_EQ(names_in(natives()).size(), 1u);
        }
    }
    // A name that stays blocked costs every launch a fresh folder, never a refused launch.
    auto again = prepare();
    ASSERT_TRUE(again.ok()) << again.error();
}

// A fallback folder is in use while its game, which inherits the folder's lock, runs: it goes
// when that game ends, and one of ours whose game is gone goes at the next launch.
TEST_F(Instance, FallbackNativesFoldersGoOnceTheirGameIsGone) {
    const fs::path tmp = tmp_ / "tmp";
    const std::string base = natives().filename().string();
    // A file at the primary name forces every launch in this test to use a fallback.
    write_all(natives(), "the natives name taken by a file");
    write_all(layout_.natives_dir / "libglfw.so", "glfw");
    // Left by launches whose games are gone, of this version and of another.
    const std::vector<fs::path> stale = {tmp / (base + "-aB3dE9"), tmp / "velkoran-natives-1.20.1-Zz0000"};
    for (const fs::path& p : stale) write_all(p / "libglfw.so", "stale");
    // Not ours, not a folder or not a fallback name: left alone.
    const bool root = ::geteuid() == 0;
    const fs::path theirs = tmp / (base + "-theirs");
    if (root) {
        write_all(theirs / "libtheirs.so", "theirs");
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    }
    write_all(tmp_ / "planted" / "libx.so", "planted");
    fs::create_directory_symlink(tmp_ / "planted", tmp / (base + "-link00"));
    write_all(tmp / (base + "-file00"), "a file");
    write_all(tmp / "velkoran-natives-other" / "libx.so", "another version's own folder");
    write_all(tmp / (base + "-short") / "libx.so", "not six letters after the dash");
    // Run after each phase, these checks confirm that cleanup never touches a link, a file,
    // another user's folder or a name without the fallback suffix.
    auto left_alone = [&] {
        if (root) {
            EXPECT_EQ(read_all(theirs / "libtheirs.so"), "theirs");
        }
        EXPECT_TRUE(fs::is_symlink(tmp / (base + "-link00")));
        EXPECT_EQ(read_all(tmp_ / "planted" / "libx.so"), "planted");
        EXPECT_EQ(read_all(tmp / (base + "-file00")), "a file");
        EXPECT_TRUE(fs::exists(tmp / "velkoran-natives-other" / "libx.so"));
        EXPECT_TRUE(fs::exists(tmp / (base + "-short") / "libx.so"));
    };

    auto first = prepare();
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(first->natives.fallback());
    const fs::path running = first->natives.path();
    // symlink_status also counts a dangling link as existing, so this confirms each entry is fully
    // gone.
    for (const fs::path& p : stale) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    left_alone();

    // A game that runs until told to stop; the launcher keeps no copy of the lock once it started.
    auto state = std::make_shared<AppState>(StoreShape{});
    auto app = std::make_shared<test::FakeAppHandle>(tmp_ / "data", state);
    const fs::path stop = tmp_ / "stop";
    // A shell loop that polls for the stop file, so the test decides when the game ends.
    const LaunchCommand game{{"/bin/sh", "-c", "while [ ! -e '" + stop.string() + "' ]; do sleep 0.02; done"}, inst()};
    // The natives folder is moved into the spawned game, whose process then holds the folder's
    // lock.
    ASSERT_TRUE(spawn_game(app, game, AuthState{"t", "Steve", "u"}, {20ms, 0ms}, std::move(first->natives)).ok());

    auto second = prepare();
    ASSERT_TRUE(second.ok()) << second.error();
    // The running game's fallback is in use, so the second launch must pick a different one.
    EXPECT_NE(second->natives.path(), running);
    EXPECT_EQ(names_in(running), std::set<std::string>{"libglfw.so"}) << "the running game's folder stays";
    left_alone();

    write_all(stop, "");
    // Waits for the game:exit event. The folder is checked immediately afterwards, so its removal
    // must happen before that event.
    ASSERT_TRUE(test::eventually([&] {
        for (const auto& e : app->events())
            if (e.name == "game:exit") return true;
        return false;
    }));
    EXPECT_FALSE(fs::exists(fs::symlink_status(running))) << "removed before the end is reported";

    // A launch whose game never started leaves no folder either.
    const fs::path unused = second->natives.path();
    { NativesFolder dropped = std::move(second->natives); }
    EXPECT_FALSE(fs::exists(fs::symlink_status(unused)));
    left_alone();
    // The file at the primary name is never removed by fallback cleanup.
    EXPECT_TRUE(fs::is_regular_file(natives()));
}

// The natives folder of a launch that another launcher prepares, or of a game whose launcher is
// gone, is never emptied under it: the next launch takes a fallback folder instead, and takes the
// folder again, emptied, once nobody holds it.
TEST_F(Instance, ANativesFolderInUseElsewhereIsNeverEmptied) {
    using Stage = test::OtherLauncher::Stage;
    write_all(layout_.natives_dir / "libglfw.so", "glfw");
    for (const Stage stage : {Stage::preparing, Stage::game_running}) {
        SCOPED_TRACE(stage == Stage::preparing ? "a launch is prepared" : "the game runs");
        // Takes the primary folder for the other launcher. It returns a duplicate of its lock
        // descriptor, or -1 when preparation failed or only a fallback was given.
        auto take = [this] {
            auto held = prepare();
            if (!held.ok() || held->natives.fallback()) return -1;
            const int fd = ::dup(held->natives.lock_fd());
            held->natives.hand_over();
            return fd;
        };
        test::OtherLauncher other(stage, take, tmp_ / "stop");
        ASSERT_TRUE(other.holding());
        // Stands in for a library the other game loaded. It must survive while that folder is
        // held.
        write_all(natives() / "libloaded.so", "loaded by the other game");

        auto second = prepare();
        ASSERT_TRUE(second.ok()) << second.error();
        EXPECT_TRUE(second->natives.fallback());
        EXPECT_NE(second->natives.path(), natives());
        EXPECT_EQ(names_in(second->natives.path()), std::set<std::string>{"libglfw.so"});
        // The held primary folder is neither emptied nor refilled.
        EXPECT_EQ(names_in(natives()), (std::set<std::string>{"libglfw.so", "libloaded.so"}));
        {
            NativesFolder dropped = std::move(second->natives);  // a game that never started
        }

        // Releases the other launcher's hold. The third launch then gets the primary folder back
        // and empties it down to the source libraries.
        other.end();
        auto third = prepare();
        ASSERT_TRUE(third.ok()) << third.error();
        EXPECT_FALSE(third->natives.fallback());
        EXPECT_EQ(names_in(natives()), std::set<std::string>{"libglfw.so"});
    }
    // The fallbacks dropped in both stages are gone, so only the primary folder remains.
    EXPECT_EQ(names_in(tmp_ / "tmp"), std::set<std::string>{natives().filename().string()});
}

// When the version has a parent, fml.toml is created empty if absent. Otherwise,
// earlyWindowControl true becomes false and the earlyWindowProvider value becomes "off", while
// other keys with the same text are untouched.
TEST_F(Instance, LoaderConfigLosesItsEarlyWindow) {
    ASSERT_TRUE(prepare().ok());
    ASSERT_TRUE(fs::exists(inst() / "config/fml.toml"));
    EXPECT_EQ(read_all(inst() / "config/fml.toml"), "");

    write_all(inst() / "config/fml.toml",
        "a = 1\nearlyWindowControl = true\nearlyWindowProvider = \"fmlearlywindow\"\nb = \"fmlearlywindow\"\n");
    ASSERT_TRUE(prepare().ok());
    EXPECT_EQ(read_all(inst() / "config/fml.toml"),
              "a = 1\nearlyWindowControl = false\nearlyWindowProvider = \"off\"\nb = \"fmlearlywindow\"\n");

    // A file that is not text is left as it is rather than emptied.
    write_all(inst() / "config/fml.toml", "\xff\xfe earlyWindowControl = true");
    ASSERT_TRUE(prepare().ok());
    EXPECT_EQ(read_all(inst() / "config/fml.toml"), "\xff\xfe earlyWindowControl = true");
}

// A FIFO or an oversized version file makes preparation fail with that errno. The same condition
// on an option or loader file is skipped and preparation goes on. In every case the file is
// neither opened so as to block nor changed.
TEST_F(Instance, FifosAndFilesOverTheLimitAreNeverWaitedOnOrRead) {
    struct Case {
        fs::path file;
        std::string fifo_error, huge_error;  // the failure of the preparation; "" when it goes on
    };
    const std::vector<Case> cases = {
        {layout_.version_json, "Invalid argument (os error 22)", "File too large (os error 27)"},
        {game() / "versions/1.21.1/1.21.1.json", "Invalid argument (os error 22)", "File too large (os error 27)"},
        {game() / "options.txt", "", ""},
        {inst() / "options.txt", "", ""},
        {inst() / "config/fml.toml", "", ""},
    };
    for (const auto& c : cases) {
        // The fixture's content is restored after each file, and only when there was content, so
        // later cases start from the usual setup.
        const std::string original = read_all(c.file);
        for (const bool fifo : {true, false}) {
            const std::string what = c.file.string() + (fifo ? " as a FIFO" : " over the limit");
            fs::remove(c.file);
            fs::create_directories(c.file.parent_path());
            if (fifo) {
                ASSERT_EQ(::mkfifo(c.file.c_str(), 0600), 0);
            } else {
                // This text would be rewritten by both the language and early window steps, so any
                // read-and-write would show in the file.
                write_all(c.file, "lang:en_us\nearlyWindowControl = true\n");
                // One byte past GAME_TEXT_SIZE_LIMIT. The extra bytes are zeros.
                fs::resize_file(c.file, GAME_TEXT_SIZE_LIMIT + 1);
            }
            std::optional<Result<PreparedInstance>> cmd;
            // Fails if preparation waits on the listed file instead of returning.
            ASSERT_TRUE(test::ends_without_waiting([&] { cmd = prepare(); }, {c.file})) << what << ": waited";
            const std::string& error = fifo ? c.fifo_error : c.huge_error;
            EXPECT_EQ(cmd->ok() ? "" : cmd->error(), error) << what;
            if (fifo) {
                EXPECT_TRUE(fs::is_fifo(fs::symlink_status(c.file))) << what << " is left as it is";
            } else {
                EXPECT_EQ(fs::file_size(c.file), GAME_TEXT_SIZE_LIMIT + 1) << what << " is left as it is";
            }
        }
        fs::remove(c.file);
        if (!original.empty()) write_all(c.file, original);
    }
}

TEST_F(Instance, WithoutParentNoLoaderConfigIsTouched) {
    // A version without a parent leaves the loader configuration alone: no fml.toml is created.
    write_all(layout_.version_json, R"({"id":"neoforge-21.1.251","mainClass":"M","libraries":[]})");
    ASSERT_TRUE(prepare().ok());
    EXPECT_FALSE(fs::exists(inst() / "config/fml.toml"));
}

// A parent that is missing or not JSON is ignored, and its libraries are simply left off the
// command line. A parent that is not valid UTF-8 stops preparation.
TEST_F(Instance, ParentVersionIsOptionalButMustBeReadableWhenPresent) {
    auto has_parent_library = [](const LaunchCommand& c) {
        // authlib-6.0.54.jar comes only from the parent fixture, so its presence shows whether the
        // parent was used.
        for (const auto& a : c.argv)
            if (a.find("authlib-6.0.54.jar") != std::string::npos) return true;
        return false;
    };
    auto with_parent = prepare();
    ASSERT_TRUE(with_parent.ok());
    EXPECT_TRUE(has_parent_library(with_parent->command));

    write_all(game() / "versions/1.21.1/1.21.1.json", "{not json");
    auto invalid = prepare();
    ASSERT_TRUE(invalid.ok()) << invalid.error();
    EXPECT_FALSE(has_parent_library(invalid->command));

    fs::remove(game() / "versions/1.21.1/1.21.1.json");
    auto missing = prepare();
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(has_parent_library(missing->command));

    // This is not valid UTF-8. Unlike the malformed JSON above, it fails the whole preparation.
    write_all(game() / "versions/1.21.1/1.21.1.json", "{\"id\":\"\xff\"}");
    auto unreadable = prepare();
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error(), "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace vk
