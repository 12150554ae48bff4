// The parallel download pool against the loopback world: skipping, retries, worker counts,
// progress events, failures and the files it leaves behind.
#include "services/download.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/hash.h"
#include "common/json.h"
#include "fake_app_handle.h"
#include "loopback_world.h"
#include "services/http.h"
#include "test_files.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::LoopbackServer;
using test::read_all;
using test::Reply;

// Records when each event arrived, besides what the fake records.
class TimedAppHandle : public test::FakeAppHandle {
public:
    using FakeAppHandle::FakeAppHandle;
    void emit(std::string_view event, std::string payload_json) override {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            times_.push_back(Clock::now());
        }
        FakeAppHandle::emit(event, std::move(payload_json));
    }
    std::vector<Clock::time_point> times() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return times_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> times_;
};

struct Progress {
    std::string stage;
    std::uint64_t done, total, speed;
    bool operator==(const Progress&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Progress& p) {
    return os << "(" << p.stage << ", " << p.done << ", " << p.total << ", " << p.speed << ")";
}

std::vector<Progress> progress_of(const test::FakeAppHandle& app) {
    std::vector<Progress> out;
    for (const auto& e : app.events()) {
        EXPECT_EQ(e.name, "game:progress");
        auto v = json::parse(e.payload_json);
        EXPECT_TRUE(v.ok()) << e.payload_json;
        if (!v.ok()) continue;
        EXPECT_TRUE(v->find("file") && v->find("file")->is_null());
        out.push_back({v->find("stage")->as_string(), v->find("done")->as_unsigned(), v->find("total")->as_unsigned(),
                       v->find("speed")->as_unsigned()});
    }
    return out;
}

bool any_part_file(const std::filesystem::path& dir) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.path().extension() == ".part") return true;
    return false;
}

class DownloadPoolTest : public ::testing::Test {
protected:
    test::ScopedEndpoints scope;
    LoopbackServer server;
    test::TempDir dir;
    TimedAppHandle app{dir.path()};

    // A job for a file the server holds, with its SHA-1 and size.
    DownloadJob job(const std::string& name, const std::string& body, bool with_size = true) {
        server.route("GET", "/files/" + name, Reply::ok(body));
        DownloadJob j{server.url("/files/" + name), dir / "out" / name, hash::sha1_hex(body), std::nullopt};
        if (with_size) j.size = body.size();
        return j;
    }
};

TEST(ProgressPayload, CompactJsonInMemberOrder) {
    EXPECT_EQ(progress_payload_json({"assets", std::nullopt, 5, 10, 300}),
              "{\"stage\":\"assets\",\"file\":null,\"done\":5,\"total\":10,\"speed\":300}");
    EXPECT_EQ(progress_payload_json({"Проверка \"Java\"", std::string("a.jar"), 0, 5, 0}),
              "{\"stage\":\"Проверка \\\"Java\\\"\",\"file\":\"a.jar\",\"done\":0,\"total\":5,\"speed\":0}");
    test::TempDir d;
    test::FakeAppHandle app(d.path());
    emit_progress(app, "java", 1, 2, 3);
    ASSERT_EQ(app.events().size(), 1u);
    EXPECT_EQ(app.events()[0].name, "game:progress");
    EXPECT_EQ(app.events()[0].payload_json, "{\"stage\":\"java\",\"file\":null,\"done\":1,\"total\":2,\"speed\":3}");
}

TEST_F(DownloadPoolTest, NothingToFetchIsOneEventAndNoRequest) {
    ASSERT_TRUE(download_parallel(app, {}, "libraries", 12).ok());
    EXPECT_EQ(progress_of(app), (std::vector<Progress>{{"libraries", 0, 0, 0}}));

    // Present files are skipped: by size when one is given, by existence alone otherwise, and a
    // file without a size is never checked against its digest.
    auto a = job("a.bin", std::string(100, 'a'));
    auto b = job("b.bin", std::string(50, 'b'), false);
    std::filesystem::create_directories(dir / "out");
    std::ofstream(a.dest) << std::string(100, 'x');
    std::ofstream(b.dest) << "wrong content";
    TimedAppHandle second(dir.path());
    ASSERT_TRUE(download_parallel(second, {a, b}, "assets", 20).ok());
    EXPECT_EQ(progress_of(second), (std::vector<Progress>{{"assets", 100, 100, 0}}));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(read_all(b.dest), "wrong content");
}

