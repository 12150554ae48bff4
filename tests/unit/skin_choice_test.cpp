/*
 * Drives the skin commands (skin_get, skin_set, skin_set_model, skin_reset) through a PersonalApp
 * and compares each answer with JSON made by write_skin_image. Each test also checks what the
 * command leaves behind: the pictures under data/skins, the copies and quickskin config in the
 * game folder, and the choice in memory and on disk. The later tests add a signed-in session and a
 * CommunitySite fake whose uploads can be held, refused or released. Those tests read the site's
 * log lines to check the order and merging of uploads, sign-outs and fetches. Every such test ends
 * by requiring that the site's skin equals launcher_skin, the skin the launcher would show.
 */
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
#include "community_site.h"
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
using test::CommunitySite;
using test::ShownSkin;
using test::UploadAnswer;
using test::letter_picture;

// Starts with the PNG signature and holds NUL bytes, so the length is passed explicitly; a plain
// C-string constructor would stop at the first NUL.
const std::string kPicture("\x89PNG\r\n\x1a\n skin \x00\x01\xfe", 18);

// Builds the base64 data URL that skin_set takes in its dataUrl field.
std::string data_url(const std::string& bytes) { return "data:image/png;base64," + base64::encode(bytes); }

// Builds the named-field argument form {"payload":{"dataUrl":…,"model":…}}; the positional array
// form is checked separately in ThePayloadIsReadStrictly.
std::string payload(const std::string& url, const std::string& model) {
    return json::written([&](json::Writer& w) {
        w.begin_object().key("payload").begin_object().member("dataUrl", url).member("model", model).end_object().end_object();
    });
}

// The expected reply, written by the same write_skin_image serializer, so answers can be compared
// as exact strings.
std::string image(const std::string& bytes, const std::string& model) {
    return json::written([&](json::Writer& w) { write_skin_image(SkinImage{base64::encode(bytes), model}, w); });
}

// Only pictures stored by skin_set match skin-<digits>.png; default.png and any other names in the
// folder are not counted.
std::vector<std::string> skin_files(const PersonalApp& t) {
    return test::names_matching(t.data / "skins", R"(skin-\d+\.png)");
}

// ----- the skin in force ----------------------------------------------------------------------

TEST(CurrentSkin, WithoutAChoiceTheDefaultPictureAndClassic) {
    PersonalApp t;
    // With no stored choice the answer is the built-in picture with the model "classic", not
    // "default".
    EXPECT_EQ(t.send("skin_get"), image(std::string(DEFAULT_SKIN_PNG), "classic"));
    // Reading the skin also writes the built-in picture to skins/default.png when that file is
    // missing.
    EXPECT_EQ(t.file(t.data / "skins" / "default.png"), std::string(DEFAULT_SKIN_PNG)) << "restored on reading";

    // skins/default.png is what a choice without a file shows.
    ASSERT_TRUE(write_file_atomic(t.data / "skins" / "default.png", "own default"));
    // A choice with a model but no file falls back to whatever skins/default.png holds, here the
    // replaced text.
    t.state->store.with([](StoreShape& s) { s.skin = Skin{"slim", std::nullopt}; });
    EXPECT_EQ(t.send("skin_get"), image("own default", "slim"));
}

TEST(CurrentSkin, AStoredFileThatCannotBeReadOrLeavesTheFolderGivesTheBuiltInPicture) {
    PersonalApp t;
    fs::create_directories(t.data / "skins");
    ASSERT_TRUE(write_file_atomic(t.data / "skins" / "default.png", "own default"));
    ASSERT_TRUE(write_file_atomic(t.data / "secret.txt", "not a skin"));
    ASSERT_TRUE(write_file_atomic(t.data / "skins" / "kept.png", kPicture));
    // Opening a FIFO for reading blocks until a writer appears, so the read must not stop here for
    // the test to finish.
    ASSERT_EQ(::mkfifo((t.data / "skins" / "pipe.png").c_str(), 0600), 0);  // never waited on
    fs::create_directory(t.data / "skins" / "folder.png");
    test::write_all(t.data / "skins" / "huge.png", "");
    // resize_file makes the file one byte over BACKGROUND_SIZE_LIMIT without writing its content.
    fs::resize_file(t.data / "skins" / "huge.png", BACKGROUND_SIZE_LIMIT + 1);
    // Covers a missing file, escapes by "..", an absolute path, the dot entries, an empty name, a
    // FIFO, a directory and an oversize file. Each must give the built-in picture rather than "own
    // default" or secret.txt, while keeping the stored model.
    const std::vector<std::string> refused = {"gone.png", "../secret.txt", (t.data / "secret.txt").string(), "..", ".", "",
                                              "pipe.png", "folder.png", "huge.png"};
    for (const auto& name : refused) {
        t.state->store.with([&](StoreShape& s) { s.skin = Skin{"default", name}; });
        EXPECT_EQ(t.send("skin_get"), image(std::string(DEFAULT_SKIN_PNG), "default")) << name;
    }
    // A plain file inside the skins folder under its limit is read and answered as is.
    t.state->store.with([](StoreShape& s) { s.skin = Skin{"default", "kept.png"}; });
    EXPECT_EQ(t.send("skin_get"), image(kPicture, "default"));
}

