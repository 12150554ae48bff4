#include "game/client.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/endpoints.h"
#include "common/files.h"
#include "common/json.h"
#include "common/unicode.h"
#include "common/url.h"
#include "common/zip.h"
#include "game/version.h"
#include "services/download.h"
#include "services/folders.h"
#include "services/http.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLibraryWorkers = 12;
constexpr std::size_t kAssetWorkers = 20;

std::string with_slash(std::string origin) {
    if (!origin.empty() && origin.back() != '/') origin += '/';
    return origin;
}

std::optional<std::string> host_of(const std::string& origin) {
    auto u = url::parse(origin);
    if (!u || !u->host || u->host->empty()) return std::nullopt;
    return *u->host;
}

}  // namespace

std::string meta_url_rewrite(std::string_view url_view) {
    std::string url(url_view);
    const auto from = host_of(endpoints::piston_meta_origin());
    const auto to = host_of(endpoints::mojang_meta_origin());
    if (!from || !to || *from == *to) return url;
    std::string out;
    std::size_t i = 0;
    for (std::size_t hit; (hit = url.find(*from, i)) != std::string::npos; i = hit + from->size()) {
        out.append(url, i, hit - i);
        out += *to;
    }
    out.append(url, i, std::string::npos);
    return out;
}

namespace {

// The version JSON's text: the proxy first; when it cannot be reached or answers outside 2xx,
// the address itself, whatever it answers.
Result<std::string> fetch_version_text(const std::string& url) {
    auto client = http::Client::build(http::clients::client_install());
    if (!client) return Err(client.error());
    const std::vector<http::Header> headers = {{"User-Agent", std::string(http::kUserAgent)}};
    auto first = client->get(proxy_url(url), headers);
    if (first && first->success()) {
        if (first->body_error) return Err(*first->body_error);
        return std::move(first->body);
    }
    auto second = client->get(url, headers);
    if (!second) return Err(second.error());
    if (second->body_error) return Err(*second->body_error);
    return std::move(second->body);
}

// The version JSON: a stored copy is used as it is; one that does not read (damaged, cut short,
// edited by hand) is fetched again once, and only a fresh copy that reads replaces it.
Result<VersionJson> version_json_of(const GameLayout& layout, const std::string& url) {
    if (file_present(layout.version_json)) {
        if (auto text = read_regular_text_file(layout.version_json, GAME_TEXT_SIZE_LIMIT)) {
            if (auto read = read_version_json(*text)) return read;
        }
    }
    auto text = fetch_version_text(url);
    if (!text) return Err(text.error());
    auto read = read_version_json(*text);
    if (!read) return Err(read.error());
    if (Status st = write_file_atomic(layout.version_json, *text); !st) return Err(st.error());
    return read;
}

// An asset hash names a file below the objects folder and is its SHA-1: 40 lower-case
// hexadecimal digits, nothing else.
bool is_asset_hash(std::string_view s) {
    return s.size() == 40 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// What an asset index asks for: one download per object and the objects' places in the legacy
// folder, in the order of the asset names.
struct AssetPlan {
    std::vector<DownloadJob> downloads;
    std::vector<std::pair<std::string, fs::path>> legacy;  // (asset name, object file)
};

Result<AssetPlan> plan_assets(const json::Value& index, const fs::path& objects_dir) {
    const json::Value* objects = index.is_object() ? index.find("objects") : nullptr;
    if (!objects || !objects->is_object()) return Err("bad asset index");
    const std::string objects_origin = with_slash(endpoints::asset_objects_origin());
    AssetPlan plan;
    for (const json::Member& m : objects->members()) {
        std::string hash;
        std::optional<std::uint64_t> size;
        if (m.value.is_object()) {
            if (const json::Value* h = m.value.find("hash"); h && h->is_string()) hash = h->as_string();
            if (const json::Value* s = m.value.find("size"); s && s->kind() == json::Value::Kind::Unsigned)
                size = s->as_unsigned();
        }
        // Skipping it would leave the game without the file; fail before anything is fetched.
        if (!is_asset_hash(hash)) return Err("bad asset hash for " + m.key + ": \"" + hash + "\"");
        const std::string prefix = hash.substr(0, 2);
        const fs::path object = objects_dir / prefix / hash;
        plan.downloads.push_back({objects_origin + prefix + "/" + hash, object, hash, size});
        plan.legacy.emplace_back(m.key, object);
    }
    return plan;
}

// The asset index and its plan: a stored index is used as it is; one that does not read or
// does not give a plan is fetched again once.
Result<AssetPlan> asset_plan_of(const fs::path& index_path, const std::string& url, const fs::path& objects_dir) {
    std::error_code ec;
    if (fs::exists(index_path, ec)) {
        if (auto text = read_regular_text_file(index_path, GAME_TEXT_SIZE_LIMIT)) {
            if (auto value = json::parse(*text)) {
                value->sort_members();
                if (auto plan = plan_assets(*value, objects_dir)) return plan;
            }
        }
    }
    auto value = fetch_json(url);
    if (!value) return Err(value.error());
    value->sort_members();
    if (Status st = write_file_atomic(index_path, value->dump()); !st) return Err(st.error());
    return plan_assets(*value, objects_dir);
}

// The last component of a "/"-separated path ("." parts ignored); none for "..", "/" or "".
std::optional<std::string> last_component(std::string_view path) {
    std::optional<std::string> last;
    std::size_t i = 0;
    while (i <= path.size()) {
        const std::size_t slash = std::min(path.find('/', i), path.size());
        const std::string_view part = path.substr(i, slash - i);
        if (!part.empty() && part != ".") last = std::string(part);
        i = slash + 1;
    }
    if (last && *last == "..") return std::nullopt;
    return last;
}

std::atomic<unsigned> g_link_serial{0};

// Puts `object` at `target` as a hard link, or as a copy where links cannot be made. A target
// that already is the object's file, or a separate file of its size, is left alone; anything
// else there is replaced by a rename, never written over in place (a copy onto a link of the
// object itself would empty both).
void place_legacy(const fs::path& object, const fs::path& target) {
    struct stat obj {}, cur {};
    if (::stat(object.c_str(), &obj) != 0 || !S_ISREG(obj.st_mode)) return;
    const bool exists = ::lstat(target.c_str(), &cur) == 0;
    if (exists && S_ISREG(cur.st_mode) && cur.st_dev == obj.st_dev && cur.st_ino == obj.st_ino) return;
    // A separate file of the object's size is the copy an earlier run made where links cannot be
    // made (another file system, links refused): copying every asset again on every launch
    // would cost the whole assets folder each time.
    if (exists && S_ISREG(cur.st_mode) && cur.st_size == obj.st_size) return;
    if (!exists && ::link(object.c_str(), target.c_str()) == 0) return;
    if (exists && S_ISDIR(cur.st_mode)) return;

    const fs::path temp = target.parent_path() /
                          (".vklegacy-" + std::to_string(::getpid()) + "-" + std::to_string(g_link_serial++) + ".part");
    ::unlink(temp.c_str());
    bool made = ::link(object.c_str(), temp.c_str()) == 0;
    if (!made) {
        std::error_code ec;
        made = fs::copy_file(object, temp, fs::copy_options::overwrite_existing, ec) && !ec;
    }
    if (!made || ::rename(temp.c_str(), target.c_str()) != 0) ::unlink(temp.c_str());
}

}  // namespace

Result<GameLayout> ensure_client(AppHandle& app, const fs::path& game_dir, std::string_view version_id_view) {
    const std::string version_id(version_id_view);
    const GameLayout layout = game_layout(game_dir, version_id);

    if (Status st = create_dir_all(game_dir / "versions" / version_id); !st) return Err(st.error());
    emit_progress(app, "manifest", 0, 1, 0);

    // The version's entry in the manifest.
    auto manifest = fetch_json(with_slash(endpoints::mojang_meta_origin()) + "mc/game/version_manifest_v2.json");
    if (!manifest) return Err(manifest.error());
    const json::Value* versions = manifest->is_object() ? manifest->find("versions") : nullptr;
    if (!versions || !versions->is_array()) return Err("bad manifest");
    const json::Value* entry = nullptr;
    for (const json::Value& v : versions->items()) {
        const json::Value* id = v.is_object() ? v.find("id") : nullptr;
        if (id && id->is_string() && id->as_string() == version_id) {
            entry = &v;
            break;
        }
    }
    if (!entry) return Err("версия " + version_id + " не найдена в манифесте");
    const json::Value* url_value = entry->find("url");
    if (!url_value || !url_value->is_string()) return Err("нет url версии");
    const std::string version_url = meta_url_rewrite(url_value->as_string());

    auto parsed = version_json_of(layout, version_url);
    if (!parsed) return Err(parsed.error());
    const VersionJson& json = *parsed;

    // Libraries, native-library jars and the client jar.
    std::vector<DownloadJob> libraries;
    std::vector<DownloadJob> natives;
    for (const LibEntry& lib : json.libraries) {
        if (!rules_allow(lib.rules) || !lib.downloads) continue;
        const Downloads& d = *lib.downloads;
        if (d.artifact && d.artifact->url) {
            // The document names where the file goes; it must stay inside the libraries folder,
            // and a library the game needs is never skipped without a word.
            if (auto problem = library_path_problem(*d.artifact)) return Err(*problem);
            libraries.push_back({*d.artifact->url, layout.libraries_dir / *d.artifact->path, d.artifact->sha1,
                                 d.artifact->size});
        }
        if (d.classifiers && !d.classifiers->empty()) {
            const auto it = d.classifiers->find("natives-linux");
            if (it != d.classifiers->end() && it->second.url) {
                const LibArtifact& a = it->second;
                // Only the file name is used, so the jar always lands in the natives folder.
                const auto name = a.path ? last_component(*a.path) : std::nullopt;
                if (!name) return Err("library without a path: " + *a.url);
                DownloadJob job{*a.url, layout.natives_dir / *name, a.sha1, a.size};
                natives.push_back(job);
                libraries.push_back(std::move(job));
            }
        }
    }
    if (json.downloads) {
        const LibArtifact& c = json.downloads->client;
        libraries.push_back({c.url.value_or(""), layout.client_jar, c.sha1, c.size});
    }
    emit_progress(app, "libraries", 0, progress_total(libraries), 0);
    if (Status st = download_parallel(app, std::move(libraries), "libraries", kLibraryWorkers); !st)
        return Err(st.error());

    // Native libraries: unpacked beside their jars on every run.
    for (const DownloadJob& job : natives) {
        if (!file_present(job.dest)) continue;
        if (Status st = extract_zip(job.dest, layout.natives_dir); !st) return Err(st.error());
    }

    if (!json.assetIndex) return layout;

    emit_progress(app, "assets", 0, 1, 0);
    const std::string index_url = meta_url_rewrite(json.assetIndex->url);
    const fs::path indexes = game_dir / "assets" / "indexes";
    if (Status st = create_dir_all(indexes); !st) return Err(st.error());
    const fs::path index_path = indexes / (asset_index_id_or_legacy(json.assets) + ".json");
    auto plan = asset_plan_of(index_path, index_url, game_dir / "assets" / "objects");
    if (!plan) return Err(plan.error());
    std::vector<DownloadJob>& assets = plan->downloads;
    emit_progress(app, "assets", 0, progress_total(assets), 0);
    if (Status st = download_parallel(app, std::move(assets), "assets", kAssetWorkers); !st) return Err(st.error());

    // The legacy folder: every object again under its asset name. Nothing here fails the run.
    for (const auto& [name, object] : plan->legacy) {
        // Asset names come from the index; one that leaves the legacy folder is not placed.
        if (!is_safe_relative_name(name)) continue;
        const fs::path target = layout.legacy_assets_dir / name;
        (void)create_dir_all(target.parent_path());
        place_legacy(object, target);
    }
    return layout;
}

}  // namespace vk
