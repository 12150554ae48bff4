#include "personal/skin_choice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "common/base64.h"
#include "common/hash.h"
#include "no_wait.h"
#include "personal/backgrounds.h"
#include "personal/default_skin.h"
#include "personal/skins.h"
#include "personal_app.h"
#include "test_files.h"
#include "waiting.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::LoopbackServer;
using test::PersonalApp;
using test::Reply;

const std::string kPicture("\x89PNG\r\n\x1a\n skin \x00\x01\xfe", 18);

std::string data_url(const std::string& bytes) { return "data:image/png;base64," + base64::encode(bytes); }

std::string payload(const std::string& url, const std::string& model) {
    return json::written([&](json::Writer& w) {
        w.begin_object().key("payload").begin_object().member("dataUrl", url).member("model", model).end_object().end_object();
    });
}

std::string image(const std::string& bytes, const std::string& model) {
    return json::written([&](json::Writer& w) { write_skin_image(SkinImage{base64::encode(bytes), model}, w); });
}

std::vector<std::string> skin_files(const PersonalApp& t) {
    return test::names_matching(t.data / "skins", R"(skin-\d+\.png)");
}

// ----- the skin in force ----------------------------------------------------------------------

TEST(CurrentSkin, WithoutAChoiceTheDefaultPictureAndClassic) {
    PersonalApp t;
    EXPECT_EQ(t.send("skin_get"), image(std::string(DEFAULT_SKIN_PNG), "classic"));
    EXPECT_EQ(t.file(t.data / "skins" / "default.png"), std::string(DEFAULT_SKIN_PNG)) << "restored on reading";

    // skins/default.png is what a choice without a file shows.
    ASSERT_TRUE(write_file_atomic(t.data / "skins" / "default.png", "own default"));
    t.state->store.with([](StoreShape& s) { s.skin = Skin{"slim", std::nullopt}; });
    EXPECT_EQ(t.send("skin_get"), image("own default", "slim"));
}

TEST(CurrentSkin, AStoredFileThatCannotBeReadOrLeavesTheFolderGivesTheBuiltInPicture) {
    PersonalApp t;
    fs::create_directories(t.data / "skins");
    ASSERT_TRUE(write_file_atomic(t.data / "skins" / "default.png", "own default"));
    ASSERT_TRUE(write_file_atomic(t.data / "secret.txt", "not a skin"));
    ASSERT_TRUE(write_file_atomic(t.data / "skins" / "kept.png", kPicture));
    ASSERT_EQ(::mkfifo((t.data / "skins" / "pipe.png").c_str(), 0600), 0);  // never waited on
    fs::create_directory(t.data / "skins" / "folder.png");
    test::write_all(t.data / "skins" / "huge.png", "");
    fs::resize_file(t.data / "skins" / "huge.png", BACKGROUND_SIZE_LIMIT + 1);
    const std::vector<std::string> refused = {"gone.png", "../secret.txt", (t.data / "secret.txt").string(), "..", ".", "",
                                              "pipe.png", "folder.png", "huge.png"};
    for (const auto& name : refused) {
        t.state->store.with([&](StoreShape& s) { s.skin = Skin{"default", name}; });
        EXPECT_EQ(t.send("skin_get"), image(std::string(DEFAULT_SKIN_PNG), "default")) << name;
    }
    t.state->store.with([](StoreShape& s) { s.skin = Skin{"default", "kept.png"}; });
    EXPECT_EQ(t.send("skin_get"), image(kPicture, "default"));
}

// ----- skin_set -------------------------------------------------------------------------------

TEST(SkinSet, WritesThePictureAppliesItStoresTheChoiceAndAnswersIt) {
    PersonalApp t;
    fs::create_directories(t.game / "config");
    const std::string reply = t.send("skin_set", payload(data_url(kPicture) + ",trailing,parts", "slim"));
    EXPECT_EQ(reply, image(kPicture, "slim"));

    const auto files = skin_files(t);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(t.file(t.data / "skins" / files[0]), kPicture);
    EXPECT_EQ(t.store().skin, (Skin{"slim", files[0]}));
    EXPECT_EQ(t.saved_store().skin, (Skin{"slim", files[0]}));
    EXPECT_EQ(t.file(t.game / "quickskin" / "skins" / "velkoran-skin.png"), kPicture);
    EXPECT_EQ(t.file(t.game / "vkskin-skins" / "velkoran-skin.png"), kPicture);
    EXPECT_NE(t.file(t.game / "config" / "quickskin-client.json").find(hash::sha1_hex(kPicture)), std::string::npos);
    EXPECT_EQ(t.send("skin_get"), reply);
}

