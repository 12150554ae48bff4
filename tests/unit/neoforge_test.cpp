// NeoForge installation against the loopback world: found complete, from the CDN bundle, or by
// the official installer, played here by a shell script standing in for Java.
#include "game/neoforge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>

#include <sys/stat.h>

#include "common/hash.h"
#include "common/json.h"
#include "common/unicode.h"
#include "fake_app_handle.h"
#include "game/layout.h"
#include "game_step_test.h"
#include "loopback_world.h"
#include "no_wait.h"
#include "progress_events.h"
#include "scoped_env.h"
#include "services/app_state.h"
#include "services/http.h"
#include "stored_zip.h"
#include "test_files.h"
#include "waiting.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::Progress;
using test::read_all;
using test::Reply;
using test::write_all;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Single quotes keep a path with spaces as one word in the generated shell script.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

const std::string kId = "neoforge-21.1.251";
// The path on the official server where the installer for 21.1.251 is requested; serve_installer
// answers it.
const std::string kInstallerPath = "/neoforge/releases/net/neoforged/neoforge/21.1.251/neoforge-21.1.251-installer.jar";
// A complete installation needs both this version JSON and the client jar below; with only the
// JSON present, the tests expect a fresh install.
const std::string kVersionJsonRel = "versions/neoforge-21.1.251/neoforge-21.1.251.json";
const std::string kClientJarRel = "libraries/net/neoforged/neoforge/21.1.251/neoforge-21.1.251-client.jar";
// The smallest JSON the tests treat as readable: "mainClass" is required, as the last case of
// InstallerFailures shows.
const std::string kMinimalVersion = R"({"id": "neoforge-21.1.251", "mainClass": "m", "libraries": []})";

// Cuts are counted in bytes and stepped back to a character boundary: "ж" is two bytes, so a
// 2-byte prefix of "aжb" keeps only "a". The emoji is four bytes, so a 3-byte prefix is empty.
TEST(Utf8Prefix, NeverCutsACharacter) {
    EXPECT_EQ(utf8_prefix("short", 200), "short");
    EXPECT_EQ(utf8_prefix("abcdef", 3), "abc");
    EXPECT_EQ(utf8_prefix("aжb", 2), "a");
    EXPECT_EQ(utf8_prefix("aжb", 3), "aж");
    EXPECT_EQ(utf8_prefix("😀x", 3), "");
    EXPECT_EQ(utf8_prefix("😀x", 4), "😀");
}

class NeoForgeTest : public test::GameStepTest {
protected:
    // The modpack manifest answers 404 for every test, so the modpack and overrides steps that
    // ensure_neoforge runs find no manifest; the counts of that path and the test at the end
    // depend on this.
    void SetUp() override {
        GameStepTest::SetUp();
        fs::create_directories(game);
        payload = root.path() / "payload";
        log = root.path() / "log";
        fs::create_directories(payload);
        fs::create_directories(log);
        cdn.route("GET", "/modpack/mods.json", Reply::status_only(404));
    }

    // A stand-in for Java that records its arguments and the installer it was given, then runs
    // `body` ($5 is the game folder).
    fs::path fake_java(const std::string& body, const std::string& name = "fake-java") {
        const fs::path script = root.path() / "bin" / name;
        // Each argument goes to log/args on its own line, and "$3" is copied to log/installer.
        // With the argument order checked later (-Xmx2G, -jar, jar path, --installClient, game
        // folder), $3 is the downloaded installer jar and $5 is the game folder.
        write_all(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + quoted(log / "args") + "\ncat \"$3\" > " +
                              quoted(log / "installer") + "\n" + body + "\n");
        // The owner needs execute permission here, or running the script fails the way a missing
        // Java does.
        fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        return script;
    }
    // An installer run that lays `payload` over the game folder.
    fs::path installing_java() { return fake_java("cp -R " + quoted(payload) + "/. \"$5\"\nexit 0"); }

    void serve_installer() { official.route("GET", kInstallerPath, Reply::ok("installer bytes")); }

    // Only "neoforge" and "neoforge-libs" events are kept, so progress from the modpack steps does
    // not shift the expected indexes.
    std::vector<Progress> neoforge_progress() const {
        std::vector<Progress> out;
        for (Progress& p : test::progress_events(*app))
            if (p.stage.starts_with("neoforge")) out.push_back(std::move(p));
        return out;
    }

    fs::path payload, log;
};

