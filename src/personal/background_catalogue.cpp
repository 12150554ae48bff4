// The background catalogue on the CDN: one pass per start, on a thread of its own, that fetches
// the missing or changed pictures into the user backgrounds folder. Nothing reports its outcome;
// new files simply appear in the next listing.
#include <chrono>
#include <string>
#include <thread>

#include "common/app_handle.h"
#include "common/endpoints.h"
#include "common/files.h"
#include "common/hash.h"
#include "common/json.h"
#include "common/unicode.h"
#include "personal/backgrounds.h"
#include "services/http.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

// A catalogue name must be one plain file name in the folder: no separators, no climbing, and
// neither empty nor "." (which would name the folder itself) nor holding NUL (which the system
// would cut the name at).
bool catalogue_name_allowed(const std::string& name) {
    if (name.empty() || name == ".") return false;
    return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name.find("..") == std::string::npos && name.find('\0') == std::string::npos;
}

std::uint64_t unix_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// One catalogue entry: downloaded when missing or when its digest says it changed, checked
// against that digest like every other download.
void sync_entry(const http::Client& downloads, const fs::path& folder, const json::Value& item, const std::string& t) {
    if (!item.is_object()) return;
    const json::Value* name = item.find("name");
    const json::Value* url = item.find("url");
    if (!name || !name->is_string() || !url || !url->is_string()) return;
    if (!catalogue_name_allowed(name->as_string())) return;
    std::optional<std::string> digest;
    if (const json::Value* d = item.find("sha256"); d && d->is_string() && !d->as_string().empty())
        digest = unicode::ascii_lower(d->as_string());

    const fs::path target = folder / name->as_string();
    std::error_code ec;
    const fs::file_status status = fs::status(target, ec);
    if (fs::exists(status)) {
        // A FIFO or a folder in the way is not ours to open or replace.
        if (!fs::is_regular_file(status)) return;
        if (!digest) return;  // present and nothing to compare it with
        const auto have = hash::file_digest_hex(hash::Algorithm::sha256, target);
        if (have && *have == *digest) return;
    }
    const std::string& address = url->as_string();
    const std::string from = address + (address.find('?') != std::string::npos ? "&t=" : "?t=") + t;
    // A failed download, a mismatching digest or a file over the size limit of every background
    // included, leaves the target as it was; the next start tries again.
    (void)download_to_file(downloads, from, target, digest, nullptr, SizeBound::at_most(BACKGROUND_SIZE_LIMIT));
}

}  // namespace

void sync_backgrounds_into(fs::path folder) {
    try {
        // The catalogue request is small and bounded by 12 s in all; pictures and videos end only
        // when their rate stays too low.
        auto catalogue = http::Client::build(http::clients::backgrounds());
        auto downloads = http::Client::build(http::clients::file_download());
        if (!catalogue || !downloads) return;
        const std::string t = std::to_string(unix_seconds());

        auto answer = catalogue->get(endpoints::cdn_base_url() + "/backgrounds/manifest.json?t=" + t);
        if (!answer || !answer->success() || answer->body_error) return;
        auto manifest = json::parse(answer->body, json::Positions::Drop);
        if (!manifest || !manifest->is_object()) return;
        const json::Value* files = manifest->find("files");
        if (!files || !files->is_array()) return;

        (void)create_dir_all(folder);
        for (const json::Value& item : files->items()) {
            try {
                sync_entry(*downloads, folder, item, t);
            } catch (...) {
                // One entry that fails in an unforeseen way does not end the pass.
            }
        }
    } catch (...) {
        // The pass is best effort; whatever went wrong, the launcher goes on without it.
    }
}

void sync_backgrounds(const AppHandle& app) {
    if (auto dir = backgrounds_dir(app)) sync_backgrounds_into(std::move(*dir));
}

void start_background_sync(const AppHandle& app) {
    std::thread([dir = backgrounds_dir(app)]() mutable {
        if (dir) sync_backgrounds_into(std::move(*dir));
    }).detach();
}

}  // namespace vk
