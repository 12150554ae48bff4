#pragma once
// The parallel download pool of the installation steps and the `game:progress` event.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_handle.h"
#include "common/result.h"

namespace vk {

// One file of a parallel download.
struct DownloadJob {
    std::string url;                       // official or CDN URL; the proxy rewrite happens per download
    std::filesystem::path dest;            // destination file
    std::optional<std::string> sha;        // expected hex digest: 64 characters SHA-256, else SHA-1
    // The size a manifest, a version JSON or an asset index declares: presence test, progress
    // total, and the download's exact length.
    std::optional<std::uint64_t> size;
    // A figure that only estimates the file (a size probe's answer): it counts toward the progress
    // total and bounds nothing.
    std::optional<std::uint64_t> estimate;
};

// What a job counts toward its pool's progress total: its size, else its estimate, else nothing.
// An estimate past FILE_DOWNLOAD_LIMIT describes no file a download would take and counts
// nothing. A job's downloaded bytes count toward done only up to this share, so done never
// passes the total.
std::uint64_t progress_share(const DownloadJob& job);

// The sum of the jobs' shares; a sum past the 64-bit range stays at its end instead of wrapping
// below what the finished files count.
std::uint64_t progress_total(const std::vector<DownloadJob>& jobs);

// The payload of "game:progress".
struct ProgressPayload {
    std::string stage;
    std::optional<std::string> file;  // every emitter sends none
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint64_t speed = 0;  // bytes per second, 0 when not measured
};

// The compact JSON of a payload: {"stage":…,"file":…,"done":…,"total":…,"speed":…}.
std::string progress_payload_json(const ProgressPayload& payload);

// Emits "game:progress" with the payload; fails only when the emitter failed.
Status emit_game_progress(AppHandle& app, const ProgressPayload& payload);

// `emit_game_progress` with "file" none; a failure is ignored.
void emit_progress(AppHandle& app, std::string_view stage, std::uint64_t done, std::uint64_t total,
                   std::uint64_t speed);

// Downloads the jobs whose destination is not already present on `workers` threads (three
// attempts 500 ms apart per job), reporting progress every 250 ms. A job's file must have its
// declared size exactly; one without a declared size stops at FILE_DOWNLOAD_LIMIT. A destination
// named by several jobs is fetched once, checked against the digest and the size any of them
// gives; jobs that give different digests or sizes for it fail the call before anything is
// fetched. Answers success, or the error text of the first job that failed; from then on no
// worker starts a further job or attempt, and transfers under way are abandoned.
// No event of this call follows its return.
Status download_parallel(AppHandle& app, std::vector<DownloadJob> jobs, std::string_view stage,
                         std::size_t workers);

}  // namespace vk
