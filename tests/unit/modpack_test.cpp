// The modpack step against the loopback CDN: the manifest's two forms, the root guard, the signed
// integrity database, the launcher's own jars, size probes, downloads and their failures.
#include "game/modpack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include <sys/stat.h>

#include "common/files.h"
#include "common/hash.h"
#include "common/json.h"
#include "fake_app_handle.h"
#include "game/layout.h"
#include "game_step_test.h"
#include "loopback_world.h"
#include "no_wait.h"
#include "progress_events.h"
#include "services/app_state.h"
#include "test_files.h"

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

// Lower-case hex SHA-256, used as the expected digest throughout.
std::string sha(std::string_view bytes) { return hash::sha256_hex(bytes); }

// ---------------------------------------------------------------------------------------------
// Names, URLs and digests

TEST(ModpackNames, SafeJarNames) {
    struct Case {
        std::string name;
        bool safe;
    };
    // A name must end in ".jar" in any letter case and be a single component with no "..", slash,
    // backslash, colon or NUL. It may be at most 255 bytes long, and ".jar" alone still counts.
    const Case cases[] = {
        {"a.jar", true},
        {"My Mod [1.0].jar", true},
        {"UPPER.JAR", true},
        {"мод.jar", true},
        {".jar", true},
        {"jar", false},
        {"a.zip", false},
        {"a.jar.txt", false},
        {"../b.jar", false},
        {"a..b.jar", false},
        {"dir/a.jar", false},
        {"dir\\a.jar", false},
        {"c:a.jar", false},
        {std::string("a\0b.jar", 7), false},
        {std::string(251, 'x') + ".jar", true},   // 255 bytes
        {std::string(252, 'x') + ".jar", false},  // 256 bytes
    };
    for (const Case& c : cases) EXPECT_EQ(is_safe_jar_name(c.name), c.safe) << c.name;
}

TEST(ModpackNames, EveryByteOutsideTheUnreservedSetIsEscaped) {
    struct Case {
        std::string name;
        std::string escaped;
    };
    // Only A–Z, a–z, 0–9 and -._~ stay as they are. Every other byte becomes %XX in upper-case
    // hex; a UTF-8 letter such as "м" is two bytes and becomes %D0%BC.
    const Case cases[] = {
        // the five that always were
        {"My Mod [1.0].jar", "My%20Mod%20%5B1.0%5D.jar"},
        {"(x).jar", "%28x%29.jar"},
        // characters that would end the path or change its meaning
        {"a#1.jar", "a%231.jar"},
        {"what?.jar", "what%3F.jar"},
        {"100%.jar", "100%25.jar"},
        {"c++.jar", "c%2B%2B.jar"},
        {"a&b=c;d,e'f!g*h@i$j.jar", "a%26b%3Dc%3Bd%2Ce%27f%21g%2Ah%40i%24j.jar"},
        // letters outside ASCII, byte by byte
        {"мод.jar", "%D0%BC%D0%BE%D0%B4.jar"},
        {"😀.jar", "%F0%9F%98%80.jar"},
        // the unreserved set stays as it is
        {"AZaz09-._~.jar", "AZaz09-._~.jar"},
    };
    for (const Case& c : cases) EXPECT_EQ(escape_mod_file_name(std::string_view(c.name)), c.escaped) << c.name;

    // The char32_t overload encodes one code point as UTF-8 and then escapes it, so 'ж' becomes
    // %D0%B6.
    EXPECT_EQ(escape_mod_file_name(U'['), "%5B");
    EXPECT_EQ(escape_mod_file_name(U' '), "%20");
    EXPECT_EQ(escape_mod_file_name(U'ж'), "%D0%B6");
    EXPECT_EQ(escape_mod_file_name(U'a'), "a");
    EXPECT_EQ(escape_mod_file_name(U'~'), "~");
}

TEST(ModpackNames, RootFollowsTheStoredAuthUrl) {
    test::ScopedEndpoints endpoints;
    // Sets the site domain and the CDN base for this test only.
    endpoints.values().site_domain = "velkoran.test";
    endpoints.values().cdn_base_url = "https://cdn.velkoran.test";
    // The site's domain and its subdomains map to the CDN's /modpack. Any other host keeps its own
    // path, with trailing slashes dropped, and gets /modpack appended.
    EXPECT_EQ(modpack_root("https://velkoran.test"), "https://cdn.velkoran.test/modpack");
    EXPECT_EQ(modpack_root("https://mirror.velkoran.test///"), "https://cdn.velkoran.test/modpack");
    EXPECT_EQ(modpack_root("https://other.example/site///"), "https://other.example/site/modpack");
    // Host names do not depend on letter case.
    EXPECT_EQ(modpack_root("https://VELKORAN.TEST"), "https://cdn.velkoran.test/modpack");
    EXPECT_EQ(modpack_root("https://Mirror.Velkoran.Test/"), "https://cdn.velkoran.test/modpack");
}

