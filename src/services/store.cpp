/*
 * Keeps launcher.json, the launcher's stored state: default and repaired settings, a JSON reader
 * and writer for each stored record, length bounds on the texts that commands store, and the load
 * and save path. Loading reads the file within STORE_FILE_SIZE_LIMIT and falls back to defaults
 * when the file is absent or does not read. A file that existed but did not load is remembered, so
 * the first save copies it to launcher.json.bak before replacing it. Every change goes through
 * try_change_store: the change is made on a copy inside state.store.with, refused when its text
 * would pass the file limit, kept in memory, then written. Commands such as store_set_settings
 * merge a JSON patch over the current settings and check only the texts that changed.
 */
#include "services/store.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include "common/app_handle.h"
#include "common/endpoints.h"
#include "common/files.h"
#include "common/unicode.h"
#include "services/app_state.h"
#include "services/folders.h"

namespace vk {

// ---------------------------------------------------------------------------------------------
// Defaults and repair

std::string default_last_version() { return "1.21.1"; }
std::string default_last_server() { return "create"; }

// Thresholds are in MB of total memory. For example, 8000 gives 4096, 16384 gives 6144, and 32768
// or more gives 8192.
std::uint32_t default_memory_mb_for(std::uint32_t total_mb) {
    if (total_mb < 16384) return 4096;
    if (total_mb < 32768) return 6144;
    return 8192;
}

std::uint32_t default_memory_mb() { return default_memory_mb_for(total_memory_mb()); }

// Only the URL is trimmed; both sides are lower-cased, so the prefix match ignores case. When the
// base already ends with "/", any URL starting with it passes, because the slash has already
// closed the host.
bool auth_url_allowed(std::string_view auth_url) {
    const std::string url = unicode::to_lower(unicode::trim(auth_url));
    const std::string base = unicode::to_lower(endpoints::site_base_url());
    if (!url.starts_with(base)) return false;
    // The base must end the host: "https://site.net.evil.example" and "https://site.net@evil"
    // continue it without a "/".
    return url.size() == base.size() || url[base.size()] == '/' || base.ends_with('/');
}

// Zero sizes and an empty scene count as unset and get their defaults. Only serverAddress is
// judged after trimming blanks. An authUrl outside the site is replaced by the site's base URL.
void normalize_settings(Settings& s) {
    if (s.memoryMb == 0) s.memoryMb = default_memory_mb();
    if (s.resolutionW == 0) s.resolutionW = kDefaultResolutionW;
    if (s.resolutionH == 0) s.resolutionH = kDefaultResolutionH;
    if (unicode::trim(s.serverAddress).empty()) s.serverAddress = endpoints::game_server_host();
    if (!auth_url_allowed(s.authUrl)) s.authUrl = endpoints::site_base_url();
    if (s.scene.empty()) s.scene = kDefaultScene;
}

// ---------------------------------------------------------------------------------------------
// Readers

Result<UserTheme> read_user_theme(const json::Value& v) {
    // Each member is bound by name to its field, and r.read fills t from v. bgId is the only
    // optional member.
    UserTheme t;
    json::Record r("UserTheme");
    r.required("name", t.name).required("author", t.author).optional("bgId", t.bgId);
    r.required("bg", t.bg).required("panel", t.panel).required("panel2", t.panel2);
    r.required("line", t.line).required("line2", t.line2).required("line3", t.line3);
    r.required("chip", t.chip).required("chipHover", t.chipHover);
    r.required("accent", t.accent).required("accentHover", t.accentHover).required("accentSoft", t.accentSoft);
    r.required("cyan", t.cyan);
    return r.read(v, t);
}

// A defaulted member takes either a value or a function; memoryMb's default comes from the
// machine's memory, and the default server address from endpoints. Only nickname is required.
Result<Settings> read_settings(const json::Value& v) {
    Settings s;
    json::Record r("Settings");
    r.required("nickname", s.nickname)
        .defaulted("authUrl", s.authUrl, endpoints::site_base_url)
        .defaulted("backgroundId", s.backgroundId, kDefaultBackgroundId)
        .defaulted("scene", s.scene, kDefaultScene)
        .optional("userTheme", s.userTheme, read_user_theme)
        .optional("javaPath", s.javaPath)
        .defaulted("memoryMb", s.memoryMb, default_memory_mb)
        .defaulted("jvmArgs", s.jvmArgs, "")
        .defaulted("resolutionW", s.resolutionW, kDefaultResolutionW)
        .defaulted("resolutionH", s.resolutionH, kDefaultResolutionH)
        .defaulted("fullscreen", s.fullscreen, false)
        .defaulted("serverAddress", s.serverAddress, endpoints::game_server_host)
        .defaulted("autoJoin", s.autoJoin, true)
        .defaulted("closeOnPlay", s.closeOnPlay, false)
        .defaulted_none("gameDir", s.gameDir);
    // normalize_settings is not called here; the loaders and store_set_settings apply it after
    // reading.
    return r.read(v, s);
}

Result<Skin> read_skin(const json::Value& v) {
    Skin s;
    json::Record r("Skin");
    r.required("model", s.model).optional("file", s.file);
    return r.read(v, s);
}

Result<BgRef> read_bg_ref(const json::Value& v) {
    BgRef b;
    json::Record r("BgRef");
    r.required("id", b.id).required("name", b.name).required("file", b.file);
    return r.read(v, b);
}

Result<AuthState> read_auth_state(const json::Value& v) {
    AuthState a;
    json::Record r("AuthState");
    r.required("token", a.token).required("nick", a.nick).required("uuid", a.uuid);
    return r.read(v, a);
}

// settings is required, so a file without it fails as a whole. load_store_file then uses defaults
// and marks the file for backup.
Result<StoreShape> read_store_shape(const json::Value& v) {
    StoreShape s;
    json::Record r("StoreShape");
    r.required("settings", s.settings, read_settings)
        .optional("skin", s.skin, read_skin)
        .defaulted("backgrounds", s.backgrounds, std::vector<BgRef>{}, json::list_of(read_bg_ref))
        .defaulted("lastVersion", s.lastVersion, default_last_version)
        .defaulted("lastServer", s.lastServer, default_last_server)
        .optional("auth", s.auth, read_auth_state);
    return r.read(v, s);
}

// ---------------------------------------------------------------------------------------------
// Writers

void write_user_theme(const UserTheme& t, json::Writer& w) {
    // Members are written under the same names the reader takes, so a written theme reads back.
    w.begin_object().member("name", t.name).member("author", t.author).member("bgId", t.bgId);
    w.member("bg", t.bg).member("panel", t.panel).member("panel2", t.panel2);
    w.member("line", t.line).member("line2", t.line2).member("line3", t.line3);
    w.member("chip", t.chip).member("chipHover", t.chipHover);
    w.member("accent", t.accent).member("accentHover", t.accentHover).member("accentSoft", t.accentSoft);
    w.member("cyan", t.cyan).end_object();
}

void write_settings(const Settings& s, json::Writer& w) {
    w.begin_object()
        .member("nickname", s.nickname)
        .member("authUrl", s.authUrl)
        .member("backgroundId", s.backgroundId)
        .member("scene", s.scene)
        .member("userTheme", s.userTheme, write_user_theme)
        .member("javaPath", s.javaPath)
        .member("memoryMb", s.memoryMb)
        .member("jvmArgs", s.jvmArgs)
        .member("resolutionW", s.resolutionW)
        .member("resolutionH", s.resolutionH)
        .member("fullscreen", s.fullscreen)
        .member("serverAddress", s.serverAddress)
        .member("autoJoin", s.autoJoin)
        .member("closeOnPlay", s.closeOnPlay)
        .member("gameDir", s.gameDir)
        .end_object();
}

void write_skin(const Skin& s, json::Writer& w) {
    w.begin_object().member("model", s.model).member("file", s.file).end_object();
}

void write_bg_ref(const BgRef& b, json::Writer& w) {
    w.begin_object().member("id", b.id).member("name", b.name).member("file", b.file).end_object();
}

// An absent session is written as null rather than left out; the reader takes auth as optional.
void write_auth_state(const std::optional<AuthState>& a, json::Writer& w) {
    if (!a) {
        w.null();
        return;
    }
    w.begin_object().member("token", a->token).member("nick", a->nick).member("uuid", a->uuid).end_object();
}

void write_store_shape(const StoreShape& s, json::Writer& w) {
    w.begin_object()
        .member("settings", s.settings, write_settings)
        .member("skin", s.skin, write_skin)
        .list("backgrounds", s.backgrounds, write_bg_ref)
        .member("lastVersion", s.lastVersion)
        .member("lastServer", s.lastServer)
        .member("auth", s.auth, write_auth_state)
        .end_object();
}

// This one text is both what a save writes and what try_change_store measures against
// STORE_FILE_SIZE_LIMIT.
std::string store_file_text(const StoreShape& store) {
    return json::written([&](json::Writer& w) { write_store_shape(store, w); }, true);
}

// ---------------------------------------------------------------------------------------------
// Bounds of the texts the commands store

namespace {

// Index-aligned with theme_texts. Reordering one array without the other would name the wrong
// member in the error text.
constexpr std::array<std::string_view, 15> kThemeTextNames = {
    "name", "author", "bgId", "bg", "panel", "panel2", "line", "line2", "line3",
    "chip", "chipHover", "accent", "accentHover", "accentSoft", "cyan"};

// The theme's texts in member order; null for an absent bgId.
std::array<const std::string*, 15> theme_texts(const UserTheme& t) {
    return {&t.name, &t.author, t.bgId ? &*t.bgId : nullptr, &t.bg, &t.panel, &t.panel2, &t.line, &t.line2,
            &t.line3, &t.chip, &t.chipHover, &t.accent, &t.accentHover, &t.accentSoft, &t.cyan};
}

// Index-aligned with settings_texts, in the same way.
constexpr std::array<std::string_view, 8> kSettingsTextNames = {
    "nickname", "authUrl", "backgroundId", "scene", "javaPath", "jvmArgs", "serverAddress", "gameDir"};

// The texts of Settings outside its theme; null for an absent option.
std::array<const std::string*, 8> settings_texts(const Settings& s) {
    return {&s.nickname, &s.authUrl,  &s.backgroundId,  &s.scene, s.javaPath ? &*s.javaPath : nullptr,
            &s.jvmArgs,  &s.serverAddress, s.gameDir ? &*s.gameDir : nullptr};
}

// An absent new text is never checked. An unchanged one is not checked either: with before "abc"
// and next "abc" the answer is false, so an overlong text already stored can stay.
bool changed(const std::string* next, const std::string* before) { return next && (!before || *next != *before); }

}  // namespace

std::string text_too_long(std::string_view member) {
    // The limit is counted in bytes, as check_store_text measures it, not in characters.
    return "Слишком длинное поле `" + std::string(member) + "`: больше " + std::to_string(STORE_TEXT_LIMIT) + " байт";
}

Status check_store_text(std::string_view member, std::string_view text) {
    if (text.size() > STORE_TEXT_LIMIT) return Err(text_too_long(member));
    return {};
}

// Every present text is checked, changed or not. prefix forms names such as "userTheme.bg" for the
// error text.
Status check_user_theme_texts(const UserTheme& theme, std::string_view prefix) {
    const auto texts = theme_texts(theme);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] && texts[i]->size() > STORE_TEXT_LIMIT)
            return Err(text_too_long(std::string(prefix) + std::string(kThemeTextNames[i])));
    }
    return {};
}

