/*
 * Tests the skin code end to end: fetching the site's skin after a sign-in, writing the picture
 * into the launcher's data folder and the game folder, editing the game's two skin config JSON
 * files, and uploading a skin to the site. The fixture builds an AppState whose auth URL is a
 * loopback site and whose game folder sits in a temp dir, and gives it to a fake app handle. Each
 * test calls fetch_site_skin, apply_skin_to_game, push_skin_to_site or change_skin_record. It then
 * checks the requests the loopback site recorded, the files on disk, the stored skin and the
 * events the app emitted.
 */
#include "personal/skins.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/files.h"
#include "common/hash.h"
#include "fake_app_handle.h"
#include "loopback_world.h"
#include "no_wait.h"
#include "personal/backgrounds.h"
#include "personal/default_skin.h"
#include "personal/skin_choice.h"
#include "services/app_state.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::FakeAppHandle;
using test::LoopbackServer;
using test::Reply;
using test::TempDir;

// The eight-byte PNG file signature; the tests show a body must begin with it to be taken as a
// picture.
const std::string kSignature("\x89PNG\r\n\x1a\n", 8);
// 108 bytes in all (8 of signature plus 100 filler), well above the 24-byte minimum shown in
// OnlyASuccessfulPngAnswerChangesAnything.
const std::string kPng = kSignature + std::string(100, '\x01');

// Each test gets a fresh loopback site, temp dir, fake app handle with its data folder at
// dir/data, and store.
class SkinsTest : public ::testing::Test {
protected:
    // The starting store is the baseline that refusal cases compare against: auth URL at the
    // loopback site, game folder at dir/game (not created yet), skin default/own.png.
    SkinsTest() {
        StoreShape s;
        s.settings.authUrl = site.origin();
        s.settings.gameDir = game.string();
        s.skin = Skin{"default", "own.png"};
        state = std::make_shared<AppState>(s);
        app.set_state(state);
    }

    // "<missing>" stands for an absent or unreadable file, so one EXPECT_EQ can check both content
    // and absence.
    std::string game_file(const std::string& rel) const {
        auto r = read_file(game / rel);
        return r ? *r : "<missing>";
    }
    // A snapshot of the store's skin, taken from a copy of the whole store.
    std::optional<Skin> stored_skin() { return state->store.copy().skin; }

    // The fetch after a sign-in of `nick` at `auth_url`, with that session stored as the sign-in
    // leaves it.
    void fetch(const std::string& auth_url, const std::string& nick) {
        // The session is stored before the fetch because fetch_site_skin compares it with the
        // session it is given; the table test shows that a signed-out store, or another token,
        // means no request and no change.
        state->store.with([&](StoreShape& s) {
            s.settings.authUrl = auth_url;
            s.auth = AuthState{"tok", nick, "uuid"};
        });
        fetch_site_skin(app, *state, SiteSession{auth_url, "tok", nick});
    }

    // Puts `record` in place of the skin record.
    void set_record(const SkinRecord& record) {
        // The lambda replaces the whole record and returns true to mark it changed; since ASSERT
        // sits in a void helper, a failure ends only this helper, and the test goes on.
        ASSERT_TRUE(change_skin_record(app, [&](SkinRecord& r) {
            r = record;
            return true;
        }));
    }

    // Member order matters: game and app are built from dir, so dir must stay declared above them.
    test::ScopedEndpoints scope;
    LoopbackServer site;
    TempDir dir;
    fs::path game = dir / "game";
    FakeAppHandle app{dir / "data"};
    // Created in the constructor and handed to app there, so the app and the tests see the same
    // store.
    std::shared_ptr<AppState> state;
};

// ----- the site's skin after a sign-in ------------------------------------------------------