TEST_F(NeoForgeTest, AnInstallationInPlaceIsTakenAsItIs) {
    write_all(game / kVersionJsonRel, kMinimalVersion);
    write_all(game / kClientJarRel, "client");

    // The Java path does not exist, so success here shows that nothing was launched and nothing
    // was downloaded.
    auto id = ensure_neoforge(*app, game, root.path() / "no-java-here");
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ(*id, kId);
    EXPECT_TRUE(neoforge_progress().empty());
    EXPECT_EQ(cdn.request_count("/modpack/neoforge-21.1.251.zip"), 0u);
    EXPECT_EQ(official.requests().size(), 0u);
    // Only the bundle path writes launcher_profiles.json; an installation found in place leaves
    // the folder untouched.
    EXPECT_FALSE(fs::exists(game / "launcher_profiles.json"));
    // The modpack and the overrides steps still ran: each asked for the manifest.
    EXPECT_EQ(cdn.request_count("/modpack/mods.json"), 2u);
}

TEST_F(NeoForgeTest, TheBundleGivesACompleteInstallation) {
    cdn.route("GET", "/modpack/neoforge-21.1.251.zip",
              Reply::ok(test::stored_zip({{kVersionJsonRel, kMinimalVersion}, {kClientJarRel, "client"}})));

    auto id = ensure_neoforge(*app, game, root.path() / "no-java-here");
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ(*id, kId);
    EXPECT_EQ(read_all(game / kClientJarRel), "client");
    EXPECT_FALSE(fs::exists(game / "neoforge-bundle.zip"));
    // The bundle path writes this fixed 40-byte profile file. The downloaded zip is removed after
    // extraction, and a single progress event is reported.
    EXPECT_EQ(read_all(game / "launcher_profiles.json"), R"({"profiles":{},"settings":{"version":3}})");
    EXPECT_EQ(read_all(game / "launcher_profiles.json").size(), 40u);
    EXPECT_THAT(neoforge_progress(), ElementsAre(Progress{"neoforge", 0, 1}));
    EXPECT_EQ(official.requests().size(), 0u) << "no installer";
}

TEST_F(NeoForgeTest, AnIncompleteOrMissingBundleFallsBackToTheInstaller) {
    write_all(payload / kVersionJsonRel, kMinimalVersion);
    serve_installer();
    const fs::path java = installing_java();

    // Three ways a bundle can fail: a 404, a zip without the client jar, and a body that is not a
    // zip. Each must fall back to downloading and running the installer.
    const Reply bundles[] = {
        Reply::status_only(404),
        Reply::ok(test::stored_zip({{kVersionJsonRel, kMinimalVersion}})),  // no client jar
        Reply::ok("not a zip"),
    };
    for (const Reply& bundle : bundles) {
        // The game folder is reset and the request log cleared on each pass, so the expected
        // single installer request is counted per bundle.
        fs::remove_all(game);
        fs::create_directories(game);
        write_all(game / kVersionJsonRel, kMinimalVersion);  // only the JSON: not installed
        cdn.route("GET", "/modpack/neoforge-21.1.251.zip", bundle);
        official.clear_log();

        auto id = ensure_neoforge(*app, game, java);
        ASSERT_TRUE(id.ok()) << id.error();
        EXPECT_EQ(*id, kId);
        EXPECT_EQ(official.request_count(kInstallerPath), 1u);
        EXPECT_FALSE(fs::exists(game / "neoforge-bundle.zip"));
    }
}

