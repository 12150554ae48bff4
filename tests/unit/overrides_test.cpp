// The configs and KubeJS archive against the loopback CDN: when it is fetched, checked, unpacked
// and recorded, and which failures stop the launch.
#include "game/overrides.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/hash.h"
#include "common/json.h"
#include "fake_app_handle.h"
#include "game/layout.h"
#include "game_step_test.h"
#include "loopback_world.h"
#include "no_wait.h"
#include "services/app_state.h"
#include "stored_zip.h"
#include "test_files.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::read_all;
using test::Reply;
using test::write_all;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Uppercases byte by byte; the cast to unsigned char keeps bytes above 127 from reaching
// std::toupper as negative values. Tests use it to show that the case of a hash does not matter.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Stage text that progress_events looks for; a report counts only when it carries this stage with
// done 0 and total 1.
const std::string kStage = "Синхронизация конфигов и KubeJS";

class OverridesTest : public test::GameStepTest {
protected:
    // The archive holds one config file and one KubeJS script. digest is its lowercase SHA-256
    // hex, which is the form the tests expect to find in .overrides_hash.
    void SetUp() override {
        GameStepTest::SetUp();
        fs::create_directories(game);
        archive = test::stored_zip({{"config/a.toml", "a = 1\n"}, {"kubejs/server_scripts/x.js", "// x\n"}});
        digest = hash::sha256_hex(archive);
    }

    // Splices the given JSON text in as the manifest's "overrides" value next to an empty "files"
    // list. Each call replaces the route, so the last manifest served wins.
    void serve_manifest(const std::string& overrides_json) {
        cdn.route("GET", "/modpack/mods.json", Reply::json(R"({"files": [], "overrides": )" + overrides_json + "}"));
    }
    // Counts requests under /modpack/. The default name overrides.zip is the one fetched when the
    // manifest names no usable file.
    std::size_t archive_requests(const std::string& name = "overrides.zip") const {
        return cdn.request_count("/modpack/" + name);
    }
    // Every event seen here must be a game:progress event, so any other event sent by
    // ensure_overrides fails the test.
    std::size_t progress_events() const {
        std::size_t n = 0;
        for (const auto& e : app->events()) {
            auto v = json::parse(e.payload_json);
            EXPECT_EQ(e.name, "game:progress");
            if (v && v->find("stage")->as_string() == kStage && v->find("done")->as_unsigned() == 0 &&
                v->find("total")->as_unsigned() == 1)
                ++n;
        }
        return n;
    }

    // Shared by every test: the served archive bytes and the hash that matches them.
    std::string archive, digest;
};

// The manifest serves the hash in uppercase and names cfg.zip, yet the archive is applied and the
// lowercase digest is recorded.
TEST_F(OverridesTest, AppliesTheArchiveToTheGameAndEveryInstanceOnce) {
    serve_manifest(R"({"hash": ")" + upper(digest) + R"(", "file": "cfg.zip"})");
    cdn.route("GET", "/modpack/cfg.zip", Reply::ok(archive));
    fs::create_directories(game / "instances" / "one");
    fs::create_directories(game / "instances" / "two");
    // A plain file under instances is no instance and stays untouched.
    write_all(game / "instances" / "plain.txt", "a file");
    fs::create_directories(root.path() / "elsewhere");
    // The symlinked instance is followed, so the archive lands in the linked folder outside the
    // game directory.
    fs::create_directory_symlink(root.path() / "elsewhere", game / "instances" / "linked");
    write_all(game / "config" / "a.toml", "old");
    // Unpacking overwrites only the archive's own entries; kept.toml must survive.
    write_all(game / "config" / "kept.toml", "not in the archive");

    ASSERT_TRUE(ensure_overrides(*app, game).ok());
    for (const fs::path& target : {game, game / "instances" / "one", game / "instances" / "two",
                                   root.path() / "elsewhere"}) {
        EXPECT_EQ(read_all(target / "config" / "a.toml"), "a = 1\n") << target;
        EXPECT_EQ(read_all(target / "kubejs" / "server_scripts" / "x.js"), "// x\n") << target;
    }
    EXPECT_EQ(read_all(game / "config" / "kept.toml"), "not in the archive");
    EXPECT_EQ(read_all(game / "instances" / "plain.txt"), "a file");
    EXPECT_EQ(read_all(game / ".overrides_hash"), digest);
    EXPECT_FALSE(fs::exists(game / "overrides_temp.zip"));
    EXPECT_EQ(progress_events(), 1u);

    // The archive is fetched with no query and no User-Agent, while the manifest request carries a
    // query starting with "t=".
    auto requests = cdn.requests_for("/modpack/cfg.zip");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "");
    EXPECT_FALSE(requests[0].header("User-Agent")) << "no header of the launcher's own";
    auto manifest = cdn.requests_for("/modpack/mods.json");
    ASSERT_EQ(manifest.size(), 1u);
    EXPECT_THAT(manifest[0].query, StartsWith("t="));

    // The same hash again: one manifest request, no archive, no report.
    ASSERT_TRUE(ensure_overrides(*app, game).ok());
    // The count stays at one from the first run, and no second progress report is added.
    EXPECT_EQ(archive_requests("cfg.zip"), 1u);
    EXPECT_EQ(progress_events(), 1u);
}