// ----- skin_set -------------------------------------------------------------------------------

TEST(SkinSet, WritesThePictureAppliesItStoresTheChoiceAndAnswersIt) {
    PersonalApp t;
    // Creating the config folder lets skin_set write quickskin-client.json; in the refusal test
    // below the game folder must not exist at all.
    fs::create_directories(t.game / "config");
    // Extra comma-separated parts after the base64 are ignored: the reply still holds exactly
    // kPicture.
    const std::string reply = t.send("skin_set", payload(data_url(kPicture) + ",trailing,parts", "slim"));
    EXPECT_EQ(reply, image(kPicture, "slim"));

    const auto files = skin_files(t);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(t.file(t.data / "skins" / files[0]), kPicture);
    // The choice is held in memory and saved to disk, under the generated file name.
    EXPECT_EQ(t.store().skin, (Skin{"slim", files[0]}));
    EXPECT_EQ(t.saved_store().skin, (Skin{"slim", files[0]}));
    // The picture is also copied into both game skin folders under the fixed name
    // velkoran-skin.png.
    EXPECT_EQ(t.file(t.game / "quickskin" / "skins" / "velkoran-skin.png"), kPicture);
    EXPECT_EQ(t.file(t.game / "vkskin-skins" / "velkoran-skin.png"), kPicture);
    // The client config names the new picture by the SHA-1 hex of its bytes.
    EXPECT_NE(t.file(t.game / "config" / "quickskin-client.json").find(hash::sha1_hex(kPicture)), std::string::npos);
    EXPECT_EQ(t.send("skin_get"), reply);
}

TEST(SkinSet, TheModelIsSlimOnlyForExactlySlim) {
    // The comparison is case-sensitive: only lowercase "slim" is kept, and every other value,
    // including the empty one, is stored as "default".
    for (const auto& [sent, stored] : std::vector<std::pair<std::string, std::string>>{
             {"slim", "slim"}, {"Slim", "default"}, {"SLIM", "default"}, {"classic", "default"}, {"", "default"}}) {
        PersonalApp t;
        EXPECT_EQ(t.send("skin_set", payload(data_url(kPicture), sent)), image(kPicture, stored)) << sent;
    }
}

TEST(SkinSet, RefusedPicturesAnswerNullAndChangeNothing) {
    // Exactly kMaxSkinBytes decoded bytes, the largest picture accepted.
    const std::string limit(kMaxSkinBytes, 'p');
    struct Case {
        std::string url;
        bool accepted;
    };
    // Refused: no comma after "base64", base64 whose length is not a multiple of four, a space
    // inside the base64, and one byte over the limit. Accepted: exactly the limit, and an empty
    // picture.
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
        // A prior choice, so the test can see that a refusal leaves it untouched.
        t.state->store.with([](StoreShape& s) { s.skin = Skin{"slim", std::nullopt}; });
        const std::string reply = t.send("skin_set", payload(c.url, "default"));
        if (!c.accepted) {
            EXPECT_EQ(reply, "null") << c.url.substr(0, 40);
            EXPECT_EQ(t.store().skin, (Skin{"slim", std::nullopt}));
            // A refusal writes nothing, not even the skins folder or the game folder.
            EXPECT_FALSE(fs::exists(t.data / "skins")) << "nothing written";
            EXPECT_FALSE(fs::exists(t.game));
        } else {
            EXPECT_NE(reply, "null");
            ASSERT_EQ(skin_files(t).size(), 1u);
            // The url length tells the two accepted cases apart: "data:image/png;base64," is 22
            // characters and must give an empty file, while the limit case is far longer and must
            // give kMaxSkinBytes.
            EXPECT_EQ(fs::file_size(t.data / "skins" / skin_files(t)[0]), c.url.size() > 30 ? kMaxSkinBytes : 0u);
        }
    }

    // A skins folder that cannot be written: null, nothing else changes.
    PersonalApp t;
    fs::create_directories(t.data);
    // A regular file named "skins" stops the folder from being created. The set must then fail
    // before it stores a choice or copies anything to the game.
    ASSERT_TRUE(write_file_atomic(t.data / "skins", "a file where the folder belongs"));
    EXPECT_EQ(t.send("skin_set", payload(data_url(kPicture), "slim")), "null");
    EXPECT_EQ(t.store().skin, std::nullopt);
    EXPECT_FALSE(fs::exists(t.game));
}