TEST_F(NeoForgeTest, TheInstallerRunsAndItsLibrariesAreFetched) {
    // Their lengths, 9 and 19 bytes, match the sizes declared for a and c, so those downloads pass
    // the size checks.
    const std::string a = "library a", c = "library c, complete";
    // The libraries cover the cases: a is missing, b is present with its declared size, and c is
    // present with the wrong size. d is allowed only on Windows, e has no URL, and g has only a
    // natives classifier and no artifact. Only a and c are expected to be fetched.
    const std::string version = R"({
      "id": "neoforge-21.1.251", "inheritsFrom": "1.21.1", "mainClass": "cpw.mods.bootstraplauncher.BootstrapLauncher",
      "libraries": [
        {"name": "a", "downloads": {"artifact": {"path": "org/a/1/a-1.jar", "url": ")" + official.url("/files/a.jar") +
                                R"(", "sha1": ")" + hash::sha1_hex(a) + R"(", "size": 9}}},
        {"name": "b", "downloads": {"artifact": {"path": "org/b/1/b-1.jar", "url": ")" + official.url("/files/b.jar") +
                                R"(", "size": 7}}},
        {"name": "c", "downloads": {"artifact": {"path": "org/c/1/c-1.jar", "url": ")" + official.url("/files/c.jar") +
                                R"(", "size": 19}}},
        {"name": "d", "rules": [{"action": "allow", "os": {"name": "windows"}}],
         "downloads": {"artifact": {"path": "org/d/1/d-1.jar", "url": ")" + official.url("/files/d.jar") + R"("}}},
        {"name": "e", "downloads": {"artifact": {"path": "org/e/1/e-1.jar"}}},
        {"name": "g", "downloads": {"classifiers": {"natives-linux": {"path": "g.jar", "url": ")" +
                                official.url("/files/g.jar") + R"("}}}}
      ]})";
    write_all(payload / kVersionJsonRel, version);
    write_all(payload / kClientJarRel, "client");
    // A second NeoForge version folder in the payload does not change the answer, which is still
    // kId.
    write_all(payload / "versions" / "neoforge-21.1.100" / "neoforge-21.1.100.json", kMinimalVersion);
    // The vanilla 1.21.1 folder that the NeoForge JSON inherits from already exists. As
    // InstallerFailures shows, it is not taken as NeoForge's version.
    write_all(game / "versions" / "1.21.1" / "1.21.1.json", "{}");
    write_all(game / "libraries" / "org/b/1/b-1.jar", "present");  // right size: kept
    write_all(game / "libraries" / "org/c/1/c-1.jar", "short");    // wrong size: fetched
    // An existing profile file belongs to the user; the installer path must leave it byte for byte
    // as it was.
    write_all(game / "launcher_profiles.json", "{\"mine\": true}");
    serve_installer();
    official.route("GET", "/files/a.jar", Reply::ok(a));
    official.route("GET", "/files/c.jar", Reply::ok(c));

    auto id = ensure_neoforge(*app, game, installing_java());
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ(*id, kId);

    // The installer is saved as neoforge-installer.jar inside the game folder and run with a 2G
    // heap in client-install mode. The jar is deleted after a successful run.
    EXPECT_EQ(read_all(log / "args"), "-Xmx2G\n-jar\n" + (game / "neoforge-installer.jar").string() +
                                          "\n--installClient\n" + game.string() + "\n");
    EXPECT_EQ(read_all(log / "installer"), "installer bytes");
    EXPECT_FALSE(fs::exists(game / "neoforge-installer.jar"));
    EXPECT_EQ(read_all(game / "launcher_profiles.json"), "{\"mine\": true}");

    EXPECT_EQ(read_all(game / "libraries" / "org/a/1/a-1.jar"), a);
    EXPECT_EQ(read_all(game / "libraries" / "org/b/1/b-1.jar"), "present");
    EXPECT_EQ(read_all(game / "libraries" / "org/c/1/c-1.jar"), c);
    EXPECT_EQ(official.request_count("/files/b.jar"), 0u);
    EXPECT_EQ(official.request_count("/files/d.jar"), 0u);
    EXPECT_EQ(official.request_count("/files/g.jar"), 0u);

    auto progress = neoforge_progress();
    ASSERT_GE(progress.size(), 4u);
    EXPECT_EQ(progress[0], (Progress{"neoforge", 0, 1}));
    EXPECT_EQ(progress[1], (Progress{"neoforge", 1, 2}));
    // The library total counts only what will be downloaded: 9 bytes for a plus 19 for c, which
    // gives 28. The present b and the skipped d, e and g add nothing.
    EXPECT_EQ(progress[2], (Progress{"neoforge-libs", 0, 9 + 19}));
    EXPECT_EQ(progress.back(), (Progress{"neoforge", 2, 2}));
}