TEST(ModpackManifest, BothForms) {
    const std::string a = sha("a");
    std::string upper = a;
    // An upper-case digest surrounded by spaces is accepted and stored lower-cased.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto read = [](std::string_view text) { return read_mods_manifest(*json::parse(text)); };

    // In the array form, only safe jar names are kept, anything that is not a string is skipped, a
    // duplicate is listed once, and no size or digest is known.
    auto array = read(R"(["a.jar", "../b.jar", "c.zip", 5, null, "a.jar"])");
    ASSERT_TRUE(array);
    EXPECT_EQ(*array, (ExpectedMods{{"a.jar", {}}}));

    // Sizes must be non-negative integers, so -1, 2.0 and "7" are dropped. Digests must be 64 hex
    // characters after trimming, so the 40-character one is dropped. "bad/e.jar" and the unknown
    // "overrides" member are ignored.
    auto object = read(R"({"files": ["a.jar", "b.jar", "c.jar", "d.jar", "bad/e.jar"],
        "sizes": {"a.jar": 10, "b.jar": -1, "c.jar": 2.0, "d.jar": "7"},
        "hashes": {"a.jar": "  )" + upper + R"(  ", "b.jar": ")" + sha("b").substr(0, 40) + R"(", "c.jar": 5},
        "sha256": {"d.jar": ")" + sha("d") + R"("}, "overrides": {"hash": "x"}})");
    ASSERT_TRUE(object);
    EXPECT_EQ(*object, (ExpectedMods{{"a.jar", {10, a}},
                                     {"b.jar", {std::nullopt, std::nullopt}},
                                     {"c.jar", {std::nullopt, std::nullopt}},
                                     {"d.jar", {std::nullopt, std::nullopt}}}))
        << "\"sha256\" is consulted only without \"hashes\"";

    auto fallback = read(R"({"files": ["d.jar"], "sha256": {"d.jar": ")" + sha("d") + R"("}})");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->at("d.jar").sha, sha("d"));

    // Even a "hashes" member that is not an object keeps "sha256" from being read.
    auto hashes_not_object = read(R"({"files": ["d.jar"], "hashes": [], "sha256": {"d.jar": ")" + sha("d") + R"("}})");
    ASSERT_TRUE(hashes_not_object);
    EXPECT_EQ(hashes_not_object->at("d.jar").sha, std::nullopt);

    // A manifest without "files", with "files" not an array, a bare string or null all give no
    // manifest at all.
    EXPECT_FALSE(read(R"({"sizes": {}})"));
    EXPECT_FALSE(read(R"({"files": "a.jar"})"));
    EXPECT_FALSE(read(R"("a.jar")"));
    EXPECT_FALSE(read("null"));
}

TEST(IntegrityDatabase, SignatureCoversTheCanonicalText) {
    const std::string s1 = sign_integrity("{}");
    // The signature is 64 lower-case hex characters, the same for the same text, and changes with
    // a single added byte.
    EXPECT_EQ(s1.size(), 64u);
    EXPECT_EQ(s1.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(sign_integrity("{}"), s1);
    EXPECT_NE(sign_integrity("{} "), s1);
    EXPECT_NE(sign_integrity("{}"), sha("{}")) << "keyed, not a plain digest";

    const IntegrityHashes hashes{{"b.jar", "22"}, {"a\"q.jar", "11"}, {"Z.jar", "33"}, {"я.jar", "44"}};
    // Keys are sorted by byte value, so "Z" comes before "a" and the Cyrillic name comes last.
    // Quotes inside names are escaped, and no spaces are written.
    EXPECT_EQ(canonical_hashes_text(hashes), R"({"Z.jar":"33","a\"q.jar":"11","b.jar":"22","я.jar":"44"})");
    EXPECT_EQ(canonical_hashes_text({}), "{}");
}

