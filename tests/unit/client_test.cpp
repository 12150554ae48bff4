// The Minecraft client installation against the loopback world: a tiny synthetic version with a
// few libraries, a native-library jar, a client jar and a few assets.
#include "game/client.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/hash.h"
#include "common/json.h"
#include "fake_app_handle.h"
#include "loopback_world.h"
#include "no_wait.h"
#include "progress_events.h"
#include "test_files.h"
#include "zip_builder.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::LoopbackServer;
using test::Progress;
using test::Reply;
using test::TempDir;
using test::text_of;

// Wraps json::append_quoted so ids, addresses and paths can be spliced into the hand-built JSON
// below as properly quoted and escaped string literals.
std::string quote(const std::string& s) {
    std::string out;
    json::append_quoted(out, s);
    return out;
}

// Builds a download-artifact object whose sha1 and size are computed from body, so the JSON always
// agrees with what the fake server serves; for example, a body of "w" gives a size of 1. A changed
// body changes the digest and so the expected download.
std::string artifact(const std::string& path, const std::string& url, const std::string& body) {
    return R"({"path":)" + quote(path) + R"(,"url":)" + quote(url) + R"(,"sha1":")" + hash::sha1_hex(body) +
           R"(","size":)" + std::to_string(body.size()) + "}";
}

// Two loopback servers stand in for the CDN, whose /proxy routes forward, and for the official
// services. ScopedEndpoints points the client at both. Both servers answer from the one files map,
// which SetUp fills with a synthetic version and which tests overwrite through put.
class ClientInstall : public ::testing::Test {
protected:
    LoopbackServer cdn;
    LoopbackServer official;
    test::ScopedEndpoints endpoints;
    TempDir dir;
    // The app's own data lives under dir/data, apart from the game folder, so listings of the game
    // folder see only what the install wrote.
    test::FakeAppHandle app{dir / "data"};
    fs::path game = dir / "game";

    // Route handlers and the test both lock this before they touch files or proxy_up.
    std::mutex mutex;
    std::map<std::string, std::string> files;  // the official services' content, by path
    // When false, every /proxy request answers 502, which makes the client fall back to the
    // official addresses.
    bool proxy_up = true;

    // The synthetic version's files.
    const std::string lib_a = "library a bytes";
    const std::string lib_n = "lwjgl classes";
    // Served, but its library has a rule that allows only osx, so on this system any request for
    // it is an error.
    const std::string mac_only = "never fetched";
    // Counted with the libraries in the progress total, so its 3000 bytes show up in lib_total.
    const std::string client_jar = std::string(3000, 'c');
    const std::string so = "\x7f" "ELF native library";
    // Not const because it is built in SetUp by make_zip; version_json hashes it, so it must be
    // filled before version_json runs.
    std::string natives_jar;
    const std::string sound = "an ogg sound";
    const std::string icon = "a png icon!";
    // Its index entry carries no size, so its bytes appear in no asset progress total.
    const std::string nosize = "asset without a size";

    void SetUp() override {
        endpoints.point_at(cdn, official);
        official.route("GET", "/*", [this](const test::LoggedRequest& r) { return serve(r.path); });
        // The CDN's proxy stands for the official services: /proxy/<service>/rest.
        cdn.route("GET", "/proxy/*", [this](const test::LoggedRequest& r) {
            {
                std::lock_guard<std::mutex> hold(mutex);
                // The check runs in its own scope so the lock is released before serve locks the
                // same non-recursive mutex again; holding it across the call would deadlock.
                if (!proxy_up) return Reply::status_only(502);
            }
            // Strips the prefix and keeps the leading slash: "/proxy/a/b" becomes "a/b" after
            // substr(7) and then "/a/b", which is the official path for the same file.
            return serve("/" + r.path.substr(std::string("/proxy/").size()));
        });
        // One directory entry, a manifest and a shared library, the files compressed with method 8
        // (deflate); the install test checks that all three come out unpacked.
        natives_jar = test::make_zip({{.name = "META-INF/"},
                                      {.name = "META-INF/MANIFEST.MF", .data = "Manifest-Version: 1.0\n", .method = 8},
                                      {.name = "linux/x64/liblwjgl.so", .data = so, .method = 8}});
        // The manifest lists the version at its official address, yet the first install must fetch
        // it through the proxy.
        put_manifest("1.21.1", official.url("/piston-meta/v1/packages/abc/1.21.1.json"));
        put("/piston-meta/v1/packages/abc/1.21.1.json", version_json());
        put("/piston-meta/v1/packages/idx/17.json", asset_index());
        put("/mojang-libs/com/example/a/1/a-1.jar", lib_a);
        put("/mojang-libs/org/lwjgl/lwjgl/3/lwjgl-3.jar", lib_n);
        put("/mojang-libs/org/lwjgl/lwjgl/3/lwjgl-3-natives-linux.jar", natives_jar);
        put("/mojang-libs/mac-only.jar", mac_only);
        put("/piston-data/v1/objects/cj/client.jar", client_jar);
        // Asset objects are served under /assets/<first two hex digits>/<full sha1>, the same
        // layout that object() expects on disk.
        for (const std::string* body : {&sound, &icon, &nosize}) {
            const std::string h = hash::sha1_hex(*body);
            put("/assets/" + h.substr(0, 2) + "/" + h, *body);
        }
    }