TEST(SkinSet, TheModelIsSlimOnlyForExactlySlim) {
    for (const auto& [sent, stored] : std::vector<std::pair<std::string, std::string>>{
             {"slim", "slim"}, {"Slim", "default"}, {"SLIM", "default"}, {"classic", "default"}, {"", "default"}}) {
        PersonalApp t;
        EXPECT_EQ(t.send("skin_set", payload(data_url(kPicture), sent)), image(kPicture, stored)) << sent;
    }
}

TEST(SkinSet, RefusedPicturesAnswerNullAndChangeNothing) {
    const std::string limit(kMaxSkinBytes, 'p');
    struct Case {
        std::string url;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"data:image/png;base64" + base64::encode(kPicture), false},
        {"data:image/png;base64,QUJ", false},
        {"data:image/png;base64,QU JD", false},
        {data_url(limit + "p"), false},
        {data_url(limit), true},
        {"data:image/png;base64,", true},
    };
    for (const auto& c : cases) {
        PersonalApp t;
        t.state->store.with([](StoreShape& s) { s.skin = Skin{"slim", std::nullopt}; });
        const std::string reply = t.send("skin_set", payload(c.url, "default"));
        if (!c.accepted) {
            EXPECT_EQ(reply, "null") << c.url.substr(0, 40);
            EXPECT_EQ(t.store().skin, (Skin{"slim", std::nullopt}));
            EXPECT_FALSE(fs::exists(t.data / "skins")) << "nothing written";
            EXPECT_FALSE(fs::exists(t.game));
        } else {
            EXPECT_NE(reply, "null");
            ASSERT_EQ(skin_files(t).size(), 1u);
            EXPECT_EQ(fs::file_size(t.data / "skins" / skin_files(t)[0]), c.url.size() > 30 ? kMaxSkinBytes : 0u);
        }
    }

    // A skins folder that cannot be written: null, nothing else changes.
    PersonalApp t;
    fs::create_directories(t.data);
    ASSERT_TRUE(write_file_atomic(t.data / "skins", "a file where the folder belongs"));
    EXPECT_EQ(t.send("skin_set", payload(data_url(kPicture), "slim")), "null");
    EXPECT_EQ(t.store().skin, std::nullopt);
    EXPECT_FALSE(fs::exists(t.game));
}

TEST(SkinSet, ThePayloadIsReadStrictly) {
    PersonalApp t;
    const std::string prefix = "error: invalid args `payload` for command `skin_set`: ";
    EXPECT_EQ(t.send("skin_set", R"({"payload":{"dataUrl":"data:,QQ=="}})"), prefix + "missing field `model`");
    EXPECT_EQ(t.send("skin_set", R"({"payload":{"dataUrl":1,"model":"slim"}})"),
              prefix + "invalid type: integer `1`, expected a string");
    EXPECT_EQ(t.send("skin_set", R"({"payload":{"model":"a","model":"b","dataUrl":""}})"), prefix + "duplicate field `model`");
    EXPECT_EQ(t.send("skin_set", "{}"), prefix + "command skin_set missing required key payload");
    EXPECT_EQ(t.send("skin_set", R"({"payload":["data:,QQ==","slim"]})"), image("A", "slim")) << "positional form";
}

// ----- skin_set_model and skin_reset ----------------------------------------------------------

TEST(SkinSetModel, KeepsThePictureAndLeavesTheGameFolderAlone) {
    PersonalApp t;
    EXPECT_EQ(t.send("skin_set_model", R"({"model":"slim"})"), image(std::string(DEFAULT_SKIN_PNG), "slim"));
    EXPECT_EQ(t.saved_store().skin, (Skin{"slim", std::nullopt}));

    t.send("skin_set", payload(data_url(kPicture), "slim"));
    const std::string client_before = t.file(t.game / "config" / "quickskin-client.json");
    const auto file = t.store().skin->file;
    EXPECT_EQ(t.send("skin_set_model", R"({"model":"Slim"})"), image(kPicture, "default"));
    EXPECT_EQ(t.store().skin, (Skin{"default", file}));
    EXPECT_EQ(t.file(t.game / "config" / "quickskin-client.json"), client_before);
}

