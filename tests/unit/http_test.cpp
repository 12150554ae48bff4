// The HTTP layer against the loopback world: the proxy table, fetch_json's fallback, the checks
// of downloaded bodies, temporary files, TLS with the test CA and the client's limits.
#include "services/http.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common/hash.h"
#include "loopback_world.h"
#include "test_files.h"
#include "waiting.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

using test::LoopbackServer;
using test::names_in;
using test::read_all;
using test::Reply;
using test::write_all;

// Builds a client from the file-download preset, which most tests share. EXPECT is used rather
// than ASSERT because gtest's ASSERT macros only work in functions that return void, so a build
// failure is recorded with its text.
http::Client pool_client() {
    auto c = http::Client::build(http::clients::file_download());
    EXPECT_TRUE(c.ok()) << c.error();
    return std::move(c).value();
}

// Sets only the total request timeout and leaves every other option at its default. Tests use it
// where that timeout, not a rate floor, is what ends a stalled or slow transfer.
http::Client quick_client(std::chrono::milliseconds timeout) {
    http::ClientOptions o;
    o.request_timeout = timeout;
    auto c = http::Client::build(o);
    EXPECT_TRUE(c.ok()) << c.error();
    return std::move(c).value();
}

// ----- proxy table ------------------------------------------------------------------------------

TEST(ProxyUrl, RewritesOfficialServicesRowByRow) {
    // The scope gives this test its own endpoint values and restores the previous ones afterwards.
    // values() hands out a reference, so assignments here change what proxy_url reads.
    test::ScopedEndpoints scope;
    auto& v = scope.values();
    v = test::EndpointValues{};  // the production values
    v.cdn_base_url = "https://cdn.velkoran.net";
    struct Case {
        std::string url;
        std::string expected;
    };
    // Each proxied address is the CDN base, then "/proxy/", then a segment chosen by origin, then
    // the rest of the path and query. For example, the piston-meta origin plus
    // "/v1/packages/1/1.21.1.json" becomes this prefix plus
    // "piston-meta/v1/packages/1/1.21.1.json".
    const std::string cdn = "https://cdn.velkoran.net/proxy/";
    // The rows show that origins match exactly: scheme and host must be equal as written, so an
    // upper-case scheme or host, plain http, or a host that only starts with an origin's name all
    // pass through unchanged.
    const Case cases[] = {
        // 1: the site's own domain anywhere, in any letter case, even in the query, is never proxied
        {"https://cdn.velkoran.net/modpack/mods.json", "https://cdn.velkoran.net/modpack/mods.json"},
        {"https://launchermeta.mojang.com/x.json?ref=velkoran.net", "https://launchermeta.mojang.com/x.json?ref=velkoran.net"},
        {"https://launchermeta.mojang.com/x.json?ref=VelKoran.NET", "https://launchermeta.mojang.com/x.json?ref=VelKoran.NET"},
        // 2: asset objects go to their origin
        {"https://resources.download.minecraft.net/ab/abcdef", "https://resources.download.minecraft.net/ab/abcdef"},
        // 3-6
        {"https://launchermeta.mojang.com/mc/game/version_manifest_v2.json", cdn + "mojang-meta/mc/game/version_manifest_v2.json"},
        {"https://piston-meta.mojang.com/v1/packages/1/1.21.1.json", cdn + "piston-meta/v1/packages/1/1.21.1.json"},
        {"https://piston-data.mojang.com/v1/objects/abc/client.jar", cdn + "piston-data/v1/objects/abc/client.jar"},
        {"https://libraries.minecraft.net/com/x/y/1/y-1.jar", cdn + "mojang-libs/com/x/y/1/y-1.jar"},
        // 7-8: the NeoForge repository with and without "releases/" land at the same place
        {"https://maven.neoforged.net/releases/net/neoforged/neoforge/21.1.251/a.jar", cdn + "neoforge/net/neoforged/neoforge/21.1.251/a.jar"},
        {"https://maven.neoforged.net/net/neoforged/neoforge/21.1.251/a.jar", cdn + "neoforge/net/neoforged/neoforge/21.1.251/a.jar"},
        // 9: the query travels along
        {"https://api.adoptium.net/v3/binary/latest/21/ga/linux/x64/jdk/hotspot/normal/eclipse?project=jdk",
         cdn + "adoptium/v3/binary/latest/21/ga/linux/x64/jdk/hotspot/normal/eclipse?project=jdk"},
        // 10: anything else, and origins that differ in case or only share a prefix
        {"https://example.org/file.jar", "https://example.org/file.jar"},
        {"HTTPS://launchermeta.mojang.com/x.json", "HTTPS://launchermeta.mojang.com/x.json"},
        {"https://LAUNCHERMETA.mojang.com/x.json", "https://LAUNCHERMETA.mojang.com/x.json"},
        {"https://launchermeta.mojang.com.example.org/x.json", "https://launchermeta.mojang.com.example.org/x.json"},
        {"http://launchermeta.mojang.com/x.json", "http://launchermeta.mojang.com/x.json"},
    };
    // The input URL is streamed into the failure message, so a failing row names itself.
    for (const auto& c : cases) EXPECT_EQ(proxy_url(c.url), c.expected) << c.url;

    // Origins written with their trailing slash behave the same.
    v.piston_meta_origin = "https://piston-meta.mojang.com/";
    // With slashes on both origin and base, the expected result still has a single slash before
    // "proxy" and after the segment, so the slashes are joined, not doubled.
    v.cdn_base_url = "https://cdn.velkoran.net/";
    EXPECT_EQ(proxy_url("https://piston-meta.mojang.com/a.json"), cdn + "piston-meta/a.json");
}

// ----- reason phrases and error texts -------------------------------------------------------

TEST(HttpTexts, StatusAndFailureTexts) {
    // status_text puts the code before its reason phrase. The 599 row shows that a code with no
    // known phrase gets a fixed placeholder instead of failing.
    EXPECT_EQ(http::status_text(404), "404 Not Found");
    EXPECT_EQ(http::status_text(500), "500 Internal Server Error");
    EXPECT_EQ(http::status_text(502), "502 Bad Gateway");
    EXPECT_EQ(http::status_text(418), "418 I'm a teapot");
    EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
    // http_error_text picks the phrase from the failure kind and, when a URL is given, appends it
    // in parentheses. The builder and decode rows are called without a URL and have no
    // parenthesis.
    EXPECT_EQ(http::http_error_text(http::FailureKind::request, "https://a/b"), "error sending request for url (https://a/b)");
    EXPECT_EQ(http::http_error_text(http::FailureKind::body, "http://x/"), "request or response body error for url (http://x/)");
    EXPECT_EQ(http::http_error_text(http::FailureKind::builder), "builder error");
    EXPECT_EQ(http::http_error_text(http::FailureKind::decode), "error decoding response body");
    EXPECT_EQ(http::http_error_text(http::FailureKind::redirect, "u"), "error following redirect for url (u)");
}

// ----- the client ---------------------------------------------------------------------------

class HttpClientTest : public ::testing::Test {
protected:
    // A fixture member, so every test in this fixture runs with endpoint values that are restored
    // when it ends.
    test::ScopedEndpoints scope;
    // A fresh loopback server per test, so routes and the request log start empty.
    LoopbackServer server;
};