TEST_F(DownloadPoolTest, FetchesMissingFilesAndCountsPresentOnesInTheTotal) {
    auto a = job("a.bin", std::string(100, 'a'));
    auto b = job("b.bin", std::string(100, 'b'));
    auto c = job("c.bin", std::string(100, 'c'));
    auto wrong_size = job("d.bin", std::string(100, 'd'));
    std::filesystem::create_directories(dir / "out");
    std::ofstream(b.dest) << std::string(100, 'B');      // present: kept as it is
    std::ofstream(wrong_size.dest) << "short";            // wrong size: fetched again

    ASSERT_TRUE(download_parallel(app, {a, b, c, wrong_size}, "mods", 6).ok());
    EXPECT_EQ(read_all(a.dest), std::string(100, 'a'));
    EXPECT_EQ(read_all(b.dest), std::string(100, 'B'));
    EXPECT_EQ(read_all(c.dest), std::string(100, 'c'));
    EXPECT_EQ(read_all(wrong_size.dest), std::string(100, 'd'));
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.request_count("/files/b.bin"), 0u);
    EXPECT_FALSE(any_part_file(dir.path()));

    // However fast the pool ends, its first event (nothing done yet) comes before the final one.
    auto events = progress_of(app);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front(), (Progress{"mods", 0, 400, 0}));
    EXPECT_EQ(events.back(), (Progress{"mods", 400, 400, 0}));
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].total, 400u);
        EXPECT_LE(events[i].done, 300u);
    }
}

TEST_F(DownloadPoolTest, SameDestinationTwiceIsFetchedOnce) {
    auto a = job("a.bin", std::string(1000, 'a'));
    auto again = a;
    ASSERT_TRUE(download_parallel(app, {a, again, a}, "assets", 20).ok());
    EXPECT_EQ(server.request_count("/files/a.bin"), 1u);
    EXPECT_EQ(read_all(a.dest), std::string(1000, 'a'));
    EXPECT_EQ(progress_of(app).back(), (Progress{"assets", 3000, 3000, 0}));
}

TEST_F(DownloadPoolTest, JobsThatDisagreeOnADestinationsDigestOrSizeFailBeforeAnyFetch) {
    auto a = job("a.bin", std::string(1000, 'a'));
    auto other = a;
    other.sha = hash::sha1_hex("something else");
    auto r = download_parallel(app, {a, job("b.bin", "b"), other}, "libraries", 4);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "conflicting checksums for " + a.dest.string() + ": " + *a.sha + " and " + *other.sha);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(a.dest));

    // A job without a digest agrees with any; the digest another job gives is still checked.
    server.route("GET", "/files/c.bin", Reply::ok("not what the digest says"));
    DownloadJob unchecked{server.url("/files/c.bin"), dir / "out/c.bin", std::nullopt, std::nullopt};
    DownloadJob checked = unchecked;
    checked.sha = hash::sha1_hex("c");
    auto c = download_parallel(app, {unchecked, checked}, "libraries", 2);
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().find("checksum mismatch: expected " + *checked.sha), std::string::npos) << c.error();
    EXPECT_FALSE(std::filesystem::exists(checked.dest));

    // Sizes likewise: two declared sizes cannot both be the file's, and a size another job
    // declares holds for the presence test and the download alike.
    auto smaller = a;
    smaller.size = 999;
    auto sizes = download_parallel(app, {a, smaller}, "assets", 4);
    ASSERT_FALSE(sizes.ok());
    EXPECT_EQ(sizes.error(), "conflicting sizes for " + a.dest.string() + ": 1000 and 999 bytes");
    EXPECT_EQ(server.request_count("/files/a.bin"), 0u);
    server.route("GET", "/files/e.bin", Reply::ok(std::string(999, 'e')));
    DownloadJob unsized{server.url("/files/e.bin"), dir / "out/e.bin", std::nullopt, std::nullopt};
    DownloadJob declared = unsized;
    declared.size = 1000;
    test::write_all(unsized.dest, std::string(999, 'e'));
    auto e = download_parallel(app, {unsized, declared}, "assets", 2);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), "Download failed for " + unsized.url + ": size mismatch: expected 1000 bytes, got 999");
    EXPECT_EQ(server.request_count("/files/e.bin"), 3u);
}