TEST_F(NeoForgeTest, ALibraryThatCannotBePlacedFailsBeforeAnyIsFetched) {
    // Each case puts a bad artifact second, after a good library, to show that every path is
    // checked before any download starts.
    struct Case {
        std::string artifact;  // the second library's artifact
        std::string text;
    };
    const std::string url = official.url("/files/bad.jar");
    // Missing and empty paths give one message. Absolute paths and paths that climb out through
    // "..", even after a normal first component, give another.
    const Case cases[] = {
        {R"({"url": ")" + url + R"("})", "library without a path: " + url},
        {R"({"path": "", "url": ")" + url + R"("})", "library without a path: " + url},
        {R"({"path": "/etc/bad.jar", "url": ")" + url + R"("})", "unsafe library path: /etc/bad.jar"},
        {R"({"path": "../../escaped.jar", "url": ")" + url + R"("})", "unsafe library path: ../../escaped.jar"},
        {R"({"path": "org/../../escaped.jar", "url": ")" + url + R"("})",
         "unsafe library path: org/../../escaped.jar"},
    };
    serve_installer();
    official.route("GET", "/files/good.jar", Reply::ok("good"));
    official.route("GET", "/files/bad.jar", Reply::ok("bad"));
    for (const Case& c : cases) {
        fs::remove_all(game);
        fs::create_directories(game);
        write_all(payload / kVersionJsonRel,
                  R"({"mainClass": "m", "libraries": [{"downloads": {"artifact": {"path": "org/good.jar", "url": ")" +
                      official.url("/files/good.jar") + R"("}}}, {"downloads": {"artifact": )" + c.artifact + "}}]}");
        official.clear_log();

        auto id = ensure_neoforge(*app, game, installing_java());
        ASSERT_FALSE(id.ok()) << c.artifact;
        EXPECT_EQ(id.error(), c.text);
        EXPECT_EQ(official.request_count("/files/good.jar"), 0u) << c.artifact;
        EXPECT_EQ(official.request_count("/files/bad.jar"), 0u) << c.artifact;
        // root is the parent of the game folder, so this file would exist if ../../escaped.jar had
        // been resolved against libraries and written.
        EXPECT_FALSE(fs::exists(root.path() / "escaped.jar"));
    }
}

TEST_F(NeoForgeTest, ADamagedVersionJsonIsInstalledAgain) {
    // The JSON is cut off mid-key, so it does not parse and the installation counts as damaged
    // even though the client jar is present.
    write_all(game / kVersionJsonRel, R"({"id": "neoforge-21.1.251", "mainClass": "m", "libra)");  // cut short
    write_all(game / kClientJarRel, "client");
    cdn.route("GET", "/modpack/neoforge-21.1.251.zip",
              Reply::ok(test::stored_zip({{kVersionJsonRel, kMinimalVersion}, {kClientJarRel, "client"}})));

    auto id = ensure_neoforge(*app, game, root.path() / "no-java-here");
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ(*id, kId);
    EXPECT_EQ(read_all(game / kVersionJsonRel), kMinimalVersion);
    EXPECT_EQ(cdn.request_count("/modpack/neoforge-21.1.251.zip"), 1u);

    // Once it reads, the installation is taken as it is again.
    ASSERT_TRUE(ensure_neoforge(*app, game, root.path() / "no-java-here").ok());
    // The request count is still 1, so the repaired installation is accepted without another
    // download.
    EXPECT_EQ(cdn.request_count("/modpack/neoforge-21.1.251.zip"), 1u);
}

TEST_F(NeoForgeTest, AVersionJsonThatIsAFifoOrOverTheLimitIsInstalledAgainWithoutWaiting) {
    cdn.route("GET", "/modpack/neoforge-21.1.251.zip",
              Reply::ok(test::stored_zip({{kVersionJsonRel, kMinimalVersion}, {kClientJarRel, "client"}})));
    write_all(game / kClientJarRel, "client");
    const fs::path json = game / kVersionJsonRel;
    fs::create_directories(json.parent_path());
    // Both passes reuse the client jar written above and differ only in what sits at the JSON's
    // path.
    for (const bool fifo : {true, false}) {
        fs::remove(json);
        if (fifo) {
            // Opening a FIFO for reading blocks until a writer appears, so a reader that opened it
            // without checking would hang. ends_without_waiting detects that.
            ASSERT_EQ(::mkfifo(json.c_str(), 0600), 0);
        } else {
            write_all(json, "{");
            // The size is one byte past GAME_TEXT_SIZE_LIMIT, so the file is rejected on its size
            // alone and replaced.
            fs::resize_file(json, GAME_TEXT_SIZE_LIMIT + 1);
        }
        std::optional<Result<std::string>> id;
        ASSERT_TRUE(test::ends_without_waiting([&] { id = ensure_neoforge(*app, game, root.path() / "no-java-here"); },
                                               {json}))
            << (fifo ? "FIFO" : "over the limit") << ": waited";
        ASSERT_TRUE(id->ok()) << id->error();
        EXPECT_EQ(read_all(json), kMinimalVersion);
    }
    // Each pass downloaded the bundle once, which makes two.
    EXPECT_EQ(cdn.request_count("/modpack/neoforge-21.1.251.zip"), 2u);
}