TEST(IntegrityDatabase, FileFormAndVerification) {
    const std::string empty_sig = sign_integrity("{}");
    // The file uses a two-space indent with sorted keys, "hashes" before "signature"; an empty map
    // is written as {}.
    EXPECT_EQ(integrity_db_text({}), "{\n  \"hashes\": {},\n  \"signature\": \"" + empty_sig + "\"\n}");

    const IntegrityHashes hashes{{"b.jar", sha("b")}, {"a.jar", sha("a")}};
    const std::string sig = sign_integrity(canonical_hashes_text(hashes));
    const std::string text = integrity_db_text(hashes);
    EXPECT_EQ(text, "{\n  \"hashes\": {\n    \"a.jar\": \"" + sha("a") + "\",\n    \"b.jar\": \"" + sha("b") +
                        "\"\n  },\n  \"signature\": \"" + sig + "\"\n}");
    EXPECT_EQ(read_integrity_db(text), hashes);

    // Member order inside the file does not matter; only the canonical text is signed.
    const std::string reordered = R"({"signature":")" + sig + R"(","extra":1,"hashes":{"b.jar":")" + sha("b") +
                                  R"(","a.jar":")" + sha("a") + R"("}})";
    // An unknown "extra" member is ignored when reading.
    EXPECT_EQ(read_integrity_db(reordered), hashes);

    // A signature over the file's own member order (not canonical) does not verify.
    const std::string file_order = R"({"b.jar":")" + sha("b") + R"(","a.jar":")" + sha("a") + R"("})";
    // Signing the members in file order instead of canonical order does not verify.
    EXPECT_FALSE(read_integrity_db(R"({"hashes":)" + file_order + R"(,"signature":")" + sign_integrity(file_order) +
                                   R"("})"));

    // Edited hash, upper-case signature, missing members, wrong types, not JSON.
    std::string edited = text;
    // Swaps one recorded digest for another, so the signature no longer matches.
    edited.replace(edited.find(sha("a")), 64, sha("x"));
    EXPECT_FALSE(read_integrity_db(edited));
    std::string upper_sig = sig;
    for (char& c : upper_sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A signature one character short fails, and so does an upper-case one, so the comparison is
    // exact.
    EXPECT_FALSE(read_integrity_db(R"({"hashes":{},"signature":")" + sign_integrity("{}").substr(0, 63) + R"("})"));
    EXPECT_FALSE(read_integrity_db(R"({"hashes":{"a.jar":")" + sha("a") + R"(","b.jar":")" + sha("b") +
                                   R"("},"signature":")" + upper_sig + R"("})"));
    // Missing members, a digest that is not a string, and text that is not JSON each read as no
    // database.
    EXPECT_FALSE(read_integrity_db(R"({"hashes":{}})"));
    EXPECT_FALSE(read_integrity_db(R"({"signature":")" + empty_sig + R"("})"));
    EXPECT_FALSE(read_integrity_db(R"({"hashes":{"a.jar":1},"signature":")" + empty_sig + R"("})"));
    EXPECT_FALSE(read_integrity_db("not json"));
}

TEST(ModpackFiles, Sha256OfAFile) {
    test::TempDir dir;
    // The size covers several whole pieces plus a short tail.
    const std::string big(200 * 1024 + 7, 'q');  // more than one 64 KiB piece
    write_all(dir / "f.jar", big);
    EXPECT_EQ(sha256_file(dir / "f.jar"), sha(big));
    EXPECT_EQ(sha256_file(dir / "missing.jar"), std::nullopt);
    // Opening a FIFO for reading would wait for a writer. ends_without_waiting checks that the
    // call returns anyway, and the FIFO then gives nullopt.
    ASSERT_EQ(::mkfifo((dir / "pipe.jar").c_str(), 0600), 0);
    // Preset to a value so the check shows that the call actually assigned nullopt.
    std::optional<std::string> of_fifo = "not asked";
    ASSERT_TRUE(test::ends_without_waiting([&] { of_fifo = sha256_file(dir / "pipe.jar"); }, {dir / "pipe.jar"}));
    EXPECT_EQ(of_fifo, std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// ensure_mods against the loopback CDN

class EnsureModsTest : public test::GameStepTest {
protected:
    void SetUp() override {
        GameStepTest::SetUp();
        // The mods folder is under the game folder. `own` stands for the launcher's bundled jars
        // and is the only source passed to the step.
        mods = game / "mods";
        own = root.path() / "own";
        fs::create_directories(own);
    }

    void serve_manifest(std::string text) { cdn.route("GET", "/modpack/mods.json", Reply::json(std::move(text))); }
    // Routed for every method so both the HEAD probe and the GET match. The name must be given
    // already escaped.
    void serve_mod(const std::string& escaped_name, std::string bytes) {
        cdn.route("*", "/modpack/mods/" + escaped_name, Reply::ok(std::move(bytes)));
    }
    void own_jar(std::string_view name, std::string bytes) { write_all(own / name, bytes); }

    // Runs the whole step once, with the bundled jars taken only from `own`.
    Status run() { return ensure_mods_from(*app, game, {own}); }

    // Lists every name directly in mods, folders included.
    std::set<std::string> listing() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(mods)) out.insert(e.path().filename().string());
        return out;
    }
    // Gives nullopt when the stored file fails verification.
    std::optional<IntegrityHashes> database() const { return read_integrity_db(read_all(mods / ".integrity.json")); }

    std::vector<Progress> progress() const { return test::progress_events(*app); }

    fs::path mods, own;
};