TEST(SkinReset, ForgetsTheChoiceAndEmptiesOnlyTheActiveHash) {
    PersonalApp t;
    fs::create_directories(t.game / "config");
    t.send("skin_set", payload(data_url(kPicture), "slim"));
    EXPECT_EQ(t.send("skin_reset"), image(std::string(DEFAULT_SKIN_PNG), "classic"));
    EXPECT_EQ(t.send("skin_get"), image(std::string(DEFAULT_SKIN_PNG), "classic"));
    EXPECT_EQ(t.saved_store().skin, std::nullopt);
    EXPECT_EQ(t.file(t.game / "config" / "quickskin-client.json"),
              "{\n  \"activeModelType\": \"slim\",\n  \"activeSkinHash\": \"\"\n}");
    EXPECT_EQ(t.file(t.game / "quickskin" / "skins" / "velkoran-skin.png"), kPicture) << "copies stay";

    struct Case {
        std::string before, after;
    };
    const std::vector<Case> cases = {
        {R"({"z":1,"activeSkinHash":"abc","a":{"y":2,"b":3}})",
         "{\n  \"a\": {\n    \"b\": 3,\n    \"y\": 2\n  },\n  \"activeSkinHash\": \"\",\n  \"z\": 1\n}"},
        {"[1,2]", "[1,2]"},
        {"\"text\"", "\"text\""},
        {"null", "null"},
        {" 5 ", " 5 "},
        {"{not json", "{not json"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(write_file_atomic(t.game / "config" / "quickskin-client.json", c.before));
        t.send("skin_reset");
        EXPECT_EQ(t.file(t.game / "config" / "quickskin-client.json"), c.after) << c.before;
    }
    fs::remove(t.game / "config" / "quickskin-client.json");
    t.send("skin_reset");
    EXPECT_FALSE(fs::exists(t.game / "config" / "quickskin-client.json"));
}

TEST(SkinReset, AQuickskinConfigThatIsAFifoOrOverTheLimitIsLeftAloneWithoutWaiting) {
    PersonalApp t;
    const fs::path client = t.game / "config" / "quickskin-client.json";
    fs::create_directories(client.parent_path());
    ASSERT_EQ(::mkfifo(client.c_str(), 0600), 0);
    ASSERT_TRUE(test::ends_without_waiting([&] { t.send("skin_reset"); }, {client})) << "waited on a FIFO";
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(client)));

    fs::remove(client);
    const std::string big = R"({"activeSkinHash":"abc"})" + std::string(SKIN_CONFIG_SIZE_LIMIT, ' ');
    ASSERT_TRUE(write_file_atomic(client, big));
    t.send("skin_reset");
    EXPECT_TRUE(t.file(client) == big) << "a file over the limit is not read, so not rewritten";
    EXPECT_EQ(t.saved_store().skin, std::nullopt);

    // A file read whole whose indented form would pass the limit is not rewritten either: it
    // stays one the next reading takes.
    std::string compact = R"({"activeSkinHash":"abc","list":[0)";
    while (compact.size() < SKIN_CONFIG_SIZE_LIMIT / 2) compact += ",0";
    compact += "]}";
    ASSERT_TRUE(write_file_atomic(client, compact));
    t.send("skin_reset");
    EXPECT_TRUE(t.file(client) == compact);
}

// ----- uploads to the site ------------------------------------------------------------------------

TEST(SkinUploads, EveryChangeGoesToTheSiteWhileSignedIn) {
    test::ScopedEndpoints scope;
    LoopbackServer site;
    site.route("POST", "/api/profile/skin", Reply::json(R"({"ok":true})"));
    scope.values().site_base_url = site.origin();
    PersonalApp t;

    // Signed out: the change is local only. The signed-in change after it is the first request.
    t.send("skin_set", payload(data_url(kPicture), "slim"));
    t.state->store.with([&](StoreShape& s) {
        s.settings.authUrl = site.origin() + "//";
        s.auth = AuthState{"tok-1", "Steve", "uuid"};
    });

    const std::string piece = base64::encode(kPicture);
    t.send("skin_set", payload("data:whatever," + piece + ",rest", "slim"));
    ASSERT_TRUE(eventually([&] { return site.request_count("/api/profile/skin") >= 1; }));
    auto sent = site.requests_for("/api/profile/skin");
    ASSERT_EQ(sent.size(), 1u) << "nothing was sent while signed out";
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].body, R"({"model":"slim","pngBase64":"data:image/png;base64,)" + piece + R"(","token":"tok-1"})");

    t.send("skin_set_model", R"({"model":"default"})");
    ASSERT_TRUE(eventually([&] { return site.request_count("/api/profile/skin") >= 2; }));
    EXPECT_EQ(site.requests_for("/api/profile/skin")[1].body, R"({"model":"classic","token":"tok-1"})");

    t.send("skin_reset");
    ASSERT_TRUE(eventually([&] { return site.request_count("/api/profile/skin") >= 3; }));
    EXPECT_EQ(site.requests_for("/api/profile/skin")[2].body, R"({"model":"classic","reset":true,"token":"tok-1"})");
}