    // Unknown paths get a 404; the body is taken under the lock.
    Reply serve(const std::string& path) {
        std::lock_guard<std::mutex> hold(mutex);
        const auto it = files.find(path);
        if (it == files.end()) return Reply::status_only(404);
        return Reply::ok(it->second);
    }
    void put(const std::string& path, std::string body) {
        std::lock_guard<std::mutex> hold(mutex);
        files[path] = std::move(body);
    }
    // Besides the wanted entry, the versions list holds a bare number, an entry with a numeric id
    // and another release "1.21". The lookup has to skip all of them and match on id.
    void put_manifest(const std::string& id, const std::string& url) {
        put("/mojang-meta/mc/game/version_manifest_v2.json",
            R"({"latest":{"release":"1.21.1"},"versions":[5,{"id":7},{"id":"1.21","url":"x"},{"id":)" + quote(id) +
                R"(,"type":"release","url":)" + quote(url) + "}]}");
    }

    std::string lib_url(const std::string& rest) const { return official.url("/mojang-libs/" + rest); }

    const std::string version_path = "/piston-meta/v1/packages/abc/1.21.1.json";
    const std::string index_path = "/piston-meta/v1/packages/idx/17.json";

    // The libraries cover a plain artifact, one with linux and windows native classifiers, one
    // allowed only on osx, one with no downloads, and one whose artifact has a path but no url.
    // extra_library is appended raw, so it must begin with a comma. with_assets=false drops both
    // "assets" and "assetIndex".
    std::string version_json(const std::string& extra_library = "", bool with_assets = true) const {
        std::string libs =
            R"({"name":"a","downloads":{"artifact":)" +
            artifact("com/example/a/1/a-1.jar", lib_url("com/example/a/1/a-1.jar"), lib_a) + "}}," +
            R"({"name":"lwjgl","downloads":{"artifact":)" +
            artifact("org/lwjgl/lwjgl/3/lwjgl-3.jar", lib_url("org/lwjgl/lwjgl/3/lwjgl-3.jar"), lib_n) +
            R"(,"classifiers":{"natives-linux":)" +
            artifact("org/lwjgl/lwjgl/3/lwjgl-3-natives-linux.jar",
                     lib_url("org/lwjgl/lwjgl/3/lwjgl-3-natives-linux.jar"), natives_jar) +
            R"(,"natives-windows":)" + artifact("w.jar", lib_url("windows.jar"), "w") + "}}}," +
            R"({"name":"mac","rules":[{"action":"allow","os":{"name":"osx"}}],"downloads":{"artifact":)" +
            artifact("mac-only.jar", lib_url("mac-only.jar"), mac_only) + "}}," +
            R"({"name":"plain"},{"name":"no-url","downloads":{"artifact":{"path":"x/y.jar"}}})" + extra_library;
        std::string text = R"({"id":"1.21.1","type":"release","mainClass":"net.minecraft.client.main.Main",)";
        if (with_assets)
            text += R"("assets":"17","assetIndex":{"id":"17","url":)" +
                    quote(official.url("/piston-meta/v1/packages/idx/17.json")) + "},";
        // The client artifact has an empty path; the expected result stores it as
        // versions/<id>/<id>.jar instead.
        text += R"("downloads":{"client":)" + artifact("", official.url("/piston-data/v1/objects/cj/client.jar"), client_jar) +
                R"(},"libraries":[)" + libs + "]}";
        return text;
    }

    // Two names point at the icon's hash, so one object feeds two legacy files, and nosize omits
    // its size. extra is appended raw inside objects and needs a leading comma.
    std::string asset_index(const std::string& extra = "") const {
        auto obj = [](const std::string& body, bool sized = true) {
            return R"({"hash":")" + hash::sha1_hex(body) + "\"" + (sized ? ",\"size\":" + std::to_string(body.size()) : "") +
                   "}";
        };
        return R"({"objects":{"minecraft/sounds/a.ogg":)" + obj(sound) + R"(,"icons/icon.png":)" + obj(icon) +
               R"(,"lang/same-as-icon.png":)" + obj(icon) + R"(,"nosize.txt":)" + obj(nosize, false) + extra + "}}";
    }

    // The place where the install must keep an asset object: game/assets/objects/<first two hex
    // digits>/<sha1>.
    fs::path object(const std::string& body) const {
        const std::string h = hash::sha1_hex(body);
        return game / "assets/objects" / h.substr(0, 2) / h;
    }

    std::vector<Progress> progress() const { return test::progress_events(app); }
    // The events that start a stage, (stage, 0, total): the function's own, and a pool's first
    // report, which repeats the one before it and is folded into it.
    std::vector<Progress> own_progress() const {
        std::vector<Progress> out;
        for (const Progress& p : progress())
            if (p.done == 0 && (out.empty() || !(out.back() == p))) out.push_back(p);
        return out;
    }

    // Counts the direct and the proxied requests for one path together, so a test can require
    // exactly one fetch whichever route served it.
    std::size_t requests_to(std::string_view path) const {
        return official.request_count(path) + cdn.request_count(std::string("/proxy") + std::string(path));
    }
};

