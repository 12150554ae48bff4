#include "services/game_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include <sys/stat.h>

#include "common/files.h"
#include "fake_app_handle.h"
#include "loopback_world.h"
#include "scoped_env.h"
#include "services/app_state.h"
#include "services/store.h"

namespace fs = std::filesystem;

namespace vk {
namespace {

// A player's machine in a temporary folder: XDG_DATA_HOME inside it, a data folder, a store.
class GameFolder : public ::testing::Test {
protected:
    GameFolder()
        : xdg_("XDG_DATA_HOME", (tmp_.path() / "share").string()),
          state_(std::make_shared<AppState>(StoreShape{})),
          app_(tmp_.path() / "share" / "community.velkoran.launcher", state_) {}

    fs::path default_dir() const { return tmp_.path() / "share" / "Velkoran Launcher" / "game"; }
    void put(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        ASSERT_TRUE(write_file_atomic(p, text));
    }
    std::optional<std::string> stored_game_dir() {
        return state_->store.with([](StoreShape& s) { return s.settings.gameDir; });
    }
    DialogPick local(const fs::path& p) { return DialogPick{p, "file://" + p.string()}; }

    test::TempDir tmp_;
    test::ScopedEnv xdg_;
    std::shared_ptr<AppState> state_;
    test::FakeAppHandle app_;
};

TEST_F(GameFolder, PickedRootsGetAFolderOfTheirOwn) {
    struct Case {
        const char* picked;
        const char* target;
    } cases[] = {
        {"/", "/Velkoran/game"},
        {"/mnt/C:", "/mnt/C:/Velkoran/game"},
        {"/mnt/C:/", "/mnt/C:/Velkoran/game"},
        {"/home/p/Games", "/home/p/Games"},
    };
    for (const auto& c : cases) EXPECT_EQ(game_dir_for_pick(c.picked), fs::path(c.target)) << c.picked;
}

TEST_F(GameFolder, PickStoresCreatesAndAnswersTheFolder) {
    const fs::path chosen = tmp_.path() / "Games";
    app_.dialog_answers.push_back(local(chosen));
    auto picked = app_pick_game_dir(app_, *state_);
    ASSERT_TRUE(picked);
    EXPECT_EQ(**picked, chosen.string());
    EXPECT_TRUE(fs::is_directory(chosen));
    EXPECT_EQ(stored_game_dir(), chosen.string());
    EXPECT_EQ(*app_get_game_dir(app_), chosen.string());
    EXPECT_TRUE(fs::exists(app_.app_data_dir().value() / "launcher.json"));

    // Cancelled: nothing changes. Not a local file: refused.
    auto cancelled = app_pick_game_dir(app_, *state_);
    ASSERT_TRUE(cancelled);
    EXPECT_FALSE(*cancelled);
    app_.dialog_answers.push_back(DialogPick{std::nullopt, "sftp://host/games"});
    auto remote = app_pick_game_dir(app_, *state_);
    ASSERT_FALSE(remote);
    EXPECT_EQ(remote.error(), "Некорректный путь");
    EXPECT_EQ(stored_game_dir(), chosen.string());

    // A path longer than any text the store takes is refused before anything is made.
    const fs::path deep = tmp_.path() / std::string(STORE_TEXT_LIMIT, 'd');
    app_.dialog_answers.push_back(local(deep));
    auto too_long = app_pick_game_dir(app_, *state_);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), "Слишком длинное поле `gameDir`: больше 65536 байт");
    EXPECT_EQ(stored_game_dir(), chosen.string());
    EXPECT_EQ(load_store_file(app_.app_data_dir().value() / "launcher.json").settings.gameDir, chosen.string());

    // Reset answers the default folder without creating it.
    EXPECT_EQ(*app_reset_game_dir(app_, *state_), default_dir().string());
    EXPECT_EQ(stored_game_dir(), std::nullopt);
    EXPECT_EQ(*app_get_game_dir(app_), default_dir().string());
    EXPECT_FALSE(fs::exists(default_dir()));
}