TEST(SkinSet, ThePayloadIsReadStrictly) {
    PersonalApp t;
    // Errors are answered as text with this fixed prefix, followed by the serde-style reason.
    const std::string prefix = "error: invalid args `payload` for command `skin_set`: ";
    EXPECT_EQ(t.send("skin_set", R"({"payload":{"dataUrl":"data:,QQ=="}})"), prefix + "missing field `model`");
    EXPECT_EQ(t.send("skin_set", R"({"payload":{"dataUrl":1,"model":"slim"}})"),
              prefix + "invalid type: integer `1`, expected a string");
    // A field repeated inside the payload is an error, not a case where the last value wins.
    EXPECT_EQ(t.send("skin_set", R"({"payload":{"model":"a","model":"b","dataUrl":""}})"), prefix + "duplicate field `model`");
    EXPECT_EQ(t.send("skin_set", "{}"), prefix + "command skin_set missing required key payload");
    // The positional [dataUrl, model] form is also accepted. The media type is not checked:
    // "data:,QQ==" decodes to the one byte "A".
    EXPECT_EQ(t.send("skin_set", R"({"payload":["data:,QQ==","slim"]})"), image("A", "slim")) << "positional form";
}

// ----- skin_set_model and skin_reset ----------------------------------------------------------

TEST(SkinSetModel, KeepsThePictureAndLeavesTheGameFolderAlone) {
    PersonalApp t;
    // Setting only the model keeps the current picture, here the built-in one, and saves a choice
    // without a file.
    EXPECT_EQ(t.send("skin_set_model", R"({"model":"slim"})"), image(std::string(DEFAULT_SKIN_PNG), "slim"));
    EXPECT_EQ(t.saved_store().skin, (Skin{"slim", std::nullopt}));

    t.send("skin_set", payload(data_url(kPicture), "slim"));
    // Snapshot of the client config, to show that a model change does not rewrite it.
    const std::string client_before = t.file(t.game / "config" / "quickskin-client.json");
    const auto file = t.store().skin->file;
    // "Slim" is not exactly "slim", so the model becomes "default" while the stored file stays the
    // same.
    EXPECT_EQ(t.send("skin_set_model", R"({"model":"Slim"})"), image(kPicture, "default"));
    EXPECT_EQ(t.store().skin, (Skin{"default", file}));
    EXPECT_EQ(t.file(t.game / "config" / "quickskin-client.json"), client_before);
}

TEST(SkinReset, ForgetsTheChoiceAndEmptiesOnlyTheActiveHash) {
    PersonalApp t;
    fs::create_directories(t.game / "config");
    t.send("skin_set", payload(data_url(kPicture), "slim"));
    // A reset answers the same as having no choice: the built-in picture with "classic".
    EXPECT_EQ(t.send("skin_reset"), image(std::string(DEFAULT_SKIN_PNG), "classic"));
    EXPECT_EQ(t.send("skin_get"), image(std::string(DEFAULT_SKIN_PNG), "classic"));
    EXPECT_EQ(t.saved_store().skin, std::nullopt);
    // Only activeSkinHash is emptied. activeModelType keeps "slim", and the file is rewritten with
    // two-space indentation.
    EXPECT_EQ(t.file(t.game / "config" / "quickskin-client.json"),
              "{\n  \"activeModelType\": \"slim\",\n  \"activeSkinHash\": \"\"\n}");
    EXPECT_EQ(t.file(t.game / "quickskin" / "skins" / "velkoran-skin.png"), kPicture) << "copies stay";

    struct Case {
        std::string before, after;
    };
    // An object has its keys sorted, nested ones included, is re-indented and gets an empty
    // activeSkinHash. Non-object JSON values and unparsable text are left byte for byte, spaces
    // included.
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
    // With no config file, a reset does not create one.
    fs::remove(t.game / "config" / "quickskin-client.json");
    t.send("skin_reset");
    EXPECT_FALSE(fs::exists(t.game / "config" / "quickskin-client.json"));
}