// Five requests through one client must reuse a single connection, and the client must add no
// headers of its own.
TEST_F(HttpClientTest, KeepsConnectionsAliveAndSendsOnlyGivenHeaders) {
    server.route("GET", "/a", Reply::ok("alpha"));
    auto client = pool_client();
    for (int i = 0; i < 5; ++i) {
        auto r = client.get(server.url("/a"));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "alpha");
        // "content-TYPE" is looked up in mixed case, so this only passes because header() ignores
        // letter case in names.
        EXPECT_EQ(r->header("content-TYPE"), "application/octet-stream");
    }
    // A count of one means every later request used the pooled, kept-alive connection instead of
    // opening a new one.
    EXPECT_EQ(server.connections_accepted(), 1u);
    // No user agent of the client's own.
    EXPECT_FALSE(server.requests().front().header("User-Agent").has_value());
}

// Covers two request shapes: a large POST whose body must go out at once, and a HEAD whose answer
// has headers but no body.
TEST_F(HttpClientTest, PostSendsBodyWithoutExpectAndHeadReadsHeaders) {
    // The handler puts the raw request body inside a JSON object, so comparing the answer proves
    // every byte of the 200 KiB arrived intact.
    server.route("POST", "/api", [](const test::LoggedRequest& r) { return Reply::json("{\"got\":" + r.body + "}"); });
    server.route("HEAD", "/size", [](const test::LoggedRequest&) {
        Reply r = Reply::ok(std::string(1234, 'x'));
        return r;
    });
    auto client = pool_client();
    const std::string body(200 * 1024, 'b');  // big enough for a client to ask for "100 Continue"
    auto r = client.post(server.url("/api"), "\"" + body + "\"", {{"Content-Type", "application/json"}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->body, "{\"got\":\"" + body + "\"}");
    auto logged = server.requests_for("/api");
    ASSERT_EQ(logged.size(), 1u);
    // A missing Expect header means the client sent the body straight away, without waiting for a
    // "100 Continue" answer first.
    EXPECT_FALSE(logged[0].header("Expect").has_value());
    EXPECT_EQ(logged[0].header("Content-Type"), "application/json");

    auto h = client.head(server.url("/size"));
    ASSERT_TRUE(h.ok()) << h.error();
    // The length is that of the 1234-byte body the route was given, yet the body read is empty,
    // because a HEAD answer carries headers only.
    EXPECT_EQ(h->header("Content-Length"), "1234");
    EXPECT_TRUE(h->body.empty());
}

// A space and non-ASCII letters in the query must be escaped before sending. The server log shows
// the letters as percent-encoded UTF-8 bytes and the space as %20.
TEST_F(HttpClientTest, EscapesBlanksAndNonAsciiInTheUrl) {
    server.route("GET", "/api/profile/skin", Reply::ok("png"));
    auto client = pool_client();
    auto r = client.get(server.url("/api/profile/skin?nick=Ник Name"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(server.requests().at(0).query, "nick=%D0%9D%D0%B8%D0%BA%20Name");
}

// request_address normalises what the user wrote. It trims surrounding whitespace, including tabs
// and CR/LF, lower-cases the scheme and host, drops the default port 443, turns an international
// host into its ASCII form and percent-encodes non-ASCII query bytes.
TEST(RequestAddress, IsReadAsABrowserReadsIt) {
    struct Case {
        std::string written, address;
    } cases[] = {
        {" https://site.example/api/auth/login", "https://site.example/api/auth/login"},
        {"\t\n https://site.example/api/auth/validate \r\n", "https://site.example/api/auth/validate"},
        {"HTTPS://Site.Example:443/api/auth/launch", "https://site.example/api/auth/launch"},
        {"https://ведкоран.рф/api/auth/logout", "https://xn--80adgd0atfq.xn--p1ai/api/auth/logout"},
        {"https://site.example/api/profile/skin?nick=Ник", "https://site.example/api/profile/skin?nick=%D0%9D%D0%B8%D0%BA"},
        {"not an address/api/auth/login", "not an address/api/auth/login"},
    };
    // The last row shows that text which does not parse as an address comes back unchanged rather
    // than as an error.
    for (const auto& c : cases) EXPECT_EQ(http::request_address(c.written), c.address) << c.written;
}

// Any scheme other than http and https is refused before a connection is made, with the builder
// error text and the URL.
TEST_F(HttpClientTest, RefusesEverySchemeButHttpAndHttps) {
    auto client = pool_client();
    for (std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
        auto r = client.get(url);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "builder error for url (" + url + ")");
    }
}

// A redirect is followed only when it leads to http or https. A refused or endless redirect is
// reported against the URL that was first requested.
TEST_F(HttpClientTest, FollowsRedirectsOnlyToHttpAndHttps) {
    LoopbackServer other;
    other.route("GET", "/there", Reply::ok("arrived"));
    // The first hop goes to a second server, so following it means opening a new connection to
    // another port.
    server.route("GET", "/hop", Reply::redirect(other.url("/there")));
    server.route("GET", "/to-file", Reply::redirect("file:///etc/hostname"));
    server.route("GET", "/to-ftp", Reply::redirect("ftp://127.0.0.1:1/x", 301));
    // A redirect to itself never reaches a final answer. The loop below expects the client to give
    // up with the redirect error instead of looping forever.
    server.route("GET", "/loop", Reply::redirect("/loop"));
    auto client = pool_client();

    auto ok = client.get(server.url("/hop"));
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->body, "arrived");

    for (std::string path : {"/to-file", "/to-ftp", "/loop"}) {
        auto r = client.get(server.url(path));
        ASSERT_FALSE(r.ok()) << path;
        // The error names server.url(path), the address asked for, not the target the redirect
        // pointed at.
        EXPECT_EQ(r.error(), "error following redirect for url (" + server.url(path) + ")");
    }
    // download_to_file never writes what a refused redirect pointed at.
    test::TempDir dir;
    // The same refused redirect through download_to_file must fail without creating the
    // destination.
    auto d = download_to_file(client, server.url("/to-file"), dir / "x.bin", std::nullopt);
    ASSERT_FALSE(d.ok());
    EXPECT_FALSE(std::filesystem::exists(dir / "x.bin"));

    // A hop's body is read only to be dropped: one longer than the client keeps in memory ends
    // the transfer instead of being read to its end, whether the answer is kept or streamed.
    http::ClientOptions small;
    // A 1000-byte memory limit, so the bodies of the redirect answers below fall on either side of
    // it.
    small.memory_body_limit = 1000;
    auto bounded = http::Client::build(small);
    ASSERT_TRUE(bounded.ok()) << bounded.error();
    Reply thin = Reply::redirect(other.url("/there"));
    // A hop body of exactly 1000 bytes is still within the limit, so this redirect is read,
    // dropped and followed.
    thin.body = std::string(1000, 'r');
    Reply fat = thin;
    // A 100000-byte hop body is past the limit, so the transfer ends at the hop and the target is
    // never reached.
    fat.body = std::string(100000, 'r');
    server.route("GET", "/thin-hop", thin);
    server.route("GET", "/fat-hop", fat);
    auto arrived = bounded->get(server.url("/thin-hop"));
    ASSERT_TRUE(arrived.ok()) << arrived.error();
    EXPECT_EQ(arrived->body, "arrived");
    // get keeps its answer in memory, and a hop body over the limit turns into a redirect failure
    // there.
    auto fat_kept = bounded->get(server.url("/fat-hop"));
    ASSERT_FALSE(fat_kept.ok());
    EXPECT_EQ(fat_kept.error(), "error following redirect for url (" + server.url("/fat-hop") + ")");
    // download_to_file streams its answer. Its failure wraps the same redirect text in its own
    // "Download failed for" form.
    auto fat_file = download_to_file(*bounded, server.url("/fat-hop"), dir / "x.bin", std::nullopt);
    ASSERT_FALSE(fat_file.ok());
    EXPECT_EQ(fat_file.error(), "Download failed for " + server.url("/fat-hop") + ": error following redirect for url (" +
                                    server.url("/fat-hop") + ")");
    // The folder is empty, so neither a destination nor a temporary file survived the failed hop.
    EXPECT_TRUE(test::names_in(dir.path()).empty());
}

// A failure before the response head fails the whole request. A failure after the head keeps
// status 200 and is reported in body_error instead.
TEST_F(HttpClientTest, ClassifiesBrokenConnectionsAndStalls) {
    server.route("GET", "/gone", Reply::closed_before_answer());
    server.route("GET", "/cut", Reply::closed_in_body(std::string(5000, 'c'), 100));
    server.route("GET", "/stall", Reply::stalled(std::chrono::milliseconds(3000)));
    server.route("GET", "/stall-body", Reply::stalled_in_body(std::string(5000, 's'), 10, std::chrono::milliseconds(3000)));
    // A 400 ms total timeout. The 3000 ms stalls are far longer, so the timeout is what ends them.
    auto client = quick_client(std::chrono::milliseconds(400));

    auto gone = client.get(server.url("/gone"));
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), "error sending request for url (" + server.url("/gone") + ")");

    auto stall = client.get(server.url("/stall"));
    ASSERT_FALSE(stall.ok());
    // A server that never answers within the timeout gets the same "error sending request" text as
    // one that closed the connection.
    EXPECT_EQ(stall.error(), "error sending request for url (" + server.url("/stall") + ")");

    // /cut closes after 100 bytes and /stall-body stalls after 10. In both the head has already
    // arrived, so the result is ok and only body_error records the break.
    for (std::string path : {"/cut", "/stall-body"}) {
        auto r = client.get(server.url(path));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body_error, "request or response body error for url (" + server.url(path) + ")");
    }

    // After stop the port refuses connections, which is again reported as a sending error.
    server.stop();
    auto refused = client.get(server.url("/gone"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "error sending request for url (" + server.url("/gone") + ")");
}