TEST_F(EnsureModsTest, InstallsExactlyTheModpack) {
    const std::string a = "AAA", b = "bracketed mod bytes", s = "sized!", h = "hashed";
    // "../b.jar" and "c.zip" are dropped. a.jar has both a size and a digest, s.jar only a size,
    // h.jar only a digest, and the bracketed mod neither.
    serve_manifest(R"({"files": ["a.jar", "My Mod [1.0].jar", "../b.jar", "c.zip", "s.jar", "h.jar"],
        "sizes": {"a.jar": 3, "s.jar": 6},
        "hashes": {"a.jar": " )" + hash::sha256_hex(a) + R"(\n", "h.jar": ")" + sha(h) + R"("}})");
    serve_mod("a.jar", a);
    serve_mod("My%20Mod%20%5B1.0%5D.jar", b);
    serve_mod("s.jar", s);
    serve_mod("h.jar", h);
    own_jar("velkoranauth-1.0.0.jar", "own auth");
    own_jar("vkcore-1.0.0.jar", "own core");

    // c.zip, stray.jar and the olddir folder are not part of the modpack and are expected to
    // disappear.
    write_all(mods / "c.zip", "not a mod");
    write_all(mods / "stray.jar", "foreign");
    write_all(mods / "olddir" / "x.jar", "nested");
    write_all(mods / "s.jar", "short");         // wrong size
    write_all(mods / "h.jar", "tampered");      // wrong digest
    write_all(mods / "vkfix-1.0.0.jar", "old"); // own jar without a source: kept as found

    ASSERT_TRUE(run().ok());

    EXPECT_EQ(listing(), (std::set<std::string>{".integrity.json", "My Mod [1.0].jar", "a.jar", "h.jar", "s.jar",
                                                "velkoranauth-1.0.0.jar", "vkcore-1.0.0.jar", "vkfix-1.0.0.jar"}));
    EXPECT_EQ(read_all(mods / "a.jar"), a);
    EXPECT_EQ(read_all(mods / "My Mod [1.0].jar"), b);
    EXPECT_EQ(read_all(mods / "s.jar"), s);
    EXPECT_EQ(read_all(mods / "h.jar"), h);
    EXPECT_EQ(read_all(mods / "vkcore-1.0.0.jar"), "own core");
    // The unsafe name wrote nothing outside mods.
    EXPECT_FALSE(fs::exists(game / "b.jar"));
    EXPECT_FALSE(fs::exists(root.path() / "b.jar"));

    // Every jar left in mods is recorded with the digest of its contents, the launcher's own jars
    // included.
    EXPECT_EQ(database(), (IntegrityHashes{{"My Mod [1.0].jar", sha(b)},
                                           {"a.jar", sha(a)},
                                           {"h.jar", sha(h)},
                                           {"s.jar", sha(s)},
                                           {"velkoranauth-1.0.0.jar", sha("own auth")},
                                           {"vkcore-1.0.0.jar", sha("own core")},
                                           {"vkfix-1.0.0.jar", sha("old")}}));

    // The escaped name with the time stamp; a size probe only for the file without a size, sent
    // with no header of the launcher's own.
    auto fetched = cdn.requests_for("/modpack/mods/My%20Mod%20%5B1.0%5D.jar");
    ASSERT_EQ(fetched.size(), 2u);
    EXPECT_EQ(fetched[0].method, "HEAD");
    // The probe carries no User-Agent.
    EXPECT_FALSE(fetched[0].header("User-Agent"));
    EXPECT_EQ(fetched[1].method, "GET");
    // The download adds a t= query made only of digits.
    EXPECT_THAT(fetched[1].query, StartsWith("t="));
    EXPECT_EQ(fetched[1].query.find_first_not_of("0123456789", 2), std::string::npos);
    // a.jar and s.jar had sizes, so each took a single GET with no probe; h.jar had only a digest,
    // so it was probed as well.
    EXPECT_EQ(cdn.request_count("/modpack/mods/a.jar"), 1u);
    EXPECT_EQ(cdn.request_count("/modpack/mods/h.jar"), 2u) << "no size: probed, then fetched";
    EXPECT_EQ(cdn.request_count("/modpack/mods/s.jar"), 1u);
    auto manifest_requests = cdn.requests_for("/modpack/mods.json");
    ASSERT_EQ(manifest_requests.size(), 1u);
    // The manifest request and the mod downloads share one time stamp per run.
    EXPECT_EQ(manifest_requests[0].query, fetched[1].query);

    auto events = progress();
    ASSERT_FALSE(events.empty());
    // The total is the four downloads: 3 + 19 + 6 + 6 = 34 bytes. Both the bracketed mod's 19 and
    // h.jar's 6 came from the probe.
    EXPECT_EQ(events.front(), (Progress{"mods", 0, a.size() + b.size() + s.size() + h.size()}));

    // A second launch finds everything in place: no download, the database unchanged.
    const std::string db_before = read_all(mods / ".integrity.json");
    cdn.clear_log();
    ASSERT_TRUE(run().ok());
    // Everything matches, so only the manifest is fetched and the database stays byte for byte the
    // same.
    EXPECT_EQ(cdn.requests().size(), 1u) << "only the manifest";
    EXPECT_EQ(read_all(mods / ".integrity.json"), db_before);
}

