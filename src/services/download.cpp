#include "services/download.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "common/files.h"
#include "common/json.h"
#include "services/folders.h"
#include "services/http.h"

namespace vk {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kAttempts = 3;
constexpr auto kRetryPause = 500ms;
constexpr auto kReportPeriod = 250ms;

std::uint64_t average_speed(std::uint64_t done, Clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    if (!(seconds > 0.0)) return 0;
    const double speed = static_cast<double>(done) / seconds;
    if (!(speed > 0.0)) return 0;
    if (speed >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(speed);
}

// Everything the workers of one pool share. It outlives the call when the call fails early:
// the starter and the workers hold it until they end.
struct Pool {
    Pool(std::vector<DownloadJob> j, http::Client c, std::shared_ptr<std::atomic<std::uint64_t>> d)
        : jobs(std::move(j)), client(std::move(c)), done(std::move(d)) {}

    const std::vector<DownloadJob> jobs;
    const http::Client client;
    // Bytes of the files finished so far, each counted up to its share of the total.
    const std::shared_ptr<std::atomic<std::uint64_t>> done;
    std::atomic<std::size_t> next{0};
    // Raised once the call has failed: no worker starts another job or attempt, and transfers
    // under way are abandoned, so nothing is written for a call that already answered.
    std::atomic<bool> stopped{false};

    // The result channel: one message per worker, nullopt for success.
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::optional<std::string>> messages;

    void send(std::optional<std::string> message) {
        {
            std::lock_guard<std::mutex> hold(mutex);
            messages.push_back(std::move(message));
        }
        arrived.notify_one();
    }

    std::optional<std::string> receive() {
        std::unique_lock<std::mutex> hold(mutex);
        arrived.wait(hold, [&] { return !messages.empty(); });
        auto message = std::move(messages.front());
        messages.pop_front();
        return message;
    }
};

void run_worker(const std::shared_ptr<Pool>& pool) {
    std::optional<std::string> outcome;
    try {
        while (!pool->stopped.load()) {
            const std::size_t i = pool->next.fetch_add(1);
            if (i >= pool->jobs.size()) break;
            const DownloadJob& job = pool->jobs[i];
            std::optional<std::string> error;
            for (int attempt = 1; attempt <= kAttempts; ++attempt) {
                if (attempt > 1) {
                    std::this_thread::sleep_for(kRetryPause);
                    if (pool->stopped.load()) break;
                }
                // A declared size is the file's: a body shorter than it is no more the file than
                // a longer one, and would never count as present. A file nothing declares a size
                // for still has a limit.
                const SizeBound bound = job.size ? SizeBound::declared(*job.size) : SizeBound{};
                auto result = download_to_file(pool->client, job.url, job.dest, job.sha, &pool->stopped, bound);
                if (result) {
                    pool->done->fetch_add(std::min(*result, progress_share(job)));
                    error.reset();
                    break;
                }
                error = result.error();
            }
            if (error) {
                outcome = std::move(error);
                pool->stopped.store(true);
                break;
            }
        }
    } catch (const std::exception& e) {
        outcome = std::string(e.what());
        pool->stopped.store(true);
    } catch (...) {
        outcome = std::string("download worker failed");
        pool->stopped.store(true);
    }
    pool->send(std::move(outcome));
}

void run_starter(const std::shared_ptr<Pool>& pool, std::size_t workers) {
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
        try {
            threads.emplace_back([pool] { run_worker(pool); });
        } catch (const std::system_error& e) {
            // A worker that cannot start still answers, so the caller's count comes out right.
            pool->send(errno_text(e.code().value()));
        } catch (...) {
            pool->send(std::string("could not start a download worker"));
        }
    }
    for (auto& t : threads) t.join();
}

// Sends the pool's progress at once and then every period, until done reaches total or the
// caller stops it; after the stop it sends nothing more.
class Reporter {
public:
    // The first event goes out on the caller's thread, before any worker starts, so a pool that
    // finishes at once cannot stop the reporter before it has said anything.
    Reporter(AppHandle& app, std::string stage, Clock::time_point start, std::shared_ptr<std::atomic<std::uint64_t>> done,
             std::uint64_t total)
        : app_(app), stage_(std::move(stage)), start_(start), done_(std::move(done)), total_(total) {
        if (report()) thread_ = std::thread([this] { run(); });
    }

    ~Reporter() { stop(); }

    void stop() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    // Sends the current progress; answers whether further reports are due.
    bool report() {
        const std::uint64_t done = done_->load();
        emit_progress(app_, stage_, done, total_, average_speed(done, Clock::now() - start_));
        return done < total_;
    }

    void run() {
        try {
            std::unique_lock<std::mutex> hold(mutex_);
            for (;;) {
                if (wake_.wait_for(hold, kReportPeriod, [&] { return stop_; })) return;
                hold.unlock();
                if (!report()) return;
                hold.lock();
            }
        } catch (...) {
        }
    }

