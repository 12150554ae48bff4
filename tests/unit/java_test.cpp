// The Java runtime: the bundled copy, the system Java's version check, and the download,
// unpacking and installation of the runtime archive from the loopback CDN.
#include "game/java.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "common/child_process.h"
#include "common/json.h"
#include "fake_app_handle.h"
#include "loopback_world.h"
#include "scoped_env.h"
#include "services/http.h"
#include "test_files.h"
#include "waiting.h"

namespace fs = std::filesystem;

namespace vk {
namespace {

using test::mode_of;
using test::put;

// The path on the loopback CDN that the runtime download is routed through; tests count requests
// to it to tell whether a download happened, and how many.
constexpr const char* kRuntimeProxyPath = "/proxy/adoptium/v3/binary/latest/21/ga/linux/x64/jre/hotspot/normal/eclipse";

// java_version_is_21 must accept major 21 in the quoted version, including the bare "21" and
// "21-ea" forms. It must reject update 21 of an older major, the "1.8.0_421" form, major 22, a
// stray "21." outside any quoted version, and empty text.
TEST(JavaVersion, OnlyAJava21Passes) {
    struct Case {
        const char* text;
        bool is21;
    } cases[] = {
        {"openjdk version \"21.0.5\" 2024-10-15\nOpenJDK Runtime Environment Temurin-21.0.5+11", true},
        {"java version \"21\" 2023-09-19 LTS", true},
        {"openjdk version \"21-ea\" 2023-06-08", true},
        {"openjdk version \"17.0.15\" 2025-04-15\nOpenJDK Runtime Environment (build 17.0.15+6-Debian-1deb12u1)", false},
        // Update 21 of an older Java is not Java 21.
        {"openjdk version \"11.0.21\" 2023-10-17", false},
        {"openjdk version \"17.0.21\" 2026-10-20", false},
        {"java version \"1.8.0_421\"", false},
        {"openjdk version \"22.0.1\" 2024-04-16", false},
        {"OpenJDK 64-Bit Server VM (build 17.0.2+8-86, mixed mode) 21.", false},
        {"", false},
    };
    // The input text is streamed into the failure message so a failing case names itself.
    for (const auto& c : cases) EXPECT_EQ(java_version_is_21(c.text), c.is21) << c.text;
}

// Each test gets its own temporary folder and a PATH whose first entry is that folder's bin, so a
// stub "java" or "tar" placed there shadows the real ones. It also gets two loopback servers with
// the endpoints pointed at them, and a fake app handle that records emitted events.
class JavaRuntime : public ::testing::Test {
protected:
    // Members are built in declaration order, so tmp_ exists before path_ and app_ read it; moving
    // tmp_ below them would hand them a folder not yet made.
    JavaRuntime()
        : path_("PATH", (tmp_ / "bin").string() + ":/usr/bin:/bin"),
          app_(std::make_shared<test::FakeAppHandle>(tmp_ / "data")) {
        // Both the CDN and the official endpoint are aimed at the loopback servers, so no test
        // leaves the machine.
        endpoints_.point_at(cdn_, official_);
        // The folder that PATH names first is made even in tests that put no stub there.
        fs::create_directories(tmp_ / "bin");
    }

    fs::path game() const { return tmp_ / "game"; }
    fs::path archive() const { return tmp_ / "jre.tar.gz"; }

    // A "java" on the search path that reports `version` and leaves a mark that it ran.
    void system_java(const std::string& version) {
        // The stub prints its version line to stderr, where the java launcher prints it, and
        // touches "probed" so a test can tell whether the probe ran at all.
        put(tmp_ / "bin/java",
            "#!/bin/sh\ntouch '" + (tmp_ / "probed").string() + "'\necho 'openjdk version \"" + version + "\" 2024-01-01' >&2\n",
            fs::perms::owner_all);
    }