TEST_F(DownloadPoolTest, RetriesTwiceHalfASecondApart) {
    const std::string body(300, 'r');
    server.fail_then_succeed("GET", "/files/flaky.bin", 2, Reply::status_only(500), Reply::ok(body));
    DownloadJob flaky{server.url("/files/flaky.bin"), dir / "out/flaky.bin", hash::sha1_hex(body), body.size()};
    ASSERT_TRUE(download_parallel(app, {flaky}, "libraries", 12).ok());
    EXPECT_EQ(read_all(flaky.dest), body);

    auto log = server.requests_for("/files/flaky.bin");
    ASSERT_EQ(log.size(), 3u);
    for (int i = 1; i < 3; ++i) {
        auto gap = log[i].time - log[i - 1].time;
        EXPECT_GE(gap, 450ms);
        EXPECT_LT(gap, 3s);
    }
    EXPECT_EQ(progress_of(app).back(), (Progress{"libraries", 300, 300, 0}));
}

TEST_F(DownloadPoolTest, AJobFailingThreeTimesFailsTheCallAndNothingFollowsIt) {
    server.route("GET", "/files/bad.bin", Reply::status_only(500));
    DownloadJob bad{server.url("/files/bad.bin"), dir / "out/bad.bin", std::nullopt, 10};
    auto r = download_parallel(app, {bad}, "neoforge-libs", 6);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Download failed for " + bad.url + ": HTTP 500 Internal Server Error");
    EXPECT_EQ(server.request_count("/files/bad.bin"), 3u);
    const auto events_at_return = app.events().size();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(app.events().size(), events_at_return);
    EXPECT_EQ(server.request_count("/files/bad.bin"), 3u);
    EXPECT_FALSE(std::filesystem::exists(bad.dest));
}

TEST_F(DownloadPoolTest, AFileRunningPastItsKnownSizeStopsAtOnce) {
    // An endless body and one a byte too long: each attempt ends at the byte past the size, not
    // at the end of the body.
    const std::pair<const char*, Reply> bodies[] = {{"endless", Reply::endless()},
                                                    {"one-more", Reply::ok(std::string(1001, 'm'))}};
    for (const auto& [name, reply] : bodies) {
        SCOPED_TRACE(name);
        const std::string path = std::string("/files/") + name;
        server.route("GET", path, reply);
        DownloadJob j{server.url(path), dir / "out" / name, std::nullopt, 1000};
        auto r = download_parallel(app, {j}, "libraries", 2);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Download failed for " + j.url + ": size mismatch: expected 1000 bytes, got more");
        EXPECT_EQ(server.request_count(path), 3u);
        // What the connections took before the client hung up: per attempt, the size, one read
        // of the client's and the kernel's buffers at most.
        EXPECT_LE(server.body_bytes_sent(path), 3 * (1000 + 128 * 1024 + test::tcp_buffer_allowance()));
        EXPECT_FALSE(std::filesystem::exists(j.dest));
        EXPECT_FALSE(any_part_file(dir.path()));
    }
}