// Each recorded form matches the manifest hash: exact, uppercase, with a trailing newline, and
// padded with CRLF. The record is left exactly as written, so no form is rewritten.
TEST_F(OverridesTest, ARecordedHashIsComparedTrimmedAndInLowerCase) {
    serve_manifest(R"({"hash": ")" + digest + R"("})");
    cdn.route("GET", "/modpack/overrides.zip", Reply::ok(archive));
    for (std::string recorded : {digest, upper(digest), digest + "\n", "  " + upper(digest) + "\r\n"}) {
        write_all(game / ".overrides_hash", recorded);
        ASSERT_TRUE(ensure_overrides(*app, game).ok());
        // No archive is fetched for any form, because the record already matches.
        EXPECT_EQ(archive_requests(), 0u) << recorded;
        EXPECT_EQ(read_all(game / ".overrides_hash"), recorded);
    }
    // An empty record applies the archive again.
    write_all(game / ".overrides_hash", " \n");
    ASSERT_TRUE(ensure_overrides(*app, game).ok());
    EXPECT_EQ(archive_requests(), 1u);
    EXPECT_EQ(read_all(game / ".overrides_hash"), digest);
}

// A FIFO would block a plain read, and an oversized file is one byte past GAME_TEXT_SIZE_LIMIT.
// Both count as no record, so the archive is fetched each time (two in all) and the record is
// replaced by the digest.
TEST_F(OverridesTest, ARecordThatIsAFifoOrOverTheLimitCountsAsNoneWithoutWaiting) {
    serve_manifest(R"({"hash": ")" + digest + R"("})");
    cdn.route("GET", "/modpack/overrides.zip", Reply::ok(archive));
    const fs::path record = game / ".overrides_hash";
    for (const bool fifo : {true, false}) {
        // This also removes the FIFO left by the first round before the oversized file is written.
        fs::remove(record);
        if (fifo) {
            ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
        } else {
            write_all(record, digest);
            fs::resize_file(record, GAME_TEXT_SIZE_LIMIT + 1);
        }
        Status r;
        // The helper passes only if the call returns without hanging on the record path.
        ASSERT_TRUE(test::ends_without_waiting([&] { r = ensure_overrides(*app, game); }, {record}))
            << (fifo ? "FIFO" : "over the limit");
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(read_all(record), digest);
    }
    EXPECT_EQ(archive_requests(), 2u);
}

// Each manifest lacks a usable hash: an error status, a non-object, no overrides, a null or string
// value, no hash, an empty hash, a numeric hash, or non-JSON. None of them is an error, and none
// leads to a download, a report or a record.
TEST_F(OverridesTest, NothingHappensWithoutAUsableHash) {
    const Reply manifests[] = {
        Reply::status_only(404),
        Reply::json("[\"a.jar\"]"),
        Reply::json(R"({"files": []})"),
        Reply::json(R"({"overrides": null})"),
        Reply::json(R"({"overrides": "x"})"),
        Reply::json(R"({"overrides": {"file": "overrides.zip"}})"),
        Reply::json(R"({"overrides": {"hash": ""}})"),
        Reply::json(R"({"overrides": {"hash": 5}})"),
        Reply::ok("not json"),
    };
    cdn.route("GET", "/modpack/overrides.zip", Reply::ok(archive));
    for (const Reply& manifest : manifests) {
        cdn.route("GET", "/modpack/mods.json", manifest);
        // The body is printed so a failure shows which manifest broke.
        ASSERT_TRUE(ensure_overrides(*app, game).ok()) << manifest.body;
    }
    EXPECT_EQ(archive_requests(), 0u);
    EXPECT_EQ(progress_events(), 0u);
    EXPECT_FALSE(fs::exists(game / ".overrides_hash"));
}