TEST_F(NeoForgeTest, TheInstalledVersionFolderIsTheAnswer) {
    // An installer that names its folder differently: that folder is the version to start.
    write_all(payload / "versions" / "1.21.1-forge-x" / "1.21.1-forge-x.json", kMinimalVersion);
    write_all(payload / "versions" / "forge-without-json" / "other.json", kMinimalVersion);
    serve_installer();
    auto id = ensure_neoforge(*app, game, installing_java());
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ(*id, "1.21.1-forge-x");
    EXPECT_THAT(neoforge_progress().back(), (Progress{"neoforge", 2, 2}));
}

TEST_F(NeoForgeTest, JavaIsFoundThroughThePath) {
    write_all(payload / kVersionJsonRel, kMinimalVersion);
    serve_installer();
    const fs::path script = fake_java("cp -R " + quoted(payload) + "/. \"$5\"\nexit 0", "java");
    const char* old_path = std::getenv("PATH");
    // The script's folder goes first on PATH, so the bare name "java" below finds it.
    // "/usr/bin:/bin" is used when PATH is unset.
    test::ScopedEnv path("PATH", script.parent_path().string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));

    auto id = ensure_neoforge(*app, game, "java");
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ(*id, kId);
}

TEST_F(NeoForgeTest, InstallerFailures) {
    serve_installer();

    // Java cannot be started: the installer stays for the next attempt.
    auto missing = ensure_neoforge(*app, game, root.path() / "bin" / "absent-java");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "NeoForge installer: No such file or directory (os error 2)");
    EXPECT_TRUE(fs::exists(game / "neoforge-installer.jar"));

    // A failing installer: at most 200 bytes of its standard error, never half a character.
    std::string cyrillic = "x";
    for (int i = 0; i < 150; ++i) cyrillic += "ж";
    write_all(root.path() / "stderr.txt", cyrillic);
    auto failed = ensure_neoforge(
        *app, game, fake_java("cat " + quoted(root.path() / "stderr.txt") + " >&2\necho out\nexit 3", "failing"));
    ASSERT_FALSE(failed.ok());
    std::string expected = "x";
    for (int i = 0; i < 99; ++i) expected += "ж";
    EXPECT_EQ(failed.error(), "NeoForge installer error: " + expected);
    EXPECT_FALSE(fs::exists(game / "neoforge-installer.jar"));

    // Ended by a signal.
    auto killed = ensure_neoforge(*app, game, fake_java("kill -9 $$", "killed"));
    ASSERT_FALSE(killed.ok());
    EXPECT_EQ(killed.error(), "NeoForge installer error: ");

    // Success, but no version folder of NeoForge.
    write_all(game / "versions" / "1.21.1" / "1.21.1.json", "{}");
    auto none = ensure_neoforge(*app, game, fake_java("exit 0", "silent"));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "NeoForge не создал версию");

    // A version JSON that does not read.
    write_all(game / kVersionJsonRel, R"({"libraries": []})");
    auto unreadable = ensure_neoforge(*app, game, fake_java("exit 0", "silent"));
    ASSERT_FALSE(unreadable.ok());
    EXPECT_THAT(unreadable.error(), StartsWith("missing field `mainClass`"));
}