// ----- what the site ends with -----------------------------------------------------------------

// The skin as the site keeps it, or as the launcher shows it: the picture's Base64 (none: the
// default picture) and the model, "slim" or "classic".
struct ShownSkin {
    std::optional<std::string> picture;
    std::string model = "classic";
    bool operator==(const ShownSkin&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ShownSkin& s) {
    return out << (s.picture ? s.picture->substr(0, 16) + "…" : "<default>") << "/" << s.model;
}

// A picture the site can also give back after a sign-in: the signature, then one letter.
std::string letter_picture(char letter) { return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, letter); }

// A community site on loopback that keeps the skin uploads make of it, refuses the token of a
// session ended by a sign-out, and holds the answer to the first upload until the test releases
// it, as a slow site would.
class SkinSite {
public:
    SkinSite() {
        server.route("POST", "/api/profile/skin", [this](const test::LoggedRequest& r) { return take(r); });
        server.route("GET", "/api/profile/skin", [this](const test::LoggedRequest&) { return give(); });
        server.route("POST", "/api/auth/logout", [this](const test::LoggedRequest& r) {
            std::lock_guard hold(mu);
            ended.push_back(token_of(r.body));
            return Reply::json(R"({"ok":true})");
        });
        server.route("POST", "/api/auth/login",
                     Reply::json(R"({"ok":true,"token":"tok-2","nick":"Steve","uuid":"u"})"));
    }

    void release() {
        released = true;
        server.release();
    }
    ShownSkin skin() {
        std::lock_guard hold(mu);
        return kept;
    }
    // Each upload as "A/slim" (a picture by its letter), "model slim" or "reset"; " refused" after
    // one with an ended token.
    std::vector<std::string> uploads() {
        std::lock_guard hold(mu);
        return log;
    }
    bool fetched_while_held() {
        std::lock_guard hold(mu);
        return early_fetch;
    }
    std::string origin() const { return server.origin(); }

private:
    static std::string text_of(const json::Value& body, std::string_view key) {
        const json::Value* v = body.find(key);
        return v && v->is_string() ? v->as_string() : "?";
    }
    static std::string token_of(const std::string& body) {
        auto v = json::parse(body, json::Positions::Drop);
        return v && v->is_object() ? text_of(*v, "token") : "?";
    }

    Reply take(const test::LoggedRequest& r) {
        auto body = json::parse(r.body, json::Positions::Drop);
        if (!body || !body->is_object()) return Reply::status_only(400);
        const json::Value* png = body->find("pngBase64");
        const std::string model_text = text_of(*body, "model");
        std::lock_guard hold(mu);
        const bool refused = std::find(ended.begin(), ended.end(), text_of(*body, "token")) != ended.end();
        const ShownSkin before = kept;
        if (body->find("reset")) {
            kept = ShownSkin{};
            log.push_back("reset");
        } else if (png && png->is_string()) {
            const std::string piece = png->as_string().substr(std::string("data:image/png;base64,").size());
            kept = ShownSkin{piece, model_text};
            const auto bytes = base64::decode(piece);
            log.push_back(std::string(1, bytes ? bytes->back() : '?') + "/" + model_text);
        } else {
            kept.model = model_text;
            log.push_back("model " + model_text);
        }
        if (refused) {
            kept = before;
            log.back() += " refused";
            return Reply::json(R"({"ok":false})", 401);
        }
        const Reply ok = Reply::json(R"({"ok":true})");
        return log.size() == 1 ? Reply::held(ok) : ok;
    }

    Reply give() {
        std::lock_guard hold(mu);
        if (!released) early_fetch = true;
        if (!kept.picture) return Reply::status_only(404);
        Reply png = Reply::ok(*base64::decode(*kept.picture), "image/png");
        png.headers.push_back({"X-Skin-Model", kept.model});
        return png;
    }