TEST_F(DownloadPoolTest, AFileWithoutASizeStopsAtTheFileLimitAndAnEstimateBoundsNothing) {
    // Nothing declares the size: the file limit holds (announced a byte past it, nothing is
    // waited for). An estimate, right or wrong, never fails a download.
    Reply huge = Reply::ok("PK\x03\x04 the start of an archive");
    huge.headers.push_back({"Content-Length", std::to_string(FILE_DOWNLOAD_LIMIT + 1)});
    server.route("GET", "/files/huge", huge);
    DownloadJob unsized{server.url("/files/huge"), dir / "out/huge", std::nullopt, std::nullopt};
    auto r = download_parallel(app, {unsized}, "java", 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Download failed for " + unsized.url + ": file larger than 1073741824 bytes");
    EXPECT_FALSE(any_part_file(dir.path()));
    EXPECT_FALSE(std::filesystem::exists(unsized.dest));

    const std::string body(5000, 'e');
    std::vector<DownloadJob> jobs;
    for (std::uint64_t estimate : {0, 19, 4999, 5001}) {
        const std::string name = "estimated-" + std::to_string(estimate);
        server.route("GET", "/files/" + name, Reply::ok(body));
        DownloadJob j{server.url("/files/" + name), dir / "out" / name, std::nullopt, std::nullopt};
        j.estimate = estimate;
        jobs.push_back(j);
    }
    ASSERT_TRUE(download_parallel(app, jobs, "mods", 6).ok());
    for (const auto& j : jobs) EXPECT_EQ(read_all(j.dest), body) << j.dest;
}

TEST_F(DownloadPoolTest, ProgressNeverPassesItsTotalNorGoesBack) {
    // One worker; the first file finishes at once, the second keeps the pool open long enough for
    // the reporter to show what the first one counted.
    struct Case {
        const char* what;
        std::optional<std::uint64_t> first_size, first_estimate;
        std::size_t first_length;
        std::uint64_t total;
    };
    const Case cases[] = {
        {"a file without a size", std::nullopt, std::nullopt, 50000, 1000},
        {"an estimate below the file", std::nullopt, 19, 50000, 1019},
        {"an estimate above the file", std::nullopt, 50000, 19, 51000},
        {"a declared size", 700, std::nullopt, 700, 1700},
        // A probe's answer past what any download may take estimates no file: it counts nothing.
        {"an estimate at the file limit", std::nullopt, FILE_DOWNLOAD_LIMIT, 50000, FILE_DOWNLOAD_LIMIT + 1000},
        {"an estimate past the file limit", std::nullopt, FILE_DOWNLOAD_LIMIT + 1, 50000, 1000},
        {"an estimate at the end of the range", std::nullopt, UINT64_MAX, 50000, 1000},
    };
    const std::string second(1000, 's');
    server.route("GET", "/files/second", Reply::stalled(800ms, Reply::ok(second)));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string name = "first-" + std::to_string(i);
        server.route("GET", "/files/" + name, Reply::ok(std::string(c.first_length, 'f')));
        DownloadJob first{server.url("/files/" + name), dir / "out" / name, std::nullopt, c.first_size};
        first.estimate = c.first_estimate;
        DownloadJob slow{server.url("/files/second"), dir / "out" / ("second-" + std::to_string(i)), std::nullopt,
                         second.size()};
        TimedAppHandle events(dir.path());
        ASSERT_TRUE(download_parallel(events, {first, slow}, "mods", 1).ok());

        const auto got = progress_of(events);
        ASSERT_GE(got.size(), 3u) << "the reporter spoke while the second file was on its way";
        EXPECT_EQ(got.front(), (Progress{"mods", 0, c.total, 0}));
        EXPECT_EQ(got.back(), (Progress{"mods", c.total, c.total, 0}));
        for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].total, c.total) << k;
            EXPECT_LE(got[k].done, got[k].total) << k;
            if (k > 0) {
                EXPECT_GE(got[k].done, got[k - 1].done) << k;
            }
        }
        // While the second file was on its way, the first counted no more than its share.
        EXPECT_EQ(got[got.size() - 2].done, std::min<std::uint64_t>(c.first_length, c.total - second.size()));
    }
}

