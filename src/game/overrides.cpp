#include "game/overrides.h"

#include <string>
#include <optional>
#include <system_error>
#include <vector>

#include "common/files.h"
#include "common/unicode.h"
#include "common/zip.h"
#include "game/layout.h"
#include "game/modpack.h"
#include "services/app_state.h"
#include "services/download.h"
#include "services/folders.h"
#include "services/http.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStage = "Синхронизация конфигов и KubeJS";

std::string auth_url_of(const AppHandle& app) {
    auto state = app.state();
    if (!state) return {};
    return state->store.with([](const StoreShape& s) { return s.settings.authUrl; });
}

// The archive streams into `temp` while its SHA-256 is taken, so it is never held in memory.
// Answers the digest; nullopt (and no file) for an answer outside 2xx; a failure (and no file)
// when the request cannot be sent, the body cannot be read, the file cannot be written or the
// archive runs past OVERRIDES_ARCHIVE_LIMIT.
Result<std::optional<std::string>> fetch_archive(const http::Client& client, const std::string& url,
                                                 const fs::path& temp) {
    // Whatever sits at the temporary name (a link among them) is replaced, not written through.
    std::error_code ec;
    fs::remove(temp, ec);
    auto fetched = stream_to_new_file(client, url, temp, 0644, OVERRIDES_ARCHIVE_LIMIT, true);
    if (!fetched) return Err("Не удалось скачать конфиги: " + fetched.error());
    auto failed = [&](std::string text) -> Result<std::optional<std::string>> {
        fs::remove(temp, ec);
        return Err(std::move(text));
    };
    if (fetched->file_error) return failed(*fetched->file_error);
    if (!fetched->answer.success()) return std::optional<std::string>();
    if (fetched->too_large)
        return failed("Не удалось скачать конфиги: archive larger than " + std::to_string(OVERRIDES_ARCHIVE_LIMIT) +
                      " bytes");
    if (fetched->answer.body_error) return failed(*fetched->answer.body_error);
    return std::optional<std::string>(std::move(fetched->sha256));
}

}  // namespace

Status ensure_overrides(AppHandle& app, const fs::path& game_dir) {
    const std::string root = modpack_root(auth_url_of(app));
    const std::string manifest_url = root + "/mods.json?t=" + std::to_string(now_millis() / 1000);

    auto manifest = fetch_json(manifest_url);
    if (!manifest || !manifest->is_object()) return {};
    const json::Value* ref = manifest->find("overrides");
    if (!ref || !ref->is_object()) return {};
    const json::Value* hash_value = ref->find("hash");
    if (!hash_value || !hash_value->is_string() || hash_value->as_string().empty()) return {};
    const json::Value* file_value = ref->find("file");
    const std::string file = file_value && file_value->is_string() ? file_value->as_string() : "overrides.zip";

    const std::string wanted = unicode::ascii_lower(hash_value->as_string());
    const fs::path hash_path = game_dir / ".overrides_hash";
    std::string applied;
    if (auto text = read_regular_file(hash_path, GAME_TEXT_SIZE_LIMIT)) applied = unicode::ascii_lower(unicode::trim(*text));
    if (!applied.empty() && applied == wanted) return {};

    emit_progress(app, kStage, 0, 1, 0);

    auto client = http::Client::build(http::clients::overrides());
    if (!client) return Err(client.error());
    const fs::path temp = game_dir / "overrides_temp.zip";
    auto fetched = fetch_archive(*client, root + "/" + file, temp);
    if (!fetched) return Err(fetched.error());
    if (!*fetched) return {};

    if (*fetched != wanted) {
        std::error_code rm;
        fs::remove(temp, rm);
        return {};
    }

    // Recorded as applied only when every target got the whole archive; otherwise the next
    // launch unpacks it again instead of leaving a folder with half of it for good.
    bool complete = static_cast<bool>(extract_zip(temp, game_dir));

    const fs::path instances = game_dir / "instances";
    std::error_code ec;
    if (fs::exists(fs::status(instances, ec))) {
        std::vector<fs::path> folders;
        fs::directory_iterator it(instances, ec);
        if (ec) complete = false;
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code kind_ec;
            if (fs::is_directory(fs::status(it->path(), kind_ec))) folders.push_back(it->path());
        }
        if (ec) complete = false;
        for (const fs::path& folder : folders)
            if (!extract_zip(temp, folder)) complete = false;
    }

    std::error_code rm;
    fs::remove(temp, rm);
    if (complete) (void)write_file_atomic(hash_path, wanted);
    return {};
}

}  // namespace vk