TEST(SkinReset, AQuickskinConfigThatIsAFifoOrOverTheLimitIsLeftAloneWithoutWaiting) {
    PersonalApp t;
    const fs::path client = t.game / "config" / "quickskin-client.json";
    fs::create_directories(client.parent_path());
    ASSERT_EQ(::mkfifo(client.c_str(), 0600), 0);
    // The reset must finish without blocking on the FIFO given to the helper.
    ASSERT_TRUE(test::ends_without_waiting([&] { t.send("skin_reset"); }, {client})) << "waited on a FIFO";
    // symlink_status checks the path itself: the FIFO is still there and was not replaced by a
    // regular file.
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(client)));

    fs::remove(client);
    // Valid JSON padded by SKIN_CONFIG_SIZE_LIMIT spaces, so it is over the limit whatever the
    // limit's value.
    const std::string big = R"({"activeSkinHash":"abc"})" + std::string(SKIN_CONFIG_SIZE_LIMIT, ' ');
    ASSERT_TRUE(write_file_atomic(client, big));
    t.send("skin_reset");
    EXPECT_TRUE(t.file(client) == big) << "a file over the limit is not read, so not rewritten";
    // The config is left alone, but the reset still forgets the stored choice.
    EXPECT_EQ(t.saved_store().skin, std::nullopt);

    // A file read whole whose indented form would pass the limit is not rewritten either: it
    // stays one the next reading takes.
    std::string compact = R"({"activeSkinHash":"abc","list":[0)";
    while (compact.size() < SKIN_CONFIG_SIZE_LIMIT / 2) compact += ",0";
    // The compact text is about half the limit. Its indented form only needs to more than double
    // that size to pass the limit, so it is not written.
    compact += "]}";
    ASSERT_TRUE(write_file_atomic(client, compact));
    t.send("skin_reset");
    EXPECT_TRUE(t.file(client) == compact);
}

// ----- uploads to the site ------------------------------------------------------------------------

TEST(SkinUploads, EveryChangeGoesToTheSiteWhileSignedIn) {
    // The scope overrides the app's endpoints; site_base_url then points at the loopback server.
    test::ScopedEndpoints scope;
    LoopbackServer site;
    site.route("POST", "/api/profile/skin", Reply::json(R"({"ok":true})"));
    scope.values().site_base_url = site.origin();
    PersonalApp t;

    // Signed out: the change is local only. The signed-in change after it is the first request.
    t.send("skin_set", payload(data_url(kPicture), "slim"));
    t.state->store.with([&](StoreShape& s) {
        // The trailing "//" on authUrl still gives requests on /api/profile/skin, which the route
        // and the counts confirm.
        s.settings.authUrl = site.origin() + "//";
        s.auth = AuthState{"tok-1", "Steve", "uuid"};
    });

    const std::string piece = base64::encode(kPicture);
    // A different media type and a trailing part. The body below shows that the upload sends the
    // decoded picture under a rebuilt "data:image/png;base64," prefix.
    t.send("skin_set", payload("data:whatever," + piece + ",rest", "slim"));
    // Each change comes once the site has answered the one before, so it goes alone.
    ASSERT_TRUE(eventually([&] { return site.request_count("/api/profile/skin") >= 1; }));
    // Waiting for all site requests to end, not just the first to arrive, so a stray second
    // request would be seen by the size check.
    ASSERT_TRUE(wait_for_site_requests(*t.state, std::chrono::seconds(20)));
    auto sent = site.requests_for("/api/profile/skin");
    ASSERT_EQ(sent.size(), 1u) << "nothing was sent while signed out";
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    // The body is compact JSON with the model, the picture as a data URL, and the session token.
    EXPECT_EQ(sent[0].body, R"({"model":"slim","pngBase64":"data:image/png;base64,)" + piece + R"(","token":"tok-1"})");

    t.send("skin_set_model", R"({"model":"default"})");
    ASSERT_TRUE(eventually([&] { return site.request_count("/api/profile/skin") >= 2; }));
    ASSERT_TRUE(wait_for_site_requests(*t.state, std::chrono::seconds(20)));
    // A model-only change sends no picture, and the local "default" goes to the site as "classic".
    EXPECT_EQ(site.requests_for("/api/profile/skin")[1].body, R"({"model":"classic","token":"tok-1"})");
    ASSERT_TRUE(wait_for_site_requests(*t.state, std::chrono::seconds(20)));

    t.send("skin_reset");
    ASSERT_TRUE(eventually([&] { return site.request_count("/api/profile/skin") >= 3; }));
    // A reset is sent as model "classic" with "reset":true.
    EXPECT_EQ(site.requests_for("/api/profile/skin")[2].body, R"({"model":"classic","reset":true,"token":"tok-1"})");
}

// ----- what the site ends with -----------------------------------------------------------------

// What the launcher shows: the stored choice's picture and model.
ShownSkin launcher_skin(PersonalApp& t) {
    // No stored choice gives an empty ShownSkin, with neither picture nor model.
    const std::optional<Skin> skin = t.store().skin;
    if (!skin) return ShownSkin{};
    std::optional<std::string> picture;
    // A picture is set only when the choice names a stored file; a choice without one has no
    // picture here.
    if (skin->file) picture = base64::encode(t.file(t.data / "skins" / *skin->file));
    // Same mapping as on the site: "slim" stays, anything else is "classic".
    return ShownSkin{picture, skin->model == "slim" ? "slim" : "classic"};
}