// A fresh game folder, a served version and a working proxy: everything must be installed in one
// call.
TEST_F(ClientInstall, InstallsTheWholeVersion) {
    auto r = ensure_client(app, game, "1.21.1");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->version_id, "1.21.1");
    EXPECT_EQ(r->client_jar, game / "versions/1.21.1/1.21.1.jar");

    // The version JSON is stored as it was served.
    EXPECT_EQ(text_of(game / "versions/1.21.1/1.21.1.json"), version_json());
    EXPECT_EQ(text_of(game / "versions/1.21.1/1.21.1.jar"), client_jar);
    EXPECT_EQ(text_of(game / "libraries/com/example/a/1/a-1.jar"), lib_a);
    EXPECT_EQ(text_of(game / "libraries/org/lwjgl/lwjgl/3/lwjgl-3.jar"), lib_n);
    // The natives jar lands in the natives folder under its own name and is unpacked there.
    const fs::path natives = game / "versions/1.21.1/natives";
    EXPECT_EQ(text_of(natives / "lwjgl-3-natives-linux.jar"), natives_jar);
    EXPECT_EQ(text_of(natives / "linux/x64/liblwjgl.so"), so);
    EXPECT_TRUE(fs::exists(natives / "META-INF/MANIFEST.MF"));
    // The natives jar goes only to the natives folder, not to libraries.
    EXPECT_FALSE(fs::exists(game / "libraries/org/lwjgl/lwjgl/3/lwjgl-3-natives-linux.jar"));
    // Libraries for other systems, other classifiers and artifacts without a url are not fetched.
    EXPECT_EQ(requests_to("/mojang-libs/mac-only.jar"), 0u);
    EXPECT_EQ(requests_to("/mojang-libs/windows.jar"), 0u);
    EXPECT_FALSE(fs::exists(game / "libraries/mac-only.jar"));
    // "x" is the first folder of the url-less artifact's path x/y.jar.
    EXPECT_FALSE(fs::exists(game / "libraries/x"));

    // The asset index, stored compact with its members sorted.
    auto stored_index = json::parse(text_of(game / "assets/indexes/17.json"));
    ASSERT_TRUE(stored_index.ok());
    auto served_index = json::parse(asset_index());
    served_index->sort_members();
    EXPECT_EQ(text_of(game / "assets/indexes/17.json"), served_index->dump());

    for (const std::string* body : {&sound, &icon, &nosize}) {
        EXPECT_EQ(text_of(object(*body)), *body);
        // Each object's file name is the sha1 of its own content.
        EXPECT_EQ(hash::sha1_hex(text_of(object(*body))), object(*body).filename().string());
    }
    const fs::path legacy = game / "assets/virtual/legacy";
    EXPECT_EQ(text_of(legacy / "minecraft/sounds/a.ogg"), sound);
    EXPECT_EQ(text_of(legacy / "icons/icon.png"), icon);
    EXPECT_EQ(text_of(legacy / "lang/same-as-icon.png"), icon);
    EXPECT_EQ(text_of(legacy / "nosize.txt"), nosize);
    // The fetch counted is the object path built from the icon's digest.
    EXPECT_EQ(requests_to("/assets/" + object(icon).parent_path().filename().string() + "/" +
                          object(icon).filename().string()),
              1u);  // two assets share it; it is fetched once

    // Own events: manifest, libraries with their total, assets twice (before and after the index).
    const std::uint64_t lib_total = lib_a.size() + lib_n.size() + natives_jar.size() + client_jar.size();
    // The icon counts twice because it is listed under two names, though it is fetched once;
    // nosize adds nothing because it has no size.
    const std::uint64_t asset_total = sound.size() + 2 * icon.size();
    // The first ("assets",0,1) is reported before the index is read; the second carries the total
    // once the index is known.
    EXPECT_EQ(own_progress(), (std::vector<Progress>{{"manifest", 0, 1},
                                                     {"libraries", 0, lib_total},
                                                     {"assets", 0, 1},
                                                     {"assets", 0, asset_total}}));
    const auto all = progress();
    EXPECT_NE(std::find(all.begin(), all.end(), Progress{"libraries", lib_total, lib_total}), all.end());
    EXPECT_EQ(all.back(), (Progress{"assets", asset_total, asset_total}));

    // Requests carry the launcher's user agent, and the version JSON came through the proxy.
    ASSERT_EQ(cdn.request_count("/proxy/piston-meta/v1/packages/abc/1.21.1.json"), 1u);
    EXPECT_EQ(cdn.requests_for("/proxy/piston-meta/v1/packages/abc/1.21.1.json")[0].header("User-Agent"),
              "VelkoranLauncher/1.0");
    // Served through the proxy, so no direct request reached the official server.
    EXPECT_EQ(official.request_count("/piston-meta/v1/packages/abc/1.21.1.json"), 0u);
    // Asset objects are never proxied.
    EXPECT_EQ(cdn.request_count("/proxy/assets/" + object(sound).parent_path().filename().string() + "/" +
                                object(sound).filename().string()),
              0u);
}