    AppHandle& app_;
    const std::string stage_;
    const Clock::time_point start_;
    const std::shared_ptr<std::atomic<std::uint64_t>> done_;
    const std::uint64_t total_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

// Whether a second job's figure agrees with the first job's for the same file; a figure only
// one of them gives becomes the first job's.
template <class T>
bool agree(std::optional<T>& first, const std::optional<T>& other) {
    if (!other) return true;
    if (!first) first = other;
    return *first == *other;
}

Status run_pool(AppHandle& app, std::vector<DownloadJob> jobs, std::string_view stage, std::size_t workers) {
    if (workers == 0) workers = 1;
    const std::uint64_t total = progress_total(jobs);

    // A destination named twice is fetched once, so its jobs must agree on what it holds: the
    // digest or size of one job would otherwise go unchecked. A job without a digest agrees with
    // any, and one without a size with any size.
    std::unordered_map<std::string, std::size_t> first_of;
    std::vector<bool> duplicate(jobs.size(), false);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        auto [it, added] = first_of.emplace(jobs[i].dest.lexically_normal().string(), i);
        if (added) continue;
        duplicate[i] = true;
        DownloadJob& first = jobs[it->second];
        if (!agree(first.sha, jobs[i].sha))
            return Err("conflicting checksums for " + jobs[i].dest.string() + ": " + *first.sha + " and " +
                       *jobs[i].sha);
        if (!agree(first.size, jobs[i].size))
            return Err("conflicting sizes for " + jobs[i].dest.string() + ": " + std::to_string(*first.size) +
                       " and " + std::to_string(*jobs[i].size) + " bytes");
    }

    // Files already in place are skipped.
    std::vector<DownloadJob> remaining;
    remaining.reserve(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (duplicate[i] || file_present(jobs[i].dest, jobs[i].size)) continue;
        remaining.push_back(std::move(jobs[i]));
    }
    if (remaining.empty()) {
        emit_progress(app, stage, total, total, 0);
        return {};
    }

    // The reporter starts before the pool's client is built; both share the done counter.
    auto done = std::make_shared<std::atomic<std::uint64_t>>(0);
    const auto start = Clock::now();
    std::optional<Reporter> reporter;
    reporter.emplace(app, std::string(stage), start, done, total);

    auto client = http::Client::build(http::clients::file_download());
    if (!client) {
        reporter->stop();
        return Err(client.error());
    }
    auto pool = std::make_shared<Pool>(std::move(remaining), std::move(*client), done);

    try {
        std::thread([pool, workers] {
            try {
                run_starter(pool, workers);
            } catch (...) {
            }
        }).detach();
    } catch (const std::system_error& e) {
        reporter->stop();
        return Err(errno_text(e.code().value()));
    }

    for (std::size_t received = 0; received < workers; ++received) {
        auto message = pool->receive();
        if (message) {
            pool->stopped.store(true);
            reporter->stop();
            return Err(*message);
        }
    }
    reporter->stop();
    emit_progress(app, stage, total, total, 0);
    return {};
}

}  // namespace

std::uint64_t progress_share(const DownloadJob& job) {
    if (job.size) return *job.size;
    if (job.estimate && *job.estimate <= FILE_DOWNLOAD_LIMIT) return *job.estimate;
    return 0;
}

std::uint64_t progress_total(const std::vector<DownloadJob>& jobs) {
    std::uint64_t total = 0;
    for (const auto& job : jobs) {
        const std::uint64_t share = progress_share(job);
        total = share > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                          : total + share;
    }
    return total;
}

std::string progress_payload_json(const ProgressPayload& payload) {
    return json::written([&](json::Writer& w) {
        w.begin_object()
            .member("stage", payload.stage)
            .member("file", payload.file)
            .member("done", payload.done)
            .member("total", payload.total)
            .member("speed", payload.speed)
            .end_object();
    });
}

Status emit_game_progress(AppHandle& app, const ProgressPayload& payload) {
    try {
        app.emit("game:progress", progress_payload_json(payload));
        return {};
    } catch (const std::exception& e) {
        return Err(e.what());
    } catch (...) {
        return Err("event emission failed");
    }
}

void emit_progress(AppHandle& app, std::string_view stage, std::uint64_t done, std::uint64_t total,
                   std::uint64_t speed) {
    (void)emit_game_progress(app, ProgressPayload{std::string(stage), std::nullopt, done, total, speed});
}

Status download_parallel(AppHandle& app, std::vector<DownloadJob> jobs, std::string_view stage,
                         std::size_t workers) {
    try {
        return run_pool(app, std::move(jobs), stage, workers);
    } catch (const std::exception& e) {
        return Err(e.what());
    } catch (...) {
        return Err("download failed");
    }
}

}  // namespace vk