    // Packs `entries` (relative paths under a folder of their own) into the runtime archive.
    void runtime_archive(const std::vector<std::pair<std::string, std::string>>& files, std::vector<std::string> top) {
        // The source tree is rebuilt from nothing on each call, so files packed for an earlier
        // archive never reach this one.
        const fs::path src = tmp_ / "src";
        fs::remove_all(src);
        for (const auto& [rel, content] : files) put(src / rel, content, fs::perms::owner_all);
        // With -C, the names in `top` become the archive's top-level entries; one name gives a
        // single top folder, several give a flat archive.
        std::vector<std::string> argv = {"tar", "-czf", archive().string(), "-C", src.string()};
        argv.insert(argv.end(), top.begin(), top.end());
        auto run = run_captured(argv);
        // An ASSERT inside a void helper only leaves the helper; the calling test carries on and
        // fails later.
        ASSERT_TRUE(run.ok() && run->exit.success());
        // Each call overwrites the same archive file and reroutes the proxy path to it.
        cdn_.route("GET", kRuntimeProxyPath, test::Reply::file(archive()));
    }

    // Picks the events whose payload has stage "java" and renders each as "done/total"; for
    // example, {"stage":"java","done":0,"total":1} becomes "0/1". Payloads that fail to parse are
    // skipped.
    std::vector<std::string> java_stages() const {
        std::vector<std::string> out;
        for (const auto& e : app_->events()) {
            auto v = json::parse(e.payload_json);
            if (!v.ok() || v->find("stage")->as_string() != "java") continue;
            out.push_back(std::to_string(v->find("done")->as_unsigned()) + "/" + std::to_string(v->find("total")->as_unsigned()));
        }
        return out;
    }