    std::mutex mu;
    ShownSkin kept;
    std::vector<std::string> log;
    std::vector<std::string> ended;  // the tokens of the sign-outs
    std::atomic<bool> released{false};
    bool early_fetch = false;
    LoopbackServer server;  // last: it stops before the rest goes
};

// What the launcher shows: the stored choice's picture and model.
ShownSkin launcher_skin(PersonalApp& t) {
    const std::optional<Skin> skin = t.store().skin;
    if (!skin) return ShownSkin{};
    std::optional<std::string> picture;
    if (skin->file) picture = base64::encode(t.file(t.data / "skins" / *skin->file));
    return ShownSkin{picture, skin->model == "slim" ? "slim" : "classic"};
}

void sign_in(PersonalApp& t, const std::string& auth_url, const std::string& token) {
    t.state->store.with([&](StoreShape& s) {
        s.settings.authUrl = auth_url;
        s.auth = AuthState{token, "Steve", "uuid"};
    });
}

// One skin change as the page sends it: a picture by its letter (with a model), a model, a reset.
struct Change {
    char picture = 0;
    std::string model;
    bool reset = false;
};
Change pic(char letter, std::string model = "default") { return {letter, std::move(model), false}; }
Change model_to(std::string m) { return {0, std::move(m), false}; }
const Change kReset{0, "", true};

void make(PersonalApp& t, const Change& c) {
    if (c.reset) {
        t.send("skin_reset");
    } else if (c.picture) {
        t.send("skin_set", payload(data_url(letter_picture(c.picture)), c.model));
    } else {
        t.send("skin_set_model", R"({"model":")" + c.model + R"("})");
    }
}

TEST(SkinUploads, ChangesMadeWhileAnUploadIsUnderWayLeaveTheSiteAsTheLauncherShows) {
    struct Case {
        std::string name;
        std::vector<Change> changes;  // the first one's upload is held until the rest are made
        std::vector<std::string> uploads;
    };
    const std::vector<Case> cases = {
        {"a model keeps the waiting picture", {pic('A'), pic('B'), model_to("slim")}, {"A/classic", "B/slim"}},
        {"a model follows a waiting reset", {pic('A', "slim"), kReset, model_to("slim")},
         {"A/slim", "reset", "model slim"}},
        {"a newer picture replaces a model", {pic('A'), model_to("slim"), pic('B')}, {"A/classic", "B/classic"}},
        {"a model after a model", {pic('A', "slim"), model_to("default"), model_to("slim")}, {"A/slim", "model slim"}},
        {"model, picture, model", {model_to("slim"), pic('A'), model_to("slim")}, {"model slim", "A/slim"}},
        {"a reset replaces a picture", {pic('A'), pic('B'), kReset}, {"A/classic", "reset"}},
        {"a reset replaces a reset and its model", {kReset, pic('A', "slim"), kReset, model_to("slim"), kReset},
         {"reset", "reset"}},
        {"a picture after a reset and its model", {pic('A'), kReset, model_to("slim"), pic('B', "slim")},
         {"A/classic", "B/slim"}},
        {"models after a reset", {pic('A'), kReset, model_to("slim"), model_to("default")},
         {"A/classic", "reset", "model classic"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SkinSite site;
        PersonalApp t;
        sign_in(t, site.origin(), "tok");

        make(t, c.changes[0]);
        ASSERT_TRUE(eventually([&] { return site.uploads().size() == 1; }));
        for (std::size_t i = 1; i < c.changes.size(); ++i) make(t, c.changes[i]);
        site.release();
        ASSERT_TRUE(eventually([&] { return site.uploads().size() >= c.uploads.size(); }));
        EXPECT_EQ(site.uploads(), c.uploads);
        EXPECT_EQ(site.skin(), launcher_skin(t));
    }
}

TEST(SkinUploads, NoChangeIsLostWhenItArrivesAsTheSenderFinishes) {
    SkinSite site;
    site.release();
    PersonalApp t;
    sign_in(t, site.origin(), "tok");
    const std::vector<Change> round = {pic('A'), model_to("slim"), kReset, model_to("slim"), pic('B', "slim"),
                                       model_to("default")};
    for (int i = 0; i < 150; ++i) {
        make(t, round[i % round.size()]);
        // Some changes come at once, some after the sender may have finished with the last one.
        if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 7)));
        if (i % 25 == 24) {
            ASSERT_TRUE(eventually([&] { return site.skin() == launcher_skin(t); })) << "after change " << i;
        }
    }
    EXPECT_TRUE(eventually([&] { return site.skin() == launcher_skin(t); })) << site.skin() << " " << launcher_skin(t);
}