TEST_F(SkinsTest, FetchTakesThePictureWritesItEverywhereAndStoresTheChoice) {
    // The config folder must exist for quickskin-client.json to be written;
    // MissingConfigFolderIsNotCreated shows it is never made.
    fs::create_directories(game / "config");
    Reply png = Reply::ok(kPng, "image/png");
    // A lowercase header name and an uppercase value still give the "slim" model, so neither name
    // nor value is matched by case.
    png.headers.push_back({"x-skin-model", "SLIM"});
    site.route("GET", "/api/profile/skin", png);

    // Trailing slashes on the auth URL do not change the request path, and the whole nick,
    // non-ASCII bytes and reserved characters alike, is percent-encoded into one nick parameter
    // (space as %20, & as %26, = as %3D).
    fetch(site.origin() + "///", "Игрок one&two=3#4/5?");

    auto sent = site.requests_for("/api/profile/skin");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, "nick=%D0%98%D0%B3%D1%80%D0%BE%D0%BA%20one%26two%3D3%234%2F5%3F");
    // The GET carries neither a User-Agent nor a Content-Type header.
    EXPECT_FALSE(sent[0].header("User-Agent").has_value());
    EXPECT_FALSE(sent[0].header("Content-Type").has_value());

    // One picture lands in three places: data/skins/site-skin.png for the launcher and the same
    // fixed file name under both game skin folders.
    EXPECT_EQ(read_file(dir / "data" / "skins" / "site-skin.png").value(), kPng);
    EXPECT_EQ(game_file("quickskin/skins/velkoran-skin.png"), kPng);
    EXPECT_EQ(game_file("vkskin-skins/velkoran-skin.png"), kPng);
    const std::string sha1 = hash::sha1_hex(kPng);
    // The client config gets sorted keys, a two-space indent and the picture's SHA-1 in hex as its
    // active hash.
    EXPECT_EQ(game_file("config/quickskin-client.json"),
              "{\n  \"activeModelType\": \"slim\",\n  \"activeSkinHash\": \"" + sha1 + "\"\n}");
    EXPECT_EQ(stored_skin(), (Skin{"slim", "site-skin.png"}));
    // The choice is kept in memory and also saved to launcher.json.
    EXPECT_EQ(load_store_file(dir / "data" / "launcher.json").skin, (Skin{"slim", "site-skin.png"}));
}

// Only a header equal to "slim", ignoring case, gives slim; absence, an empty value, a prefix, a
// longer word or inner spaces all give "default".
TEST_F(SkinsTest, ModelHeaderMustBeExactlySlimInAnyCase) {
    struct Case {
        std::optional<std::string> header;
        std::string model;
    };
    const std::vector<Case> cases = {
        {"slim", "slim"}, {"Slim", "slim"}, {"sLIM", "slim"},       {std::nullopt, "default"},
        {"", "default"},  {"slim2", "default"}, {"sli", "default"}, {"classic", "default"},
        {"s lim", "default"},
    };
    for (const auto& c : cases) {
        Reply png = Reply::ok(kPng, "image/png");
        // This time the header name is given in another case than in the first test.
        if (c.header) png.headers.push_back({"X-Skin-Model", *c.header});
        site.route("GET", "/api/profile/skin", png);
        // Clearing the skin first makes each case's stored value come from this fetch alone.
        state->store.with([](StoreShape& s) { s.skin.reset(); });
        fetch(site.origin(), "p");
        EXPECT_EQ(stored_skin(), (Skin{c.model, "site-skin.png"})) << c.header.value_or("<none>");
    }
}