    test::TempDir tmp_;
    test::ScopedEnv path_;
    test::LoopbackServer cdn_, official_;
    test::ScopedEndpoints endpoints_;
    std::shared_ptr<test::FakeAppHandle> app_;
};

// A runtime already at bundled_java_path wins at once: there is no "probed" mark, no event, and
// its mode comes back as 0755 although it was written owner-read only.
TEST_F(JavaRuntime, BundledRuntimeIsUsedWithoutProbeOrDownload) {
    system_java("21.0.5");
    put(bundled_java_path(game()), "#!/bin/sh\n", fs::perms::owner_read);
    auto java = ensure_java(*app_, game());
    ASSERT_TRUE(java.ok()) << java.error();
    // This pins the bundled layout as runtime/jre21/bin/java under the game folder.
    EXPECT_EQ(*java, game() / "runtime/jre21/bin/java");
    EXPECT_EQ(mode_of(*java), 0755u);
    EXPECT_FALSE(fs::exists(tmp_ / "probed"));
    EXPECT_TRUE(app_->events().empty());
    // The official URL is the CDN proxy path without its "/proxy" prefix.
    EXPECT_EQ(java_runtime_url(), official_.url("/adoptium/v3/binary/latest/21/ga/linux/x64/jre/hotspot/normal/eclipse"));
}

// A Java 21 on PATH is returned by the bare name "java", with no request and no runtime folder
// created.
TEST_F(JavaRuntime, SystemJava21IsUsedByName) {
    system_java("21.0.5");
    auto java = ensure_java(*app_, game());
    ASSERT_TRUE(java.ok()) << java.error();
    EXPECT_EQ(*java, fs::path("java"));
    EXPECT_TRUE(fs::exists(tmp_ / "probed"));
    EXPECT_EQ(cdn_.requests().size() + official_.requests().size(), 0u);
    EXPECT_FALSE(fs::exists(game() / "runtime"));
}

// A system Java 17 forces a download. With one top folder, that folder's contents become
// runtime/jre21. Both the archive and the extract folder are removed afterwards, and progress runs
// from 0/1 to 1/1.
TEST_F(JavaRuntime, OtherJavaLeadsToTheDownloadOfOneTopFolder) {
    system_java("17.0.21");
    runtime_archive({{"jdk-21.0.5+11-jre/bin/java", "#!/bin/sh\necho fake\n"}, {"jdk-21.0.5+11-jre/lib/modules", "m"}},
                    {"jdk-21.0.5+11-jre"});
    auto java = ensure_java(*app_, game());
    ASSERT_TRUE(java.ok()) << java.error();
    EXPECT_EQ(*java, bundled_java_path(game()));
    EXPECT_EQ(mode_of(*java), 0755u);
    EXPECT_TRUE(fs::exists(game() / "runtime/jre21/lib/modules"));
    EXPECT_FALSE(fs::exists(game() / "runtime/jre21.tar.gz"));
    EXPECT_FALSE(fs::exists(game() / "runtime/jre21-extract"));
    EXPECT_EQ(cdn_.request_count(kRuntimeProxyPath), 1u);
    auto stages = java_stages();
    ASSERT_GE(stages.size(), 2u);
    EXPECT_EQ(stages.front(), "0/1");
    EXPECT_EQ(stages.back(), "1/1");

    // From now on the bundled runtime answers at once.
    auto again = ensure_java(*app_, game());
    ASSERT_TRUE(again.ok());
    // The count is still one, because the second call found the bundled runtime.
    EXPECT_EQ(cdn_.request_count(kRuntimeProxyPath), 1u);
}

// With several top-level entries, the extract folder itself becomes runtime/jre21.
TEST_F(JavaRuntime, SeveralEntriesMakeTheExtractFolderTheRuntime) {
    runtime_archive({{"bin/java", "#!/bin/sh\n"}, {"lib/modules", "m"}, {"release", "JAVA_VERSION=21"}},
                    {"bin", "lib", "release"});
    // Left over from an earlier, broken attempt: must not end up in the runtime.
    put(game() / "runtime/jre21-extract/junk", "junk");
    // The leftover extract folder must be cleared before unpacking, or "junk" would move into the
    // runtime with it.
    auto java = ensure_java(*app_, game());
    ASSERT_TRUE(java.ok()) << java.error();
    EXPECT_TRUE(fs::exists(game() / "runtime/jre21/release"));
    EXPECT_FALSE(fs::exists(game() / "runtime/jre21/junk"));
}

// An archive already sitting at runtime/jre21.tar.gz is unpacked as it stands, with no request.
TEST_F(JavaRuntime, AnArchiveLeftByAnEarlierAttemptIsUnpackedWithoutADownload) {
    runtime_archive({{"jre/bin/java", "#!/bin/sh\n"}}, {"jre"});
    fs::create_directories(game() / "runtime");
    fs::copy_file(archive(), game() / "runtime/jre21.tar.gz");
    auto java = ensure_java(*app_, game());
    ASSERT_TRUE(java.ok()) << java.error();
    EXPECT_EQ(cdn_.request_count(kRuntimeProxyPath), 0u);
}

// A body that tar cannot read fails with tar's failure text, and the saved archive is deleted, so
// the next call downloads again.
TEST_F(JavaRuntime, BrokenArchiveFailsAndIsFetchedAgainNextTime) {
    cdn_.route("GET", kRuntimeProxyPath, test::Reply::ok("not a gzip archive at all"));
    auto java = ensure_java(*app_, game());
    ASSERT_FALSE(java.ok());
    EXPECT_EQ(java.error(), "tar распаковка завершилась с ошибкой");
    EXPECT_FALSE(fs::exists(game() / "runtime/jre21.tar.gz"));

    runtime_archive({{"jre/bin/java", "#!/bin/sh\n"}}, {"jre"});
    ASSERT_TRUE(ensure_java(*app_, game()).ok());
    // Two requests in all: the broken body and then the good archive.
    EXPECT_EQ(cdn_.request_count(kRuntimeProxyPath), 2u);
}

// Both servers answer 404, so the download fails. A later archive without bin/java fails with the
// OS not-found text.
TEST_F(JavaRuntime, FailuresOfTheDownloadAndOfAnArchiveWithoutJava) {
    cdn_.route("GET", kRuntimeProxyPath, test::Reply::status_only(404));
    official_.route("GET", "/adoptium/*", test::Reply::status_only(404));
    auto failed = ensure_java(*app_, game());
    ASSERT_FALSE(failed.ok());
    // rfind at position 0 matches only at the start, so this checks a prefix and lets more text
    // follow.
    EXPECT_EQ(failed.error().rfind("Download failed for " + java_runtime_url() + ": HTTP 404", 0), 0u) << failed.error();

    runtime_archive({{"jre/lib/modules", "m"}}, {"jre"});
    auto no_java = ensure_java(*app_, game());
    ASSERT_FALSE(no_java.ok());
    EXPECT_EQ(no_java.error(), "No such file or directory (os error 2)");
}

// A declared length one byte past FILE_DOWNLOAD_LIMIT must fail the download with the limit named
// in the text.
TEST_F(JavaRuntime, AnArchivePastTheFileLimitFailsAndLeavesNothing) {
    // Nothing declares the archive's size: the limit of such files holds, announced a byte past it.
    test::Reply huge = test::Reply::ok("\x1f\x8b the start of an archive");
    huge.headers.push_back({"Content-Length", std::to_string(FILE_DOWNLOAD_LIMIT + 1)});
    cdn_.route("GET", kRuntimeProxyPath, huge);
    // Both servers give the same reply, so the limit applies whichever one is asked.
    official_.route("GET", "/adoptium/*", huge);
    auto java = ensure_java(*app_, game());
    ASSERT_FALSE(java.ok());
    EXPECT_EQ(java.error(), "Download failed for " + java_runtime_url() + ": file larger than 1073741824 bytes");
    // The runtime folder is left empty: no partial archive and no extract folder.
    EXPECT_TRUE(test::names_in(game() / "runtime").empty());
}

TEST_F(JavaRuntime, TarThatCannotStartIsReported) {
    runtime_archive({{"jre/bin/java", "#!/bin/sh\n"}}, {"jre"});
    // PATH now names only the temporary bin, which holds no tar, so starting tar fails; the text
    // joins tar's prefix to the OS error.
    test::ScopedEnv no_tar("PATH", (tmp_ / "bin").string());
    auto java = ensure_java(*app_, game());
    ASSERT_FALSE(java.ok());
    EXPECT_EQ(java.error(), "ошибка распаковки tar: No such file or directory (os error 2)");
}

TEST_F(JavaRuntime, AHungProbeOrTarIsEndedInTime) {
    runtime_archive({{"jre/bin/java", "#!/bin/sh\n"}}, {"jre"});
    // A system Java that never answers, and a tar that hangs with a helper of its own.
    put(tmp_ / "bin/java", "#!/bin/sh\nsleep 60\n", fs::perms::owner_all);
    // The tar stub starts a background sleep, writes its pid to "helper", then waits on it; this
    // shows whether a timeout also ends children of tar.
    put(tmp_ / "bin/tar", "#!/bin/sh\nsleep 60 >/dev/null 2>&1 &\necho $! > '" + (tmp_ / "helper").string() + "'\nwait\n",
        fs::perms::owner_all);
    const auto began = std::chrono::steady_clock::now();
    // One second each for the probe and the unpack.
    auto java = ensure_java(*app_, game(), JavaTimeLimits{std::chrono::seconds(1), std::chrono::seconds(1)});
    // The ten-second bound sits well above the two one-second limits and well below the stubs'
    // sixty-second sleeps.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    ASSERT_FALSE(java.ok());
    EXPECT_EQ(java.error(), "ошибка распаковки tar: превышено время ожидания");
    // The probe's silence counted as another Java: the runtime was fetched.
    EXPECT_EQ(cdn_.request_count(kRuntimeProxyPath), 1u);
    // Unlike the unreadable archive above, an unpack that timed out keeps the download but removes
    // the extract folder.
    EXPECT_TRUE(fs::exists(game() / "runtime/jre21.tar.gz")) << "kept for the next attempt";
    EXPECT_FALSE(fs::exists(game() / "runtime/jre21-extract"));

    const pid_t helper = std::stoi(test::read_all(tmp_ / "helper"));
    // eventually polls until the helper is gone; ending tar alone would leave its sleep running.
    EXPECT_TRUE(test::eventually([&] { return !test::process_alive(helper); }));

    // The default limits must stay at least ten seconds for the probe and five minutes for the
    // unpack.
    const JavaTimeLimits defaults;
    EXPECT_GE(defaults.probe, std::chrono::seconds(10));
    EXPECT_GE(defaults.unpack, std::chrono::minutes(5));
}

}  // namespace
}  // namespace vk