TEST_F(DownloadPoolTest, AProgressTotalPastTheRangeStaysAtItsEnd) {
    // Declared sizes whose sum passes the 64-bit range: the total stays at the range's end
    // instead of wrapping below what the files that did arrive count. The huge one fails.
    server.route("GET", "/files/huge", Reply::status_only(404));
    DownloadJob huge{server.url("/files/huge"), dir / "out/huge", std::nullopt, UINT64_MAX - 499};
    auto small = job("small", std::string(1000, 's'));
    ASSERT_FALSE(download_parallel(app, {huge, small}, "libraries", 2).ok());
    EXPECT_EQ(read_all(small.dest), std::string(1000, 's'));
    const auto got = progress_of(app);
    ASSERT_FALSE(got.empty());
    for (const Progress& p : got) {
        EXPECT_EQ(p.total, UINT64_MAX) << p;
        EXPECT_LE(p.done, 1000u) << p;
    }
    EXPECT_EQ(progress_total({huge, small, huge}), UINT64_MAX);
}

TEST_F(DownloadPoolTest, AFileShorterThanItsKnownSizeIsFetchedAgainAndNeverKept) {
    // No digest to catch it: the size alone says the body is not the file.
    server.route("GET", "/files/short", Reply::ok(std::string(999, 's')));
    DownloadJob short_one{server.url("/files/short"), dir / "out/short", std::nullopt, 1000};
    auto r = download_parallel(app, {short_one}, "libraries", 2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Download failed for " + short_one.url + ": size mismatch: expected 1000 bytes, got 999");
    EXPECT_EQ(server.request_count("/files/short"), 3u);
    EXPECT_FALSE(std::filesystem::exists(short_one.dest));

    const std::string whole(1000, 'w');
    server.fail_then_succeed("GET", "/files/cut-once", 1, Reply::ok(whole.substr(0, 10)), Reply::ok(whole));
    DownloadJob cut{server.url("/files/cut-once"), dir / "out/cut-once", std::nullopt, 1000};
    ASSERT_TRUE(download_parallel(app, {cut}, "libraries", 2).ok());
    EXPECT_EQ(read_all(cut.dest), whole);
    EXPECT_EQ(progress_of(app).back(), (Progress{"libraries", 1000, 1000, 0}));
}

TEST_F(DownloadPoolTest, AfterTheFirstFailureNoWorkerStartsAnotherJob) {
    // One worker meets a file with a wrong digest; the others are busy with slow files.
    std::vector<DownloadJob> jobs;
    const std::string good(2000, 'g');
    DownloadJob broken{server.url("/files/broken.bin"), dir / "out/broken.bin", std::string(40, '0'), good.size()};
    server.route("GET", "/files/broken.bin", Reply::ok(good));
    jobs.push_back(broken);
    for (int i = 0; i < 40; ++i) {
        const std::string name = "slow" + std::to_string(i) + ".bin";
        server.route("GET", "/files/" + name, Reply::stalled(150ms, Reply::ok(good)));
        jobs.push_back({server.url("/files/" + name), dir / "out" / name, hash::sha1_hex(good), good.size()});
    }
    auto r = download_parallel(app, jobs, "assets", 3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Download failed for " + broken.url + ": checksum mismatch: expected " +
                             std::string(40, '0') + ", got " + hash::sha1_hex(good));
    const auto at_return = server.requests().size();
    std::this_thread::sleep_for(500ms);
    // At most the transfers already under way when the call failed were still answered.
    EXPECT_LE(server.requests().size(), at_return + 2);
    EXPECT_LT(server.requests().size(), 3u + 40u);
    EXPECT_FALSE(any_part_file(dir.path()));
    EXPECT_FALSE(std::filesystem::exists(broken.dest));
}

TEST_F(DownloadPoolTest, WorkersAreTheRequestsInFlight) {
    for (std::size_t workers : {1u, 4u, 6u}) {
        server.clear_log();
        std::vector<DownloadJob> jobs;
        for (std::size_t i = 0; i < 2 * workers; ++i) {
            const std::string name = "w" + std::to_string(workers) + "-" + std::to_string(i);
            server.route("GET", "/files/" + name, Reply::stalled(150ms, Reply::ok("body of " + name)));
            jobs.push_back({server.url("/files/" + name), dir / "out" / name, std::nullopt, std::nullopt});
        }
        ASSERT_TRUE(download_parallel(app, jobs, "libraries", workers).ok());
        EXPECT_EQ(server.max_in_flight(), workers);
        EXPECT_EQ(server.requests().size(), 2 * workers);
    }

    // More workers than jobs: the extra ones end at once.
    server.clear_log();
    auto a = job("few-a", "a");
    auto b = job("few-b", "b");
    ASSERT_TRUE(download_parallel(app, {a, b}, "assets", 20).ok());
    EXPECT_LE(server.max_in_flight(), 2u);
    EXPECT_EQ(read_all(b.dest), "b");
}

TEST_F(DownloadPoolTest, ProgressAtOnceThenEveryQuarterSecondThenTheFinalOne) {
    // One worker, four files of 1000 bytes that each take about 250 ms.
    std::vector<DownloadJob> jobs;
    const std::string body(1000, 'p');
    for (int i = 0; i < 4; ++i) {
        const std::string name = "p" + std::to_string(i);
        server.route("GET", "/files/" + name, Reply::stalled(250ms, Reply::ok(body)));
        jobs.push_back({server.url("/files/" + name), dir / "out" / name, hash::sha1_hex(body), body.size()});
    }
    // A fifth job without a size keeps done from reaching total before the pool ends.
    server.route("GET", "/files/nosize", Reply::stalled(250ms, Reply::ok(body)));
    jobs.push_back({server.url("/files/nosize"), dir / "out/nosize", std::nullopt, std::nullopt});

    const auto start = Clock::now();
    ASSERT_TRUE(download_parallel(app, jobs, "libraries", 1).ok());
    const auto returned = Clock::now();
    std::this_thread::sleep_for(400ms);

    auto events = progress_of(app);
    auto times = app.times();
    ASSERT_EQ(events.size(), times.size());
    ASSERT_GE(events.size(), 4u);
    // The first event comes without a pause, with nothing done yet.
    EXPECT_LT(times.front() - start, 200ms);
    EXPECT_EQ(events.front(), (Progress{"libraries", 0, 4000, 0}));
    // Reporter events are about a quarter second apart; done only grows, in whole files.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 200ms);
        EXPECT_GE(events[i].done, events[i - 1].done);
        EXPECT_EQ(events[i].done % 1000, 0u);
        if (events[i].done > 0) {
            EXPECT_GT(events[i].speed, 0u);
        }
    }
    // The final event reports the total, and nothing follows the call's return.
    EXPECT_EQ(events.back(), (Progress{"libraries", 4000, 4000, 0}));
    EXPECT_LE(times.back(), returned);
}

