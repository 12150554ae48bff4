/*
 * Finds or installs the Java runtime for the game. ensure_java first takes the bundled copy under
 * runtime/jre21. Otherwise it probes a system java with a time limit and checks the reported
 * version with java_version_is_21. Only when both fail does it download the archive from
 * java_runtime_url, unpack it with tar into a scratch folder and move the result into place. The
 * small helpers swallow their file-system errors; ensure_java reports only the steps whose failure
 * stops the launch.
 */
#include "game/java.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include "common/child_process.h"
#include "common/endpoints.h"
#include "common/files.h"
#include "common/unicode.h"
#include "services/download.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

// Uses the error_code overload, so an unreadable path counts as absent instead of throwing.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

void make_executable(const fs::path& p) {
    std::error_code ec;
    // Mode 0755 replaces the existing bits outright; a failure is ignored and surfaces later
    // through the stat check or the launch itself.
    fs::permissions(p, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
}

// The leading decimal number of `text`, or none.
std::optional<unsigned> leading_number(std::string_view text) {
    unsigned n = 0;
    std::size_t i = 0;
    // Reads at most six digits so n cannot overflow; "21.0.4" gives 21, and text starting with a
    // non-digit gives none.
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && i < 6; ++i) n = n * 10 + (text[i] - '0');
    if (i == 0) return std::nullopt;
    return n;
}

}  // namespace

fs::path bundled_java_path(const fs::path& game_dir) { return game_dir / "runtime" / "jre21" / "bin" / "java"; }

std::string java_runtime_url() {
    std::string origin = endpoints::adoptium_api_origin();
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    // Trailing slashes were stripped above, so the origin and the path are joined by exactly one
    // slash.
    return origin + "/v3/binary/latest/21/ga/linux/x64/jre/hotspot/normal/eclipse";
}

bool java_version_is_21(std::string_view out) {
    constexpr std::string_view marker = "version \"";
    const std::size_t at = out.find(marker);
    if (at == std::string_view::npos) return false;
    std::string_view version = out.substr(at + marker.size());
    // Cuts at the closing quote; without one, the rest of the output stays, and leading_number
    // still stops at the first non-digit.
    version = version.substr(0, version.find('"'));
    auto first = leading_number(version);
    if (first && *first == 1) {  // "1.8.0_421": the feature number comes second
        const std::size_t dot = version.find('.');
        first = dot == std::string_view::npos ? std::nullopt : leading_number(version.substr(dot + 1));
    }
    return first && *first == 21;
}

Result<fs::path> ensure_java(AppHandle& app, const fs::path& game_dir, const JavaTimeLimits& limits) {
    const fs::path bundled = bundled_java_path(game_dir);
    if (path_exists(bundled)) {
        make_executable(bundled);
        return bundled;
    }

    // Java writes its version to stderr. A probe that cannot start, times out or names another
    // version falls through to the download.
    if (auto probe = run_captured({"java", "-version"}, limits.probe);
        probe && !probe->exit.timed_out && java_version_is_21(unicode::to_valid_utf8(probe->err)))
        return fs::path("java");

    emit_progress(app, "java", 0, 1, 0);
    const fs::path runtime = game_dir / "runtime";
    if (auto made = create_dir_all(runtime); !made) return Err(made.error());

    const fs::path archive = runtime / "jre21.tar.gz";
    std::vector<DownloadJob> jobs = {{java_runtime_url(), archive, std::nullopt, std::nullopt}};
    if (auto fetched = download_parallel(app, std::move(jobs), "java", 1); !fetched) return Err(fetched.error());
    emit_progress(app, "java", 1, 1, 0);

    // Unpacked into an empty folder: what an earlier, broken attempt left there must not end up
    // beside the runtime.
    const fs::path extract = runtime / "jre21-extract";
    std::error_code ec;
    fs::remove_all(extract, ec);
    (void)create_dir_all(extract);

    auto tar = run_inherited({"tar", "-xzf", archive.string(), "-C", extract.string()}, limits.unpack);
    if (!tar) return Err("ошибка распаковки tar: " + tar.error());
    if (tar->timed_out) {
        // The archive may well be sound (a stalled disk); the next launch unpacks it again.
        fs::remove_all(extract, ec);
        return Err(std::string(kTarTimeoutText));
    }
    if (!tar->success()) {
        // A broken archive would be unpacked again, and fail again, on every launch.
        fs::remove(archive, ec);
        fs::remove_all(extract, ec);
        return Err("tar распаковка завершилась с ошибкой");
    }

    fs::directory_iterator it(extract, ec);
    if (ec) return Err(io_error_text(ec));
    std::vector<fs::path> entries;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        entries.push_back(it->path());
    }
    std::error_code dir_ec;
    // An archive with a single top folder has that folder become the runtime; otherwise the whole
    // extract folder is moved.
    const fs::path source = entries.size() == 1 && fs::is_directory(fs::status(entries[0], dir_ec)) ? entries[0] : extract;

    const fs::path installed = runtime / "jre21";
    // An older runtime folder must go first, because renaming onto a non-empty directory fails.
    fs::remove_all(installed, ec);
    fs::rename(source, installed, ec);
    if (ec) return Err(io_error_text(ec));

    // After the rename, extract is either gone or an emptied parent; both removals may fail
    // silently.
    fs::remove_all(extract, ec);
    fs::remove(archive, ec);
    make_executable(bundled);
    // An archive without bin/java would otherwise pass for a runtime until the game fails to start.
    struct stat st {};
    if (::stat(bundled.c_str(), &st) != 0) return Err(errno_text(errno));
    return bundled;
}

}  // namespace vk