// A reply whose head announces `length` bytes while its body holds only `sent`; the connection
// then stays open, so a client that waited for the rest would wait.
Reply announcing(std::uint64_t length, std::string sent) {
    // Reply::ok supplies the body actually sent. The header pushed next states the length the
    // client will read from the head.
    Reply r = Reply::ok(std::move(sent));
    r.headers.push_back({"Content-Length", std::to_string(length)});
    return r;
}

// With a 1000-byte limit, a body kept in memory is taken whole up to exactly 1000 bytes. Anything
// larger, whether counted, announced or endless, is dropped with a fixed error text.
TEST_F(HttpClientTest, ABodyKeptInMemoryEndsAtTheClientsLimit) {
    http::ClientOptions options;
    options.memory_body_limit = 1000;
    auto client = http::Client::build(options);
    ASSERT_TRUE(client.ok()) << client.error();
    struct Case {
        const char* what;
        Reply reply;
        bool taken;
    };
    // The two 1001-byte rows cover a body whose head states its length and one whose head does
    // not. Either way the overflow is found by counting, not only from a header.
    const Case cases[] = {
        {"at the limit", Reply::ok(std::string(1000, 'm')), true},
        {"at the limit, without a length", Reply::unsized(std::string(1000, 'm')), true},
        {"one past it", Reply::ok(std::string(1001, 'm')), false},
        {"one past it, without a length", Reply::unsized(std::string(1001, 'm')), false},
        {"without end", Reply::endless(), false},
        {"announced past it", announcing(1001, "mmm"), false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        // Each case gets its own path, so routes added later do not replace earlier ones.
        const std::string path = "/m" + std::to_string(i);
        server.route("GET", path, cases[i].reply);
        auto r = client->get(server.url(path));
        // An oversized body still gives an ok result with status 200. The failure lives in
        // body_error, and the body is emptied rather than cut to the limit.
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->status, 200);
        if (cases[i].taken) {
            EXPECT_FALSE(r->body_error) << *r->body_error;
            EXPECT_EQ(r->body, std::string(1000, 'm'));
        } else {
            EXPECT_EQ(r->body_error, "response body larger than 1000 bytes");
            EXPECT_TRUE(r->body.empty());
        }
    }

    // A HEAD answer announces the body it does not send; a body handed to a reader is the
    // reader's to bound.
    server.route("HEAD", "/huge", announcing(1ull << 40, ""));
    // The head announces 2^40 bytes, but a HEAD answer has no body, so the memory limit has
    // nothing to apply to and body_error stays empty.
    auto head = client->head(server.url("/huge"));
    ASSERT_TRUE(head.ok()) << head.error();
    EXPECT_FALSE(head->body_error);
    EXPECT_EQ(head->header("content-length"), std::to_string(1ull << 40));
    server.route("GET", "/streamed", Reply::ok(std::string(5000, 's')));
    std::uint64_t read = 0;
    // The pieces go to on_body instead of being collected. Returning true asks for more, and the
    // callback counts the bytes it is handed.
    http::BodyStream reader;
    reader.on_body = [&](std::string_view piece) {
        read += piece.size();
        return true;
    };
    auto streamed = client->send(http::Request{"GET", server.url("/streamed"), {}, std::nullopt}, reader);
    ASSERT_TRUE(streamed.ok()) << streamed.error();
    EXPECT_FALSE(streamed->body_error);
    // 5000 bytes is five times the client's memory limit, yet no body_error is set: the limit only
    // covers bodies the client keeps itself.
    EXPECT_EQ(read, 5000u);
}

// Every preset's options must carry the same memory limit, so no use of the client can read an
// unbounded body into memory.
TEST(HttpClientLimits, EveryClientKeepsAtMostTheMemoryLimit) {
    // Every use's client inherits the limit: JSON documents, the site's answers, the skin, the
    // update description and the background catalogue.
    const std::pair<const char*, http::ClientOptions> presets[] = {
        {"fetch_json", http::clients::fetch_json()},
        {"file_download", http::clients::file_download()},
        {"client_install", http::clients::client_install()},
        {"size_probe", http::clients::size_probe()},
        {"overrides", http::clients::overrides()},
        {"backgrounds", http::clients::backgrounds()},
        {"site_api", http::clients::site_api()},
        {"skin_fetch", http::clients::skin_fetch()},
        {"skin_upload", http::clients::skin_upload()},
        {"update_description", http::clients::update_description()},
        {"update_download", http::clients::update_download()},
    };
    for (const auto& [name, options] : presets) EXPECT_EQ(options.memory_body_limit, http::MEMORY_BODY_LIMIT) << name;
    // 67108864 is 64 × 1024 × 1024, and the error text spells the limit out in bytes.
    EXPECT_EQ(http::body_too_large_text(http::MEMORY_BODY_LIMIT), "response body larger than 67108864 bytes");
}

// parse_content_length accepts only ASCII decimal digits with at most one leading plus sign, and
// it rejects values past UINT64_MAX. For example, "18446744073709551616" is UINT64_MAX + 1 and
// gives nullopt.
TEST(HttpTexts, ContentLengthValues) {
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"0", 0},
        {"19", 19},
        {"+19", 19},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"1 2", std::nullopt},
        {"12abc", std::nullopt},
        {"1\x01", std::nullopt},
        // One plus sign and nothing else: no second sign, no minus, no spaces, no other base.
        {"++19", std::nullopt},
        {"+-19", std::nullopt},
        {"-0", std::nullopt},
        {" 19", std::nullopt},
        {"19 ", std::nullopt},
        {"\t19", std::nullopt},
        {"0x13", std::nullopt},
        // Leading zeros do not count towards the 64-bit range; twenty nines do.
        {"000000000000000000000000019", 19},
        {"+00018446744073709551615", UINT64_MAX},
        {"99999999999999999999", std::nullopt},
        // Digits of other scripts (Arabic-Indic, full-width) are not digits here.
        {"\xd9\xa1\xd9\xa9", std::nullopt},
        {"\xef\xbc\x91\xef\xbc\x99", std::nullopt},
    };
    // The text is streamed on failure, so a failing row names itself.
    for (const auto& [text, value] : cases) EXPECT_EQ(http::parse_content_length(text), value) << text;
}