// Only changed texts are checked, so settings loaded with an overlong member can still be saved
// while that member is untouched. The first failing member is the one reported.
Status check_changed_settings_texts(const Settings& next, const Settings& before) {
    const auto now = settings_texts(next), was = settings_texts(before);
    for (std::size_t i = 0; i < now.size(); ++i) {
        if (changed(now[i], was[i])) {
            if (Status s = check_store_text(kSettingsTextNames[i], *now[i]); !s) return s;
        }
    }
    if (!next.userTheme) return {};
    return check_changed_user_theme_texts(*next.userTheme, before.userTheme ? &*before.userTheme : nullptr,
                                          "userTheme.");
}

// A null before makes every present text count as new, so all of them are checked.
Status check_changed_user_theme_texts(const UserTheme& next, const UserTheme* before, std::string_view prefix) {
    const auto now = theme_texts(next);
    for (std::size_t i = 0; i < now.size(); ++i) {
        const std::string* was = before ? theme_texts(*before)[i] : nullptr;
        if (changed(now[i], was)) {
            if (Status s = check_store_text(std::string(prefix) + std::string(kThemeTextNames[i]), *now[i]); !s)
                return s;
        }
    }
    return {};
}

// Checked in the order token, nick, uuid; the first one over the limit is reported.
Status check_auth_state_texts(const AuthState& auth) {
    if (Status s = check_store_text("token", auth.token); !s) return s;
    if (Status s = check_store_text("nick", auth.nick); !s) return s;
    return check_store_text("uuid", auth.uuid);
}