// The command table's account commands, as the page sends them.
std::string account(PersonalApp& t, const std::string& name, const std::string& args = "{}") {
    auto answer = shell::dispatch_command(t.app, shell::CommandCall{name, args, t.window});
    return answer && answer->ok ? answer->text : "error";
}

TEST(SkinUploads, ASignInWaitsForTheQueuedChangesAndShowsWhatTheSiteEndsWith) {
    struct Case {
        std::string name;
        bool sign_out_first;
        std::vector<std::string> uploads;
        ShownSkin shown;
    };
    const std::string a = base64::encode(letter_picture('A'));
    const std::vector<Case> cases = {
        // The waiting model goes out with the session still open; the site keeps it.
        {"signed in again", false, {"A/slim", "model classic"}, {a, "classic"}},
        // After the sign-out the site refuses the ended token: the launcher follows the site.
        {"signed out first", true, {"A/slim", "model classic refused"}, {a, "slim"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEndpoints scope;
        SkinSite site;
        PersonalApp t;
        sign_in(t, site.origin(), "tok-1");
        make(t, pic('A', "slim"));
        ASSERT_TRUE(eventually([&] { return site.uploads().size() == 1; }));
        make(t, model_to("default"));  // waits behind the held picture
        if (c.sign_out_first) {
            EXPECT_EQ(account(t, "auth_logout"), "null");
        }

        // The sign-in asks the site for its skin only once the queue is through.
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            site.release();
        });
        const std::string answer = account(t, "auth_login", R"({"nick":"Steve","password":"p"})");
        releaser.join();
        EXPECT_EQ(answer, R"({"ok":true,"auth":{"token":"tok-2","nick":"Steve","uuid":"u"}})");
        EXPECT_FALSE(site.fetched_while_held());
        EXPECT_EQ(site.uploads(), c.uploads);
        EXPECT_EQ(launcher_skin(t), c.shown);
        EXPECT_EQ(site.skin(), launcher_skin(t));
    }
}

TEST(SkinUploads, AFailedUploadChangesNothingThePlayerSeesAndHoldsUpNoLaterOne) {
    LoopbackServer closing;
    closing.route("POST", "/api/profile/skin", Reply::closed_before_answer());
    // Sites that answer the next change; bound before `gone` stops, so neither takes its port.
    LoopbackServer answering[2];
    for (auto& site : answering) site.route("POST", "/api/profile/skin", Reply::json(R"({"ok":true})"));
    LoopbackServer gone;
    const std::string gone_origin = gone.origin();
    gone.stop();
    struct Case {
        const char* what;
        std::string origin;
        LoopbackServer& site;
    };
    for (const Case& c : {Case{"the site closes the connection", closing.origin(), answering[0]},
                          Case{"nothing listens", gone_origin, answering[1]}}) {
        SCOPED_TRACE(c.what);
        PersonalApp t;
        t.state->store.with([&](StoreShape& s) {
            s.settings.authUrl = c.origin;
            s.auth = AuthState{"tok", "n", "u"};
        });
        EXPECT_EQ(t.send("skin_set", payload(data_url(kPicture), "default")), image(kPicture, "default"));
        const auto files = skin_files(t);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(t.saved_store().skin, (Skin{"default", files[0]}));
        EXPECT_EQ(t.file(t.game / "vkskin-skins" / "velkoran-skin.png"), kPicture);
        EXPECT_EQ(t.send("skin_get"), image(kPicture, "default"));

        // The next change, signed in at a site that answers, still gets there.
        t.state->store.with([&](StoreShape& s) { s.settings.authUrl = c.site.origin(); });
        EXPECT_EQ(t.send("skin_set_model", R"({"model":"slim"})"), image(kPicture, "slim"));
        ASSERT_TRUE(eventually([&] { return c.site.request_count("/api/profile/skin") == 1; }));
        EXPECT_EQ(c.site.requests_for("/api/profile/skin")[0].body, R"({"model":"slim","token":"tok"})");
    }
    EXPECT_EQ(closing.request_count("/api/profile/skin"), 1u);
}

}  // namespace
}  // namespace vk