TEST_F(EnsureModsTest, WithoutAManifestOnlyTheOwnJarsArePlaced) {
    // A 404, an object without "files" and a bare string all count as no manifest.
    for (Reply reply : {Reply::status_only(404), Reply::json(R"({"nofiles": []})"), Reply::json("\"text\"")}) {
        cdn.route("GET", "/modpack/mods.json", reply);
        own_jar("vkskin-1.0.0.jar", "skin mod");
        write_all(mods / "stray.jar", "foreign");
        write_all(mods / "folder" / "f.txt", "x");
        write_all(mods / ".integrity.json", "whatever was there");

        ASSERT_TRUE(run().ok());
        // Nothing is removed and nothing is fetched: only the own jar is placed, the database is
        // left untouched, and no progress is reported.
        EXPECT_EQ(listing(), (std::set<std::string>{".integrity.json", "folder", "stray.jar", "vkskin-1.0.0.jar"}));
        EXPECT_EQ(read_all(mods / "vkskin-1.0.0.jar"), "skin mod");
        EXPECT_EQ(read_all(mods / ".integrity.json"), "whatever was there");
        EXPECT_TRUE(progress().empty());
    }
}

TEST_F(EnsureModsTest, AFileChangedSinceItWasRecordedIsFetchedAgain) {
    serve_manifest(R"(["x.jar"])");
    serve_mod("x.jar", "original");
    ASSERT_TRUE(run().ok());
    EXPECT_EQ(database(), (IntegrityHashes{{"x.jar", sha("original")}}));

    // With neither size nor digest in the manifest, only the recorded digest can catch the changed
    // file.
    write_all(mods / "x.jar", "replaced");  // the manifest gives neither size nor digest
    ASSERT_TRUE(run().ok());
    EXPECT_EQ(read_all(mods / "x.jar"), "original");
    // Each run probes and then fetches, which makes four requests in all.
    EXPECT_EQ(cdn.request_count("/modpack/mods/x.jar"), 4u) << "probe and fetch, twice";
    EXPECT_EQ(database(), (IntegrityHashes{{"x.jar", sha("original")}}));
}

TEST_F(EnsureModsTest, AFileFetchedAgainIsRecordedWithItsNewHash) {
    serve_manifest(R"(["x.jar"])");
    serve_mod("x.jar", "version 1");
    ASSERT_TRUE(run().ok());

    // The file went missing and the CDN now serves other bytes under the same name.
    fs::remove(mods / "x.jar");
    // The missing file is fetched again, and its new digest replaces the old one in the record.
    serve_mod("x.jar", "version 2");
    ASSERT_TRUE(run().ok());
    EXPECT_EQ(database(), (IntegrityHashes{{"x.jar", sha("version 2")}}));

    cdn.clear_log();
    ASSERT_TRUE(run().ok());
    EXPECT_EQ(cdn.request_count("/modpack/mods/x.jar"), 0u) << "kept, not fetched a third time";
    EXPECT_EQ(read_all(mods / "x.jar"), "version 2");
}

TEST_F(EnsureModsTest, AForgedDatabaseIsDiscardedAndRebuiltFromTheFiles) {
    serve_manifest(R"(["x.jar", "y.jar"])");
    write_all(mods / "x.jar", "as found");
    write_all(mods / "y.jar", "also found");
    // The record claims other contents, but its signature is not ours.
    const IntegrityHashes claimed{{"x.jar", sha("other")}, {"y.jar", sha("other")}};
    // The signature is a plain SHA-256 and does not verify. The record is therefore ignored and
    // rebuilt from the files as found, which the manifest gives nothing to check against.
    write_all(mods / ".integrity.json", R"({"hashes":)" + canonical_hashes_text(claimed) + R"(,"signature":")" +
                                            sha(canonical_hashes_text(claimed)) + R"("})");

    ASSERT_TRUE(run().ok());
    EXPECT_EQ(read_all(mods / "x.jar"), "as found");
    EXPECT_EQ(cdn.request_count("/modpack/mods/x.jar"), 0u);
    EXPECT_EQ(database(), (IntegrityHashes{{"x.jar", sha("as found")}, {"y.jar", sha("also found")}}));
}