TEST_F(SkinsTest, OnlyASuccessfulPngAnswerChangesAnything) {
    // A real PNG well within size, refused only because the status is 404.
    Reply big_404 = Reply::ok(kPng + std::string(5000, 'x'), "image/png");
    big_404.status = 404;
    // Refused bodies include a 23-byte body one byte below the minimum, bodies without the
    // signature, a 500, a connection closed after 20 body bytes or before any answer, and a
    // picture one byte over BACKGROUND_SIZE_LIMIT.
    const std::vector<Reply> refused = {
        Reply::ok(kSignature + std::string(15, 'x'), "image/png"),  // 23 bytes
        Reply::ok(std::string(20, 'x'), "image/png"),
        Reply::html_page(),
        Reply::json(R"({"error":"no skin for this nick, and a long enough explanation"})"),
        big_404,
        Reply::status_only(500),
        Reply::closed_in_body(kPng, 20),
        Reply::closed_before_answer(),
        // Stored, it would never be read back from the skins folder.
        Reply::ok(kSignature + std::string(BACKGROUND_SIZE_LIMIT + 1 - kSignature.size(), 'x'), "image/png"),
    };
    for (const auto& reply : refused) {
        site.route("GET", "/api/profile/skin", reply);
        // Each refused answer is fetched in turn; none may leave a trace before the next.
        fetch(site.origin(), "p");
    }
    // Every refused answer was still requested exactly once, so the refusal comes from the answer
    // and not from skipping the request.
    EXPECT_EQ(site.request_count("/api/profile/skin"), refused.size());
    EXPECT_EQ(stored_skin(), (Skin{"default", "own.png"}));
    // Nothing at all is written: no skins folder, no game folder, and the store is not saved
    // either.
    EXPECT_FALSE(fs::exists(dir / "data" / "skins"));
    EXPECT_FALSE(fs::exists(game));
    EXPECT_FALSE(fs::exists(dir / "data" / "launcher.json"));

    // 24 bytes that start with the signature are enough.
    site.route("GET", "/api/profile/skin", Reply::ok(kSignature + std::string(16, 'x'), "image/png"));
    // No model header, so the model stays "default" while the file becomes the site's.
    fetch(site.origin(), "p");
    EXPECT_EQ(stored_skin(), (Skin{"default", "site-skin.png"}));

    // The largest picture taken is the largest read back.
    const std::string largest = kSignature + std::string(BACKGROUND_SIZE_LIMIT - kSignature.size(), 'y');
    site.route("GET", "/api/profile/skin", Reply::ok(largest, "image/png"));
    fetch(site.origin(), "p");
    // current_skin reads the picture back from the skins folder as base64, so a picture of exactly
    // BACKGROUND_SIZE_LIMIT bytes survives the round trip.
    EXPECT_TRUE(current_skin(app, *state).pngBase64 == base64::encode(largest));

    // An unreachable site changes nothing either.
    test::RefusingPort nobody;
    // With the skin cleared, a still-empty result proves the failed connection stored nothing.
    state->store.with([](StoreShape& s) { s.skin.reset(); });
    fetch(nobody.origin(), "p");
    EXPECT_FALSE(stored_skin().has_value());
}

