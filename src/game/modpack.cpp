#include "game/modpack.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>

#include "common/endpoints.h"
#include "common/files.h"
#include "common/hash.h"
#include "common/unicode.h"
#include "game/layout.h"
#include "services/app_state.h"
#include "services/download.h"
#include "services/folders.h"
#include "services/http.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

// Built into the launcher so a database copied between machines or edited by hand fails its
// signature and is rebuilt from the files as they are.
constexpr std::string_view kIntegrityKey = "velkoran_launcher_integrity_seal_2024_#K7V2QX";
static_assert(kIntegrityKey.size() == 45);

constexpr std::string_view kDatabaseName = ".integrity.json";
constexpr std::size_t kDownloadWorkers = 6;

std::uint64_t now_seconds() { return now_millis() / 1000; }

// The source tree's resources folder of a developer build (src/game/modpack.cpp → resources).
std::optional<fs::path> development_own_jar_folder() {
    const fs::path source(__FILE__);
    if (!source.is_absolute()) return std::nullopt;
    return source.parent_path().parent_path().parent_path() / "resources";
}

bool exists_following(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

std::optional<std::uint64_t> length_of(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    if (ec) return std::nullopt;
    return static_cast<std::uint64_t>(size);
}

// A manifest digest: trimmed, ASCII letters lowered, exactly 64 bytes.
std::optional<std::string> manifest_digest(const json::Value* v) {
    if (!v || !v->is_string()) return std::nullopt;
    std::string d = unicode::ascii_lower(unicode::trim(v->as_string()));
    if (d.size() != 64) return std::nullopt;
    return d;
}

Result<IntegrityHashes> read_hashes(const json::Value& v) {
    if (!v.is_object()) return json::invalid_type(v, "a map");
    IntegrityHashes out;
    for (const json::Member& m : v.members()) {
        auto text = json::read_string(m.value);
        if (!text) return Err(text.error());
        out[m.key] = std::move(*text);  // a name given twice keeps its last value
    }
    return out;
}

struct IntegrityDb {
    IntegrityHashes hashes;
    std::string signature;
};

std::string auth_url_of(const AppHandle& app) {
    auto state = app.state();
    if (!state) return {};
    return state->store.with([](const StoreShape& s) { return s.settings.authUrl; });
}

// Removes a file or a link (not what a link points to).
void remove_entry(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

}  // namespace

std::string modpack_root(std::string_view auth_url) {
    // Host names do not depend on letter case: "https://Velkoran.NET" is the site too.
    const std::string domain = unicode::ascii_lower(endpoints::site_domain());
    if (unicode::ascii_lower(auth_url).find(domain) != std::string::npos) return endpoints::cdn_base_url() + "/modpack";
    while (!auth_url.empty() && auth_url.back() == '/') auth_url.remove_suffix(1);
    return std::string(auth_url) + "/modpack";
}

bool is_safe_jar_name(std::string_view name) {
    const std::string lower = unicode::to_lower(name);
    if (lower.size() < 4 || lower.compare(lower.size() - 4, 4, ".jar") != 0) return false;
    if (name.find("..") != std::string_view::npos) return false;
    if (name.find_first_of("/\\:") != std::string_view::npos) return false;
    // A NUL would cut the name short on its way to the file system.
    if (name.find('\0') != std::string_view::npos) return false;
    return name.size() < 256;
}

std::string escape_mod_file_name(char32_t c) {
    std::string utf8;
    unicode::append_utf8(utf8, c);
    return escape_mod_file_name(std::string_view(utf8));
}

std::string escape_mod_file_name(std::string_view name) {
    // Every byte outside the URL's unreserved characters is percent-encoded, so "#", "?", "%",
    // "+" and letters outside ASCII reach the server as part of the file's name.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                                u == '-' || u == '.' || u == '_' || u == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0x0F];
        }
    }
    return out;
}

std::optional<std::string> sha256_file(const fs::path& path) {
    return hash::file_digest_hex(hash::Algorithm::sha256, path);
}

std::string sign_integrity(std::string_view text) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), kIntegrityKey.data(), static_cast<int>(kIntegrityKey.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
    return hash::to_hex(mac, len);
}