TEST_F(ClientInstall, ASecondRunFetchesNothingAndKeepsEveryFile) {
    ASSERT_TRUE(ensure_client(app, game, "1.21.1").ok());
    const fs::path legacy_icon = game / "assets/virtual/legacy/icons/icon.png";
    struct stat before {};
    ASSERT_EQ(::stat(legacy_icon.c_str(), &before), 0);

    // A changed manifest address and index would be noticed only if the stored ones were not used.
    put_manifest("1.21.1", official.url("/piston-meta/v1/packages/changed/1.21.1.json"));
    official.clear_log();
    cdn.clear_log();
    auto r = ensure_client(app, game, "1.21.1");
    ASSERT_TRUE(r.ok()) << r.error();

    std::set<std::string> asked;
    for (const auto& q : official.requests()) asked.insert(q.path);
    for (const auto& q : cdn.requests()) asked.insert(q.path);
    // Only the manifest is requested again, and only through the proxy; libraries, version JSON,
    // index and objects come from disk.
    EXPECT_EQ(asked, (std::set<std::string>{"/proxy/mojang-meta/mc/game/version_manifest_v2.json"}));

    for (const std::string* body : {&sound, &icon, &nosize}) EXPECT_EQ(text_of(object(*body)), *body);
    EXPECT_EQ(text_of(legacy_icon), icon);
    EXPECT_EQ(text_of(game / "assets/virtual/legacy/lang/same-as-icon.png"), icon);
    struct stat after {};
    ASSERT_EQ(::stat(legacy_icon.c_str(), &after), 0);
    // Same inode: the legacy file was neither recreated nor replaced.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, static_cast<off_t>(icon.size()));
    // The natives are unpacked again.
    EXPECT_EQ(text_of(game / "versions/1.21.1/natives/linux/x64/liblwjgl.so"), so);
}

TEST_F(ClientInstall, TheLegacyStepRepairsWithoutEmptyingObjects) {
    ASSERT_TRUE(ensure_client(app, game, "1.21.1").ok());
    const fs::path target = game / "assets/virtual/legacy/minecraft/sounds/a.ogg";
    // A separate, stale copy at the asset's place is replaced by the object's content.
    fs::remove(target);
    write_file_atomic(target, "stale").ok();
    ASSERT_TRUE(ensure_client(app, game, "1.21.1").ok());
    // "stale" is 5 bytes against the sound's 12, and the next run puts the object's content back.
    EXPECT_EQ(text_of(target), sound);
    EXPECT_EQ(text_of(object(sound)), sound);
}

TEST_F(ClientInstall, ASeparateCopyOfTheObjectsSizeIsLeftAlone) {
    ASSERT_TRUE(ensure_client(app, game, "1.21.1").ok());
    const fs::path target = game / "assets/virtual/legacy/minecraft/sounds/a.ogg";
    fs::remove(target);
    // A separate copy with the object's size and content, not a link to the object.
    fs::copy_file(object(sound), target);
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);

    ASSERT_TRUE(ensure_client(app, game, "1.21.1").ok());
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "not copied or linked again";
    EXPECT_EQ(text_of(target), sound);
}