// The live processes of a process group.
std::vector<pid_t> group_members(pid_t group) {
    // Each numeric entry under /proc is a process. Its stat line gives the command name in
    // parentheses, which may itself contain ')'. The last ')' is therefore the anchor; the state
    // letter sits two characters after it, then the parent pid, then the process group.
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = test::read_all(e.path() / "stat");
        const std::size_t close = stat.rfind(')');
        // Zombies (state 'Z') have ended and are not counted as live. A stat line too short to
        // hold a state is skipped.
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long parent = 0, pgrp = 0;
        fields >> state >> parent >> pgrp;
        if (pgrp == group) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

TEST_F(NeoForgeTest, AHungInstallerIsEndedWithEverythingItStarted) {
    serve_installer();
    // An installer that starts a helper and then waits forever, as a stalled download would.
    const fs::path java = fake_java("sleep 60 &\necho $! > " + quoted(log / "helper") + "\necho $$ > " +
                                        quoted(log / "main") + "\necho working >&2\nwait",
                                    "hanging");
    const auto began = std::chrono::steady_clock::now();
    auto id = ensure_neoforge(*app, game, java, std::chrono::seconds(1));
    // Ten seconds is far below the sleep's 60, so passing shows that the limit, not the sleep,
    // ended the run.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error(), "NeoForge installer error: timeout");
    EXPECT_FALSE(fs::exists(game / "neoforge-installer.jar"));

    const pid_t main = std::stoi(read_all(log / "main")), helper = std::stoi(read_all(log / "helper"));
    // Both processes must end, including the backgrounded helper, which was not started directly
    // by ensure_neoforge.
    EXPECT_TRUE(test::eventually([&] { return !test::process_alive(main); }));
    EXPECT_TRUE(test::eventually([&] { return !test::process_alive(helper); }));
    // The shell's pid is used as a process group id. An empty group means every process in the
    // group that the installer led has ended.
    EXPECT_TRUE(group_members(main).empty()) << "the installer led a group of its own, now empty";
    // Without an explicit limit, ensure_neoforge allows the installer 15 minutes.
    EXPECT_EQ(kInstallerTimeLimit, std::chrono::minutes(15));
}

TEST_F(NeoForgeTest, AnInstallerThatCannotBeDownloadedFails) {
    official.route("GET", kInstallerPath, Reply::status_only(404));
    auto id = ensure_neoforge(*app, game, installing_java());
    ASSERT_FALSE(id.ok());
    EXPECT_THAT(id.error(), StartsWith("Download failed for "));
    EXPECT_THAT(id.error(), HasSubstr("neoforge-21.1.251-installer.jar"));
    // No log/args file means the script never ran, so a failed download stops the step before Java
    // is started.
    EXPECT_FALSE(fs::exists(log / "args")) << "nothing ran";
}

TEST_F(NeoForgeTest, ABundleOrInstallerPastTheFileLimitLeavesNothing) {
    // Both announce a byte past the limit of a file whose size nothing declares: the bundle is
    // passed over, the installer fails the step, and neither leaves a file behind.
    Reply huge = Reply::ok("PK\x03\x04 the start of an archive");
    // The declared Content-Length is one byte past FILE_DOWNLOAD_LIMIT, while the body holds only
    // a few bytes. The check therefore rests on the header alone.
    huge.headers.push_back({"Content-Length", std::to_string(FILE_DOWNLOAD_LIMIT + 1)});
    cdn.route("GET", "/modpack/neoforge-21.1.251.zip", huge);
    official.route("GET", kInstallerPath, huge);
    auto id = ensure_neoforge(*app, game, installing_java());
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error(), "Download failed for " + official.url(kInstallerPath) + ": file larger than 1073741824 bytes");
    // The bundle was requested once and, being over the limit, passed over. The installer download
    // then fails the step with the error above.
    EXPECT_EQ(cdn.request_count("/modpack/neoforge-21.1.251.zip"), 1u);
    EXPECT_FALSE(fs::exists(log / "args")) << "nothing ran";
    // Only the profile file remains in the game folder; neither the bundle zip nor the installer
    // jar was left.
    EXPECT_EQ(test::names_in(game), std::vector<std::string>{"launcher_profiles.json"});
}

TEST_F(NeoForgeTest, ALibraryThatCannotBeDownloadedFails) {
    write_all(payload / kVersionJsonRel,
              R"({"mainClass": "m", "libraries": [{"downloads": {"artifact": {"path": "x/x.jar", "url": ")" +
                  official.url("/files/x.jar") + R"("}}}]})");
    serve_installer();
    // Even a library with a path and URL fails the whole step when its server answers with an
    // error status.
    official.route("GET", "/files/x.jar", Reply::status_only(500));
    auto id = ensure_neoforge(*app, game, installing_java());
    ASSERT_FALSE(id.ok());
    EXPECT_THAT(id.error(), StartsWith("Download failed for " + official.url("/files/x.jar")));
}

TEST_F(NeoForgeTest, TheModpackStepsFailureEndsTheStep) {
    write_all(game / kVersionJsonRel, kMinimalVersion);
    write_all(game / kClientJarRel, "client");
    // A plain file where the mods folder belongs makes the modpack step fail with an OS error.
    // That error ends ensure_neoforge even though NeoForge itself is already in place.
    write_all(game / "mods", "a file where the mods folder belongs");
    auto id = ensure_neoforge(*app, game, "java");
    ASSERT_FALSE(id.ok());
    EXPECT_THAT(id.error(), HasSubstr("(os error "));
}

}  // namespace
}  // namespace vk