std::optional<ExpectedMods> read_mods_manifest(const json::Value& manifest) {
    ExpectedMods expected;
    if (manifest.is_array()) {
        for (const json::Value& item : manifest.items())
            if (item.is_string() && is_safe_jar_name(item.as_string())) expected[item.as_string()] = {};
        return expected;
    }
    if (!manifest.is_object()) return std::nullopt;
    const json::Value* files = manifest.find("files");
    if (!files || !files->is_array()) return std::nullopt;
    const json::Value* sizes = manifest.find("sizes");
    if (sizes && !sizes->is_object()) sizes = nullptr;
    // "hashes" wins whenever it is present, even when it is not an object.
    const json::Value* digests = manifest.find("hashes");
    if (!digests) {
        digests = manifest.find("sha256");
        if (digests && !digests->is_object()) digests = nullptr;
    } else if (!digests->is_object()) {
        digests = nullptr;
    }
    for (const json::Value& item : files->items()) {
        if (!item.is_string() || !is_safe_jar_name(item.as_string())) continue;
        const std::string& name = item.as_string();
        ExpectedMod e;
        if (sizes)
            if (const json::Value* s = sizes->find(name); s && s->kind() == json::Value::Kind::Unsigned)
                e.size = s->as_unsigned();
        if (digests) e.sha = manifest_digest(digests->find(name));
        expected[name] = std::move(e);
    }
    return expected;
}

std::string canonical_hashes_text(const IntegrityHashes& hashes) {
    return json::written([&](json::Writer& w) {
        w.begin_object();
        for (const auto& [name, sha] : hashes) w.member(name, sha);  // std::map: byte order
        w.end_object();
    });
}

std::optional<IntegrityHashes> read_integrity_db(std::string_view text) {
    IntegrityDb db;
    json::Record r("IntegrityDb");
    r.required("hashes", db.hashes, read_hashes).required("signature", db.signature);
    auto read = json::read_text(text, [&](const json::Value& v) { return r.read(v, db); });
    if (!read) return std::nullopt;
    if (sign_integrity(canonical_hashes_text(read->hashes)) != read->signature) return std::nullopt;
    return std::move(read->hashes);
}

std::string integrity_db_text(const IntegrityHashes& hashes) {
    const std::string signature = sign_integrity(canonical_hashes_text(hashes));
    return json::written(
        [&](json::Writer& w) {
            w.begin_object().key("hashes").begin_object();
            for (const auto& [name, sha] : hashes) w.member(name, sha);
            w.end_object().member("signature", signature).end_object();
        },
        true);
}

Status ensure_mods(AppHandle& app, const fs::path& game_dir) {
    std::vector<fs::path> folders{resources_dir(app)};
    if (auto dev = development_own_jar_folder()) folders.push_back(*dev);
    return ensure_mods_from(app, game_dir, folders);
}