// Where the legacy folder lies on another file system no hard link can be made: the assets are
// copied once, and a later launch copies only what is missing or differs.
TEST_F(ClientInstall, WithoutHardLinksEachAssetIsCopiedOnce) {
    // mkdtemp fills in the XXXXXX in place, so pattern then holds the created folder's path.
    char pattern[] = "/dev/shm/vk-legacy-XXXXXX";
    if (!fs::is_directory("/dev/shm") || !::mkdtemp(pattern)) GTEST_SKIP() << "no second file system at /dev/shm";
    const fs::path elsewhere(pattern);
    // Removes the temporary folder when the test body returns, including the early return of a
    // failed ASSERT.
    struct Cleanup {
        fs::path p;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } cleanup{elsewhere};
    struct stat a {}, b {};
    fs::create_directories(game);
    // Equal st_dev means the same file system, so hard links would still work and the case being
    // tested would not arise.
    if (::stat(game.c_str(), &a) != 0 || ::stat(elsewhere.c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "/dev/shm is on the same file system";
    fs::create_directories(game / "assets");
    // Putting assets/virtual on the other file system puts the legacy folder there while the
    // objects stay under game.
    fs::create_directory_symlink(elsewhere, game / "assets/virtual");

    ASSERT_TRUE(ensure_client(app, game, "1.21.1").ok());
    const fs::path legacy = game / "assets/virtual/legacy";
    std::map<std::string, ino_t> inodes;
    for (const char* name : {"minecraft/sounds/a.ogg", "icons/icon.png", "lang/same-as-icon.png", "nosize.txt"}) {
        struct stat st {};
        ASSERT_EQ(::stat((legacy / name).c_str(), &st), 0) << name;
        // A link count of 1 means an independent copy rather than a hard link to the object.
        EXPECT_EQ(st.st_nlink, 1u) << name << " is a copy";
        inodes[name] = st.st_ino;
    }
    EXPECT_EQ(text_of(legacy / "icons/icon.png"), icon);

    // One copy lost, one of another size: only those two are written again.
    fs::remove(legacy / "nosize.txt");
    fs::remove(legacy / "icons/icon.png");
    test::write_all(legacy / "icons/icon.png", "stale");
    ASSERT_TRUE(ensure_client(app, game, "1.21.1").ok());
    for (const auto& [name, inode] : inodes) {
        struct stat st {};
        ASSERT_EQ(::stat((legacy / name).c_str(), &st), 0) << name;
        if (name == "minecraft/sounds/a.ogg" || name == "lang/same-as-icon.png") {
            EXPECT_EQ(st.st_ino, inode) << name << " was copied again";
        }
    }
    EXPECT_EQ(text_of(legacy / "nosize.txt"), nosize);
    EXPECT_EQ(text_of(legacy / "icons/icon.png"), icon);
}

TEST_F(ClientInstall, WhenTheProxyFailsTheOfficialAddressesServe) {
    {
        std::lock_guard<std::mutex> hold(mutex);
        // The proxy now answers 502 to everything.
        proxy_up = false;
    }
    auto r = ensure_client(app, game, "1.21.1");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(text_of(game / "versions/1.21.1/1.21.1.json"), version_json());
    // Exactly one direct request: the fallback fetched the version JSON once, with the same user
    // agent.
    EXPECT_EQ(official.request_count("/piston-meta/v1/packages/abc/1.21.1.json"), 1u);
    EXPECT_EQ(official.requests_for("/piston-meta/v1/packages/abc/1.21.1.json")[0].header("User-Agent"),
              "VelkoranLauncher/1.0");
    EXPECT_EQ(text_of(game / "libraries/com/example/a/1/a-1.jar"), lib_a);
}

TEST_F(ClientInstall, AnUnknownVersionFailsBeforeAnythingElseIsMade) {
    auto r = ensure_client(app, game, "9.9.9");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "версия 9.9.9 не найдена в манифесте");
    std::set<std::string> made;
    for (const auto& e : fs::recursive_directory_iterator(game)) made.insert(fs::relative(e.path(), game).string());
    // Only the version's folder exists afterwards; the lookup fails before any library, JSON or
    // asset is written.
    EXPECT_EQ(made, (std::set<std::string>{"versions", "versions/9.9.9"}));
}

// Each case first calls SetUp to restore the good files, then overwrites one served file and runs
// in a new game folder, so copies stored by earlier cases cannot hide the change. The failure text
// only has to contain c.text.
TEST_F(ClientInstall, FailureTexts) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string text;  // the failure text holds this
    };
    const std::string manifest_path = "/mojang-meta/mc/game/version_manifest_v2.json";
    const std::vector<Case> cases = {
        {"manifest without versions", [&] { put(manifest_path, R"({"latest":{}})"); }, "bad manifest"},
        {"manifest that is a list", [&] { put(manifest_path, "[]"); }, "bad manifest"},
        {"manifest served nowhere", [&] { put(manifest_path, "not json"); }, "JSON error: "},
        {"entry without url", [&] { put(manifest_path, R"({"versions":[{"id":"1.21.1","url":5}]})"); }, "нет url версии"},
        {"version JSON without mainClass", [&] { put(version_path, R"({"libraries":[]})"); },
         "missing field `mainClass` at line 1 column"},
        {"version JSON that is not JSON", [&] { put(version_path, "<html>"); }, " at line 1 column 1"},
        {"an asset index without objects", [&] { put(index_path, R"({"objects":[]})"); }, "bad asset index"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SetUp();  // the world as it was
        c.arrange();
        game = dir / ("game" + std::to_string(n++));
        auto r = ensure_client(app, game, "1.21.1");
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_NE(r.error().find(c.text), std::string::npos) << c.what << "\n  got: " << r.error();
        // A version JSON that does not read must not be stored, or later runs would find it.
        if (std::string(c.what).starts_with("version JSON")) {
            EXPECT_FALSE(fs::exists(game / "versions/1.21.1/1.21.1.json")) << c.what;  // only a readable one is kept
        }
    }
}

