#include "personal/skin_choice.h"

#include <gtest/gtest.h>

#include <chrono>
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

TEST(SkinUploads, OneAtATimeInOrderAndAnOvertakenChangeIsNeverSent) {
    test::ScopedEndpoints scope;
    LoopbackServer site;
    // The first upload takes a while; the changes made meanwhile wait for it.
    site.route_sequence("POST", "/api/profile/skin",
                        {Reply::stalled(std::chrono::milliseconds(700), Reply::json(R"({"ok":true})")),
                         Reply::json(R"({"ok":true})")});
    PersonalApp t;
    t.state->store.with([&](StoreShape& s) {
        s.settings.authUrl = site.origin();
        s.auth = AuthState{"tok", "Steve", "uuid"};
    });

    t.send("skin_set", payload(data_url(kPicture), "slim"));
    ASSERT_TRUE(eventually([&] { return site.request_count("/api/profile/skin") == 1; }));
    t.send("skin_set_model", R"({"model":"default"})");  // overtaken by the reset before it is sent
    t.send("skin_reset");
    ASSERT_TRUE(eventually([&] { return site.request_count("/api/profile/skin") >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const auto sent = site.requests_for("/api/profile/skin");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].body.find(R"("pngBase64")"), std::string::npos) << sent[0].body;
    EXPECT_EQ(sent[1].body, R"({"model":"classic","reset":true,"token":"tok"})");
    EXPECT_GE(sent[1].time - sent[0].time, std::chrono::milliseconds(650)) << "the second waited for the first";
    EXPECT_EQ(site.max_in_flight(), 1u);

    // Once the queue is idle, the next change is sent on its own again.
    t.send("skin_set_model", R"({"model":"slim"})");
    ASSERT_TRUE(eventually([&] { return site.request_count("/api/profile/skin") == 3; }));
    EXPECT_EQ(site.requests_for("/api/profile/skin")[2].body, R"({"model":"slim","token":"tok"})");
}

TEST(SkinUploads, AnUnreachableSiteDoesNotChangeTheAnswer) {
    LoopbackServer site;
    site.route("POST", "/api/profile/skin", Reply::closed_before_answer());
    PersonalApp t;
    t.state->store.with([&](StoreShape& s) {
        s.settings.authUrl = site.origin();
        s.auth = AuthState{"tok", "n", "u"};
    });
    EXPECT_EQ(t.send("skin_set", payload(data_url(kPicture), "default")), image(kPicture, "default"));
    ASSERT_TRUE(eventually([&] { return site.request_count("/api/profile/skin") == 1; }));
}

}  // namespace
}  // namespace vk