Status ensure_mods_from(AppHandle& app, const fs::path& game_dir, const std::vector<fs::path>& own_jar_folders) {
    const std::string root = modpack_root(auth_url_of(app));
    const std::string base = root + "/mods";
    const std::string manifest_url = root + "/mods.json";

    const fs::path mods = game_dir / "mods";
    if (Status made = create_dir_all(mods); !made) return made;

    const fs::path db_path = mods / kDatabaseName;
    IntegrityHashes db;
    if (auto text = read_regular_file(db_path, GAME_TEXT_SIZE_LIMIT)) {
        if (auto hashes = read_integrity_db(*text)) db = std::move(*hashes);
    }

    const std::string ts = std::to_string(now_seconds());

    std::optional<ExpectedMods> manifest;
    if (auto fetched = fetch_json(manifest_url + "?t=" + ts)) manifest = read_mods_manifest(*fetched);
    ExpectedMods expected = manifest.value_or(ExpectedMods{});

    // The launcher's own jars, unless the manifest names them itself.
    for (std::string_view own : kOwnModJars) {
        const std::string name(own);
        if (expected.count(name)) continue;
        std::optional<fs::path> source;
        for (const fs::path& folder : own_jar_folders) {
            if (exists_following(folder / name)) {
                source = folder / name;
                break;
            }
        }
        const fs::path dest = mods / name;
        if (source) {
            copy_replacing(*source, dest);
            expected[name] = ExpectedMod{length_of(dest), sha256_file(dest)};
        } else if (exists_following(dest)) {
            expected[name] = ExpectedMod{length_of(dest), std::nullopt};
        }
    }

    // Without a manifest nothing may be judged foreign.
    if (!manifest || expected.empty()) return {};

    // Root guard.
    {
        std::vector<fs::directory_entry> entries;
        std::error_code ec;
        fs::directory_iterator it(mods, ec);
        if (!ec) {
            for (; it != fs::directory_iterator(); it.increment(ec)) {
                if (ec) break;
                entries.push_back(*it);
            }
        }
        for (const fs::directory_entry& entry : entries) {
            const fs::path& path = entry.path();
            const std::string name = path_text(path.filename());
            std::error_code kind_ec;
            if (fs::is_directory(fs::status(path, kind_ec))) {
                std::error_code rm;
                if (fs::is_symlink(fs::symlink_status(path, rm)))
                    fs::remove(path, rm);
                else
                    fs::remove_all(path, rm);
                continue;
            }
            // The database is replaced only by a step that succeeds: removed here, a launch
            // stopped during the downloads would leave none, and the next one would record an
            // altered jar as found.
            if (name == kDatabaseName) continue;
            auto found = expected.find(name);
            if (found == expected.end()) {
                remove_entry(path);
                db.erase(name);
                continue;
            }
            const ExpectedMod& e = found->second;
            auto drop = [&] {
                remove_entry(path);
                db.erase(name);
            };
            if (e.size) {
                auto len = length_of(path);
                if (!len || *len != *e.size) {
                    drop();
                    continue;
                }
            }
            std::optional<std::string> h;
            if (e.sha) {
                h = sha256_file(path);
                if (!h || *h != *e.sha) {
                    drop();
                    continue;
                }
            }
            auto recorded = db.find(name);
            if (recorded != db.end()) {
                if (!h) h = sha256_file(path);
                if (!h) continue;
                if (*h != recorded->second) {
                    // A file that matches the digest it is expected to have is right whatever an
                    // older record says (an own jar replaced by a newer launcher): re-record it.
                    if (e.sha)
                        recorded->second = *h;
                    else
                        drop();
                }
                continue;
            }
            if (!h) h = sha256_file(path);
            if (h) db[name] = *h;
        }
    }

    std::vector<DownloadJob> jobs;
    for (const auto& [name, e] : expected) {
        const fs::path dest = mods / name;
        if (exists_following(dest)) continue;
        db.erase(name);  // whatever was recorded for a missing file no longer describes anything
        jobs.push_back(DownloadJob{base + "/" + escape_mod_file_name(name) + "?t=" + ts, dest, e.sha, e.size});
    }

    auto write_db = [&] { (void)write_file_atomic(db_path, integrity_db_text(db)); };

    if (!jobs.empty()) {
        const bool probe = std::any_of(jobs.begin(), jobs.end(), [](const DownloadJob& j) { return !j.size; });
        if (probe) {
            auto client = http::Client::build(http::clients::size_probe());
            if (!client) return Err(client.error());
            // Whatever its status, the answer's length is only an estimate: a CDN may answer HEAD
            // with an error page's length or with none. It counts toward progress, never as the
            // file's size.
            for (DownloadJob& job : jobs) {
                if (job.size) continue;
                auto answer = client->head(job.url);
                if (!answer) continue;
                job.estimate = answer->content_length();
            }
        }
        emit_progress(app, "mods", 0, progress_total(jobs), 0);
        Status downloaded = download_parallel(app, jobs, "mods", kDownloadWorkers);
        // The stored database stays as it was: it still guards the files the guard kept.
        if (!downloaded) return downloaded;
        for (const auto& [name, e] : expected) {
            if (db.count(name)) continue;
            const fs::path dest = mods / name;
            if (!exists_following(dest)) continue;
            if (auto h = sha256_file(dest)) db[name] = *h;
        }
    }

    write_db();
    return {};
}

}  // namespace vk
