/*
 * Makes sure NeoForge is in a game folder and answers the version id to launch with.
 * ensure_neoforge first checks installed(). If that fails, it writes a launcher_profiles.json stub
 * when none exists and tries the CDN bundle zip. Only when the bundle leaves no complete
 * installation does it fall back to install_with_installer, which runs the installer and fetches
 * the new version's libraries. Progress goes to the "neoforge" and "neoforge-libs" stages. Every
 * path then runs ensure_mods and ensure_overrides.
 */
#include "game/neoforge.h"

#include <cstdint>
#include <system_error>
#include <vector>

#include "common/child_process.h"
#include "common/endpoints.h"
#include "common/files.h"
#include "common/unicode.h"
#include "common/zip.h"
#include "game/layout.h"
#include "game/modpack.h"
#include "game/overrides.h"
#include "game/version.h"
#include "services/download.h"
#include "services/folders.h"
#include "services/http.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLibraryWorkers = 6;
// The installer's standard error is cut to this many bytes in the failure text, by utf8_prefix.
constexpr std::size_t kInstallerErrorBytes = 200;
static_assert(kInstallerProfileStub.size() == 40);

std::string version_id() { return std::string(kNeoForgeVersionId); }

fs::path version_json_path(const fs::path& game, const std::string& id) {
    return game / "versions" / id / (id + ".json");
}

fs::path client_jar_path(const fs::path& game) {
    const std::string v(kNeoForgeVersion);
    // With kNeoForgeVersion "21.1.251" this gives
    // libraries/net/neoforged/neoforge/21.1.251/neoforge-21.1.251-client.jar.
    return game / "libraries" / "net" / "neoforged" / "neoforge" / v / ("neoforge-" + v + "-client.jar");
}

// Both files in place, and a version JSON that reads: a damaged one would stop every launch at
// the instance step, so it is installed again instead.
bool installed(const fs::path& game) {
    const fs::path json = version_json_path(game, version_id());
    if (!file_present(json) || !file_present(client_jar_path(game))) return false;
    // A JSON that is present but over GAME_TEXT_SIZE_LIMIT or unparsable counts as not installed,
    // so it is installed again.
    auto text = read_regular_text_file(json, GAME_TEXT_SIZE_LIMIT);
    return text && read_version_json(*text).ok();
}

std::string with_slash(std::string origin) {
    // An empty origin stays empty, and one already ending in "/" is unchanged, so no "//" appears
    // before "releases".
    if (!origin.empty() && origin.back() != '/') origin += '/';
    return origin;
}

std::string bundle_url() {
    return endpoints::cdn_base_url() + "/modpack/neoforge-" + std::string(kNeoForgeVersion) + ".zip";
}

std::string installer_url() {
    const std::string v(kNeoForgeVersion);
    return with_slash(endpoints::neoforge_maven_origin()) + "releases/net/neoforged/neoforge/" + v + "/neoforge-" + v +
           "-installer.jar";
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// The version folder the installer made: one whose name mentions forge and that holds its JSON.
// Our own version id is preferred, so an older NeoForge left in versions is never picked over it.
std::optional<std::string> installed_version(const fs::path& game) {
    std::error_code ec;
    fs::directory_iterator it(game / "versions", ec);
    if (ec) return std::nullopt;
    std::optional<std::string> first;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = path_text(it->path().filename());
        if (name.find("forge") == std::string::npos) continue;  // "neoforge" contains it too
        if (!file_present(version_json_path(game, name))) continue;
        // An exact match returns at once. Otherwise the first forge-named folder met is kept, in
        // directory order.
        if (name == kNeoForgeVersionId) return name;
        if (!first) first = name;
    }
    return first;
}

