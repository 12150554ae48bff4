#include "personal/skin_accounts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/base64.h"
#include "common/files.h"
#include "common/json.h"
#include "community_site.h"
#include "fake_app_handle.h"
#include "loopback_world.h"
#include "personal/skins.h"
#include "quiet_window.h"
#include "services/app_state.h"
#include "services/store.h"
#include "shell/dispatcher.h"
#include "waiting.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::CommunitySite;
using test::letter_picture;
using test::ShownSkin;
using test::UploadAnswer;
using K = SkinChange::Kind;

SkinChange change(K kind, std::string model, std::optional<std::string> file = std::nullopt) {
    SkinChange c;
    c.kind = kind;
    c.model = std::move(model);
    c.file = std::move(file);
    return c;
}

// ----- the record ---------------------------------------------------------------------------------

TEST(SkinRecord, AChangeOnTopOfTheOneStillWaitingLeavesWhatTheLauncherShows) {
    const SkinAccount steve{"http://site", "Steve"};
    struct Case {
        std::string name;
        std::vector<SkinChange> changes;
        bool first_taken;  // the site took the first change before the rest came
        SkinChange last;   // kind, model, file of what waits at the end
    };
    const auto pic = [](const char* file, const char* model = "default") { return change(K::picture, model, file); };
    const std::vector<Case> cases = {
        {"a model goes with the waiting picture", {pic("a.png"), change(K::model, "slim")}, false,
         pic("a.png", "slim")},
        {"a model follows the waiting reset", {change(K::reset, "classic"), change(K::model, "slim")}, false,
         change(K::reset, "slim")},
        {"a model replaces a model", {change(K::model, "slim"), change(K::model, "default")}, false,
         change(K::model, "default")},
        {"a picture replaces a reset and its model",
         {change(K::reset, "classic"), change(K::model, "slim"), pic("b.png")}, false, pic("b.png")},
        {"a reset replaces a picture", {pic("a.png", "slim"), change(K::reset, "classic")}, false,
         change(K::reset, "classic")},
        {"a model after a taken picture goes alone", {pic("a.png"), change(K::model, "slim")}, true,
         change(K::model, "slim")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SkinRecord r;
        for (std::size_t i = 0; i < c.changes.size(); ++i) {
            r.record_change(steve, c.changes[i]);
            if (i == 0 && c.first_taken) r.find(steve)->taken = true;
        }
        const SkinChange* w = r.waiting(steve);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->kind, c.last.kind);
        EXPECT_EQ(w->model, c.last.model);
        EXPECT_EQ(w->file, c.last.file);
        EXPECT_EQ(w->id, c.changes.size()) << "every change has a newer id";
        EXPECT_EQ(r.accounts.size(), 1u);
    }
}

TEST(SkinRecord, AtMostSixteenAccountsAndANewOnePushesOutTheOldestTheSiteHas) {
    SkinRecord r;
    const auto account = [](int i) { return SkinAccount{"http://site", "p" + std::to_string(i)}; };
    for (int i = 0; i < static_cast<int>(kMaxSkinAccounts); ++i) r.record_change(account(i), change(K::model, "slim"));
    ASSERT_EQ(r.accounts.size(), kMaxSkinAccounts);
    r.find(account(5))->taken = true;
    r.find(account(9))->taken = true;

    // One past the bound: the oldest entry the site already has goes, then the next one.
    r.record_change(account(16), change(K::model, "slim"));
    EXPECT_EQ(r.accounts.size(), kMaxSkinAccounts);
    EXPECT_EQ(r.find(account(5)), nullptr);
    EXPECT_NE(r.find(account(9)), nullptr);
    r.record_change(account(17), change(K::model, "slim"));
    EXPECT_EQ(r.find(account(9)), nullptr);
    // With every entry waiting, the oldest waiting one goes.
    r.record_change(account(18), change(K::model, "slim"));
    EXPECT_EQ(r.find(account(0)), nullptr);
    EXPECT_NE(r.find(account(1)), nullptr);
    EXPECT_EQ(r.accounts.size(), kMaxSkinAccounts);
    // A known account takes no new place.
    r.record_change(account(18), change(K::reset, "classic"));
    EXPECT_EQ(r.accounts.size(), kMaxSkinAccounts);
}

TEST(SkinRecord, TheFileReadsBackAndAnythingElseReadsAsEmpty) {
    SkinRecord r;
    r.holder = SkinAccount{"http://site/", "Игрок \"1\""};
    r.record_change(SkinAccount{"http://site/", "a"}, change(K::picture, "slim", "skin-1.png"));
    r.record_change(SkinAccount{"http://other", "a"}, change(K::reset, "default"));
    r.record_change(SkinAccount{"http://site/", "b"}, change(K::model, "default"));
    r.find(SkinAccount{"http://site/", "b"})->taken = true;
    EXPECT_EQ(read_skin_record_text(skin_record_text(r)), r);

    for (const std::string& text : {std::string(""), std::string("[]"), std::string("{"), std::string("null"),
                                    std::string(R"({"holder":7,"accounts":{}})")}) {
        EXPECT_EQ(read_skin_record_text(text), SkinRecord{}) << text;
    }
    // Entries that cannot be used are left out; the ids never go back.
    const SkinRecord partial = read_skin_record_text(
        R"({"holder":null,"lastId":2,"accounts":[{"authUrl":"u","nick":"n","kind":"picture","model":"slim","file":null,"id":9,"taken":false},)"
        R"({"authUrl":"u","nick":"m","kind":"other","model":"slim","file":null,"id":3,"taken":false},)"
        R"({"authUrl":"u","nick":"k","kind":"model","model":"slim","file":null,"id":5,"taken":true}]})");
    ASSERT_EQ(partial.accounts.size(), 1u);
    EXPECT_EQ(partial.accounts[0].account.nick, "k");
    EXPECT_EQ(partial.last_id, 5u);
}