// The hash matches the archive from the fixture, so both a 404 and a tampered archive fail
// quietly. The status stays ok, nothing is unpacked, the temporary zip is gone and the old record
// stays.
TEST_F(OverridesTest, AnErrorStatusOrAWrongDigestLeavesEverythingForTheNextLaunch) {
    write_all(game / ".overrides_hash", "previous");
    serve_manifest(R"({"hash": ")" + digest + R"(", "file": 7})");  // a file that is no text: overrides.zip

    cdn.route("GET", "/modpack/overrides.zip", Reply::status_only(404));
    ASSERT_TRUE(ensure_overrides(*app, game).ok());

    cdn.route("GET", "/modpack/overrides.zip", Reply::ok(test::stored_zip({{"config/a.toml", "tampered"}})));
    ASSERT_TRUE(ensure_overrides(*app, game).ok());

    EXPECT_EQ(archive_requests(), 2u);
    EXPECT_FALSE(fs::exists(game / "config"));
    EXPECT_FALSE(fs::exists(game / "overrides_temp.zip"));
    EXPECT_EQ(read_all(game / ".overrides_hash"), "previous");
}

// The manifest hash keeps its spaces, unlike a recorded hash. It then never equals the download's
// digest, so each launch downloads again and nothing is unpacked or recorded.
TEST_F(OverridesTest, AHashWithWhiteSpaceIsNeverApplied) {
    serve_manifest(R"({"hash": " )" + digest + R"( "})");
    cdn.route("GET", "/modpack/overrides.zip", Reply::ok(archive));
    ASSERT_TRUE(ensure_overrides(*app, game).ok());
    ASSERT_TRUE(ensure_overrides(*app, game).ok());
    EXPECT_EQ(archive_requests(), 2u);
    EXPECT_FALSE(fs::exists(game / ".overrides_hash"));
    EXPECT_FALSE(fs::exists(game / "config"));
}

// The digest matches, but unpacking fails. The status stays ok, the temporary zip is removed and
// no record is written, so the next launch fetches it again.
TEST_F(OverridesTest, AnArchiveThatDoesNotUnpackIsNotRecordedAsApplied) {
    const std::string broken = "PK but not really a zip archive";
    serve_manifest(R"({"hash": ")" + hash::sha256_hex(broken) + R"("})");
    cdn.route("GET", "/modpack/overrides.zip", Reply::ok(broken));
    ASSERT_TRUE(ensure_overrides(*app, game).ok());
    ASSERT_TRUE(ensure_overrides(*app, game).ok());
    EXPECT_EQ(archive_requests(), 2u) << "tried again at the next launch";
    EXPECT_FALSE(fs::exists(game / ".overrides_hash"));
    EXPECT_FALSE(fs::exists(game / "overrides_temp.zip"));
}

// A file named config in one instance blocks unpacking there. The game folder and the other
// instance still get the archive, but the hash is not recorded.
TEST_F(OverridesTest, AnInstanceThatCannotTakeTheArchiveLeavesItUnrecorded) {
    serve_manifest(R"({"hash": ")" + digest + R"("})");
    cdn.route("GET", "/modpack/overrides.zip", Reply::ok(archive));
    fs::create_directories(game / "instances" / "good");
    write_all(game / "instances" / "blocked" / "config", "a file where the config folder belongs");

    ASSERT_TRUE(ensure_overrides(*app, game).ok());
    EXPECT_EQ(read_all(game / "config" / "a.toml"), "a = 1\n");
    EXPECT_EQ(read_all(game / "instances" / "good" / "config" / "a.toml"), "a = 1\n");
    EXPECT_FALSE(fs::exists(game / ".overrides_hash")) << "one target did not get the archive";
    EXPECT_FALSE(fs::exists(game / "overrides_temp.zip"));

    // Once every folder can take it, the next launch applies it again and records it.
    fs::remove(game / "instances" / "blocked" / "config");
    ASSERT_TRUE(ensure_overrides(*app, game).ok());
    EXPECT_EQ(archive_requests(), 2u);
    EXPECT_EQ(read_all(game / "instances" / "blocked" / "config" / "a.toml"), "a = 1\n");
    EXPECT_EQ(read_all(game / ".overrides_hash"), digest);
}

// The "../" entry is skipped while the other entry is still written and the call succeeds.
TEST_F(OverridesTest, EntriesThatClimbOutOfTheFolderAreNotWritten) {
    const std::string hostile = test::stored_zip({{"../escaped.txt", "x"}, {"config/ok.toml", "ok"}});
    serve_manifest(R"({"hash": ")" + hash::sha256_hex(hostile) + R"("})");
    cdn.route("GET", "/modpack/overrides.zip", Reply::ok(hostile));
    ASSERT_TRUE(ensure_overrides(*app, game).ok());
    EXPECT_EQ(read_all(game / "config" / "ok.toml"), "ok");
    EXPECT_FALSE(fs::exists(root.path() / "escaped.txt"));
}