// Eight threads share one client for 25 requests each. Every answer echoes its own query, so an
// answer delivered to the wrong caller is counted as a failure.
TEST_F(HttpClientTest, ServesManyThreadsAtOnce) {
    server.route("GET", "/n", [](const test::LoggedRequest& r) { return Reply::ok(r.query); });
    auto client = pool_client();
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                std::string q = std::to_string(t) + "-" + std::to_string(i);
                auto r = client.get(server.url("/n?" + q));
                if (r.ok() && r->body == q) ++good;
            }
        });
    for (auto& t : threads) t.join();
    // 8 × 25 = 200, so every request got its own answer.
    EXPECT_EQ(good.load(), 200);
    // At most eight connections for 200 requests means the threads reused pooled connections,
    // never more than one per thread at a time.
    EXPECT_LE(server.connections_accepted(), 8u);
}

// The extra CA file is read when a client is built, so each client below is built only after the
// setting changes.
TEST(HttpTls, TrustsTheExtraCaFileBesideTheSystemStore) {
    test::ScopedEndpoints scope;
    LoopbackServer secure(LoopbackServer::Scheme::https);
    secure.route("GET", "/s", Reply::ok("secret"));

    // With no extra CA file the loopback certificate is not trusted, and the failed handshake is
    // reported as a sending error.
    scope.values().extra_ca_file = "";
    auto untrusting = pool_client();
    auto refused = untrusting.get(secure.url("/s"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "error sending request for url (" + secure.url("/s") + ")");

    scope.values().extra_ca_file = test::test_ca_file().string();
    auto trusting = pool_client();
    auto r = trusting.get(secure.url("/s"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->body, "secret");
    // localhost is in the certificate too.
    auto by_name = trusting.get("https://localhost:" + std::to_string(secure.port()) + "/s");
    ASSERT_TRUE(by_name.ok()) << by_name.error();

    // A CA path that cannot be read makes building the client fail, with no URL in the text.
    scope.values().extra_ca_file = "/nonexistent/ca.pem";
    auto broken = http::Client::build(http::clients::fetch_json());
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error(), "builder error");
}

// Three clients in turn, each used by many threads, must load the certificates once between them
// and share one set of connections.
TEST(HttpTransport, ParallelTlsTransfersShareOneCertificateStoreAndTheirConnections) {
    test::ScopedEndpoints scope;
    test::TempDir dir;
    // A CA file of this test's own, so the certificates are loaded anew for it.
    std::filesystem::copy_file(test::test_ca_file(), dir / "ca.pem");
    scope.values().extra_ca_file = (dir / "ca.pem").string();
    LoopbackServer secure(LoopbackServer::Scheme::https);
    secure.route("GET", "/n", [](const test::LoggedRequest& r) { return Reply::ok(r.query); });
    // The counter is read before any client is built, so the check at the end counts only the
    // loads caused here.
    const std::size_t loads = http::Client::certificate_loads();

    // The steps of one launch, each with a client of its own: a pool of 20, one of 12, a single
    // request; every request a connection of its own would make 20 + 12 + 1 handshakes.
    std::atomic<int> good{0};
    int sent = 0;
    for (int workers : {20, 12, 1}) {
        auto client = http::Client::build(http::clients::file_download());
        ASSERT_TRUE(client.ok()) << client.error();
        std::vector<std::thread> threads;
        for (int t = 0; t < workers; ++t)
            threads.emplace_back([&, t, c = *client] {
                for (int i = 0; i < 5; ++i) {
                    const std::string q = std::to_string(workers) + "-" + std::to_string(t) + "-" + std::to_string(i);
                    auto r = c.get(secure.url("/n?" + q));
                    if (r.ok() && r->body == q) ++good;
                }
            });
        for (auto& t : threads) t.join();
        // The total grows by workers × 5, which adds up to 165 over the three rounds.
        sent += workers * 5;
    }
    EXPECT_EQ(good.load(), sent);
    // Exactly one new load for three clients and 33 threads means the store was loaded once and
    // then shared.
    EXPECT_EQ(http::Client::certificate_loads(), loads + 1);
    // 33 threads ran, so at most 20 connections shows that connections were carried over from one
    // round's client to the next.
    EXPECT_LE(secure.connections_accepted(), 20u);
}

// File downloads have no total time limit. They end only when fewer than 10 KiB arrive over the
// watched window, so a slow but steady transfer still finishes.
TEST(HttpClientLimits, FileDownloadsEndOnlyWhenTheRateStaysLow) {
    const auto preset = http::clients::file_download();
    EXPECT_EQ(preset.request_timeout, 0ms);  // no total: a large file on a slow link may take long
    EXPECT_EQ(preset.connect_timeout, std::optional<std::chrono::milliseconds>(15s));
    EXPECT_EQ(preset.low_speed_bytes, 10u * 1024u);
    EXPECT_EQ(preset.low_speed_window, 30s);

    // The same floor watched over one second instead of thirty, so the test takes seconds.
    auto options = preset;
    // Only the window is shortened. The 10 KiB floor stays, so the rates below are judged against
    // the preset's own figure.
    options.low_speed_window = 1s;
    auto client = http::Client::build(options);
    ASSERT_TRUE(client.ok()) << client.error();
    LoopbackServer server;
    const std::string steady(64 * 1024, 's');
    // 4096 bytes every 100 ms is 40 KiB/s, above the floor, and 64 KiB takes sixteen pieces, about
    // 1.6 s.
    server.route("GET", "/steady", Reply::trickled(steady, 4096, 100ms));                // 40 KiB/s, 1.6 s
    // 256 bytes every 100 ms is 2.5 KiB/s, under the floor. Sent whole it would take about 25.6 s.
    server.route("GET", "/crawl", Reply::trickled(std::string(64 * 1024, 'c'), 256, 100ms));  // 2.5 KiB/s

    // A total limit ends the steady transfer; the rate floor lets it finish.
    auto cut = quick_client(800ms).get(server.url("/steady"));
    EXPECT_TRUE(!cut.ok() || cut->body_error.has_value());
    auto whole = client->get(server.url("/steady"));
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_FALSE(whole->body_error) << *whole->body_error;
    EXPECT_EQ(whole->body, steady);

    const auto start = std::chrono::steady_clock::now();
    auto crawl = client->get(server.url("/crawl"));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(crawl.ok()) << crawl.error();
    EXPECT_EQ(crawl->body_error, "request or response body error for url (" + server.url("/crawl") + ")");
    // Finishing well before the 25.6 s a full crawl needs shows the floor ended it after about one
    // window.
    EXPECT_LT(took, 5s);
}

// ----- fetch_json ---------------------------------------------------------------------------

class FetchJsonTest : public ::testing::Test {
protected:
    // SetUp points the proxy base at cdn and the official origins at official. URLs on official
    // are then rewritten to cdn's "/proxy/" paths.
    void SetUp() override { scope.point_at(cdn, official); }
    test::ScopedEndpoints scope;
    LoopbackServer cdn;
    LoopbackServer official;
};

// fetch_json asks the proxy first and never touches the origin when the proxy answers with JSON.
TEST_F(FetchJsonTest, ProxyFirstWithUserAgent) {
    cdn.route("GET", "/proxy/piston-meta/v1/x.json", Reply::json("{\"id\":\"1.21.1\"}"));
    auto v = fetch_json(official.url("/piston-meta/v1/x.json"));
    ASSERT_TRUE(v.ok()) << v.error();
    ASSERT_NE(v->find("id"), nullptr);
    EXPECT_EQ(v->find("id")->as_string(), "1.21.1");
    EXPECT_TRUE(official.requests().empty());
    ASSERT_EQ(cdn.requests().size(), 1u);
    // Unlike the bare client, fetch_json sends the launcher's own user agent.
    EXPECT_EQ(cdn.requests()[0].header("User-Agent"), "VelkoranLauncher/1.0");
}

// A URL on the CDN itself is not proxied, so there is nothing to fall back to. The unrouted path
// fails once, and the text names the URL.
TEST_F(FetchJsonTest, UnproxiedUrlFailingOnceIsOneRequest) {
    auto v = fetch_json(cdn.url("/launcher/missing.json"));
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), "HTTP request failed for " + cdn.url("/launcher/missing.json"));
    EXPECT_EQ(cdn.requests().size(), 1u);
}