// A file the game needs is never skipped without a word: a library or asset that cannot be
// placed fails the step before any of its kind is fetched, naming it.
TEST_F(ClientInstall, UnplaceableLibrariesAndAssetsFailBeforeAnyDownload) {
    struct Case {
        std::string what;
        std::string extra_library;  // added to the version's libraries
        std::string extra_asset;    // added to the asset index's objects
        std::string text;           // the whole failure text
    };
    // good is a valid 40-digit lowercase sha1; upper is the same digits in upper case, which the
    // expected messages show is rejected.
    const std::string good = hash::sha1_hex("x");
    std::string upper = good;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Each case expects the exact failure text: a library path that is missing, empty, absolute or
    // leaves the libraries folder, or an asset hash that is not 40 lowercase hex digits.
    const std::vector<Case> cases = {
        {"library without a path", R"(,{"downloads":{"artifact":{"url":"https://x/nopath.jar"}}})", "",
         "library without a path: https://x/nopath.jar"},
        {"library with an empty path", R"(,{"downloads":{"artifact":{"path":"","url":"https://x/empty.jar"}}})", "",
         "library without a path: https://x/empty.jar"},
        {"absolute library path", R"(,{"downloads":{"artifact":{"path":"/etc/evil.jar","url":"u"}}})", "",
         "unsafe library path: /etc/evil.jar"},
        {"library path that climbs out", R"(,{"downloads":{"artifact":{"path":"../../evil.jar","url":"u"}}})", "",
         "unsafe library path: ../../evil.jar"},
        {"library path that climbs out through a folder",
         R"(,{"downloads":{"artifact":{"path":"a/../../evil.jar","url":"u"}}})", "",
         "unsafe library path: a/../../evil.jar"},
        {"library path that names the folder itself", R"(,{"downloads":{"artifact":{"path":"a/..","url":"u"}}})", "",
         "unsafe library path: a/.."},
        {"natives jar without a path",
         R"(,{"downloads":{"classifiers":{"natives-linux":{"url":"https://x/natives.jar"}}}})", "",
         "library without a path: https://x/natives.jar"},
        {"asset hash in upper case", "", R"(,"up.png":{"hash":")" + upper + R"(","size":1})",
         "bad asset hash for up.png: \"" + upper + "\""},
        {"asset hash one digit short", "", R"(,"short.png":{"hash":")" + good.substr(1) + R"("})",
         "bad asset hash for short.png: \"" + good.substr(1) + "\""},
        {"asset hash that is a path", "", R"(,"odd":{"hash":"../../../x","size":1})",
         "bad asset hash for odd: \"../../../x\""},
        {"asset without a hash", "", R"(,"no-hash":{"size":3})", "bad asset hash for no-hash: \"\""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SetUp();
        put(version_path, version_json(c.extra_library));
        put(index_path, asset_index(c.extra_asset));
        official.clear_log();
        cdn.clear_log();
        game = dir / ("unplaceable" + std::to_string(n++));
        auto r = ensure_client(app, game, "1.21.1");
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error(), c.text) << c.what;
        std::size_t downloads = 0;
        // A library case must cause no library downloads and an asset case no asset downloads; an
        // asset case may still fetch the libraries, which are a different kind.
        const std::string kind = c.extra_library.empty() ? "/assets/" : "/mojang-libs/";
        for (const auto& q : official.requests()) downloads += q.path.find(kind) != std::string::npos;
        for (const auto& q : cdn.requests()) downloads += q.path.find(kind) != std::string::npos;
        EXPECT_EQ(downloads, 0u) << c.what;
        // The climbing paths above resolve to dir/evil.jar, which must not exist.
        EXPECT_FALSE(fs::exists(dir / "evil.jar")) << c.what;
    }
}

TEST_F(ClientInstall, AFileThatDoesNotMatchItsDigestFailsTheRun) {
    // "tampered bytes!" has the same 15 bytes as lib_a, so the size check passes and only the sha1
    // comparison catches it.
    put("/mojang-libs/com/example/a/1/a-1.jar", "tampered bytes!");  // same length, other content
    auto r = ensure_client(app, game, "1.21.1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Download failed for " + lib_url("com/example/a/1/a-1.jar") + ": checksum mismatch: expected " +
                             hash::sha1_hex(lib_a) + ", got " + hash::sha1_hex("tampered bytes!"));
    // A file that fails its digest is not kept at its final place.
    EXPECT_FALSE(fs::exists(game / "libraries/com/example/a/1/a-1.jar"));
}