TEST_F(SkinsTest, AFetchedSkinReplacesTheChoiceOnlyForItsSessionAndWithNoChangeShortOfTheSite) {
    Reply png = Reply::ok(kPng, "image/png");
    site.route("GET", "/api/profile/skin", png);
    const SiteSession steve{site.origin(), "tok", "Steve"};
    const SkinAccount steve_account{site.origin(), "Steve"};
    // Builds a record with one pending change for `account`, with id and last_id both 7; only
    // picture changes name a file, and `taken` marks that the site has accepted the change.
    const auto with_change = [](SkinAccount account, SkinChange::Kind kind, std::string model, bool taken) {
        SkinRecord r;
        SkinChange c;
        c.kind = kind;
        c.model = std::move(model);
        if (kind == SkinChange::Kind::picture) c.file = "own.png";
        c.id = 7;
        c.taken = taken;
        r.accounts.push_back({std::move(account), c});
        r.last_id = 7;
        return r;
    };
    using K = SkinChange::Kind;
    struct Case {
        std::string name;
        std::optional<AuthState> stored;  // the session in the store when the fetch runs
        SkinRecord record;
        bool fetched;
        std::optional<Skin> after;
    };
    const AuthState signed_in{"tok", "Steve", "uuid"};
    const Skin own{"default", "own.png"};
    const Skin site_skin{"default", "site-skin.png"};
    // The site is asked only when the stored session still matches the given one and no untaken
    // picture or reset of the same origin and nick waits. A waiting reset clears the stored skin
    // with no request, and a waiting model keeps its model over the site's picture.
    const std::vector<Case> cases = {
        {"nothing waits", signed_in, {}, true, site_skin},
        {"signed out since", std::nullopt, {}, false, own},
        {"another session since", AuthState{"tok-2", "Steve", "uuid"}, {}, false, own},
        {"a picture of this account waits", signed_in, with_change(steve_account, K::picture, "default", false), false,
         own},
        {"a reset of this account waits", signed_in, with_change(steve_account, K::reset, "classic", false), false,
         std::nullopt},
        // The site's picture, with the model the player chose and the site has not taken yet.
        {"a model of this account waits", signed_in, with_change(steve_account, K::model, "slim", false), true,
         Skin{"slim", "site-skin.png"}},
        {"the site has this account's picture", signed_in, with_change(steve_account, K::picture, "slim", true), true,
         site_skin},
        {"a change of another account waits", signed_in,
         with_change(SkinAccount{site.origin(), "Alex"}, K::picture, "slim", false), true, site_skin},
        {"a change of this nick at another site waits", signed_in,
         with_change(SkinAccount{site.origin() + "/other", "Steve"}, K::picture, "slim", false), true, site_skin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state->store.with([&](StoreShape& s) {
            s.skin = own;
            s.auth = c.stored;
        });
        SkinRecord record = c.record;
        // Every record is held by Steve, so the holder check below confirms a change leaves it
        // there.
        record.holder = steve_account;
        set_record(record);
        const auto requests_before = site.request_count("/api/profile/skin");
        const auto events_before = app.events().size();
        fetch_site_skin(app, *state, steve);
        EXPECT_EQ(site.request_count("/api/profile/skin"), requests_before + (c.fetched ? 1 : 0));
        EXPECT_EQ(stored_skin(), c.after);
        // For example, the model case gives slim/site-skin.png, which differs from own, so one
        // event is expected; "signed out since" keeps own and expects none.
        const bool changed = c.after != own;
        // The game gets a picture exactly when a fetch happened.
        EXPECT_EQ(game_file("vkskin-skins/velkoran-skin.png"), c.fetched ? kPng : "<missing>");
        const auto events = app.events();
        ASSERT_EQ(events.size(), events_before + (changed ? 1 : 0));
        if (changed) {
            // The change is announced with a null payload.
            EXPECT_EQ(events.back().name + " " + events.back().payload_json, "skin:changed null");
            EXPECT_EQ(read_skin_record(app).holder, steve_account);
        }
        // Removing the game folder lets the next case's file check start from absence.
        fs::remove_all(game);
    }
}

TEST_F(SkinsTest, ASiteWithoutASkinGivesTheDefaultSkinOnlyOverAnotherAccountsPicture) {
    fs::create_directories(game / "config");
    const SkinAccount steve{site.origin(), "Steve"};
    struct Case {
        std::string name;
        Reply answer;
        std::optional<SkinAccount> holder;
        bool to_default;
    };
    // A 404 switches to the default skin only when the record's holder is another account, either
    // another nick or the same nick at another origin. This account, no holder, a 500, no answer
    // or a 2xx that is no picture leave everything as it was.
    const std::vector<Case> cases = {
        {"another account's picture", Reply::status_only(404), SkinAccount{site.origin(), "Alex"}, true},
        {"the same nick at another site", Reply::status_only(404), SkinAccount{"http://elsewhere", "Steve"}, true},
        {"this account's picture", Reply::status_only(404), steve, false},
        {"chosen signed out, or from before the record", Reply::status_only(404), std::nullopt, false},
        {"another account's, the site fails", Reply::status_only(500), SkinAccount{site.origin(), "Alex"}, false},
        {"another account's, no answer", Reply::closed_before_answer(), SkinAccount{site.origin(), "Alex"}, false},
        {"another account's, a 2xx that is no picture", Reply::json(R"({"skin":null})"),
         SkinAccount{site.origin(), "Alex"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        site.route("GET", "/api/profile/skin", c.answer);
        // The game first holds kPng as slim, so a switch to the default is visible in its files.
        apply_skin_to_game(app, kPng, "slim");
        SkinRecord record;
        record.holder = c.holder;
        set_record(record);
        const auto events_before = app.events().size();
        fetch(site.origin(), "Steve");
        // In the switching cases the game gets DEFAULT_SKIN_PNG with model "default", and the
        // stored skin is cleared.
        const std::string game_picture = c.to_default ? std::string(DEFAULT_SKIN_PNG) : kPng;
        EXPECT_EQ(stored_skin(), c.to_default ? std::nullopt : std::optional<Skin>(Skin{"default", "own.png"}));
        EXPECT_EQ(game_file("quickskin/skins/velkoran-skin.png"), game_picture);
        EXPECT_EQ(game_file("vkskin-skins/velkoran-skin.png"), game_picture);
        EXPECT_EQ(game_file("config/quickskin-client.json"),
                  "{\n  \"activeModelType\": \"" + std::string(c.to_default ? "default" : "slim") +
                      "\",\n  \"activeSkinHash\": \"" + hash::sha1_hex(game_picture) + "\"\n}");
        EXPECT_EQ(app.events().size(), events_before + (c.to_default ? 1 : 0));
        // The default skin is this account's now; a failed fetch leaves the record for the next one.
        EXPECT_EQ(read_skin_record(app).holder, c.to_default ? std::optional(steve) : c.holder);
        // The baseline choice is put back for the next case.
        state->store.with([](StoreShape& s) { s.skin = Skin{"default", "own.png"}; });
    }

    // The launcher's own default picture, when it has one, is the game's too.
    fs::create_directories(dir / "data" / "skins");
    // A default.png in the launcher's skins folder takes the place of the built-in default
    // picture.
    ASSERT_TRUE(write_file_atomic(dir / "data" / "skins" / "default.png", kSignature + "own default"));
    site.route("GET", "/api/profile/skin", Reply::status_only(404));
    SkinRecord alex;
    alex.holder = SkinAccount{site.origin(), "Alex"};
    set_record(alex);
    fetch(site.origin(), "Steve");
    EXPECT_EQ(game_file("vkskin-skins/velkoran-skin.png"), kSignature + "own default");
}

// ----- the game folder's skin files ---------------------------------------------------------

TEST_F(SkinsTest, ConfigFilesKeepOtherSettingsAndComeOutSorted) {
    fs::create_directories(game / "config");
    // Existing settings with unrelated keys, a nested object, objects inside an array and an old
    // hash.
    ASSERT_TRUE(write_file_atomic(game / "config/quickskin-client.json",
                                  R"({"zoom":1,"activeSkinHash":"old","b":{"y":1,"x":[2,{"d":1,"c":0}]}})")
                    .ok());
    ASSERT_TRUE(write_file_atomic(game / "config/skin-preferences.json",
                                  R"({"version":2,"preferences":{"aaa":{"modelType":"default"}}})")
                    .ok());
    const std::string png1 = kPng + "1";
    const std::string h1 = hash::sha1_hex(png1);
    // The first call adds a "default" entry for this picture's hash; the second overwrites that
    // same entry with "slim".
    apply_skin_to_game(app, png1, "default");
    apply_skin_to_game(app, png1, "slim");  // same picture: one entry, the later model

    // Keys come out sorted at every depth, even inside arrays; zoom and b are kept and only the
    // active hash and model change.
    EXPECT_EQ(game_file("config/quickskin-client.json"),
              "{\n  \"activeModelType\": \"slim\",\n  \"activeSkinHash\": \"" + h1 +
                  "\",\n  \"b\": {\n    \"x\": [\n      2,\n      {\n        \"c\": 0,\n        \"d\": 1\n      }\n"
                  "    ],\n    \"y\": 1\n  },\n  \"zoom\": 1\n}");
    // The new entry is keyed by the picture's hash beside the kept "aaa" entry, and version is
    // kept.
    EXPECT_EQ(game_file("config/skin-preferences.json"),
              "{\n  \"preferences\": {\n    \"aaa\": {\n      \"modelType\": \"default\"\n    },\n    \"" + h1 +
                  "\": {\n      \"modelType\": \"slim\"\n    }\n  },\n  \"version\": 2\n}");
    // Nothing of the temporary files is left beside them.
    std::vector<std::string> names;
    // Only the two config files remain, so neither temporary files nor .bak copies are left
    // behind.
    for (const auto& e : fs::directory_iterator(game / "config")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"quickskin-client.json", "skin-preferences.json"}));
}

TEST_F(SkinsTest, ConfigFilesOfOtherShapes) {
    struct Case {
        std::string client_in, client_out;  // "<missing>": no file
        std::string prefs_in, prefs_out;
    };
    // A file that is not JSON is replaced, but only after it is kept as "{name}.bak".
    const auto bak_of = [](const std::string& in) {
        // For example, "{not json" is expected back in the .bak file, while "[3,...]" parses and
        // so expects no .bak.
        return in == "<missing>" || json::parse(in) ? std::string("<missing>") : in;
    };
    const std::string png = kPng + "2";
    const std::string h = hash::sha1_hex(png);
    const std::string both = "{\n  \"activeModelType\": \"default\",\n  \"activeSkinHash\": \"" + h + "\"\n}";
    const std::string fresh_prefs = "{\n  \"preferences\": {\n    \"" + h + "\": {\n      \"modelType\": \"default\"\n    }\n  }\n}";
    // Valid client JSON that is not an object is kept; the array is only re-sorted and
    // reformatted. A prefs file that parses but has no preferences object, like "[1]" or an
    // array-valued preferences, stays byte for byte as it was. Missing or unparseable files get
    // fresh ones.
    const std::vector<Case> cases = {
        {"<missing>", both, "<missing>", fresh_prefs},
        {"[3,{\"b\":1,\"a\":2}]", "[\n  3,\n  {\n    \"a\": 2,\n    \"b\": 1\n  }\n]", "{}", "{}"},
        {"{not json", both, "[1]", "[1]"},
        {"\"text\"", "\"text\"", R"({"preferences":[]})", R"({"preferences":[]})"},
        {"{}", both, "{oops", fresh_prefs},
    };
    fs::create_directories(game / "config");
    for (const auto& c : cases) {
        const std::pair<std::string, std::string> files[] = {{"quickskin-client.json", c.client_in},
                                                             {"skin-preferences.json", c.prefs_in}};
        for (const auto& [name, text] : files) {
            // Both the file and its .bak are removed so no case inherits the previous one's files.
            fs::remove(game / "config" / name);
            fs::remove(game / "config" / (name + ".bak"));
            if (text != "<missing>") {
                ASSERT_TRUE(write_file_atomic(game / "config" / name, text).ok());
            }
        }
        apply_skin_to_game(app, png, "default");
        EXPECT_EQ(game_file("config/quickskin-client.json"), c.client_out) << c.client_in;
        EXPECT_EQ(game_file("config/skin-preferences.json"), c.prefs_out) << c.prefs_in;
        EXPECT_EQ(game_file("config/quickskin-client.json.bak"), bak_of(c.client_in)) << c.client_in;
        EXPECT_EQ(game_file("config/skin-preferences.json.bak"), bak_of(c.prefs_in)) << c.prefs_in;
    }
}

TEST_F(SkinsTest, ConfigFilesThatAreFifosOrOverTheLimitAreMovedAsideUnreadAndReplacedWithoutWaiting) {
    const std::string png = kPng + "3";
    const std::string h = hash::sha1_hex(png);
    const std::string both = "{\n  \"activeModelType\": \"slim\",\n  \"activeSkinHash\": \"" + h + "\"\n}";
    const std::string fresh_prefs = "{\n  \"preferences\": {\n    \"" + h + "\": {\n      \"modelType\": \"slim\"\n    }\n  }\n}";
    const fs::path config = game / "config";
    const std::vector<fs::path> files = {config / "quickskin-client.json", config / "skin-preferences.json"};
    // The game's own settings, past the size the launcher reads.
    const std::string big = R"({"gameKey":true,"preferences":{}})" + std::string(SKIN_CONFIG_SIZE_LIMIT, ' ');
    for (const std::string what : {"fifo", "over the limit"}) {
        fs::remove_all(config);
        fs::create_directories(config);
        for (const auto& f : files) {
            if (what == "fifo") {
                // A FIFO with no writer would block a plain open for reading.
                ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
            } else {
                ASSERT_TRUE(write_file_atomic(f, big).ok());
            }
        }
        // The apply must finish without blocking on the listed FIFOs.
        ASSERT_TRUE(test::ends_without_waiting([&] { apply_skin_to_game(app, png, "slim"); }, files))
            << what << ": waited on a FIFO";
        EXPECT_EQ(game_file("config/quickskin-client.json"), both) << what;
        EXPECT_EQ(game_file("config/skin-preferences.json"), fresh_prefs) << what;
        EXPECT_EQ(game_file("quickskin/skins/velkoran-skin.png"), png) << what;
        // In both cases the original is moved to .bak unread: a FIFO stays a FIFO (symlink_status
        // does not follow links), and the oversized file keeps all its bytes.
        for (const auto& f : files) {
            const fs::path bak = f.string() + ".bak";
            if (what == "fifo")
                EXPECT_TRUE(fs::is_fifo(fs::symlink_status(bak))) << bak;
            else
                EXPECT_TRUE(game_file(fs::relative(bak, game).string()) == big) << bak << ": the game's keys are kept";
        }
    }

    // Where it cannot be kept aside (a folder stands at its .bak name), the file is left alone.
    fs::remove_all(config);
    // A non-empty folder at the .bak name blocks the move aside, and then both files are left
    // untouched, whether oversized or not JSON.
    fs::create_directories(config / "quickskin-client.json.bak" / "x");
    ASSERT_TRUE(write_file_atomic(files[0], big).ok());
    ASSERT_TRUE(write_file_atomic(files[1], "{not json").ok());
    fs::create_directories(config / "skin-preferences.json.bak" / "x");
    apply_skin_to_game(app, png, "slim");
    EXPECT_TRUE(game_file("config/quickskin-client.json") == big);
    EXPECT_EQ(game_file("config/skin-preferences.json"), "{not json");
}

TEST_F(SkinsTest, ConfigFilesAreNeverWrittenPastWhatTheLauncherReads) {
    const std::string png = kPng + "4";
    const std::string h = hash::sha1_hex(png);
    fs::create_directories(game / "config");
    // Each file as the game left it, with a member of filler, and the text the launcher writes
    // for it with `filler` bytes of filler.
    struct Case {
        std::string name;
        // as_left builds the file as the game left it with n filler bytes, change applies the
        // launcher's edit, and written gives the exact pretty, sorted text that results.
        std::function<json::Value(std::size_t filler)> as_left;
        std::function<void(json::Value&)> change;
    };
    const std::vector<Case> cases = {
        {"quickskin-client.json",
         [](std::size_t n) { return json::parse(R"({"zz":")" + std::string(n, 'z') + "\"}").value(); },
         [&](json::Value& v) {
             v.set("activeSkinHash", h);
             v.set("activeModelType", "slim");
         }},
        {"skin-preferences.json",
         [](std::size_t n) { return json::parse(R"({"preferences":{},"zz":")" + std::string(n, 'z') + "\"}").value(); },
         [&](json::Value& v) {
             json::Value entry = json::Value::object();
             entry.set("modelType", "slim");
             v.find("preferences")->set(h, std::move(entry));
         }},
    };
    for (const auto& c : cases) {
        const auto written = [&](std::size_t filler) {
            json::Value v = c.as_left(filler);
            c.change(v);
            v.sort_members();
            return v.dump(true);
        };
        // Each filler byte adds one output byte, so with limit L and an unfilled output of W
        // bytes, fitting = L - W makes the written text exactly L bytes.
        const std::size_t fitting = SKIN_CONFIG_SIZE_LIMIT - written(0).size();
        const fs::path file = game / "config" / c.name;
        // One byte more than the launcher reads: the file stays as it is, still readable.
        const std::string left = c.as_left(fitting + 1).dump(false);
        ASSERT_TRUE(write_file_atomic(file, left).ok());
        apply_skin_to_game(app, png, "slim");
        EXPECT_TRUE(read_file(file).value() == left) << c.name;
        EXPECT_FALSE(fs::exists(file.string() + ".bak")) << c.name;

        // At the limit itself it is written, and read back the next time.
        ASSERT_TRUE(write_file_atomic(file, c.as_left(fitting).dump(false)).ok());
        apply_skin_to_game(app, png, "slim");
        // Written at exactly SKIN_CONFIG_SIZE_LIMIT bytes.
        EXPECT_EQ(fs::file_size(file), SKIN_CONFIG_SIZE_LIMIT) << c.name;
        EXPECT_TRUE(read_file(file).value() == written(fitting)) << c.name;
        // The second apply reads the L-byte file back, so the reader takes exactly L bytes and
        // gives the same text.
        apply_skin_to_game(app, png, "slim");
        EXPECT_TRUE(read_file(file).value() == written(fitting)) << c.name << ": read and written again";
        EXPECT_FALSE(fs::exists(file.string() + ".bak")) << c.name;
    }
}