// The fallback takes whatever the origin returns. A 404 with a JSON body is parsed and returned as
// the value, not turned into an error.
TEST_F(FetchJsonTest, FallsBackToTheOriginWhateverItsStatus) {
    cdn.route("GET", "/proxy/mojang-meta/m.json", Reply::status_only(502));
    official.route("GET", "/mojang-meta/m.json", Reply::json("{\"error\":\"gone\"}", 404));
    auto v = fetch_json(official.url("/mojang-meta/m.json"));
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(v->find("error")->as_string(), "gone");
    EXPECT_EQ(cdn.requests().size(), 1u);
    ASSERT_EQ(official.requests().size(), 1u);
    EXPECT_EQ(official.requests()[0].header("User-Agent"), "VelkoranLauncher/1.0");
}

TEST_F(FetchJsonTest, FailureTexts) {
    // The proxy answers, but not JSON: no fallback.
    cdn.route("GET", "/proxy/mojang-meta/html.json", Reply::html_page());
    auto html = fetch_json(official.url("/mojang-meta/html.json"));
    ASSERT_FALSE(html.ok());
    EXPECT_EQ(html.error(), "JSON error: error decoding response body");
    EXPECT_TRUE(official.requests().empty());

    // The origin's body breaks off.
    cdn.route("GET", "/proxy/mojang-meta/cut.json", Reply::closed_before_answer());
    official.route("GET", "/mojang-meta/cut.json", Reply::closed_in_body("{\"a\":[1,2,3,4,5,6]}", 5));
    auto cut = fetch_json(official.url("/mojang-meta/cut.json"));
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error(), "JSON error: request or response body error for url (" +
                               official.url("/mojang-meta/cut.json") + ")");

    // The origin cannot be reached at all.
    const std::string url = official.url("/mojang-meta/none.json");
    official.stop();
    auto none = fetch_json(url);
    ASSERT_FALSE(none.ok());
    // A connection failure at the origin gets the "HTTP error:" prefix, not the "JSON error:" one
    // used for body and decode failures.
    EXPECT_EQ(none.error(), "HTTP error: error sending request for url (" + url + ")");
}

TEST_F(FetchJsonTest, ADocumentWithoutEndStopsAtTheMemoryLimit) {
    // The limit the launcher ships with: a body without end, and one announced a byte past it.
    const std::string text = "JSON error: response body larger than 67108864 bytes";
    // A body without end, sent in 1 MiB pieces of spaces, never completes a document. It has to be
    // cut off once 64 MiB have arrived.
    cdn.route("GET", "/modpack/endless.json", Reply::endless(std::string(1 << 20, ' ')));
    auto endless = fetch_json(cdn.url("/modpack/endless.json"));
    ASSERT_FALSE(endless.ok());
    EXPECT_EQ(endless.error(), text);

    // A head announcing one byte past the limit is rejected at once, even though only "{" follows
    // and the connection stays open.
    cdn.route("GET", "/modpack/announced.json", announcing(http::MEMORY_BODY_LIMIT + 1, "{"));
    auto announced = fetch_json(cdn.url("/modpack/announced.json"));
    ASSERT_FALSE(announced.ok());
    EXPECT_EQ(announced.error(), text);
    // At the limit a document is waited for: this one breaks off instead.
    Reply cut = announcing(http::MEMORY_BODY_LIMIT, "{");
    cut.fault = test::Fault::close_in_body;
    cut.fault_after = 1;
    cdn.route("GET", "/modpack/at.json", cut);
    auto at = fetch_json(cdn.url("/modpack/at.json"));
    ASSERT_FALSE(at.ok());
    EXPECT_EQ(at.error(), "JSON error: request or response body error for url (" + cdn.url("/modpack/at.json") + ")");
}

// ----- download_bytes -----------------------------------------------------------------------

class DownloadBytesTest : public ::testing::Test {
protected:
    // Each test gets its own endpoint scope, loopback server and pooled client.
    test::ScopedEndpoints scope;
    LoopbackServer server;
    http::Client client = pool_client();
};