// Stored copies that cannot be read, truncated, not UTF-8, empty, missing a required member or
// holding a bad hash, must each be fetched exactly once and replaced. SetUp is not called again,
// so the served files stay good.
TEST_F(ClientInstall, AStoredCopyThatDoesNotReadIsFetchedAgainOnce) {
    struct Case {
        std::string what;
        std::string stored_rel;  // below the game folder
        std::string stored;
        std::string served_path;
    };
    const std::string version_rel = "versions/1.21.1/1.21.1.json";
    const std::string index_rel = "assets/indexes/17.json";
    const std::vector<Case> cases = {
        {"version JSON without libraries", version_rel, R"({"mainClass":"M"})", version_path},
        {"version JSON cut short", version_rel, version_json().substr(0, 100), version_path},
        {"version JSON that is not UTF-8", version_rel, "\xff\xfe{}", version_path},
        {"empty version JSON", version_rel, "", version_path},
        {"asset index cut short", index_rel, asset_index().substr(0, 40), index_path},
        {"asset index without objects", index_rel, R"({"objects":[]})", index_path},
        {"asset index with a damaged hash", index_rel,
         R"({"objects":{"a.ogg":{"hash":")" + hash::sha1_hex(sound).substr(0, 39) + R"(","size":12}}})", index_path},
    };
    // The stored index is expected in compact form with sorted members, so the served one is
    // normalised the same way for comparison.
    auto sorted_index = json::parse(asset_index());
    sorted_index->sort_members();
    int n = 0;
    for (const Case& c : cases) {
        game = dir / ("stored" + std::to_string(n++));
        test::write_all(game / c.stored_rel, c.stored);
        official.clear_log();
        cdn.clear_log();
        auto r = ensure_client(app, game, "1.21.1");
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
        EXPECT_EQ(requests_to(c.served_path), 1u) << c.what;
        EXPECT_EQ(text_of(game / c.stored_rel), c.stored_rel == version_rel ? version_json() : sorted_index->dump())
            << c.what;
        // Assets are still installed after the index was fetched again.
        EXPECT_EQ(text_of(object(sound)), sound) << c.what;
    }

    // A stored copy that reads is used as it is, even when the served one changed.
    official.clear_log();
    cdn.clear_log();
    put(version_path, "no longer served");
    put(index_path, "no longer served");
    ASSERT_TRUE(ensure_client(app, game, "1.21.1").ok());
    EXPECT_EQ(requests_to(version_path), 0u);
    EXPECT_EQ(requests_to(index_path), 0u);
}

// Each stored copy is a FIFO, which a blocking open for reading would wait on while no writer
// exists, or a file one byte over GAME_TEXT_SIZE_LIMIT. Either way the run must not block and must
// fetch the served copy once.
TEST_F(ClientInstall, AStoredCopyThatIsAFifoOrOverTheLimitIsFetchedAgainWithoutWaiting) {
    auto sorted_index = json::parse(asset_index());
    sorted_index->sort_members();
    int n = 0;
    for (const std::string rel : {"versions/1.21.1/1.21.1.json", "assets/indexes/17.json"}) {
        for (const bool fifo : {true, false}) {
            const std::string what = rel + (fifo ? " as a FIFO" : " over the limit");
            game = dir / ("special" + std::to_string(n++));
            const fs::path stored = game / rel;
            fs::create_directories(stored.parent_path());
            if (fifo) {
                ASSERT_EQ(::mkfifo(stored.c_str(), 0600), 0);
            } else {
                test::write_all(stored, "{");
                // resize_file pads with zero bytes past the "{".
                fs::resize_file(stored, GAME_TEXT_SIZE_LIMIT + 1);
            }
            cdn.clear_log();
            official.clear_log();
            // Wrapped in optional because the result is only assigned inside the lambda.
            std::optional<Result<GameLayout>> r;
            ASSERT_TRUE(test::ends_without_waiting([&] { r = ensure_client(app, game, "1.21.1"); }, {stored}))
                << what << ": waited";
            ASSERT_TRUE(r->ok()) << what << ": " << r->error();
            EXPECT_EQ(requests_to(rel.starts_with("versions") ? version_path : index_path), 1u) << what;
            EXPECT_EQ(text_of(stored), rel.starts_with("versions") ? version_json() : sorted_index->dump()) << what;
        }
    }
}