TEST(SkinRecord, TextsAtTheLimitAreKeptAndOnePastIsNot) {
    test::TempDir dir;
    test::FakeAppHandle app(dir / "data");
    const std::string at(kSkinAccountTextLimit, '\x01');
    const std::string past(kSkinAccountTextLimit + 1, 'x');
    ASSERT_TRUE(change_skin_record(app, [&](SkinRecord& r) {
        for (int i = 0; i < static_cast<int>(kMaxSkinAccounts); ++i)
            r.record_change(SkinAccount{at, at.substr(0, at.size() - 2) + std::to_string(10 + i)},
                            change(K::model, "slim"));
        r.holder = SkinAccount{at, at};
        return true;
    }));
    // The widest record there can be is read back whole.
    const SkinRecord widest = read_skin_record(app);
    EXPECT_EQ(widest.accounts.size(), kMaxSkinAccounts);
    EXPECT_EQ(widest.holder, (SkinAccount{at, at}));
    EXPECT_LE(fs::file_size(dir / "data" / "skins" / kSkinRecordFile), SKIN_RECORD_SIZE_LIMIT);

    ASSERT_TRUE(change_skin_record(app, [&](SkinRecord& r) {
        r.record_change(SkinAccount{"u", past}, change(K::model, "slim"));
        r.holder = SkinAccount{past, "n"};
        return true;
    }));
    SkinRecord after = read_skin_record(app);
    EXPECT_EQ(after.holder, std::nullopt);
    EXPECT_EQ(after.find(SkinAccount{"u", past}), nullptr);
}

TEST(SkinRecord, ChangesFromManyProcessesAtOnceAreNeverLost) {
    test::TempDir dir;
    test::FakeAppHandle app(dir / "data");
    constexpr int kProcesses = 4, kChanges = 50;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (int i = 0; i < kChanges; ++i) {
                const bool ok = change_skin_record(app, [&](SkinRecord& r) {
                    r.record_change(SkinAccount{"u", "p" + std::to_string(p)}, change(K::model, "slim"));
                    return true;
                });
                if (!ok) ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const SkinRecord r = read_skin_record(app);
    EXPECT_EQ(r.last_id, static_cast<std::uint64_t>(kProcesses * kChanges));
    EXPECT_EQ(r.accounts.size(), static_cast<std::size_t>(kProcesses));
}

// ----- sequences across restarts ------------------------------------------------------------------

// One launcher process on a data folder: its state is what launcher.json held when it started.
struct Launcher {
    test::FakeAppHandle app;
    std::shared_ptr<AppState> state;
    test::QuietWindow window;

    Launcher(const fs::path& data, const fs::path& game, const std::string& site) : app(data) {
        StoreShape s = load_store_file(data / "launcher.json");
        if (s.lastVersion.empty()) s.lastVersion = default_last_version();
        normalize_settings(s.settings);
        s.settings.authUrl = site;
        s.settings.gameDir = game.string();
        state = std::make_shared<AppState>(std::move(s));
        app.set_state(state);
    }
    ~Launcher() { (void)wait_for_site_requests(*state, std::chrono::seconds(30)); }

    std::string send(const std::string& name, const std::string& args = "{}") {
        auto answer = shell::dispatch_command(app, shell::CommandCall{name, args, window});
        return answer && answer->ok ? answer->text : "error";
    }
};

std::string login_args(const std::string& nick) { return R"({"nick":")" + nick + R"(","password":"p"})"; }
std::string picture_args(char letter) {
    return R"({"payload":{"dataUrl":"data:image/png;base64,)" + base64::encode(letter_picture(letter)) +
           R"(","model":"default"}})";
}

// How the site fails the uploads while it fails them.
enum class Failing { refused, closed, held };

struct World {
    CommunitySite site;
    test::TempDir dir;
    fs::path data = dir / "data";
    fs::path game = dir / "game";
    Failing failing = Failing::refused;
    // Every process started; an ended one may still be sending (the update's restart).
    std::vector<std::unique_ptr<Launcher>> launchers;

    Launcher& now() { return *launchers.back(); }

    // The launcher ends as a closed window does (its site requests get a moment, not more), and
    // a new one starts on the same folder and restores the session, as the page does at start.
    void restart() {
        if (!launchers.empty()) (void)finish_site_requests(now().app, *now().state, std::chrono::milliseconds(300));
        launchers.push_back(std::make_unique<Launcher>(data, game, site.origin()));
        now().send("auth_restore");
    }

    void fail_uploads() {
        switch (failing) {
            case Failing::refused: site.script_uploads(std::vector<UploadAnswer>(12, UploadAnswer::refused(500))); break;
            case Failing::closed: site.script_uploads(std::vector<UploadAnswer>(12, UploadAnswer::closed())); break;
            case Failing::held: site.script_uploads({UploadAnswer::held()}); break;
        }
    }

    // The site takes everything from now on; every launcher has sent what it could.
    void heal() {
        site.script_uploads({});
        site.release();
        for (auto& l : launchers) ASSERT_TRUE(wait_for_site_requests(*l->state, std::chrono::seconds(30)));
    }

    bool logged(const std::string& line) {
        const auto log = site.log();
        return std::find(log.begin(), log.end(), line) != log.end();
    }

    // Alice, whose site picture is X, signs in and chooses Y, whose upload `y` keeps on its way;
    // answers that launcher, which the next restart leaves ending with Y still on its way.
    Launcher& alice_sends_y(UploadAnswer y) {
        site.keep_skin("Alice", ShownSkin{base64::encode(letter_picture('X')), "classic"});
        restart();
        (void)now().send("auth_login", login_args("Alice"));
        EXPECT_TRUE(wait_for_site_requests(*now().state, std::chrono::seconds(30)));
        site.script_uploads({std::move(y)});
        (void)now().send("skin_set", picture_args('Y'));
        EXPECT_TRUE(test::eventually([&] { return logged("upload tok-1 Y/classic gated Y"); }));
        return now();
    }

    // What the running launcher shows.
    ShownSkin shown() {
        const std::optional<Skin> skin = now().state->store.copy().skin;
        if (!skin) return ShownSkin{};
        std::optional<std::string> picture;
        if (skin->file) {
            auto bytes = read_file(data / "skins" / *skin->file);
            picture = base64::encode(bytes ? *bytes : std::string("<missing>"));
        }
        return ShownSkin{picture, skin->model == "slim" ? "slim" : "classic"};
    }
};

struct Step {
    std::string name;
    std::function<void(World&)> run;
};

Step login(const std::string& nick) {
    return {"login " + nick, [nick](World& w) { ASSERT_NE(w.now().send("auth_login", login_args(nick)), "error"); }};
}
const Step kLogout{"logout", [](World& w) { w.now().send("auth_logout"); }};
const Step kFailUploads{"uploads fail", [](World& w) { w.fail_uploads(); }};
Step set_picture(char letter) {
    return {std::string("picture ") + letter, [letter](World& w) { w.now().send("skin_set", picture_args(letter)); }};
}
const Step kSlim{"model slim", [](World& w) { w.now().send("skin_set_model", R"({"model":"slim"})"); }};
const Step kReset{"reset", [](World& w) { w.now().send("skin_reset"); }};
const Step kFailFetch{"the next fetch fails", [](World& w) { w.site.fail_fetches(1); }};
// Lets the requests of the running launcher finish, so the next step starts after them.
const Step kSettle{"settle", [](World& w) {
                       if (w.failing == Failing::held) return;
                       ASSERT_TRUE(wait_for_site_requests(*w.now().state, std::chrono::seconds(30)));
                   }};