TEST_F(EnsureModsTest, ADatabaseThatIsAFifoOrOverTheLimitIsRebuiltWithoutWaiting) {
    serve_manifest(R"(["x.jar"])");
    write_all(mods / "x.jar", "as found");
    const fs::path db = mods / ".integrity.json";
    // A FIFO and a file one byte over GAME_TEXT_SIZE_LIMIT must both count as no database. The
    // step must not block on the FIFO or read the oversized file.
    for (const bool fifo : {true, false}) {
        fs::remove(db);
        if (fifo) {
            ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0);
        } else {
            // resize_file pads the single "{" with zero bytes up to the size.
            write_all(db, "{");
            fs::resize_file(db, GAME_TEXT_SIZE_LIMIT + 1);
        }
        Status r;
        ASSERT_TRUE(test::ends_without_waiting([&] { r = run(); }, {db})) << (fifo ? "FIFO" : "over the limit");
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(database(), (IntegrityHashes{{"x.jar", sha("as found")}}));
    }
    EXPECT_EQ(cdn.request_count("/modpack/mods/x.jar"), 0u);
}

TEST_F(EnsureModsTest, AGenuineDatabaseVerifiesWhateverItsMemberOrder) {
    serve_manifest(R"(["keep.jar", "changed.jar"])");
    serve_mod("changed.jar", "fresh");
    write_all(mods / "keep.jar", "kept");
    write_all(mods / "changed.jar", "edited");
    const IntegrityHashes recorded{{"changed.jar", sha("fresh")}, {"keep.jar", sha("kept")}};
    // The signature comes first and the hashes are out of canonical order, yet it still verifies.
    // changed.jar differs from its record and is fetched; keep.jar matches and is not.
    write_all(mods / ".integrity.json", R"({"signature": ")" + sign_integrity(canonical_hashes_text(recorded)) +
                                            R"(", "hashes": {"keep.jar": ")" + sha("kept") + R"(", "changed.jar": ")" +
                                            sha("fresh") + R"("}})");

    ASSERT_TRUE(run().ok());
    EXPECT_EQ(read_all(mods / "changed.jar"), "fresh");
    EXPECT_EQ(cdn.request_count("/modpack/mods/keep.jar"), 0u);
    EXPECT_EQ(database(), recorded);
}

TEST_F(EnsureModsTest, AnOwnJarNamedByTheManifestIsDownloaded) {
    serve_manifest(R"(["vkcore-1.0.0.jar"])");
    // A jar the manifest names comes from the CDN even when a bundled copy exists. vkfix is
    // bundled only and is copied without any request.
    serve_mod("vkcore-1.0.0.jar", "from the cdn");
    own_jar("vkcore-1.0.0.jar", "from resources");
    own_jar("vkfix-1.0.0.jar", "fix");

    ASSERT_TRUE(run().ok());
    EXPECT_EQ(read_all(mods / "vkcore-1.0.0.jar"), "from the cdn");
    EXPECT_EQ(read_all(mods / "vkfix-1.0.0.jar"), "fix");
    EXPECT_EQ(cdn.request_count("/modpack/mods/vkfix-1.0.0.jar"), 0u);
}

TEST_F(EnsureModsTest, ANewerOwnJarReplacesTheRecordedOne) {
    serve_manifest(R"(["a.jar"])");
    serve_mod("a.jar", "a");
    own_jar("vkcore-1.0.0.jar", "core v1");
    ASSERT_TRUE(run().ok());
    EXPECT_EQ(database()->at("vkcore-1.0.0.jar"), sha("core v1"));

    // The launcher was updated with a jar of the same name and new content; the CDN has none.
    own_jar("vkcore-1.0.0.jar", "core v2");
    ASSERT_TRUE(run().ok());
    EXPECT_EQ(read_all(mods / "vkcore-1.0.0.jar"), "core v2");
    EXPECT_EQ(cdn.request_count("/modpack/mods/vkcore-1.0.0.jar"), 0u);
    EXPECT_EQ(database()->at("vkcore-1.0.0.jar"), sha("core v2"));
}