Result<std::string> install_with_installer(AppHandle& app, const fs::path& game, const fs::path& java,
                                           std::chrono::milliseconds time_limit) {
    const fs::path installer = game / "neoforge-installer.jar";
    if (auto got = download_one_file(installer_url(), installer); !got) return Err(got.error());
    // The installer download counts as step 1 of 2. Step 2 is reported only after its libraries
    // are in place.
    emit_progress(app, "neoforge", 1, 2, 0);

    auto ran = run_captured({java.string(), "-Xmx2G", "-jar", path_text(installer), "--installClient", path_text(game)},
                            time_limit);
    if (!ran) return Err("NeoForge installer: " + ran.error());
    // The installer jar is removed whether the run succeeded, failed or timed out. It is kept only
    // when Java could not be started.
    remove_quietly(installer);
    if (ran->exit.timed_out) return Err("NeoForge installer error: timeout");
    if (!ran->exit.success()) {
        const std::string err = unicode::to_valid_utf8(ran->err);
        return Err("NeoForge installer error: " + utf8_prefix(err, kInstallerErrorBytes));
    }

    auto found = installed_version(game);
    // A run that exits successfully but leaves no forge folder with its JSON still fails here.
    if (!found) return Err("NeoForge не создал версию");
    const std::string id = *found;

    auto text = read_regular_file(version_json_path(game, id), GAME_TEXT_SIZE_LIMIT);
    if (!text) return Err(text.error());
    auto version = read_version_json(*text);
    if (!version) return Err(version.error());

    std::vector<DownloadJob> jobs;
    for (const LibEntry& lib : version->libraries) {
        if (!rules_allow(lib.rules)) continue;
        // Libraries without a download URL are skipped silently, unlike a bad path, which fails.
        if (!lib.downloads || !lib.downloads->artifact || !lib.downloads->artifact->url) continue;
        const LibArtifact& a = *lib.downloads->artifact;
        // Checked before anything is fetched: a library outside the libraries folder, or one
        // without a place at all, fails the step instead of being skipped.
        if (auto problem = library_path_problem(a)) return Err(*problem);
        const fs::path dest = game / "libraries" / *a.path;
        // A library already at its place is checked against its recorded size and is not fetched
        // again.
        if (file_present(dest, a.size)) continue;
        jobs.push_back(DownloadJob{*a.url, dest, a.sha1, a.size});
    }
    if (!jobs.empty()) {
        emit_progress(app, "neoforge-libs", 0, progress_total(jobs), 0);
        if (Status got = download_parallel(app, std::move(jobs), "neoforge-libs", kLibraryWorkers); !got)
            return Err(got.error());
    }
    emit_progress(app, "neoforge", 2, 2, 0);
    return id;
}

}  // namespace

std::string utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    std::size_t end = max_bytes;
    // Step back over continuation bytes to the start of the character that would be cut.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

Result<std::string> ensure_neoforge(AppHandle& app, const fs::path& game_dir, const fs::path& java,
                                    std::chrono::milliseconds installer_time_limit) {
    std::string id = version_id();
    // When already installed, the id stays kNeoForgeVersionId and no download or installer run
    // happens.
    if (!installed(game_dir)) {
        emit_progress(app, "neoforge", 0, 1, 0);

        const fs::path profiles = game_dir / "launcher_profiles.json";
        std::error_code ec;
        // symlink_status makes a link count as present even when its target is missing, so it is
        // never written through.
        if (!fs::exists(fs::symlink_status(profiles, ec))) {
            if (Status made = create_dir_all(game_dir); !made) return Err(made.error());
            if (Status written = write_file_atomic(profiles, kInstallerProfileStub); !written)
                return Err(written.error());
        }

        bool from_bundle = false;
        const fs::path bundle = game_dir / "neoforge-bundle.zip";
        // A failed bundle download is passed over, and the installer path runs instead.
        if (download_one_file(bundle_url(), bundle)) {
            const bool unpacked = static_cast<bool>(extract_zip(bundle, game_dir));
            remove_quietly(bundle);
            // A partial or failed unpack leaves from_bundle false, so the installer still runs
            // over whatever was unpacked.
            from_bundle = unpacked && installed(game_dir);
        }

        if (!from_bundle) {
            auto got = install_with_installer(app, game_dir, java, installer_time_limit);
            if (!got) return got;
            id = std::move(*got);
        }
    }

    // The mods run before the overrides, on every call, even when nothing was installed.
    if (Status mods = ensure_mods(app, game_dir); !mods) return Err(mods.error());
    if (Status overrides = ensure_overrides(app, game_dir); !overrides) return Err(overrides.error());
    return id;
}

}  // namespace vk