// A session put into the store as a sign-in leaves it, and opened at the site.
void sign_in(PersonalApp& t, CommunitySite& site, const std::string& token, const std::string& nick = "Steve") {
    // The session is opened at the site first, so the token is valid before the app can use it.
    site.open_session(token, nick);
    t.state->store.with([&](StoreShape& s) {
        s.settings.authUrl = site.origin();
        s.settings.nickname = nick;
        s.auth = AuthState{token, nick, "uuid"};
    });
}

// One skin change as the page sends it: a picture by its letter (with a model), a model, a reset.
struct Change {
    // 0 means no picture. A reset ignores both the picture and the model, as make checks it first.
    char picture = 0;
    std::string model;
    bool reset = false;
};
// A picture change; the default model "default" is sent as "classic".
Change pic(char letter, std::string model = "default") { return {letter, std::move(model), false}; }
Change model_to(std::string m) { return {0, std::move(m), false}; }
// The page's reset, with no picture or model.
const Change kReset{0, "", true};

void make(PersonalApp& t, const Change& c) {
    // The order of checks decides the command: reset first, then picture (skin_set), else model
    // only (skin_set_model).
    if (c.reset) {
        t.send("skin_reset");
    } else if (c.picture) {
        t.send("skin_set", payload(data_url(letter_picture(c.picture)), c.model));
    } else {
        t.send("skin_set_model", R"({"model":")" + c.model + R"("})");
    }
}

// The site's log lines that start with `prefix`.
std::vector<std::string> lines(CommunitySite& site, const std::string& prefix) {
    std::vector<std::string> out;
    // The site's log is read each call, so the result reflects requests logged so far.
    for (const auto& line : site.log())
        if (line.starts_with(prefix)) out.push_back(line);
    return out;
}

// The uploads under `token`, as "A/classic", "model slim" or "reset", without how they were answered.
std::vector<std::string> uploads(CommunitySite& site, const std::string& token) {
    std::vector<std::string> out;
    for (auto line : lines(site, "upload " + token + " ")) {
        // Drops the "upload <token> " prefix. Only the " held" suffix is then removed, so "upload
        // tok A/classic held" gives "A/classic".
        line = line.substr(("upload " + token + " ").size());
        if (line.ends_with(" held")) line.resize(line.size() - 5);
        out.push_back(line);
    }
    return out;
}

// Up to 20 seconds for the app's site requests to end; false means they did not.
bool settled(PersonalApp& t) { return wait_for_site_requests(*t.state, std::chrono::seconds(20)); }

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
        // The picture still on its way may yet be refused: it goes again with the model.
        {"a model after a model", {pic('A', "slim"), model_to("default"), model_to("slim")}, {"A/slim", "A/slim"}},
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
        // Each case gets a fresh site and app, so the logs and queues start empty.
        SCOPED_TRACE(c.name);
        CommunitySite site;
        // Only the first upload is held. The rest are answered as soon as they come, the queue's
        // merged ones included.
        site.script_uploads({UploadAnswer::held()});
        PersonalApp t;
        sign_in(t, site, "tok");

        make(t, c.changes[0]);
        // Waiting until the site has logged the first upload makes every later change queue behind
        // it.
        ASSERT_TRUE(eventually([&] { return uploads(site, "tok").size() == 1; }));
        for (std::size_t i = 1; i < c.changes.size(); ++i) make(t, c.changes[i]);
        // Releasing lets the waiting changes go out, merged as each case lists. For example, pic
        // A, pic B then model slim gives "A/classic" then "B/slim": the model joins the waiting
        // picture B.
        site.release();
        ASSERT_TRUE(settled(t));
        EXPECT_EQ(uploads(site, "tok"), c.uploads);
        // Whatever the merging, the site's final skin must equal the launcher's.
        EXPECT_EQ(site.skin("Steve"), launcher_skin(t));
    }
}

TEST(SkinUploads, NoChangeIsLostWhenItArrivesAsTheSenderFinishes) {
    CommunitySite site;
    PersonalApp t;
    sign_in(t, site, "tok");
    const std::vector<Change> round = {pic('A'), model_to("slim"), kReset, model_to("slim"), pic('B', "slim"),
                                       model_to("default")};
    // 150 changes cycle through the six-change round 25 times.
    for (int i = 0; i < 150; ++i) {
        make(t, round[i % round.size()]);
        // Some changes come at once, some after the sender may have finished with the last one.
        if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 7)));
        // At i = 24, 49, …, 149, six checks in all, the site must catch up with the launcher.
        if (i % 25 == 24) {
            ASSERT_TRUE(eventually([&] { return site.skin("Steve") == launcher_skin(t); })) << "after change " << i;
        }
    }
    ASSERT_TRUE(settled(t));
    EXPECT_EQ(site.skin("Steve"), launcher_skin(t));
}