TEST_F(EnsureModsTest, AnOwnJarIsNeverWrittenThroughALink) {
    cdn.route("GET", "/modpack/mods.json", Reply::status_only(404));
    own_jar("vkcore-1.0.0.jar", "core");
    write_all(root.path() / "victim.txt", "precious");
    fs::create_directories(mods);
    // The jar's place in mods is a link to a file outside. The step replaces the link itself with
    // a regular file and leaves the target alone.
    fs::create_symlink(root.path() / "victim.txt", mods / "vkcore-1.0.0.jar");

    ASSERT_TRUE(run().ok());
    EXPECT_EQ(read_all(root.path() / "victim.txt"), "precious");
    EXPECT_FALSE(fs::is_symlink(mods / "vkcore-1.0.0.jar"));
    EXPECT_EQ(read_all(mods / "vkcore-1.0.0.jar"), "core");
}

TEST_F(EnsureModsTest, AFolderOrLinkInModsIsRemovedButNotItsTarget) {
    serve_manifest(R"(["a.jar"])");
    serve_mod("a.jar", "a");
    write_all(root.path() / "outside" / "keep.txt", "keep");
    fs::create_directories(mods / "nested" / "deeper");
    write_all(mods / "nested" / "deeper" / "x.jar", "x");
    // A folder link named like a jar is removed as a link, its target stays, and nested folders
    // are removed.
    fs::create_directory_symlink(root.path() / "outside", mods / "linked.jar");

    ASSERT_TRUE(run().ok());
    EXPECT_EQ(listing(), (std::set<std::string>{".integrity.json", "a.jar"}));
    EXPECT_EQ(read_all(root.path() / "outside" / "keep.txt"), "keep");
}

TEST_F(EnsureModsTest, AFailedDownloadFailsTheStepAndLeavesTheStoredDatabase) {
    serve_manifest(R"(["good.jar"])");
    write_all(mods / "good.jar", "good");
    ASSERT_TRUE(run().ok());
    const std::string db_before = read_all(mods / ".integrity.json");
    ASSERT_EQ(database(), (IntegrityHashes{{"good.jar", sha("good")}}));

    // missing.jar answers 404 while found.jar is already on disk.
    serve_manifest(R"({"files": ["good.jar", "found.jar", "missing.jar"], "sizes": {"missing.jar": 4}})");
    write_all(mods / "found.jar", "found");
    cdn.route("*", "/modpack/mods/missing.jar", Reply::status_only(404));

    Status s = run();
    ASSERT_FALSE(s.ok());
    // The error names the full URL, time stamp included, and the status code.
    EXPECT_THAT(s.error(), StartsWith("Download failed for " + cdn.url("/modpack/mods/missing.jar?t=")));
    EXPECT_THAT(s.error(), HasSubstr("404"));
    EXPECT_EQ(read_all(mods / ".integrity.json"), db_before) << "only a step that succeeds replaces it";
}

TEST_F(EnsureModsTest, AProbedSizeCountsTowardProgressButNeverBoundsTheDownload) {
    // CDNs that answer the probe with an error page's length (405 and 19 bytes), with a length
    // of nothing, with the truth, or not at all; and a manifest size, which does bound its file.
    const std::string jar(5000, 'j');
    serve_manifest(R"({"files": ["refused.jar", "empty.jar", "right.jar", "silent.jar", "sized.jar"],
        "sizes": {"sized.jar": 5000}})");
    // The probe replies for each file. refused.jar's 405 comes with a 19-byte length, and
    // sized.jar's probe is never asked.
    const std::pair<std::string, Reply> probes[] = {
        {"refused.jar", Reply::status_only(405)},
        {"empty.jar", Reply::ok("")},
        {"right.jar", Reply::ok(jar)},
        {"silent.jar", Reply::closed_before_answer()},
        {"sized.jar", Reply::status_only(405)},
    };
    for (const auto& [name, probe] : probes) {
        cdn.route("HEAD", "/modpack/mods/" + name, probe);
        cdn.route("GET", "/modpack/mods/" + name, Reply::ok(jar));
    }

    ASSERT_TRUE(run().ok());
    for (const auto& [name, probe] : probes) {
        EXPECT_EQ(read_all(mods / name), jar) << name;
        const auto log = cdn.requests_for("/modpack/mods/" + name);
        // Each file takes exactly one GET, and a HEAD only when the manifest gives no size.
        EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& r) { return r.method == "GET"; }), 1) << name;
        EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& r) { return r.method == "HEAD"; }) > 0,
                  name != "sized.jar")
            << name;
    }
    // The probes' answers (19, 0, 5000, none) and the manifest's size make the total; done
    // counts each file up to its share, so it never passes the total nor goes back.
    const std::uint64_t total = 19 + 0 + 5000 + 0 + 5000;
    auto events = progress();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front(), (Progress{"mods", 0, total}));
    EXPECT_EQ(events.back(), (Progress{"mods", total, total}));
    // The total never changes, and done never decreases or passes the total.
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].total, total) << i;
        EXPECT_LE(events[i].done, total) << i;
        if (i > 0) {
            EXPECT_GE(events[i].done, events[i - 1].done) << i;
        }
    }

    // A manifest size is the file's: one byte more fails the step.
    fs::remove(mods / "sized.jar");
    // sized.jar now arrives with 5001 bytes. The bound set by the manifest fails the step, and no
    // partial file is left behind.
    cdn.route("GET", "/modpack/mods/sized.jar", Reply::ok(jar + "+"));
    Status s = run();
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error(), HasSubstr(": size mismatch: expected 5000 bytes, got more"));
    EXPECT_FALSE(fs::exists(mods / "sized.jar"));
}