TEST_F(SkinsTest, MissingConfigFolderIsNotCreatedAndAnUnusableGameFolderGetsNothing) {
    // The game folder does not exist yet; both skin folders are created, but the config folder is
    // not.
    apply_skin_to_game(app, kPng, "slim");
    EXPECT_EQ(game_file("quickskin/skins/velkoran-skin.png"), kPng);
    EXPECT_EQ(game_file("vkskin-skins/velkoran-skin.png"), kPng);
    EXPECT_FALSE(fs::exists(game / "config"));

    // quickskin/skins cannot be made (quickskin is a file): no file at all is written.
    fs::remove_all(game);
    // With quickskin a plain file, nothing is written anywhere, not even in vkskin-skins or
    // config, so this check comes before any write.
    fs::create_directories(game / "config");
    ASSERT_TRUE(write_file_atomic(game / "quickskin", "x").ok());
    apply_skin_to_game(app, kPng, "slim");
    EXPECT_FALSE(fs::exists(game / "vkskin-skins"));
    EXPECT_TRUE(fs::is_empty(game / "config"));
}

// ----- uploads ------------------------------------------------------------------------------

TEST_F(SkinsTest, AnUploadIsTakenOnlyWhenTheSiteAnswers2xx) {
    struct Case {
        Reply answer;
        bool taken;
    };
    // Only 2xx counts as taken; a redirect, a 401 with a JSON body, a 500 or a closed connection
    // do not.
    const std::vector<Case> cases = {
        {Reply::json(R"({"ok":true})"), true},
        {Reply::status_only(204), true},
        {Reply::json(R"({"ok":false})", 401), false},
        {Reply::status_only(500), false},
        {Reply::redirect("/elsewhere"), false},
        {Reply::closed_before_answer(), false},
    };
    for (const auto& c : cases) {
        site.route("POST", "/api/profile/skin", c.answer);
        // The arguments are the origin, token, model, optional base64 picture and reset flag.
        EXPECT_EQ(push_skin_to_site(site.origin(), "tok", "slim", std::nullopt, false), c.taken) << c.answer.status;
    }
    test::RefusingPort nobody;
    // An unreachable site gives false as well.
    EXPECT_FALSE(push_skin_to_site(nobody.origin(), "tok", "slim", std::nullopt, false));
}