// The stored copy is "{broken" and the served one is broken too, so the single fetch cannot help
// and the run fails with the served copy's parse error. The check rfind(text, 0) == 0 means the
// message starts with it.
TEST_F(ClientInstall, AFreshCopyThatDoesNotReadEitherFailsWithItsText) {
    struct Case {
        std::string what;
        std::string stored_rel;
        std::string served_path;
        std::string served;
        std::string text;  // the failure text begins with this
    };
    const std::vector<Case> cases = {
        {"version JSON", "versions/1.21.1/1.21.1.json", version_path, R"({"libraries":[]})",
         "missing field `mainClass` at line 1 column"},
        {"asset index that is not JSON", "assets/indexes/17.json", index_path, "<html>", "JSON error: "},
        {"asset index without objects", "assets/indexes/17.json", index_path, R"({"objects":5})", "bad asset index"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SetUp();
        put(c.served_path, c.served);
        game = dir / ("fresh" + std::to_string(n++));
        test::write_all(game / c.stored_rel, "{broken");
        official.clear_log();
        cdn.clear_log();
        auto r = ensure_client(app, game, "1.21.1");
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().rfind(c.text, 0), 0u) << c.what << "\n  got: " << r.error();
        EXPECT_EQ(requests_to(c.served_path), 1u) << c.what << ": fetched again once";
        if (c.served_path == version_path) {
            // For the version JSON the bad fresh copy is not written over the stored one.
            EXPECT_EQ(text_of(game / c.stored_rel), "{broken") << c.what;  // nothing written
        }
    }
}

TEST_F(ClientInstall, AVersionWithoutAssetIndexEndsAfterTheNatives) {
    put("/piston-meta/v1/packages/abc/1.21.1.json", version_json("", false));
    auto r = ensure_client(app, game, "1.21.1");
    ASSERT_TRUE(r.ok()) << r.error();
    // Without an asset index no assets folder is made, yet the natives are still unpacked.
    EXPECT_FALSE(fs::exists(game / "assets"));
    EXPECT_EQ(text_of(game / "versions/1.21.1/natives/linux/x64/liblwjgl.so"), so);
    // The last start event is the libraries stage; no assets stage begins.
    EXPECT_EQ(own_progress().back(), (Progress{"libraries", 0, lib_a.size() + lib_n.size() + natives_jar.size() +
                                                                   client_jar.size()}));
}

TEST_F(ClientInstall, AssetsWithoutIdUseTheLegacyIndex) {
    std::string text = version_json();
    const std::string assets_member = R"("assets":"17",)";
    // Only the "assets" id is removed; assetIndex stays, and the index is then stored as
    // legacy.json rather than 17.json.
    text.erase(text.find(assets_member), assets_member.size());
    put("/piston-meta/v1/packages/abc/1.21.1.json", text);
    ASSERT_TRUE(ensure_client(app, game, "1.21.1").ok());
    EXPECT_TRUE(fs::exists(game / "assets/indexes/legacy.json"));
    EXPECT_FALSE(fs::exists(game / "assets/indexes/17.json"));
}

TEST_F(ClientInstall, AssetNamesCannotLeaveTheLegacyFolder) {
    // Adds a name that climbs three folders up and an absolute name, both pointing at the sound's
    // object.
    put("/piston-meta/v1/packages/idx/17.json",
        asset_index(R"(,"../../../escaped.txt":{"hash":")" + hash::sha1_hex(sound) +
                    R"(","size":12},)" + quote((dir / "abs.txt").string()) + R"(:{"hash":")" + hash::sha1_hex(sound) +
                    R"("})"));
    auto r = ensure_client(app, game, "1.21.1");
    // Such names do not fail the run; they are left out, while the ordinary names are still
    // placed.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(fs::exists(game / "escaped.txt"));
    EXPECT_FALSE(fs::exists(game / "assets/escaped.txt"));
    EXPECT_FALSE(fs::exists(dir / "abs.txt"));
    EXPECT_EQ(text_of(game / "assets/virtual/legacy/minecraft/sounds/a.ogg"), sound);
}

TEST(MetaUrlRewrite, ReplacesThePistonMetaHost) {
    test::ScopedEndpoints endpoints;  // the production values
    // Only the meta host is swapped; the host is replaced wherever it appears in the string, the
    // query included, and other hosts pass unchanged.
    EXPECT_EQ(meta_url_rewrite("https://piston-meta.mojang.com/v1/packages/x/1.21.1.json"),
              "https://launchermeta.mojang.com/v1/packages/x/1.21.1.json");
    EXPECT_EQ(meta_url_rewrite("https://libraries.minecraft.net/a.jar"), "https://libraries.minecraft.net/a.jar");
    EXPECT_EQ(meta_url_rewrite("https://piston-meta.mojang.com/?h=piston-meta.mojang.com"),
              "https://launchermeta.mojang.com/?h=launchermeta.mojang.com");
}

}  // namespace
}  // namespace vk