TEST_F(GameFolder, MigrationRefusalsInOrder) {
    put(default_dir() / "mods" / "a.jar", "jar");
    const fs::path stranger = tmp_.path() / "stranger";
    put(stranger / "mods" / "b.jar", "jar");
    struct Case {
        fs::path src;
        fs::path dst;
        const char* error;  // null: succeeds
    } cases[] = {
        {tmp_.path() / "missing", tmp_.path() / "x", nullptr},
        {default_dir(), default_dir() / ".", nullptr},
        {stranger, tmp_.path() / "new", "Исходная папка не является директорией игры Velkoran"},
        {default_dir(), tmp_.path() / "My Windows-Games",
         "Выбранная папка является системной и не может использоваться для установки игры"},
        {default_dir(), tmp_.path() / "PROGRAM FILES" / "x",
         "Выбранная папка является системной и не может использоваться для установки игры"},
        {default_dir(), default_dir() / "inside", "Папка назначения находится внутри исходной папки"},
    };
    for (const auto& c : cases) {
        auto r = app_migrate_game_dir(app_, *state_, c.src.string(), c.dst.string());
        if (c.error) {
            ASSERT_FALSE(r) << c.src << " -> " << c.dst;
            EXPECT_EQ(r.error(), c.error);
        } else {
            EXPECT_TRUE(r) << r.error();
        }
    }
    EXPECT_FALSE(fs::exists(tmp_.path() / "x"));
    EXPECT_FALSE(fs::exists(tmp_.path() / "new"));
    EXPECT_FALSE(fs::exists(default_dir() / "inside")) << "a refused target is not created";
}

TEST_F(GameFolder, ATargetInsideTheSourceIsRefusedBeforeAnythingIsCreated) {
    put(default_dir() / "mods" / "a.jar", "jar");
    fs::create_directory_symlink(default_dir(), tmp_.path() / "link");
    for (const fs::path& dst : {default_dir() / "a" / "b" / "c", tmp_.path() / "link" / "nested",
                                default_dir() / "mods" / ".." / "deep" / "er"}) {
        auto r = app_migrate_game_dir(app_, *state_, default_dir().string(), dst.string());
        ASSERT_FALSE(r) << dst;
        EXPECT_EQ(r.error(), "Папка назначения находится внутри исходной папки");
    }
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(default_dir()))
        names.push_back(fs::relative(e.path(), default_dir()).string());
    EXPECT_EQ(names, std::vector<std::string>({"mods", "mods/a.jar"}));
}

TEST_F(GameFolder, SameFolderIsComparedComponentByComponent) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"/srv/game", "/srv/game/", true},   {"/srv/game//", "/srv//game", true},
        {"/srv/./game/.", "/srv/game", true}, {"srv/game/", "srv/game", true},
        {"/srv/game", "/srv/gam", false},     {"/srv/game", "/srv/game/..", false},
        {"/srv/game", "srv/game", false},     {"./game", "game", false},
        {"/", "//", true},
    };
    for (const auto& c : cases) EXPECT_EQ(same_folder(c.a, c.b), c.same) << c.a << " vs " << c.b;

    // The same folder written with a trailing "/" is no move: it succeeds at once, before the
    // source is checked for being a game folder at all.
    const fs::path stranger = tmp_.path() / "stranger";
    put(stranger / "mods" / "b.jar", "jar");
    for (const std::string& dst : {stranger.string() + "/", stranger.string() + "//.", stranger.string()}) {
        auto r = app_migrate_game_dir(app_, *state_, stranger.string(), dst);
        EXPECT_TRUE(r) << dst << ": " << r.error();
    }
    EXPECT_FALSE(app_migrate_game_dir(app_, *state_, stranger.string(), stranger.string() + "/.."));
}

TEST_F(GameFolder, OpeningTheGameFolderCreatesItFirst) {
    struct Case {
        std::optional<std::string> stored;
        fs::path expected;
    } cases[] = {
        {std::nullopt, default_dir()},
        {"  " + (tmp_.path() / "chosen" / "game").string() + " ", tmp_.path() / "chosen" / "game"},
    };
    for (const auto& c : cases) {
        state_->store.with([&](StoreShape& s) { s.settings.gameDir = c.stored; });
        ASSERT_FALSE(fs::exists(c.expected));
        app_.opened.clear();
        EXPECT_TRUE(app_open_game_dir(app_));
        EXPECT_EQ(app_.opened, std::vector<std::string>{c.expected.string()});
        EXPECT_TRUE(fs::is_directory(c.expected));
    }
}

TEST_F(GameFolder, MoveAfterAPickCopiesFromTheFolderInUseBefore) {
    // The player had chosen their own folder, then picks another one and moves the game there.
    const fs::path first = tmp_.path() / "first";
    put(first / "mods" / "a.jar", "jar-a");
    app_.dialog_answers.push_back(local(first));
    ASSERT_TRUE(app_pick_game_dir(app_, *state_));
    const fs::path second = tmp_.path() / "second";
    app_.dialog_answers.push_back(local(second));
    ASSERT_TRUE(app_pick_game_dir(app_, *state_));

    auto moved = app_migrate_game_dir(app_, *state_, first.string(), second.string());
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(read_file(second / "mods" / "a.jar").value(), "jar-a");
    EXPECT_TRUE(fs::exists(first / "mods" / "a.jar"));  // the source stays

    // A source given through a link to a game folder is the same folder.
    fs::create_directory_symlink(second, tmp_.path() / "link");
    EXPECT_TRUE(app_migrate_game_dir(app_, *state_, (tmp_.path() / "link").string(), (tmp_.path() / "third").string()));
    EXPECT_TRUE(fs::exists(tmp_.path() / "third" / "mods" / "a.jar"));
}