// A connection closed before any answer yields the download error with the archive URL. One cut
// partway through the body yields a different, non-empty error. Both stop the launch and record
// nothing.
TEST_F(OverridesTest, TransferFailuresStopTheLaunch) {
    serve_manifest(R"({"hash": ")" + digest + R"("})");

    cdn.route("GET", "/modpack/overrides.zip", Reply::closed_before_answer());
    Status unsent = ensure_overrides(*app, game);
    ASSERT_FALSE(unsent.ok());
    EXPECT_THAT(unsent.error(), StartsWith("Не удалось скачать конфиги: "));
    EXPECT_THAT(unsent.error(), HasSubstr(cdn.url("/modpack/overrides.zip")));

    cdn.route("GET", "/modpack/overrides.zip", Reply::closed_in_body(archive, 10));
    Status cut = ensure_overrides(*app, game);
    ASSERT_FALSE(cut.ok());
    EXPECT_THAT(cut.error(), Not(StartsWith("Не удалось скачать конфиги")));
    EXPECT_FALSE(cut.error().empty());

    EXPECT_FALSE(fs::exists(game / ".overrides_hash"));
}

// An endless body fails with the size error. The server must have sent less than the limit plus 32
// MiB, so reading stops near the limit instead of draining the stream.
TEST_F(OverridesTest, AnArchiveWithoutEndStopsAtTheLimit) {
    serve_manifest(R"({"hash": ")" + digest + R"("})");
    cdn.route("GET", "/modpack/overrides.zip", Reply::endless(std::string(1 << 20, 'z')));
    Status s = ensure_overrides(*app, game);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Не удалось скачать конфиги: archive larger than 268435456 bytes");
    EXPECT_LT(cdn.body_bytes_sent("/modpack/overrides.zip"), OVERRIDES_ARCHIVE_LIMIT + 32 * 1024 * 1024);
    EXPECT_FALSE(fs::exists(game / "overrides_temp.zip"));
    EXPECT_FALSE(fs::exists(game / ".overrides_hash"));

    // Announced a byte past the limit, the archive is not waited for.
    Reply announced = Reply::ok(archive);
    // A Content-Length one byte past OVERRIDES_ARCHIVE_LIMIT fails with the same message before
    // the body is used.
    announced.headers.push_back({"Content-Length", std::to_string(OVERRIDES_ARCHIVE_LIMIT + 1)});
    cdn.route("GET", "/modpack/overrides.zip", announced);
    Status past = ensure_overrides(*app, game);
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error(), "Не удалось скачать конфиги: archive larger than 268435456 bytes");
    EXPECT_FALSE(fs::exists(game / "overrides_temp.zip"));
    EXPECT_FALSE(fs::exists(game / ".overrides_hash"));
}

TEST_F(OverridesTest, ATemporaryArchiveThatCannotBeWrittenFails) {
    serve_manifest(R"({"hash": ")" + digest + R"("})");
    cdn.route("GET", "/modpack/overrides.zip", Reply::ok(archive));
    // A folder already holds the temporary zip's name, so writing fails. The error text carries an
    // "(os error " part.
    write_all(game / "overrides_temp.zip" / "occupied", "a folder holds the name");
    Status s = ensure_overrides(*app, game);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error(), HasSubstr("(os error "));
    EXPECT_FALSE(fs::exists(game / ".overrides_hash"));
}

// The auth URL points at the other loopback server with extra trailing slashes. Manifest and
// archive are then read from /mirror/modpack/ with the slashes collapsed, and the default CDN gets
// no request at all.
TEST_F(OverridesTest, AnAuthUrlOutsideTheSiteUsesItsOwnAddresses) {
    state->store.with([&](StoreShape& s) { s.settings.authUrl = official.url("/mirror///"); });
    official.route("GET", "/mirror/modpack/mods.json",
                   Reply::json(R"({"overrides": {"hash": ")" + digest + R"(", "file": "c.zip"}})"));
    official.route("GET", "/mirror/modpack/c.zip", Reply::ok(archive));
    ASSERT_TRUE(ensure_overrides(*app, game).ok());
    EXPECT_EQ(read_all(game / "config" / "a.toml"), "a = 1\n");
    EXPECT_EQ(cdn.requests().size(), 0u);
}

}  // namespace
}  // namespace vk