// ---------------------------------------------------------------------------------------------
// launcher.json

namespace {

// launcher.json files that existed but did not load: the next save keeps a copy first, so a
// file the launcher could not read is never lost to the first change.
std::mutex backup_mutex;
// Keyed by the lexically normal path, so "a/./launcher.json" and "a/launcher.json" share one
// entry.
std::set<std::string> pending_backups;

std::string backup_key(const std::filesystem::path& path) { return path.lexically_normal().string(); }

// A launcher.json the user made read-only (or that is not ours to write) is left alone.
bool left_alone(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;  // missing: created by the save
    // Left alone when the mode has no write bit at all, or when this process may not write the
    // file.
    return (st.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0;
}

// Before the first save replaces a launcher.json that did not load, a copy of it goes to
// launcher.json.bak beside it; one that cannot be read (a FIFO, a file over the limit) is
// moved there itself, unread.
Status keep_unloaded_file(const std::filesystem::path& path) {
    // The entry is erased only after the copy or move succeeded, so a failure leaves it pending
    // and the next save tries again. A file that has since vanished just clears the entry.
    std::lock_guard<std::mutex> hold(backup_mutex);
    const auto it = pending_backups.find(backup_key(path));
    if (it == pending_backups.end()) return {};
    if (file_present(path)) {
        std::filesystem::path bak = path;
        bak += ".bak";
        // read_regular_file fails for a file that is not regular or is over the limit. Such a file
        // is moved to .bak instead, which overwrites any earlier .bak.
        if (auto old = read_regular_file(path, STORE_FILE_SIZE_LIMIT)) {
            if (Status s = write_file_atomic(bak, *old, 0600); !s) return s;
        } else if (::rename(path.c_str(), bak.c_str()) != 0) {
            return Err(errno_text(errno));
        }
    }
    pending_backups.erase(it);
    return {};
}

}  // namespace

// nullopt when the app has no data folder. load_store then uses defaults, and try_change_store
// keeps changes in memory only.
std::optional<std::filesystem::path> launcher_json_path(const AppHandle& app) {
    auto dir = app.app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "launcher.json";
}

// A missing file, one over the limit, text that is not JSON, or a wrong shape all give nullopt
// alike.
std::optional<StoreShape> read_store_file(const std::filesystem::path& path) {
    auto text = read_regular_text_file(path, STORE_FILE_SIZE_LIMIT);
    if (!text) return std::nullopt;
    auto read = json::read_text(*text, read_store_shape);
    if (!read) return std::nullopt;
    return std::move(read).value();
}

StoreShape load_store_file(const std::filesystem::path& path) {
    // Saves cut short by a kill in an earlier run may have left their temporary files.
    (void)remove_stale_temporaries(path);
    // Presence is tested separately, so a missing file gets defaults without being marked for
    // backup.
    const bool exists = file_present(path);
    std::optional<StoreShape> read = read_store_file(path);
    const bool loaded = read.has_value();
    StoreShape store = std::move(read).value_or(StoreShape{});
    if (exists && !loaded) {
        std::lock_guard<std::mutex> hold(backup_mutex);
        pending_backups.insert(backup_key(path));
    }
    // A stored empty lastVersion is replaced too, not only a missing one.
    if (store.lastVersion.empty()) store.lastVersion = default_last_version();
    normalize_settings(store.settings);
    return store;
}

StoreShape load_store(const AppHandle& app) {
    if (auto path = launcher_json_path(app)) return load_store_file(*path);
    StoreShape store;
    store.lastVersion = default_last_version();
    normalize_settings(store.settings);
    return store;
}

namespace {

// The text of launcher.json written to `path`; a text the next start would not read is not.
Status write_store_text(const std::filesystem::path& path, std::string_view text) {
    // A folder that cannot be made is ignored here; write_file_atomic then fails and reports it.
    if (path.has_parent_path()) (void)create_dir_all(path.parent_path());
    // An oversized text is refused before the backup step or the file are touched.
    if (text.size() > STORE_FILE_SIZE_LIMIT) return Err(errno_text(EFBIG));
    if (left_alone(path)) return Err(errno_text(EACCES));
    if (Status kept = keep_unloaded_file(path); !kept) return kept;  // else the change lives in memory
    return write_file_atomic(path, text, 0600);
}

}  // namespace

Status save_store(const std::filesystem::path& path, const StoreShape& store) {
    return write_store_text(path, store_file_text(store));
}

// Wraps a change that cannot fail, so it always succeeds unless the store text grows too large.
Status change_store(const AppHandle& app, AppState& state, const std::function<void(StoreShape&)>& change) {
    return try_change_store(app, state, [&](StoreShape& s) -> Status {
        change(s);
        return {};
    });
}

// The change runs on a copy inside state.store.with. A failing change or an oversized text leaves
// the stored state as it was. Once kept, the change is reported as done even when the file write
// fails.
Status try_change_store(const AppHandle& app, AppState& state, const std::function<Status(StoreShape&)>& change) {
    const auto path = launcher_json_path(app);
    return state.store.with([&](StoreShape& s) -> Status {
        // The change is made on a copy and kept only when its file can be read back.
        StoreShape next = s;
        if (Status made = change(next); !made) return made;
        const std::string text = store_file_text(next);
        if (text.size() > STORE_FILE_SIZE_LIMIT) return Err(std::string(kStoreTooLarge));
        s = std::move(next);
        if (path) (void)write_store_text(*path, text);
        return {};
    });
}

// ---------------------------------------------------------------------------------------------
// Commands

Result<StoreShape> store_get(AppHandle&, AppState& state) {
    // Answers a copy taken inside state.store.with, not a reference to the stored state.
    return state.store.with([](StoreShape& s) { return s; });
}

// A patch that is not an object, or whose merged members fail read_settings, leaves the settings
// unchanged without an error; the answer is then the current settings. An overlong changed text
// fails the whole patch. For example, a patch with memoryMb 0 reads as 0 and normalize_settings
// turns it into the machine's default.
Result<Settings> store_set_settings(AppHandle& app, AppState& state, const json::Value& patch,
                                    bool game_folder_in_use) {
    Settings answer;
    Status stored = try_change_store(app, state, [&](StoreShape& s) -> Status {
        if (patch.is_object()) {
            // The stored settings as a JSON object of all fifteen members, the patch's members over it.
            const std::string current = json::written([&](json::Writer& w) { write_settings(s.settings, w); });
            // This parses text written just above by write_settings, which the code takes to
            // always parse.
            json::Value merged = json::parse(current, json::Positions::Drop).value();
            // Patch members replace the stored ones by key. Members that Settings does not know
            // are passed to read_settings along with the rest.
            for (const json::Member& m : patch.members()) merged.set(m.key, m.value);
            merged.forget_positions();
            if (auto read = read_settings(merged)) {
                normalize_settings(*read);
                // While the game folder is in use, a patch that changes the chosen folder keeps
                // the old gameDir; the patch's other members still apply.
                if (game_folder_in_use && chosen_game_dir(read->gameDir) != chosen_game_dir(s.settings.gameDir))
                    read->gameDir = s.settings.gameDir;
                if (Status texts = check_changed_settings_texts(*read, s.settings); !texts) return texts;
                s.settings = std::move(read).value();
            }
        }
        // Answered as a clone, so the caller's value does not share the stored settings.
        answer = clone_settings(s.settings);
        return {};
    });
    if (!stored) return Err(stored.error());
    return answer;
}

Status app_set_last_server(AppHandle& app, AppState& state, const std::string& id) {
    // The id is bounded before the change, so an overlong id never reaches the store.
    if (Status s = check_store_text("id", id); !s) return s;
    return change_store(app, state, [&](StoreShape& s) { s.lastServer = id; });
}

}  // namespace vk