// A move holds both folders for every launcher while it copies: another launcher's launch in
// either one waits for the end of the copy, and no copy starts into or out of a folder another
// launcher holds.
TEST_F(GameFolder, AMoveHoldsBothFoldersUntilItsCopyEnds) {
    constexpr int kFiles = 400;
    for (int i = 0; i < kFiles; ++i) put(default_dir() / "mods" / ("m" + std::to_string(i) + ".jar"), "jar");
    const fs::path dst = tmp_.path() / "moved";
    auto copied = [&] {
        std::error_code ec;
        int n = 0;
        for (fs::directory_iterator it(dst / "mods", ec), end; !ec && it != end; it.increment(ec)) ++n;
        return n;
    };
    std::atomic<bool> done{false};
    Status moved;
    std::thread mover([&] {
        moved = app_migrate_game_dir(app_, *state_, default_dir().string(), dst.string());
        done = true;
    });
    // A folder found free after the copy had begun and before it was over.
    int free_while_copying = 0;
    while (!done) {
        const int before = copied();
        const bool free = !game_folder_locked(default_dir()) || !game_folder_locked(dst);
        if (free && before > 0 && copied() < kFiles) ++free_while_copying;
    }
    mover.join();
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(copied(), kFiles);
    EXPECT_EQ(free_while_copying, 0);
    EXPECT_FALSE(game_folder_locked(default_dir()));
    EXPECT_FALSE(game_folder_locked(dst));

    // Either folder held elsewhere refuses the move before anything is copied; a target that is
    // the source itself through a link has nothing to copy and is not refused by the move's own hold.
    fs::remove_all(dst);
    fs::create_directory_symlink(default_dir(), tmp_.path() / "same");
    const fs::path other = tmp_.path() / "other";
    fs::create_directories(other);
    for (const fs::path& held : {default_dir(), other}) {
        SCOPED_TRACE(held);
        auto lock = lock_game_folder(held);
        ASSERT_TRUE(lock && lock->fd() >= 0);
        auto refused = app_migrate_game_dir(app_, *state_, default_dir().string(), (held == other ? other : dst).string());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Игра уже запущена");
        EXPECT_FALSE(fs::exists(dst / "mods"));
        EXPECT_FALSE(fs::exists(other / "mods"));
    }
    EXPECT_TRUE(app_migrate_game_dir(app_, *state_, default_dir().string(), (tmp_.path() / "same").string()));
}

TEST_F(GameFolder, SomethingElseAtTheLockNameNeitherHoldsUpNorGuardsALaunch) {
    // A FIFO or a link at the lock's name: the launch goes ahead unguarded, nothing waits, and a
    // link never makes the launcher create or lock the file it points to.
    // The held lock of another folder, reached through a link, neither refuses nor takes it.
    const fs::path outside = tmp_.path() / "outside";
    const fs::path other = tmp_.path() / "other";
    for (const std::string kind : {"fifo", "dangling link", "link to a file", "link to a held lock", "folder"}) {
        SCOPED_TRACE(kind);
        fs::remove_all(default_dir());
        fs::remove_all(outside);
        fs::remove_all(other);
        fs::create_directories(default_dir());
        const fs::path name = default_dir() / std::string(kGameFolderLockName);
        std::optional<GameFolderLock> held;
        if (kind == "fifo") {
            ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
        } else if (kind == "folder") {
            fs::create_directory(name);
        } else if (kind == "link to a held lock") {
            held = lock_game_folder(other);
            ASSERT_TRUE(held && held->fd() >= 0);
            fs::create_symlink(other / std::string(kGameFolderLockName), name);
        } else {
            if (kind == "link to a file") put(outside, "");
            fs::create_symlink(outside, name);
        }
        auto lock = lock_game_folder(default_dir());
        ASSERT_TRUE(lock.has_value());
        EXPECT_LT(lock->fd(), 0);
        EXPECT_FALSE(game_folder_locked(default_dir()));
        EXPECT_EQ(fs::exists(outside), kind == "link to a file");
        if (held) {
            EXPECT_TRUE(game_folder_locked(other));
        }
    }
}

}  // namespace
}  // namespace vk