// HTML detection is an exact, case-sensitive prefix test on the body's first bytes. Only "<html"
// and the doctype in all-lower or all-upper case count, and a body shorter than a whole prefix is
// let through.
TEST_F(DownloadBytesTest, RecognisesOnlyTheExactHtmlForms) {
    struct Case {
        std::string body;
        bool rejected;
    };
    const Case cases[] = {
        {"<html", true},
        {"<html><body>404</body></html>", true},
        {"<!doctype html><html>", true},
        {"<!DOCTYPE html>", true},
        {"<!doctyp", false},  // the first 8 bytes of the doctype only
        {"<HTML><body>", false},
        {" <html>", false},
        {"<!DocType html>", false},
        {"<htm", false},
        {"PK\x03\x04 binary", false},
        {"", false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string path = "/b" + std::to_string(i);
        server.route("GET", path, Reply::ok(cases[i].body));
        // No digest is given, so only the HTML check and the status decide.
        auto r = download_bytes(client, server.url(path), std::nullopt);
        if (cases[i].rejected) {
            ASSERT_FALSE(r.ok()) << cases[i].body;
            EXPECT_EQ(r.error(), "Received HTML error page instead of binary resource");
        } else {
            ASSERT_TRUE(r.ok()) << cases[i].body << ": " << r.error();
            EXPECT_EQ(*r, cases[i].body);
        }
    }
    // download_bytes sends the launcher's user agent as well.
    EXPECT_EQ(server.requests()[0].header("User-Agent"), "VelkoranLauncher/1.0");
}

// A 64-character digest is checked as SHA-256 and any other length as SHA-1. The comparison is of
// exact text, with no case folding or trimming.
TEST_F(DownloadBytesTest, DigestLengthSelectsTheAlgorithmAndComparesExactly) {
    const std::string body = "the bytes of a library";
    server.route("GET", "/lib.jar", Reply::ok(body));
    const std::string sha1 = hash::sha1_hex(body);
    const std::string sha256 = hash::sha256_hex(body);
    std::string upper = sha1;
    // An upper-case copy of the SHA-1 hex digest, to show that case is not ignored.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    EXPECT_TRUE(download_bytes(client, server.url("/lib.jar"), sha1).ok());
    EXPECT_TRUE(download_bytes(client, server.url("/lib.jar"), sha256).ok());
    const std::string failing[] = {
        upper,                  // never folded to lower case
        sha1 + " ",             // 41 characters: SHA-1, never trimmed
        std::string(64, '0'),   // 64 characters: SHA-256
        std::string(40, '0'),
        "",
    };
    for (const auto& digest : failing) {
        // This mirrors the length rule. For example, sha1 + " " has 41 characters and "" has none,
        // so both are compared with the SHA-1 result, and only the 64-zero string with SHA-256.
        const std::string expected_computed = digest.size() == 64 ? sha256 : sha1;
        auto r = download_bytes(client, server.url("/lib.jar"), digest);
        ASSERT_FALSE(r.ok()) << digest;
        // The error shows both the expected text as given and the digest actually computed.
        EXPECT_EQ(r.error(), "checksum mismatch: expected " + digest + ", got " + expected_computed);
    }
}

// A status outside 2xx fails with "HTTP " and the status text. 204 is inside the range and
// succeeds with an empty body.
TEST_F(DownloadBytesTest, StatusOutside2xxAndBrokenConnections) {
    server.route("GET", "/404", Reply::status_only(404));
    server.route("GET", "/500", Reply::status_only(500));
    server.route("GET", "/502", Reply::status_only(502));
    server.route("GET", "/599", Reply::status_only(599));
    server.route("GET", "/204", Reply::status_only(204));
    EXPECT_EQ(download_bytes(client, server.url("/404"), std::nullopt).error(), "HTTP 404 Not Found");
    EXPECT_EQ(download_bytes(client, server.url("/500"), std::nullopt).error(), "HTTP 500 Internal Server Error");
    EXPECT_EQ(download_bytes(client, server.url("/502"), std::nullopt).error(), "HTTP 502 Bad Gateway");
    EXPECT_EQ(download_bytes(client, server.url("/599"), std::nullopt).error(), "HTTP 599 <unknown status code>");
    EXPECT_TRUE(download_bytes(client, server.url("/204"), std::nullopt).ok());

    server.route("GET", "/gone", Reply::closed_before_answer());
    server.route("GET", "/cut", Reply::closed_in_body(std::string(1000, 'x'), 10));
    // Connection failures come back with the client's own text and no extra prefix.
    EXPECT_EQ(download_bytes(client, server.url("/gone"), std::nullopt).error(),
              "error sending request for url (" + server.url("/gone") + ")");
    EXPECT_EQ(download_bytes(client, server.url("/cut"), std::nullopt).error(),
              "request or response body error for url (" + server.url("/cut") + ")");
}

// ----- download_to_file ---------------------------------------------------------------------

class DownloadToFileTest : public ::testing::Test {
protected:
    // As in the fetch_json fixture, official's URLs are rewritten to cdn's proxy paths. The
    // temporary folder and client are per test.
    void SetUp() override { scope.point_at(cdn, official); }
    test::ScopedEndpoints scope;
    LoopbackServer cdn;
    LoopbackServer official;
    test::TempDir dir;
    http::Client client = pool_client();
};

// The proxy's 502 sends the download on to the origin. Folders on the destination's path are
// created on the way, and the SHA-1 digest is checked against the origin's body.
TEST_F(DownloadToFileTest, ProxyFailureFallsBackToTheOrigin) {
    const std::string body(70000, 'L');
    cdn.route("GET", "/proxy/mojang-libs/a/b.jar", Reply::status_only(502));
    official.route("GET", "/mojang-libs/a/b.jar", Reply::ok(body));
    auto n = download_to_file(client, official.url("/mojang-libs/a/b.jar"), dir / "libs/a/b.jar", hash::sha1_hex(body));
    ASSERT_TRUE(n.ok()) << n.error();
    // The result is the number of bytes written, here 70000.
    EXPECT_EQ(*n, body.size());
    EXPECT_EQ(read_all(dir / "libs/a/b.jar"), body);
    // Only the final file is in the folder, so the temporary file was renamed, not copied and left
    // behind.
    EXPECT_EQ(names_in(dir / "libs/a"), std::vector<std::string>{"b.jar"});
    EXPECT_EQ(cdn.request_count("/proxy/mojang-libs/a/b.jar"), 1u);
}

// When both attempts fail, the text names the official URL and the origin's failure. The proxy's
// digest mismatch does not appear in it.
TEST_F(DownloadToFileTest, FailureNamesTheOfficialUrlAndTheSecondFailure) {
    cdn.route("GET", "/proxy/piston-data/c.jar", Reply::ok("right body"));
    official.route("GET", "/piston-data/c.jar", Reply::status_only(404));
    const std::string url = official.url("/piston-data/c.jar");
    // The proxy's body fails the digest, the origin answers 404: the text holds the latter.
    auto r = download_to_file(client, url, dir / "c.jar", std::string(40, 'a'));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Download failed for " + url + ": HTTP 404 Not Found");
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// A download that fails a check or breaks off leaves an existing destination untouched and leaves
// no temporary file beside it.
TEST_F(DownloadToFileTest, UnverifiedBodyNeverReplacesTheDestination) {
    cdn.route("GET", "/files/x.jar", Reply::html_page());
    write_all(dir / "x.jar", "the old jar");
    auto r = download_to_file(client, cdn.url("/files/x.jar"), dir / "x.jar", std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Download failed for " + cdn.url("/files/x.jar") +
                             ": Received HTML error page instead of binary resource");
    EXPECT_EQ(read_all(dir / "x.jar"), "the old jar");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"x.jar"});

    // The body breaks off after 50000 of 100000 bytes. The old content must survive, so the
    // destination is only replaced once a whole body has been written.
    cdn.route("GET", "/files/x.jar", Reply::closed_in_body(std::string(100000, 'n'), 50000));
    EXPECT_FALSE(download_to_file(client, cdn.url("/files/x.jar"), dir / "x.jar", std::nullopt).ok());
    EXPECT_EQ(read_all(dir / "x.jar"), "the old jar");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"x.jar"});
}

// Walks the folder tree recursively and reports any file whose extension is ".part".
bool any_part_file(const std::filesystem::path& dir) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.path().extension() == ".part") return true;
    return false;
}