TEST_F(SkinsTest, UploadBodiesAndHeaders) {
    // A 500 answer is enough here, since only the bodies sent are checked.
    site.route("POST", "/api/profile/skin", Reply::status_only(500));
    // A trailing slash on the origin still reaches /api/profile/skin.
    push_skin_to_site(site.origin() + "/", "tok", "slim", std::string("QUJD"), false);
    push_skin_to_site(site.origin(), "tok", "default", std::nullopt, false);
    push_skin_to_site(site.origin(), "tok", "slim", std::string("QUJD"), true);

    auto sent = site.requests_for("/api/profile/skin");
    ASSERT_EQ(sent.size(), 3u);
    // Bodies are compact with sorted keys, and the picture gets a data-URL prefix. A "default"
    // model is sent as "classic", and with reset set no picture is sent even when one is given.
    EXPECT_EQ(sent[0].body, R"({"model":"slim","pngBase64":"data:image/png;base64,QUJD","token":"tok"})");
    EXPECT_EQ(sent[1].body, R"({"model":"classic","token":"tok"})");
    EXPECT_EQ(sent[2].body, R"({"model":"classic","reset":true,"token":"tok"})");
    for (const auto& r : sent) {
        // Every upload is a JSON POST with no User-Agent.
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_FALSE(r.header("User-Agent").has_value());
    }
}

}  // namespace
}  // namespace vk