// The command table's account commands, as the page sends them.
std::string account(PersonalApp& t, const std::string& name, const std::string& args = "{}") {
    // Goes through the command table, not t.send. A missing or failed answer gives "error".
    auto answer = shell::dispatch_command(t.app, shell::CommandCall{name, args, t.window});
    return answer && answer->ok ? answer->text : "error";
}

std::string login_args(const std::string& nick) { return R"({"nick":")" + nick + R"(","password":"p"})"; }

std::size_t skin_events(PersonalApp& t) {
    // The recorded events are copied before they are counted.
    const auto events = t.app.events();
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(),
                      [](const test::RecordedEvent& e) { return e.name == "skin:changed"; }));
}

TEST(SkinUploads, ChangesMadeBeforeASignOutReachTheSiteUnderTheirSessionAndTheCommandsDoNotWait) {
    const std::string a = base64::encode(letter_picture('A'));
    struct Case {
        std::string name;
        std::optional<std::string> next;  // the account that signs in while the upload is held
        std::vector<std::string> after_release;
        ShownSkin shown;
    };
    // The model chosen while the picture is on its way goes with the picture again: the site may
    // yet refuse the first one.
    const std::vector<Case> cases = {
        {"signed out", std::nullopt, {"release", "upload tok-1 A/slim", "sign-out tok-1"}, {a, "slim"}},
        // The site's skin of the account, with the change it has now taken.
        {"the same account again", "Steve",
         {"release", "upload tok-1 A/slim", "sign-out tok-1", "fetch Steve"}, {a, "slim"}},
        // The previous player's picture is not the new account's, which has none at the site.
        {"another account", "Alex", {"release", "upload tok-1 A/slim", "sign-out tok-1", "fetch Alex"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommunitySite site;
        PersonalApp t;
        t.state->store.with([&](StoreShape& s) { s.settings.authUrl = site.origin(); });
        // The login's session token is tok-1; the site adds the "uuid-" prefix to the nick.
        ASSERT_EQ(account(t, "auth_login", login_args("Steve")),
                  R"({"ok":true,"auth":{"token":"tok-1","nick":"Steve","uuid":"uuid-Steve"}})");
        ASSERT_TRUE(settled(t));
        // Holds the next upload, the one for picture A.
        site.script_uploads({UploadAnswer::held()});
        make(t, pic('A', "default"));
        ASSERT_TRUE(eventually([&] { return uploads(site, "tok-1").size() == 1; }));
        // Made while A's upload is held, so it waits behind it.
        make(t, model_to("slim"));

        // Both commands answer while the site holds the upload: nothing of theirs waits for it.
        EXPECT_EQ(account(t, "auth_logout"), "null");
        EXPECT_EQ(t.store().auth, std::nullopt);
        if (c.next) {
            // find == 0 requires the answer to start with the new session's token, tok-2.
            EXPECT_EQ(account(t, "auth_login", login_args(*c.next)).find(R"({"ok":true,"auth":{"token":"tok-2")"), 0u);
        }
        const auto before_release = site.log();
        // Before the release the site has seen nothing of the sign-out: its last line is the held
        // upload or the new login.
        EXPECT_EQ(before_release.back(), c.next ? "login " + *c.next + " tok-2" : "upload tok-1 A/classic held");
        site.release();
        ASSERT_TRUE(settled(t));

        const auto log = site.log();
        // Only the lines logged after the release: the waiting A/slim goes under tok-1 before the
        // sign-out, then any fetch.
        EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(before_release.size()), log.end()),
                  c.after_release);
        // Steve's site skin ends as A/slim in every case; Alex never gets one.
        EXPECT_EQ(site.skin("Steve"), (ShownSkin{a, "slim"}));
        EXPECT_EQ(site.skin("Alex"), ShownSkin{});
        EXPECT_EQ(launcher_skin(t), c.shown);
        // The page hears of a fetched skin that changed the choice, and reads it then.
        EXPECT_EQ(skin_events(t), c.next ? 1u : 0u);
    }
}