// SizeBound::at_most takes anything up to the figure and fails past it with "file larger than".
// SizeBound::declared needs the figure exactly and says "got more" or the short count. Each case
// asks once, with no retry.
TEST_F(DownloadToFileTest, ABodyIsTakenUpToItsBoundAndNotAByteMore) {
    // Each kind of bound at its figure and one past it, with the length announced or not.
    const std::string at(5000, 'x'), past(5001, 'x'), short_one(4999, 'x');
    const SizeBound limit = SizeBound::at_most(5000), size = SizeBound::declared(5000);
    const std::string larger = "file larger than 5000 bytes", more = "size mismatch: expected 5000 bytes, got more";
    struct Case {
        const char* what;
        SizeBound bound;
        Reply reply;
        // The body is taken whole, and length gives its expected size.
        std::optional<std::string> failure;  // nullopt: the body is taken whole
        // 5000 unless a case says otherwise. Only the short file under a limit sets 4999.
        std::size_t length = 5000;
    };
    const Case cases[] = {
        {"a limit, reached", limit, Reply::ok(at), std::nullopt},
        {"a limit, reached without a length", limit, Reply::unsized(at), std::nullopt},
        {"a limit, a shorter file", limit, Reply::ok(short_one), std::nullopt, 4999},
        {"a limit, passed", limit, Reply::ok(past), larger},
        {"a limit, passed without a length", limit, Reply::unsized(past), larger},
        {"a limit, passed by a body without end", limit, Reply::endless(), larger},
        {"a limit, announced past", limit, announcing(5001, std::string(16, 'x')), larger},
        {"a size, reached", size, Reply::ok(at), std::nullopt},
        {"a size, reached without a length", size, Reply::unsized(at), std::nullopt},
        {"a size, passed", size, Reply::ok(past), more},
        {"a size, passed without a length", size, Reply::unsized(past), more},
        {"a size, passed by a body without end", size, Reply::endless(), more},
        {"a size, announced past", size, announcing(5001, std::string(16, 'x')), more},
        {"a size, not reached", size, Reply::ok(short_one), "size mismatch: expected 5000 bytes, got 4999"},
        // Bytes that can begin no HTML page settle it: nothing more is waited for.
        {"a limit, announced past, then a stall", limit, Reply::stalled_in_body("PK\x03\x04" + at, 4, 20s), larger},
        {"a size, announced past, then a stall", size, Reply::stalled_in_body("PK\x03\x04" + at, 4, 20s), more},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string path = "/c" + std::to_string(i);
        cdn.route("GET", path, c.reply);
        const auto dest = dir / "out" / ("f" + std::to_string(i));
        const auto start = std::chrono::steady_clock::now();
        // The trailing arguments are a nullptr and the size bound. The bound is what each case
        // tests.
        auto r = download_to_file(client, cdn.url(path), dest, std::nullopt, nullptr, c.bound);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        if (c.failure) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), "Download failed for " + cdn.url(path) + ": " + *c.failure);
            // A failed bounded download must not leave the destination behind.
            EXPECT_FALSE(std::filesystem::exists(dest));
        } else {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(*r, c.length);
            EXPECT_EQ(read_all(dest), std::string(c.length, 'x'));
        }
        EXPECT_EQ(cdn.request_count(path), 1u);
    }
    // After all sixteen cases no temporary file remains anywhere under the folder.
    EXPECT_FALSE(any_part_file(dir.path()));
}

// The HTML check runs before the size check. A page is reported as HTML even when it is longer,
// shorter, or announced larger than the bound.
TEST_F(DownloadToFileTest, AnHtmlPageReadsAsOneWhateverItsLength) {
    // Its first bytes are looked at before the bound decides, even when they come a few at a
    // time past it.
    const std::string page = "<!DOCTYPE html>\n<html><head><title>Portal</title></head><body>Sign in first</body></html>\n";
    struct Case {
        const char* what;
        SizeBound bound;
        Reply reply;
    };
    const Case cases[] = {
        {"longer than the size", SizeBound::declared(51), Reply::ok(page)},
        {"longer than the size, without a length", SizeBound::declared(51), Reply::unsized(page)},
        {"announced longer than the size", SizeBound::declared(51), announcing(100000, page)},
        {"shorter than the size", SizeBound::declared(500), Reply::ok(page)},
        {"a size shorter than the doctype", SizeBound::declared(4), Reply::ok(page)},
        {"two bytes at a time past the size", SizeBound::declared(3), Reply::trickled(page, 2, 5ms)},
        {"longer than a limit", SizeBound::at_most(51), Reply::unsized("<html><body>" + std::string(100, ' ') + "</body></html>")},
        {"the short form past a tiny limit", SizeBound::at_most(3), Reply::ok("<html>")},
        {"the short form past the size, then a stall", SizeBound::declared(3), Reply::stalled_in_body(page.substr(16), 5, 20s)},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::string path = "/h" + std::to_string(i);
        cdn.route("GET", path, cases[i].reply);
        const auto start = std::chrono::steady_clock::now();
        auto r = download_to_file(client, cdn.url(path), dir / "h.bin", std::nullopt, nullptr, cases[i].bound);
        // Staying under 10 s shows no case waited for a stall or for an announced length.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Download failed for " + cdn.url(path) + ": Received HTML error page instead of binary resource");
    }
    // Bytes that are no page past the same sizes stay a size mismatch.
    cdn.route("GET", "/zip", Reply::ok("PK\x03\x04 and the rest of an archive"));
    auto zip = download_to_file(client, cdn.url("/zip"), dir / "h.bin", std::nullopt, nullptr, SizeBound::declared(4));
    ASSERT_FALSE(zip.ok());
    EXPECT_EQ(zip.error(), "Download failed for " + cdn.url("/zip") + ": size mismatch: expected 4 bytes, got more");
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// download_one_file applies FILE_DOWNLOAD_LIMIT. 1073741824 is 1024 × 1024 × 1024, and a head
// announcing one byte more fails at once with a single request.
TEST_F(DownloadToFileTest, AFileWhoseSizeNothingDeclaresStopsAtTheFileLimit) {
    // The limit the launcher ships with, as download_one_file (the NeoForge installer and bundle)
    // and every undeclared download take it: announced a byte past it, the body is not waited for.
    cdn.route("GET", "/bundle.zip", announcing(FILE_DOWNLOAD_LIMIT + 1, "PK\x03\x04 an archive"));
    auto past = download_one_file(cdn.url("/bundle.zip"), dir / "g/bundle.zip");
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error(), "Download failed for " + cdn.url("/bundle.zip") + ": file larger than 1073741824 bytes");
    EXPECT_EQ(cdn.request_count("/bundle.zip"), 1u);
    // Announced at the limit, it is waited for: this one breaks off instead.
    Reply cut = announcing(FILE_DOWNLOAD_LIMIT, "PK\x03\x04 an archive");
    cut.fault = test::Fault::close_in_body;
    cut.fault_after = 16;
    cdn.route("GET", "/at.zip", cut);
    auto at = download_one_file(cdn.url("/at.zip"), dir / "g/at.zip");
    ASSERT_FALSE(at.ok());
    EXPECT_EQ(at.error(), "Download failed for " + cdn.url("/at.zip") + ": request or response body error for url (" +
                              cdn.url("/at.zip") + ")");
    // The "g" folder is empty after both failures, so neither a destination nor a temporary file
    // was kept.
    EXPECT_TRUE(names_in(dir / "g").empty()) << "no partial file stays";
}

// Whether a name is a temporary file of dest's name: "<name>.<12 hex digits>.part".
bool is_part_of(const std::string& n, const std::string& name) {
    // The name, a dot, 12 characters and ".part" add 1 + 12 + 5 = 18 to the name's length. For
    // example, "x.jar" (5) gives "x.jar.0123456789ab.part" (23). Only the length is checked here,
    // not whether the 12 characters are hex.
    return n.size() == name.size() + 18 && n.starts_with(name + ".") && n.ends_with(".part");
}

// Three downloads into one folder at once each use a temporary file of their own, named from their
// destination, and all three end with the right content.
TEST_F(DownloadToFileTest, EachDownloadWritesItsOwnPartFileBesideTheDestination) {
    // The bodies stall half-way, so all temporary files exist at the same moment, each with a
    // name of its own beside its destination.
    const std::string jar(40000, 'J'), zip(40000, 'Z'), plain(40000, 'P');
    // Each body stalls after 20000 of 40000 bytes for 400 ms. Looking halfway through the stall
    // finds every download mid-write.
    const auto pause = std::chrono::milliseconds(400);
    cdn.route("GET", "/x.jar", Reply::stalled_in_body(jar, 20000, pause));
    cdn.route("GET", "/x.zip", Reply::stalled_in_body(zip, 20000, pause));
    cdn.route("GET", "/c", Reply::stalled_in_body(plain, 20000, pause));
    std::vector<std::thread> threads;
    // Each slot starts as an error, so a thread that never stored a result shows as a failure.
    // Each thread writes only its own slot.
    std::vector<Result<std::uint64_t>> results(3, Err("not run"));
    const std::pair<std::string, std::string> jobs[] = {{"/x.jar", "x.jar"}, {"/x.zip", "x.zip"}, {"/c", "c"}};
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&, i] {
            results[i] = download_to_file(client, cdn.url(jobs[i].first), dir / "d" / jobs[i].second, std::nullopt);
        });
    // Half the stall has passed, so all three temporary files should exist and no final file
    // should yet.
    std::this_thread::sleep_for(pause / 2);
    auto during = names_in(dir / "d");
    for (auto& t : threads) t.join();

    ASSERT_EQ(during.size(), 3u);
    for (const auto& job : jobs) {
        const std::string& name = job.second;
        // Exactly one temporary file per destination. That includes "c", which has no extension
        // and still gets the token and ".part".
        EXPECT_EQ(std::count_if(during.begin(), during.end(), [&](const std::string& n) { return is_part_of(n, name); }), 1)
            << name;
    }
    for (auto& r : results) ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read_all(dir / "d/x.jar"), jar);
    EXPECT_EQ(read_all(dir / "d/x.zip"), zip);
    EXPECT_EQ(read_all(dir / "d/c"), plain);
    // After the joins only the three final files remain, listed in sorted order.
    EXPECT_EQ(names_in(dir / "d"), (std::vector<std::string>{"c", "x.jar", "x.zip"}));
}