TEST_F(EnsureModsTest, ALaunchStoppedDuringTheDownloadStillCatchesAnAlteredJar) {
    serve_manifest(R"(["kept.jar"])");
    serve_mod("kept.jar", "genuine");
    ASSERT_TRUE(run().ok());
    const std::string db_before = read_all(mods / ".integrity.json");

    // A new mod is being fetched when the launcher is closed: what the folder holds at that
    // moment is what the next launch finds.
    serve_manifest(R"(["kept.jar", "new.jar"])");
    std::optional<std::string> db_during;
    // Keeps whatever database file is present at the moment new.jar is fetched.
    cdn.route("*", "/modpack/mods/new.jar", [&](const test::LoggedRequest& r) {
        if (r.method == "GET" && fs::exists(mods / ".integrity.json")) db_during = read_all(mods / ".integrity.json");
        return Reply::ok("new");
    });
    ASSERT_TRUE(run().ok());
    ASSERT_EQ(db_during, db_before) << "the database stays in place while the mods download";

    // Rebuilds the folder as a closed launcher would leave it: new.jar is gone, the database is as
    // it was during the download, and kept.jar has been altered.
    fs::remove(mods / "new.jar");
    write_all(mods / ".integrity.json", *db_during);
    write_all(mods / "kept.jar", "altered");  // the manifest gives neither size nor digest
    // The recorded digest catches the altered kept.jar. new.jar is fetched again, and both end up
    // in the database.
    ASSERT_TRUE(run().ok());
    EXPECT_EQ(read_all(mods / "kept.jar"), "genuine");
    EXPECT_EQ(database(), (IntegrityHashes{{"kept.jar", sha("genuine")}, {"new.jar", sha("new")}}));
}

TEST_F(EnsureModsTest, NamesWithUrlCharactersFetchTheirOwnFiles) {
    const std::vector<std::string> names = {"a#1.jar", "what?.jar", "100%.jar", "c+d.jar", "мод.jar"};
    std::string manifest = "[";
    for (const std::string& n : names) {
        // Writes a comma only once something follows the "[".
        manifest += (manifest.size() > 1 ? "," : "") + std::string("\"") + n + "\"";
        serve_mod(escape_mod_file_name(std::string_view(n)), "bytes of " + n);
    }
    serve_manifest(manifest + "]");
    // Where a name cut at "#" or "?" would lead.
    serve_mod("a", "another file");
    serve_mod("what", "another file");

    ASSERT_TRUE(run().ok());
    for (const std::string& n : names) EXPECT_EQ(read_all(mods / n), "bytes of " + n) << n;
    EXPECT_EQ(cdn.request_count("/modpack/mods/a"), 0u);
    EXPECT_EQ(cdn.request_count("/modpack/mods/what"), 0u);
    // The Cyrillic name was probed and then fetched under its escaped path.
    EXPECT_EQ(cdn.request_count("/modpack/mods/%D0%BC%D0%BE%D0%B4.jar"), 2u) << "probed, then fetched";
}

TEST_F(EnsureModsTest, AModsFolderThatCannotBeCreatedFails) {
    // A file stands where the game folder should be, so creating mods fails with the OS error text
    // passed through.
    write_all(game, "a file where the game folder should be");
    Status s = run();
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error(), HasSubstr("(os error 20)"));
}

TEST_F(EnsureModsTest, AnAuthUrlOutsideTheSiteUsesItsOwnModpack) {
    // An origin outside the site's domain keeps its own path, trimmed of trailing slashes, with
    // /modpack appended. Nothing goes to the CDN.
    state->store.with([&](StoreShape& s) { s.settings.authUrl = official.url("/mirror//"); });
    official.route("GET", "/mirror/modpack/mods.json", Reply::json(R"(["m.jar"])"));
    official.route("*", "/mirror/modpack/mods/m.jar", Reply::ok("mirror"));

    ASSERT_TRUE(run().ok());
    EXPECT_EQ(read_all(mods / "m.jar"), "mirror");
    EXPECT_EQ(cdn.requests().size(), 0u);
}

}  // namespace
}  // namespace vk