TEST(SkinUploads, AChangeTheSiteDidNotTakeWaitsAndGoesOutBeforeTheNextFetch) {
    const std::string older = base64::encode(letter_picture('O'));
    const std::string a = base64::encode(letter_picture('A'));
    const std::string b = base64::encode(letter_picture('B'));
    struct Case {
        std::string name;
        std::vector<UploadAnswer> answers;  // to the uploads of A
        bool sign_out_between;              // else the page restores the session (a reload)
        std::vector<std::string> uploads;   // of A and of the next picture, B
        ShownSkin shown;                    // after the next sign-in
        bool expires = false;               // the site ends the session before the restore
    };
    // Refusals the site gives to uploads of A, in order, before the site takes one.
    const auto r401 = UploadAnswer::refused(401), r500 = UploadAnswer::refused(500);
    const std::vector<Case> cases = {
        {"refused, then taken before the fetch", {r401}, false,
         {"upload tok-1 A/slim refused 401", "upload tok-1 A/slim", "upload tok-1 B/slim"}, {a, "slim"}},
        {"a server error, then taken", {r500}, false,
         {"upload tok-1 A/slim refused 500", "upload tok-1 A/slim", "upload tok-1 B/slim"}, {a, "slim"}},
        // Still short of the site: the older picture there does not replace the player's.
        {"refused twice", {r500, r500}, false,
         {"upload tok-1 A/slim refused 500", "upload tok-1 A/slim refused 500", "upload tok-1 B/slim"}, {a, "slim"}},
        // The sign-out sends it once more first; at the next sign-in it has gone out.
        {"refused, then taken before the sign-out", {r500}, true,
         {"upload tok-1 A/slim refused 500", "upload tok-1 A/slim", "upload tok-2 B/slim"}, {a, "slim"}},
        // It outlives its session: the account's next session sends it before its fetch.
        {"refused until the sign-out", {r500, r401}, true,
         {"upload tok-1 A/slim refused 500", "upload tok-1 A/slim refused 401", "upload tok-2 A/slim",
          "upload tok-2 B/slim"},
         {a, "slim"}},
        // The site ended the session by itself: the restore forgets it and the player signs in
        // again; the change goes under the new session.
        {"refused until the session expired", {r500}, false,
         {"upload tok-1 A/slim refused 500", "upload tok-1 A/slim refused 401", "upload tok-2 A/slim",
          "upload tok-2 B/slim"},
         {a, "slim"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommunitySite site;
        // Steve already has an older skin at the site, which the login's fetch brings into the
        // launcher.
        site.keep_skin("Steve", ShownSkin{older, "classic"});
        PersonalApp t;
        t.state->store.with([&](StoreShape& s) { s.settings.authUrl = site.origin(); });
        account(t, "auth_login", login_args("Steve"));
        ASSERT_TRUE(settled(t));
        ASSERT_EQ(launcher_skin(t), (ShownSkin{older, "classic"}));

        // Applies to the next uploads, those of picture A.
        site.script_uploads(c.answers);
        make(t, pic('A', "slim"));
        ASSERT_TRUE(settled(t));
        EXPECT_EQ(launcher_skin(t), (ShownSkin{a, "slim"})) << "the player's choice stands";
        // A was refused, so the site still holds the older skin, while the launcher keeps A.
        EXPECT_EQ(site.skin("Steve"), (ShownSkin{older, "classic"}));
        // Either a sign-out followed by a new sign-in, or a session ended by the site followed by
        // a restore and a new sign-in, or a plain restore as after a reload.
        if (c.sign_out_between) {
            account(t, "auth_logout");
            ASSERT_TRUE(settled(t));
            account(t, "auth_login", login_args("Steve"));
        } else if (c.expires) {
            site.expire_session("tok-1");
            account(t, "auth_restore");
            ASSERT_TRUE(settled(t));
            account(t, "auth_login", login_args("Steve"));
        } else {
            account(t, "auth_restore");
        }
        ASSERT_TRUE(settled(t));
        EXPECT_EQ(launcher_skin(t), c.shown);
        // Whether A has reached the site by now decides how many fetches the site has seen.
        const bool reached = site.skin("Steve") == ShownSkin{a, "slim"};
        // The fetch goes out only when nothing of the account is short of the site.
        EXPECT_EQ(lines(site, "fetch ").size(), reached ? 2u : 1u);

        // The next picture, once it reaches the site, lets the next fetch follow the site again.
        make(t, pic('B', "slim"));
        ASSERT_TRUE(settled(t));
        EXPECT_EQ(lines(site, "upload "), c.uploads);
        EXPECT_EQ(site.skin("Steve"), (ShownSkin{b, "slim"}));
        account(t, "auth_restore");
        ASSERT_TRUE(settled(t));
        // With B taken, the restore's fetch goes out, adding one to the count.
        EXPECT_EQ(lines(site, "fetch ").size(), reached ? 3u : 2u);
        EXPECT_EQ(launcher_skin(t), (ShownSkin{b, "slim"}));
    }
}

TEST(SkinUploads, AChangeMadeWhileTheSiteIsDownGoesOutBeforeTheFetchOnceItIsBack) {
    // Nothing listens on this port, so every request to it fails.
    test::RefusingPort down;
    PersonalApp t;
    t.state->store.with([&](StoreShape& s) {
        s.settings.authUrl = down.origin();
        s.settings.nickname = "Steve";
        s.auth = AuthState{"tok", "Steve", "uuid"};
    });
    make(t, pic('A', "slim"));
    // A's upload has failed by now and waits in the queue.
    ASSERT_TRUE(settled(t));

    // A site now answers on the same port the app was using.
    CommunitySite back(test::LoopbackServer::Scheme::http, down.port());
    back.open_session("tok", "Steve");
    EXPECT_EQ(account(t, "auth_restore"), R"({"token":"tok","nick":"Steve","uuid":"uuid-Steve"})");
    ASSERT_TRUE(settled(t));
    // The restore validates the token, then sends the waiting A, and only then fetches.
    EXPECT_EQ(back.log(), (std::vector<std::string>{"validate tok", "upload tok A/slim", "fetch Steve"}));
    EXPECT_EQ(launcher_skin(t), (ShownSkin{base64::encode(letter_picture('A')), "slim"}));
    // The fetched skin is stored under site-skin.png as the player's choice.
    EXPECT_EQ(t.store().skin, (Skin{"slim", "site-skin.png"})) << "the site's skin, now the player's own";
}

TEST(SkinUploads, AtTheLauncherEndWaitingChangesGoOutOnceMoreWithinTheLimit) {
    CommunitySite site;
    PersonalApp t;
    sign_in(t, site, "tok");
    // The first try is refused; the retry is held.
    site.script_uploads({UploadAnswer::refused(500), UploadAnswer::held()});
    make(t, pic('A'));
    ASSERT_TRUE(settled(t));
    EXPECT_EQ(lines(site, "upload "), std::vector<std::string>{"upload tok A/classic refused 500"});

    // Sent again, and held: the end waits no longer than its limit.
    EXPECT_FALSE(finish_site_requests(t.app, *t.state, std::chrono::milliseconds(100)));
    EXPECT_TRUE(eventually([&] { return lines(site, "upload ").back() == "upload tok A/classic held"; }));
    site.release();
    // After the release, the retry is taken and finishing answers true.
    EXPECT_TRUE(finish_site_requests(t.app, *t.state, std::chrono::seconds(20)));
    EXPECT_EQ(site.skin("Steve"), launcher_skin(t));
    // Nothing is left waiting once finishing has succeeded.
    EXPECT_TRUE(t.state->site_requests.waiting.empty());
}

TEST(SkinUploads, AFailedUploadChangesNothingThePlayerSeesAndHoldsUpNoLaterOne) {
    LoopbackServer closing;
    // This route closes the connection before it answers.
    closing.route("POST", "/api/profile/skin", Reply::closed_before_answer());
    // Sites that answer the next change.
    LoopbackServer answering[2];
    // One answering site per case, so each starts with no requests.
    for (auto& site : answering) site.route("POST", "/api/profile/skin", Reply::json(R"({"ok":true})"));
    test::RefusingPort gone;
    const std::string gone_origin = gone.origin();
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
        // A failed upload changes nothing the player sees: the answer is still the new picture.
        EXPECT_EQ(t.send("skin_set", payload(data_url(kPicture), "default")), image(kPicture, "default"));
        // The upload has failed: it waits, in memory, for its next try.
        ASSERT_TRUE(settled(t));
        // Copies the queue while holding its mutex, because the app's sender uses it too.
        auto waiting = [&] {
            std::lock_guard hold(t.state->site_requests.mu);
            const auto& queue = t.state->site_requests.waiting;
            return std::vector<SiteRequest>(queue.begin(), queue.end());
        };
        ASSERT_EQ(waiting().size(), 1u);
        // The entry is marked failed and stays queued for its next try.
        EXPECT_TRUE(waiting()[0].failed);
        const auto files = skin_files(t);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(t.saved_store().skin, (Skin{"default", files[0]}));
        EXPECT_EQ(t.file(t.game / "vkskin-skins" / "velkoran-skin.png"), kPicture);
        EXPECT_EQ(t.send("skin_get"), image(kPicture, "default"));

        // The next change, signed in at a site that answers, gets there on its own; the failed
        // one, made under the other site's session, still waits for its session's next try.
        t.state->store.with([&](StoreShape& s) { s.settings.authUrl = c.site.origin(); });
        EXPECT_EQ(t.send("skin_set_model", R"({"model":"slim"})"), image(kPicture, "slim"));
        ASSERT_TRUE(settled(t));
        ASSERT_EQ(c.site.request_count("/api/profile/skin"), 1u);
        // The model change goes alone, without the failed picture, as "slim" with the token.
        EXPECT_EQ(c.site.requests_for("/api/profile/skin")[0].body, R"({"model":"slim","token":"tok"})");
        ASSERT_EQ(waiting().size(), 1u);
        // The failed entry still names the session it was made under.
        EXPECT_EQ(waiting()[0].session.auth_url, c.origin);
    }
    // Only the first case used the closing site, and the failed upload made no other attempt
    // there.
    EXPECT_EQ(closing.request_count("/api/profile/skin"), 1u);
}

}  // namespace
}  // namespace vk