// A download first sweeps stale temporary files from its folder. The sweep removes those named
// "<name>.<12 lower-case hex>.part" that no one holds locked, and leaves every other name alone.
TEST_F(DownloadToFileTest, TemporaryFilesLeftByAnInterruptedLauncherAreRemoved) {
    cdn.route("GET", "/x.jar", Reply::ok("the jar"));
    std::filesystem::create_directories(dir / "d");
    // Left-overs of x.jar and of another file, names of no download, and one that a download
    // still writes (it holds the file locked, as every download does while it writes).
    for (const char* name : {"x.jar.0123456789ab.part", "x.jar.ffffffffffff.part", "y.jar.0123456789ab.part",
                             "x.jar.part", "x.jar.notatoken123.part", "x.jar.ABCDEF012345.part",
                             "x.jar.aaaaaaaaaaaa.part"})
        write_all(dir / "d" / name, "old");
    // The exclusive flock stands for a download still in progress. The sweep must skip this file
    // while the lock is held.
    const int busy = ::open((dir / "d/x.jar.aaaaaaaaaaaa.part").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(busy, 0);
    ASSERT_EQ(::flock(busy, LOCK_EX), 0);

    auto n = download_to_file(client, cdn.url("/x.jar"), dir / "d/x.jar", std::nullopt);
    ::close(busy);
    ASSERT_TRUE(n.ok()) << n.error();
    // Gone are both stale x.jar files and y.jar's, so the sweep is not limited to the file being
    // downloaded. Kept are the name with no token, the non-hex token, the upper-case token and the
    // locked file.
    EXPECT_EQ(names_in(dir / "d"), (std::vector<std::string>{"x.jar", "x.jar.ABCDEF012345.part",
                                                             "x.jar.aaaaaaaaaaaa.part", "x.jar.notatoken123.part",
                                                             "x.jar.part"}));
}

// A forked child plays a second launcher whose download is paused halfway. The parent's own
// download in the same folder must not remove that child's temporary file.
TEST_F(DownloadToFileTest, ADownloadOfAnotherLauncherSurvivesThisOnesSweep) {
    const std::string body(200000, 'o');
    cdn.route("GET", "/other.jar", Reply::stalled_in_body(body, 100000, 600ms));
    cdn.route("GET", "/mine.jar", Reply::ok("mine"));
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    // The child reports success through its exit status. _exit ends it without running the test
    // framework's exit handlers or flushing inherited stdio buffers.
    if (other == 0) {
        auto n = download_to_file(client, cdn.url("/other.jar"), dir / "d/other.jar", std::nullopt);
        ::_exit(n.ok() && read_all(dir / "d/other.jar") == body ? 0 : 1);
    }
    // While the other launcher writes the first half, this one's first download into the same
    // folder sweeps it.
    ASSERT_TRUE(test::eventually([&] { return !names_in(dir / "d").empty(); }));
    ASSERT_EQ(names_in(dir / "d").size(), 1u);
    ASSERT_TRUE(download_to_file(client, cdn.url("/mine.jar"), dir / "d/mine.jar", std::nullopt).ok());
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    // A zero exit means the child's file survived the sweep and was completed with the full body.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other launcher's download failed";
    EXPECT_EQ(names_in(dir / "d"), (std::vector<std::string>{"mine.jar", "other.jar"}));
}

// SIGKILL leaves a temporary file behind. The next download must remove that left-over and write
// the destination normally.
TEST_F(DownloadToFileTest, ALauncherKilledHalfWayLeavesNothingForGood) {
    const std::string body(200000, 'k');
    // The body stalls halfway for 10 s, far longer than the test waits before killing the child.
    cdn.route("GET", "/big.jar", Reply::stalled_in_body(body, 100000, std::chrono::milliseconds(10000)));
    const auto dest = dir / "d/big.jar";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)download_to_file(client, cdn.url("/big.jar"), dest, std::nullopt);
        ::_exit(0);
    }
    // Killed while the body's first half is written.
    ASSERT_TRUE(test::eventually([&] { return cdn.request_count("/big.jar") > 0; }));
    // The request has reached the server. The extra 300 ms gives the child time to create its
    // temporary file and write the first half.
    std::this_thread::sleep_for(300ms);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child never finished, so no destination exists, only the single temporary file with a
    // well-formed name.
    EXPECT_FALSE(std::filesystem::exists(dest));
    const auto left = names_in(dir / "d");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(is_part_of(left[0], "big.jar")) << left[0];

    // The next launch's download of it leaves the destination alone.
    cdn.route("GET", "/big.jar", Reply::ok(body));
    // The dead child's lock went with its process, so this download's sweep can remove the
    // left-over.
    auto n = download_to_file(client, cdn.url("/big.jar"), dest, std::nullopt);
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(names_in(dir / "d"), std::vector<std::string>{"big.jar"});
    EXPECT_EQ(read_all(dest), body);
}

// File-system failures give the system's error text followed by its error number.
TEST_F(DownloadToFileTest, FileSystemFailuresGiveTheSystemText) {
    cdn.route("GET", "/f", Reply::ok("body"));
    write_all(dir / "plain-file", "not a folder");
    // A regular file stands where a parent folder is needed, so creating the folders fails with
    // error 20.
    auto r = download_to_file(client, cdn.url("/f"), dir / "plain-file/sub/f.bin", std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Not a directory (os error 20)");

    // A destination that is a non-empty folder cannot be replaced; the temporary file goes.
    std::filesystem::create_directories(dir / "taken/inner");
    // A non-empty folder cannot be replaced by a rename, which gives error 21. The temporary file
    // written beside it must still be removed.
    auto taken = download_to_file(client, cdn.url("/f"), dir / "taken", std::nullopt);
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error(), "Is a directory (os error 21)");
    // Only the two entries the test made remain.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"plain-file", "taken"}));
}

// download_one_file also goes to the proxy first. The origin path with "releases/" maps to the
// same proxy path as one without it, so official gets no request.
TEST_F(DownloadToFileTest, DownloadOneFileTakesTheProxyFirst) {
    cdn.route("GET", "/proxy/neoforge/net/neoforged/x/installer.jar", Reply::ok("installer"));
    auto n = download_one_file(official.url("/neoforge/releases/net/neoforged/x/installer.jar"), dir / "i/installer.jar");
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(read_all(dir / "i/installer.jar"), "installer");
    EXPECT_TRUE(official.requests().empty());
}

}  // namespace
}  // namespace vk