TEST_F(DownloadPoolTest, ReporterStopsOnceDoneReachesTotal) {
    // The Java archive has no size: total 0, so the reporter stops after its first event.
    server.route("GET", "/files/jre.tar.gz", Reply::stalled(600ms, Reply::ok(std::string(5000, 'j'))));
    DownloadJob jre{server.url("/files/jre.tar.gz"), dir / "out/jre.tar.gz", std::nullopt, std::nullopt};
    ASSERT_TRUE(download_parallel(app, {jre}, "java", 1).ok());
    EXPECT_EQ(progress_of(app), (std::vector<Progress>{{"java", 0, 0, 0}, {"java", 0, 0, 0}}));
    EXPECT_EQ(read_all(jre.dest).size(), 5000u);
    EXPECT_EQ(read_all(jre.dest), std::string(5000, 'j'));
}

TEST_F(DownloadPoolTest, FetchesOverTlsWithTheTestCa) {
    LoopbackServer secure(LoopbackServer::Scheme::https);
    scope.values().extra_ca_file = test::test_ca_file().string();
    const std::string body(100000, 's');
    secure.route("GET", "/secure.bin", Reply::ok(body));
    DownloadJob j{secure.url("/secure.bin"), dir / "out/secure.bin", hash::sha256_hex(body), body.size()};
    ASSERT_TRUE(download_parallel(app, {j}, "mods", 6).ok());
    EXPECT_EQ(read_all(j.dest), body);
}

}  // namespace
}  // namespace vk