TEST(SkinAcrossRestarts, AChangeShortOfTheSiteIsNeverLostNorAnotherAccountsPictureKept) {
    const std::string x = base64::encode(letter_picture('X'));
    const std::string y = base64::encode(letter_picture('Y'));
    const std::string z = base64::encode(letter_picture('Z'));
    struct Case {
        std::string name;
        std::vector<Step> steps;
        ShownSkin shown;  // by the launcher at the end, with the session of the last sign-in
        ShownSkin alice;  // at the site at the end
        ShownSkin bob;
    };
    const std::vector<Case> cases = {
        {"a picture the site did not take",
         {login("Alice"), kSettle, kFailUploads, set_picture('Y'), kSettle},
         {y, "classic"}, {y, "classic"}, {z, "slim"}},
        {"a model the site did not take",
         {login("Alice"), kSettle, kFailUploads, kSlim, kSettle},
         {x, "slim"}, {x, "slim"}, {z, "slim"}},
        {"a picture, then another account in between",
         {login("Alice"), kSettle, kFailUploads, set_picture('Y'), kSettle, kLogout, login("Bob"), kSettle, kLogout,
          login("Alice"), kSettle},
         {y, "classic"}, {y, "classic"}, {z, "slim"}},
        {"a reset, then another account in between",
         {login("Alice"), kSettle, kFailUploads, kReset, kSettle, kLogout, login("Bob"), kSettle, kLogout,
          login("Alice"), kSettle},
         {}, {}, {z, "slim"}},
        // Bob has no skin at the site: Alice's slim picture is not his, even after his first
        // fetch failed.
        {"the previous account's picture",
         {login("Alice"), kSettle, kLogout, kFailFetch, login("Bob"), kSettle},
         {}, {x, "slim"}, {}},
    };
    for (const Failing failing : {Failing::refused, Failing::closed, Failing::held}) {
        for (const auto& c : cases) {
            // A restart after any one step, and none at all.
            for (std::size_t restart_after = 0; restart_after <= c.steps.size(); ++restart_after) {
                SCOPED_TRACE(c.name + ", failing " + std::to_string(static_cast<int>(failing)) +
                             ", restart after step " + std::to_string(restart_after));
                World w;
                w.failing = failing;
                const bool bob_has_none = c.name == "the previous account's picture";
                w.site.keep_skin("Alice", ShownSkin{x, bob_has_none ? "slim" : "classic"});
                if (!bob_has_none) w.site.keep_skin("Bob", ShownSkin{z, "slim"});
                w.restart();
                for (std::size_t i = 0; i < c.steps.size(); ++i) {
                    c.steps[i].run(w);
                    if (i + 1 == restart_after) w.restart();
                }
                // The site takes everything again; the next start sends and fetches what is due.
                w.heal();
                w.restart();
                w.heal();
                EXPECT_EQ(w.shown(), c.shown);
                EXPECT_EQ(w.site.skin("Alice"), c.alice);
                EXPECT_EQ(w.site.skin("Bob"), c.bob);
                w.launchers.clear();
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

// The update's restart while an upload is slow: the old launcher still waits for the site's
// answer to a picture or a reset when the player picks a model and closes the window. The new
// launcher must neither fetch the site's older picture over that change nor lose it when the site
// finally refuses the slow upload.
TEST(SkinAcrossRestarts, AModelChosenWhileAChangeIsOnItsWayKeepsThatChangeForTheNextLauncher) {
    const std::string x = base64::encode(letter_picture('X'));
    const std::string y = base64::encode(letter_picture('Y'));
    struct Case {
        std::string name;
        Step first;
        ShownSkin shown;  // by the launchers and at the site: the picture of the first step, slim
    };
    const std::vector<Case> cases = {
        {"a picture on its way", set_picture('Y'), {y, "slim"}},
        {"a reset on its way", kReset, {std::nullopt, "slim"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.site.keep_skin("Alice", ShownSkin{x, "classic"});
        w.restart();
        login("Alice").run(w);
        ASSERT_TRUE(wait_for_site_requests(*w.now().state, std::chrono::seconds(30)));
        // The site takes the upload's bytes slowly and then refuses them.
        w.site.script_uploads({UploadAnswer::held_refused(500)});
        c.first.run(w);
        ASSERT_TRUE(test::eventually([&] {
            for (const auto& line : w.site.log())
                if (line.ends_with("held refused 500")) return true;
            return false;
        }));
        kSlim.run(w);
        EXPECT_EQ(w.shown(), c.shown);

        // The old launcher still waits for the site when the new one starts.
        w.restart();
        ASSERT_TRUE(wait_for_site_requests(*w.now().state, std::chrono::seconds(30)));
        EXPECT_EQ(w.shown(), c.shown) << "the new launcher kept the player's change";

        // The slow upload is refused at last; the next start sends what is still due.
        w.heal();
        w.restart();
        w.heal();
        EXPECT_EQ(w.shown(), c.shown) << "the change is still the launcher's";
        EXPECT_EQ(w.site.skin("Alice"), c.shown) << "the change reached the site";
    }
}

// Whatever stands where the skin record or its lock belongs, a skin change answers without
// waiting, reaches the site and is still the launcher's after a restart.
TEST(SkinAcrossRestarts, AChangeReachesTheSiteWhateverStandsWhereTheRecordOrItsLockBelongs) {
    const std::string x = base64::encode(letter_picture('X'));
    const std::string y = base64::encode(letter_picture('Y'));
    struct Case {
        std::string name;
        std::function<void(const fs::path& skins, const fs::path& outside)> plant;
    };
    const auto fifo = [](const char* name) {
        return [name](const fs::path& skins, const fs::path&) { ASSERT_EQ(::mkfifo((skins / name).c_str(), 0600), 0); };
    };
    const auto folder = [](const char* name) {
        return [name](const fs::path& skins, const fs::path&) { fs::create_directory(skins / name); };
    };
    const auto link = [](const char* name) {
        return [name](const fs::path& skins, const fs::path& outside) {
            ASSERT_TRUE(write_file_atomic(outside, "theirs", 0644).ok());
            fs::create_symlink(outside, skins / name);
        };
    };
    const auto dangling = [](const char* name) {
        return [name](const fs::path& skins, const fs::path& outside) { fs::create_symlink(outside, skins / name); };
    };
    const std::vector<Case> cases = {
        {"the record is a FIFO", fifo(kSkinRecordFile)},
        {"the record is a folder", folder(kSkinRecordFile)},
        {"the record is a link", link(kSkinRecordFile)},
        {"the record is a huge file",
         [](const fs::path& skins, const fs::path&) {
             ASSERT_TRUE(write_file_atomic(skins / kSkinRecordFile, std::string(SKIN_RECORD_SIZE_LIMIT + 1, ' '), 0644)
                             .ok());
         }},
        {"the lock is a FIFO", fifo(kSkinRecordLock)},
        {"the lock is a folder", folder(kSkinRecordLock)},
        {"the lock is a link", link(kSkinRecordLock)},
        {"the lock is a dangling link", dangling(kSkinRecordLock)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.site.keep_skin("Alice", ShownSkin{x, "classic"});
        w.restart();
        login("Alice").run(w);
        ASSERT_TRUE(wait_for_site_requests(*w.now().state, std::chrono::seconds(30)));
        const fs::path skins = w.data / "skins";
        const fs::path outside = w.dir / "outside";
        fs::remove(skins / kSkinRecordFile);
        fs::remove(skins / kSkinRecordLock);
        c.plant(skins, outside);

        std::atomic<bool> answered{false};
        std::thread command([&] {
            set_picture('Y').run(w);
            answered = true;
        });
        const bool done = test::eventually([&] { return answered.load(); });
        if (!done) {
            // Let the command go so the test can end: the planted thing is taken away.
            fs::remove_all(skins / kSkinRecordFile);
            fs::remove_all(skins / kSkinRecordLock);
        }
        command.join();
        EXPECT_TRUE(done) << "the command waited on what stands there";
        ASSERT_TRUE(wait_for_site_requests(*w.now().state, std::chrono::seconds(30)));
        EXPECT_EQ(w.shown(), (ShownSkin{y, "classic"}));
        EXPECT_EQ(w.site.skin("Alice"), (ShownSkin{y, "classic"})) << "the change reached the site";

        w.restart();
        ASSERT_TRUE(wait_for_site_requests(*w.now().state, std::chrono::seconds(30)));
        EXPECT_EQ(w.shown(), (ShownSkin{y, "classic"})) << "after a restart";
        w.launchers.clear();
    }
}

// A record's picture names a file in the skins folder, as the launcher wrote it; a name that leads
// out of the folder is nobody's picture: nothing outside the folder is shown, put into the game or
// sent to the site.
TEST(SkinAcrossRestarts, ARecordedPictureOutsideTheSkinsFolderIsNeverReadNorSent) {
    const std::string x = base64::encode(letter_picture('X'));
    for (const std::string name : {"../outside.png", "/absolute-outside.png"}) {
        SCOPED_TRACE(name);
        World w;
        w.site.keep_skin("Alice", ShownSkin{x, "classic"});
        const fs::path outside = name.starts_with("/") ? w.dir / "absolute-outside.png" : w.data / "outside.png";
        const std::string file = name.starts_with("/") ? outside.string() : name;
        ASSERT_TRUE(create_dir_all(w.data / "skins"));
        ASSERT_TRUE(write_file_atomic(outside, letter_picture('S'), 0644).ok());
        ASSERT_TRUE(write_file_atomic(w.data / "skins" / kSkinRecordFile,
                                      R"({"holder":null,"lastId":1,"accounts":[{"authUrl":")" + w.site.origin() +
                                          R"(","nick":"Alice","kind":"picture","model":"slim","file":)" +
                                          json::Value(file).dump(false) + R"(,"id":1,"taken":false}]})",
                                      0644)
                        .ok());
        w.restart();
        login("Alice").run(w);
        ASSERT_TRUE(wait_for_site_requests(*w.now().state, std::chrono::seconds(30)));
        for (const auto& line : w.site.log()) EXPECT_EQ(line.find(" S/"), std::string::npos) << line;
        EXPECT_EQ(w.site.skin("Alice"), (ShownSkin{x, "classic"}));
        const auto game_picture = read_file(w.game / "quickskin" / "skins" / "velkoran-skin.png");
        EXPECT_FALSE(game_picture && *game_picture == letter_picture('S')) << "the outside file went into the game";
        w.launchers.clear();
    }
}

// The update's restart: the old launcher's upload of Y reaches the site only after the new
// launcher's W did, and its answer comes before W's. The site must end with W, which the new
// launcher shows.
TEST(SkinAcrossRestarts, AnOlderChangeLandingAfterANewerOneFromAnotherLauncherSendsTheNewerAgain) {
    const std::string y = base64::encode(letter_picture('Y'));
    const std::string w_picture = base64::encode(letter_picture('W'));
    World w;
    Launcher& old = w.alice_sends_y(UploadAnswer::gated("Y", true));
    const auto has = [&](const std::string& line) { return w.logged(line); };

    // The new launcher sends the waiting Y itself, then the player chooses W, which the site takes
    // at once but answers late.
    w.restart();
    ASSERT_TRUE(wait_for_site_requests(*w.now().state, std::chrono::seconds(30)));
    EXPECT_EQ(w.shown(), (ShownSkin{y, "classic"}));
    w.site.script_uploads({UploadAnswer::gated("W", false)});
    set_picture('W').run(w);
    ASSERT_TRUE(test::eventually([&] { return has("upload tok-1 W/classic gated W"); }));

    // The old Y lands now and is answered first; W's answer comes after.
    w.site.open_gate("Y");
    ASSERT_TRUE(wait_for_site_requests(*old.state, std::chrono::seconds(30)));
    EXPECT_EQ(w.site.skin("Alice"), (ShownSkin{y, "classic"}));
    w.site.open_gate("W");
    ASSERT_TRUE(wait_for_site_requests(*w.now().state, std::chrono::seconds(30)));
    EXPECT_EQ(w.site.skin("Alice"), (ShownSkin{w_picture, "classic"}));
    EXPECT_EQ(w.shown(), (ShownSkin{w_picture, "classic"}));
    EXPECT_EQ(read_skin_record(w.now().app).waiting(SkinAccount{w.site.origin(), "Alice"}), nullptr);
}


// A record the disk refused is kept for the process; once the disk takes files again, the record
// and every change since must be back on disk, where the next launcher and a second process read
// them.
TEST(SkinAcrossRestarts, ARecordKeptInMemoryGoesBackToDiskOnceTheDiskTakesItAgain) {
    const std::string x = base64::encode(letter_picture('X'));
    World w;
    w.site.keep_skin("Alice", ShownSkin{x, "classic"});
    w.restart();
    login("Alice").run(w);
    ASSERT_TRUE(wait_for_site_requests(*w.now().state, std::chrono::seconds(30)));
    const fs::path record = w.data / "skins" / kSkinRecordFile;
    fs::remove(record);
    fs::create_directory(record);

    w.fail_uploads();
    set_picture('Y').run(w);
    kSettle.run(w);
    // The disk takes the record again; the player makes one more change the site does not take.
    fs::remove_all(record);
    set_picture('W').run(w);
    kSettle.run(w);
    const std::string w_picture = base64::encode(letter_picture('W'));
    EXPECT_EQ(w.shown(), (ShownSkin{w_picture, "classic"}));

    const auto text = read_file(record);
    ASSERT_TRUE(static_cast<bool>(text)) << "the skin record never reached the disk again";
    const SkinRecord on_disk = read_skin_record_text(*text);
    const SkinChange* waiting = on_disk.waiting(SkinAccount{w.site.origin(), "Alice"});
    ASSERT_NE(waiting, nullptr) << "the change short of the site is only in this process's memory";
    ASSERT_TRUE(waiting->file.has_value());
    const auto file = read_file(w.data / "skins" / *waiting->file);
    EXPECT_TRUE(file && *file == letter_picture('W'));
    w.launchers.clear();
}

// The quickskin mod's settings after a sequence: the model the launcher shows.
std::string game_model(World& w) {
    const auto text = read_file(w.game / "config" / "quickskin-client.json");
    if (!text) return "<missing>";
    const auto value = json::parse(*text, json::Positions::Drop);
    const json::Value* model = value && value->is_object() ? value->find("activeModelType") : nullptr;
    return model && model->is_string() ? model->as_string() : "<none>";
}

// An account whose site has no skin signs in while another account's picture is held: the default
// picture replaces it with the model the player chose for this account, whether or not that model
// reached the site before the fetch; the game folder gets what the launcher shows.
TEST(SkinAcrossRestarts, NoSkinAtTheSiteKeepsTheAccountsOwnModelInTheLauncherAndTheGame) {
    const std::string z = base64::encode(letter_picture('Z'));
    for (const bool model_reaches_site_first : {false, true}) {
        SCOPED_TRACE(model_reaches_site_first ? "the model reached the site before the fetch"
                                              : "the model is still short of the site at the fetch");
        World w;
        fs::create_directories(w.game / "config");
        w.site.keep_skin("Bob", ShownSkin{z, "classic"});
        w.restart();
        login("Bob").run(w);
        kSettle.run(w);
        kLogout.run(w);
        // Alice's first fetch fails: Bob's picture is still held while she chooses the slim model.
        kFailFetch.run(w);
        login("Alice").run(w);
        kSettle.run(w);
        ASSERT_EQ(w.shown(), (ShownSkin{z, "classic"}));
        if (!model_reaches_site_first) w.fail_uploads();
        kSlim.run(w);
        kSettle.run(w);
        kLogout.run(w);
        login("Alice").run(w);
        kSettle.run(w);
        EXPECT_EQ(w.shown(), (ShownSkin{std::nullopt, "slim"})) << "right after the fetch";
        EXPECT_EQ(game_model(w), "slim") << "the game's model is not the one the launcher shows";

        w.heal();
        w.restart();
        w.heal();
        EXPECT_EQ(w.site.skin("Alice"), (ShownSkin{std::nullopt, "slim"}));
        EXPECT_EQ(w.shown(), (ShownSkin{std::nullopt, "slim"})) << "the launcher dropped the model the site took";
        w.launchers.clear();
    }
}

// The update's restart with two uploads of one account at the site at once: the old launcher's
// Y and the new launcher's later W land and are answered in every order the site allows. The site
// ends with W, which the new launcher shows, and nothing is left waiting.
TEST(SkinAcrossRestarts, TwoLaunchersUploadsLandingAndAnsweredInAnyOrderLeaveTheNewestAtTheSite) {
    const std::string y = base64::encode(letter_picture('Y'));
    const std::string w_picture = base64::encode(letter_picture('W'));
    struct Case {
        std::string name;
        bool y_lands_at_open;            // else the old Y lands as it arrives, before W
        std::vector<std::string> opens;  // the gates, in order
        // After the first answer, before the second gate opens (in the new launcher).
        std::vector<Step> between;
        bool sign_in_at_end;  // the player signs in again after both answers
    };
    const std::vector<Case> cases = {
        {"Y lands last and is answered first", true, {"Y", "W"}, {}, false},
        {"W is answered before Y lands", true, {"W", "Y"}, {}, false},
        {"Y landed first and is answered last", false, {"W", "Y"}, {}, false},
        {"Y landed first and is answered first", false, {"Y", "W"}, {}, false},
        {"W is answered, the player signs out, then Y lands, then the player signs in", true, {"W", "Y"},
         {kLogout}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        Launcher& old = w.alice_sends_y(UploadAnswer::gated("Y", c.y_lands_at_open));
        const auto has = [&](const std::string& line) { return w.logged(line); };

        w.restart();
        ASSERT_TRUE(wait_for_site_requests(*w.now().state, std::chrono::seconds(30)));
        w.site.script_uploads({UploadAnswer::gated("W", false)});
        set_picture('W').run(w);
        ASSERT_TRUE(test::eventually([&] { return has("upload tok-1 W/classic gated W"); }));

        const std::string first = c.opens[0], second = c.opens[1];
        w.site.open_gate(first);
        ASSERT_TRUE(test::eventually([&] { return has("upload tok-1 " + first + "/classic answered"); }));
        if (first == "W") {
            ASSERT_TRUE(wait_for_site_requests(*w.now().state, std::chrono::seconds(30)));
        }
        for (const auto& step : c.between) {
            step.run(w);
            ASSERT_TRUE(wait_for_site_requests(*w.now().state, std::chrono::seconds(30)));
        }
        w.site.open_gate(second);
        ASSERT_TRUE(wait_for_site_requests(*old.state, std::chrono::seconds(30)));
        ASSERT_TRUE(wait_for_site_requests(*w.now().state, std::chrono::seconds(30)));
        if (c.sign_in_at_end) {
            login("Alice").run(w);
            ASSERT_TRUE(wait_for_site_requests(*w.now().state, std::chrono::seconds(30)));
        }
        ASSERT_TRUE(wait_for_site_requests(*old.state, std::chrono::seconds(30)));
        EXPECT_EQ(w.site.skin("Alice"), (ShownSkin{w_picture, "classic"})) << "while Alice is signed in";
        EXPECT_EQ(w.shown(), (ShownSkin{w_picture, "classic"}));
        EXPECT_EQ(read_skin_record(w.now().app).waiting(SkinAccount{w.site.origin(), "Alice"}), nullptr);
        w.launchers.clear();
    }
}


// As above, but the player signs out and in again in the new launcher after W was answered and
// before the old launcher's Y lands: the session the old launcher sent Y under is over. The site
// must still end with W while Alice is signed in, and nothing may stay waiting.
TEST(SkinAcrossRestarts, AnOlderUploadLandingAfterItsSessionEndedStillLeavesTheNewestAtTheSite) {
    const std::string w_picture = base64::encode(letter_picture('W'));
    World w;
    Launcher& old = w.alice_sends_y(UploadAnswer::gated("Y", true));

    w.restart();
    ASSERT_TRUE(wait_for_site_requests(*w.now().state, std::chrono::seconds(30)));
    set_picture('W').run(w);
    ASSERT_TRUE(wait_for_site_requests(*w.now().state, std::chrono::seconds(30)));
    ASSERT_EQ(w.site.skin("Alice"), (ShownSkin{w_picture, "classic"}));
    kLogout.run(w);
    login("Alice").run(w);
    ASSERT_TRUE(wait_for_site_requests(*w.now().state, std::chrono::seconds(30)));

    // The old Y lands and is answered now; Alice is signed in under her new session.
    w.site.open_gate("Y");
    ASSERT_TRUE(wait_for_site_requests(*old.state, std::chrono::seconds(30)));
    ASSERT_TRUE(wait_for_site_requests(*w.now().state, std::chrono::seconds(30)));
    EXPECT_EQ(w.shown(), (ShownSkin{w_picture, "classic"}));
    EXPECT_EQ(w.site.skin("Alice"), (ShownSkin{w_picture, "classic"})) << "the site kept the older picture";
    EXPECT_EQ(read_skin_record(w.now().app).waiting(SkinAccount{w.site.origin(), "Alice"}), nullptr)
        << "W waits for a later session although Alice is signed in";
    w.launchers.clear();
}


// The pictures both skin mods read in the game folder.
struct GamePictures {
    std::optional<std::string> quickskin, vkskin;
    std::string hash;  // quickskin-client.json's activeSkinHash
};
GamePictures game_pictures(World& w) {
    GamePictures out;
    if (auto b = read_file(w.game / "quickskin" / "skins" / "velkoran-skin.png")) out.quickskin = *b;
    if (auto b = read_file(w.game / "vkskin-skins" / "velkoran-skin.png")) out.vkskin = *b;
    if (auto text = read_file(w.game / "config" / "quickskin-client.json")) {
        auto value = json::parse(*text, json::Positions::Drop);
        if (const json::Value* h = value && value->is_object() ? value->find("activeSkinHash") : nullptr;
            h && h->is_string())
            out.hash = h->as_string();
    }
    return out;
}

// When a sign-in shows the account's own change instead of another account's picture, neither
// skin mod in the game folder is left with the other account's picture: the community's own mod
// reads vkskin-skins/velkoran-skin.png whatever quickskin's settings say.
TEST(SkinAcrossRestarts, TheGameFolderNeverKeepsAnotherAccountsPictureAfterASignIn) {
    const std::string x = base64::encode(letter_picture('X'));
    const std::string z = base64::encode(letter_picture('Z'));
    const Step heal_uploads{"uploads heal", [](World& w) { w.site.script_uploads({}); }};
    struct Case {
        std::string name;
        std::vector<Step> steps;
        ShownSkin shown;
    };
    const std::vector<Case> cases = {
        {"Alice's reset waits while Bob's picture is in the game",
         {login("Alice"), kSettle, kFailUploads, kReset, kSettle, kLogout, login("Bob"), kSettle, kLogout,
          login("Alice"), kSettle},
         {}},
        {"Alice's reset reaches the site after Bob's picture was in the game",
         {login("Alice"), kSettle, kFailUploads, kReset, kSettle, kLogout, login("Bob"), kSettle, kLogout,
          heal_uploads, login("Alice"), kSettle},
         {}},
        {"Alice has no skin at the site after Bob's picture was in the game",
         {login("Alice"), kSettle, kReset, kSettle, kLogout, login("Bob"), kSettle, kLogout, login("Alice"), kSettle},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        fs::create_directories(w.game / "config");
        w.site.keep_skin("Alice", ShownSkin{x, "classic"});
        w.site.keep_skin("Bob", ShownSkin{z, "slim"});
        w.restart();
        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.name);
            step.run(w);
        }
        ASSERT_EQ(w.shown(), c.shown);
        const GamePictures game = game_pictures(w);
        EXPECT_NE(game.vkskin, std::optional(letter_picture('Z'))) << "the community mod shows Bob's picture";
        // quickskin picks its picture by the hash; an empty one shows none.
        EXPECT_FALSE(game.quickskin == letter_picture('Z') && !game.hash.empty()) << "quickskin shows Bob's picture";
        w.launchers.clear();
    }
}


// Another launcher process on the same folders. It is started (forked) before this process keeps
// any skin record in memory, waits, and runs its steps in a launcher of its own when told.
class OtherLauncher {
public:
    // `steps` answers whether its steps went as expected.
    OtherLauncher(World& w, std::function<bool(Launcher&)> steps) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[1]);
            char go = 0;
            if (::read(fds[0], &go, 1) != 1) ::_exit(2);
            bool ok = false;
            {
                Launcher other(w.data, w.game, w.site.origin());
                ok = steps(other) && wait_for_site_requests(*other.state, std::chrono::seconds(30));
            }
            ::_exit(ok ? 0 : 1);
        }
        ::close(fds[0]);
        to_child_ = fds[1];
    }
    ~OtherLauncher() {
        if (to_child_ >= 0) ::close(to_child_);
        if (pid_ > 0 && !ran_) (void)::waitpid(pid_, nullptr, 0);
    }
    // Runs the steps and waits for that launcher to end; true when they went as expected.
    bool run() {
        ran_ = true;
        if (pid_ <= 0 || ::write(to_child_, "x", 1) != 1) return false;
        int status = 0;
        return ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    bool ran_ = false;
};

// A record this process kept in memory while the disk refused it goes back to disk later; what
// another launcher wrote to the disk in between (a change still short of the site, the account
// whose picture the game folder now holds) must not be overwritten by that older copy, not even
// by a launcher that only reads the record.
TEST(SkinAcrossRestarts, ARecordKeptInMemoryNeverOverwritesWhatAnotherLauncherWroteSince) {
    const std::string z = base64::encode(letter_picture('Z'));
    const std::string w_picture = base64::encode(letter_picture('W'));
    struct Case {
        std::string name;
        std::function<bool(Launcher&)> other;  // in the other launcher, once the disk takes files
        std::function<void(World&)> then;      // in this launcher afterwards
        std::function<void(World&)> check;
    };
    const std::vector<Case> cases = {
        {"the other launcher signs Bob in and puts his picture into the game",
         [](Launcher& l) { return l.send("auth_login", login_args("Bob")) != "error"; },
         [](World& w) {
             // This launcher still has Alice signed in; she signs out and in again.
             kLogout.run(w);
             login("Alice").run(w);
             kSettle.run(w);
         },
         [](World& w) {
             ASSERT_EQ(w.shown(), ShownSkin{}) << "Alice has no skin at the site";
             const GamePictures game = game_pictures(w);
             EXPECT_NE(game.vkskin, std::optional(letter_picture('Z'))) << "the community mod shows Bob's picture";
             EXPECT_FALSE(game.quickskin == letter_picture('Z') && !game.hash.empty()) << "quickskin shows Bob's picture";
         }},
        {"the other launcher records Alice's picture W, which the site refuses",
         [](Launcher& l) {
             return l.send("auth_login", login_args("Alice")) != "error" &&
                    wait_for_site_requests(*l.state, std::chrono::seconds(30)) &&
                    l.send("skin_set", picture_args('W')) != "error";
         },
         [](World& w) {
             // This launcher only reads the record.
             (void)read_skin_record(w.now().app);
             w.heal();
             w.restart();
             w.heal();
         },
         [w_picture](World& w) {
             EXPECT_EQ(w.site.skin("Alice"), (ShownSkin{w_picture, "classic"})) << "the player's W never reached the site";
             EXPECT_EQ(w.shown(), (ShownSkin{w_picture, "classic"}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        fs::create_directories(w.game / "config");
        w.site.keep_skin("Bob", ShownSkin{z, "slim"});
        OtherLauncher other(w, c.other);

        w.restart();
        login("Alice").run(w);
        kSettle.run(w);
        // The disk refuses the record while Alice resets her skin, which the site takes.
        const fs::path record = w.data / "skins" / kSkinRecordFile;
        fs::remove(record);
        fs::create_directory(record);
        kReset.run(w);
        kSettle.run(w);
        fs::remove_all(record);

        w.fail_uploads();
        ASSERT_TRUE(other.run());
        w.site.script_uploads({});
        c.then(w);
        c.check(w);
        w.launchers.clear();
    }
}

// A reset with a model chosen after it leaves the site without a picture and with that model; the
// launcher showed that model for the account. When the account signs in over another account's
// picture, the launcher and the game keep that model, as the site does.
TEST(SkinAcrossRestarts, AResetWithAModelAfterItKeepsThatModelWhenAnotherAccountsPictureGivesWay) {
    const std::string x = base64::encode(letter_picture('X'));
    const std::string z = base64::encode(letter_picture('Z'));
    World w;
    fs::create_directories(w.game / "config");
    w.site.keep_skin("Alice", ShownSkin{x, "classic"});
    w.site.keep_skin("Bob", ShownSkin{z, "classic"});
    w.restart();
    login("Alice").run(w);
    kSettle.run(w);
    // The reset is still short of the site when the player picks the slim model.
    w.fail_uploads();
    kReset.run(w);
    kSlim.run(w);
    kSettle.run(w);
    w.site.script_uploads({});
    // The sign-out sends both first.
    kLogout.run(w);
    kSettle.run(w);
    ASSERT_EQ(w.site.skin("Alice"), (ShownSkin{std::nullopt, "slim"}));
    login("Bob").run(w);
    kSettle.run(w);
    ASSERT_EQ(w.shown(), (ShownSkin{z, "classic"}));
    kLogout.run(w);
    login("Alice").run(w);
    kSettle.run(w);
    EXPECT_EQ(w.shown(), (ShownSkin{std::nullopt, "slim"})) << "the site keeps the slim model";
    EXPECT_EQ(game_model(w), "slim");
    EXPECT_EQ(w.site.skin("Alice"), (ShownSkin{std::nullopt, "slim"}));
}

// The picture of Alice's change short of the site is gone from the skins folder when she signs in
// over Bob's picture, and the site has no skin of hers: the launcher shows the default picture,
// and the game folder must not keep Bob's.
TEST(SkinAcrossRestarts, AWaitingPictureWhoseFileIsGoneLeavesNoOtherAccountsPictureInTheGame) {
    const std::string z = base64::encode(letter_picture('Z'));
    World w;
    fs::create_directories(w.game / "config");
    w.site.keep_skin("Bob", ShownSkin{z, "slim"});
    w.restart();
    login("Alice").run(w);
    kSettle.run(w);
    w.fail_uploads();
    set_picture('Y').run(w);
    kSettle.run(w);
    kLogout.run(w);
    kSettle.run(w);
    login("Bob").run(w);
    kSettle.run(w);
    ASSERT_EQ(w.shown(), (ShownSkin{z, "slim"}));
    kLogout.run(w);
    w.site.script_uploads({});
    const SkinRecord record = read_skin_record(w.now().app);
    const SkinChange* waiting = record.waiting(SkinAccount{w.site.origin(), "Alice"});
    ASSERT_NE(waiting, nullptr);
    ASSERT_TRUE(waiting->file.has_value());
    fs::remove(w.data / "skins" / *waiting->file);

    login("Alice").run(w);
    kSettle.run(w);
    // What skin_get answers the page.
    const auto shown = json::parse(w.now().send("skin_get"), json::Positions::Drop);
    ASSERT_TRUE(shown && shown->is_object() && shown->find("pngBase64"));
    const GamePictures game = game_pictures(w);
    EXPECT_NE(game.vkskin, std::optional(letter_picture('Z'))) << "the community mod shows Bob's picture";
    EXPECT_FALSE(game.quickskin == letter_picture('Z') && !game.hash.empty()) << "quickskin shows Bob's picture";
    EXPECT_NE(shown->find("pngBase64")->as_string(), z) << "the launcher shows Bob's picture";
    w.launchers.clear();
}

// A folder whose files can be read but which takes no new file (as a full or read-only disk):
// it is made immutable for the scope, where the file system and the user allow it.
class RefusingFolder {
public:
    explicit RefusingFolder(const fs::path& dir) : dir_(dir) { ok_ = set(true); }
    ~RefusingFolder() { lift(); }
    bool ok() const { return ok_; }
    void lift() {
        if (ok_) (void)set(false);
        ok_ = false;
    }

private:
    bool set(bool on) {
        const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        if (!done || !on) return done;
        // The folder must really refuse a new file.
        const fs::path probe = dir_ / ".probe";
        const int p = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (p >= 0) {
            ::close(p);
            ::unlink(probe.c_str());
            return false;
        }
        return true;
    }
    fs::path dir_;
    bool ok_ = false;
};

std::size_t count_logged(World& w, const std::string& line) {
    const auto log = w.site.log();
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), line));
}

// While the skins folder can be read but takes no new file, what this process learns about a
// change already on disk (that the site took it, that its picture is gone) is kept in memory.
// The disk's copy of that change was set at the same moment; it must not undo what the process
// learnt, so the taken change is neither sent again nor stands in the way of the site's skin.
TEST(SkinAcrossRestarts, WhatTheProcessLearntAboutAChangeOnDiskHoldsWhileTheDiskRefusesWrites) {
    const std::string x = base64::encode(letter_picture('X'));
    struct Case {
        std::string name;
        Step change;  // made while the site refuses it; then the disk refuses writes
        Step before_sign_in;
        std::function<void(World&)> check;
    };
    const std::vector<Case> cases = {
        {"the site takes Alice's slim model at the sign-out", kSlim, {"nothing", [](World&) {}},
         [](World& w) {
             EXPECT_EQ(w.site.skin("Alice").model, "slim");
             const auto log = w.site.log();
             EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                     [](const std::string& l) {
                                         return l.find("model slim") != std::string::npos &&
                                                l.find("refused") == std::string::npos;
                                     }),
                       1)
                 << "the model the site took went again";
         }},
        {"the picture of Alice's change Y is gone before she signs in", set_picture('Y'),
         {"Y's file is removed",
          [](World& w) {
              const SkinRecord r = read_skin_record(w.now().app);
              const SkinChange* y = r.waiting(SkinAccount{w.site.origin(), "Alice"});
              ASSERT_NE(y, nullptr);
              ASSERT_TRUE(y->file.has_value());
              // Removing a file is still allowed where adding one is not (a full disk).
              ASSERT_EQ(::unlink((w.data / "skins" / *y->file).c_str()), 0);
          }},
         [x](World& w) {
             EXPECT_EQ(w.shown(), (ShownSkin{x, "classic"}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.site.keep_skin("Alice", ShownSkin{x, "classic"});
        w.restart();
        login("Alice").run(w);
        kSettle.run(w);
        w.fail_uploads();
        c.change.run(w);
        kSettle.run(w);
        kLogout.run(w);
        kSettle.run(w);
        c.before_sign_in.run(w);
        // Removing the file is done; from now on the folder takes no new file.
        RefusingFolder refusing(w.data / "skins");
        if (!refusing.ok()) GTEST_SKIP() << "the skins folder cannot be made to refuse new files here";
        w.site.script_uploads({});
        // The first sign-in sends the change still short of the site, or finds it cannot go; the
        // second only fetches.
        login("Alice").run(w);
        kSettle.run(w);
        kLogout.run(w);
        kSettle.run(w);
        login("Alice").run(w);
        kSettle.run(w);
        EXPECT_EQ(read_skin_record(w.now().app).waiting(SkinAccount{w.site.origin(), "Alice"}), nullptr)
            << "a change the site took or that can never go still waits";
        c.check(w);
        refusing.lift();
        w.launchers.clear();
    }
}

// This process keeps Alice's reset in memory while the disk refuses it and sends it; before the
// site's answer comes, the disk takes files again and another launcher records a change. The
// number this process's reset gets when laid over the disk again must not make the answer settle
// another change, nor leave the reset waiting after the site took it.
TEST(SkinAcrossRestarts, AChangeSentFromMemorySettlesItselfWhateverAnotherLauncherRecordedMeanwhile) {
    const std::string x = base64::encode(letter_picture('X'));
    struct Case {
        std::string name;
        std::function<bool(Launcher&)> other;
        std::function<void(World&)> check;
    };
    const std::vector<Case> cases = {
        {"the other launcher records Alice's slim model, which the site refuses",
         [](Launcher& l) {
             return l.send("auth_login", login_args("Alice")) != "error" &&
                    wait_for_site_requests(*l.state, std::chrono::seconds(30)) &&
                    l.send("skin_set_model", R"({"model":"slim"})") != "error";
         },
         [](World& w) {
             EXPECT_NE(read_skin_record(w.now().app).waiting(SkinAccount{w.site.origin(), "Alice"}), nullptr)
                 << "Alice's slim model, refused by the site, is marked as taken";
             w.heal();
             w.restart();
             w.heal();
             EXPECT_EQ(w.site.skin("Alice"), (ShownSkin{std::nullopt, "slim"})) << "the slim model was lost";
         }},
        {"the other launcher records Bob's slim model, which the site refuses",
         [](Launcher& l) {
             return l.send("auth_login", login_args("Bob")) != "error" &&
                    wait_for_site_requests(*l.state, std::chrono::seconds(30)) &&
                    l.send("skin_set_model", R"({"model":"slim"})") != "error";
         },
         [](World& w) {
             const SkinRecord r = read_skin_record(w.now().app);
             EXPECT_EQ(r.waiting(SkinAccount{w.site.origin(), "Alice"}), nullptr)
                 << "Alice's reset, which the site took, still waits";
             EXPECT_EQ(w.site.skin("Alice"), ShownSkin{});
             w.heal();
             w.restart();
             w.heal();
             EXPECT_EQ(count_logged(w, "upload tok-1 reset held"), 1u);
             const auto log = w.site.log();
             EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                     [](const std::string& l) { return l.find(" reset") != std::string::npos; }),
                       1)
                 << "the reset the site took went again";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.site.keep_skin("Alice", ShownSkin{x, "classic"});
        OtherLauncher other(w, c.other);
        w.restart();
        login("Alice").run(w);
        kSettle.run(w);
        {
            RefusingFolder refusing(w.data / "skins");
            if (!refusing.ok()) GTEST_SKIP() << "the skins folder cannot be made to refuse new files here";
            w.site.script_uploads({UploadAnswer::held()});
            kReset.run(w);
            ASSERT_TRUE(test::eventually([&] { return w.logged("upload tok-1 reset held"); }));
        }
        w.fail_uploads();
        ASSERT_TRUE(other.run());
        w.site.script_uploads({});
        w.site.release();
        ASSERT_TRUE(wait_for_site_requests(*w.now().state, std::chrono::seconds(30)));
        c.check(w);
        w.launchers.clear();
    }
}

}  // namespace
}  // namespace vk
