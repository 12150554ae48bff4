#pragma once
// The records kept between runs (the content of launcher.json), their JSON readers and writers,
// their defaults and repairs, the load at start-up, the save after each change, the store lock
// rule, and the three store commands.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace vk {

class AppHandle;
struct AppState;

// A colour theme of the interface. The colours are CSS colour texts, stored and answered
// unchanged (an empty one too).
struct UserTheme {
    std::string name, author;
    std::optional<std::string> bgId;
    std::string bg, panel, panel2, line, line2, line3, chip, chipHover, accent, accentHover, accentSoft, cyan;
    bool operator==(const UserTheme&) const = default;
};

struct Settings {
    std::string nickname, authUrl, backgroundId, scene;
    std::optional<UserTheme> userTheme;
    std::optional<std::string> javaPath;
    std::uint32_t memoryMb = 0;
    std::string jvmArgs;
    std::uint32_t resolutionW = 0, resolutionH = 0;
    bool fullscreen = false;
    std::string serverAddress;
    bool autoJoin = false, closeOnPlay = false;
    std::optional<std::string> gameDir;
    bool operator==(const Settings&) const = default;
};

struct Skin {
    std::string model;  // "slim" or "default"
    std::optional<std::string> file;  // a file name in the skins folder
    bool operator==(const Skin&) const = default;
};

struct BgRef {
    std::string id, name, file;
    bool operator==(const BgRef&) const = default;
};

struct AuthState {
    std::string token, nick, uuid;
    bool operator==(const AuthState&) const = default;
};

// Everything kept between runs. A default-constructed StoreShape is the empty store: empty
// texts, zeros, false, no options, no backgrounds.
struct StoreShape {
    Settings settings;
    std::optional<Skin> skin;
    std::vector<BgRef> backgrounds;
    std::string lastVersion;
    std::string lastServer;
    std::optional<AuthState> auth;
    bool operator==(const StoreShape&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Defaults and repair

std::string default_last_version();  // "1.21.1"
std::string default_last_server();   // "create"
inline constexpr const char* kDefaultBackgroundId = "b:space.png";
inline constexpr const char* kDefaultScene = "heli";
inline constexpr std::uint32_t kDefaultResolutionW = 1920;
inline constexpr std::uint32_t kDefaultResolutionH = 1080;

// The game's memory for a machine with `total_mb` MiB: 4096 below 16384, 6144 below 32768,
// else 8192. default_memory_mb() uses total_memory_mb().
std::uint32_t default_memory_mb_for(std::uint32_t total_mb);
std::uint32_t default_memory_mb();

// True when `auth_url`, trimmed and lower-cased, is the site's base address or continues it
// with "/" (so "https://velkoran.net.example" does not pass).
bool auth_url_allowed(std::string_view auth_url);

// Repairs in place: memoryMb 0 → default_memory_mb; resolution 0 → 1920 × 1080; a blank
// serverAddress → the game server; an authUrl that auth_url_allowed refuses → the site's base
// address (an accepted one stays exactly as written); an empty scene → "heli".
void normalize_settings(Settings& settings);

// Deep copies, for taking records out of the lock.
inline Settings clone_settings(const Settings& s) { return s; }
inline UserTheme clone_user_theme(const UserTheme& t) { return t; }

// ---------------------------------------------------------------------------------------------
// JSON readers: the object form (members in any order, unknown ones skipped, duplicates and
// missing required members fail) or the positional form (an array in member order). A member
// missing from an object takes its default; a member that may be null takes none for null or
// absence.

Result<UserTheme> read_user_theme(const json::Value& v);
Result<Settings> read_settings(const json::Value& v);
Result<Skin> read_skin(const json::Value& v);
Result<BgRef> read_bg_ref(const json::Value& v);
Result<AuthState> read_auth_state(const json::Value& v);
Result<StoreShape> read_store_shape(const json::Value& v);

// ---------------------------------------------------------------------------------------------
// JSON writers: every member in record order, none as null. The writer decides compact or
// indented; an indented record is written at the writer's current nesting level.

void write_user_theme(const UserTheme& t, json::Writer& w);
void write_settings(const Settings& s, json::Writer& w);
void write_skin(const Skin& s, json::Writer& w);
void write_bg_ref(const BgRef& b, json::Writer& w);
void write_auth_state(const std::optional<AuthState>& a, json::Writer& w);  // null when none
void write_store_shape(const StoreShape& s, json::Writer& w);

// The text of launcher.json for `store`: indented by two spaces, no final line feed.
std::string store_file_text(const StoreShape& store);

// ---------------------------------------------------------------------------------------------
// launcher.json

// The application data folder joined with "launcher.json"; none when the shell cannot tell
// where the application data folder is.
std::optional<std::filesystem::path> launcher_json_path(const AppHandle& app);

// The largest launcher.json read (16 MiB, far more than any store holds).
inline constexpr std::uint64_t STORE_FILE_SIZE_LIMIT = 16'777'216;

// The longest text a command puts into the store: 64 KiB of UTF-8, far beyond any nick, path,
// address, token, line of JVM arguments or theme text in real use. A command that would store
// a longer one fails with text_too_long and changes nothing, so whatever a command stores reads
// back at the next start.
inline constexpr std::size_t STORE_TEXT_LIMIT = 65'536;

// The largest launcher.json the commands can build: 27 texts at STORE_TEXT_LIMIT (the eight
// texts of Settings, the fifteen of its theme, lastServer and the session's three) with every
// byte escaped to six ("\u0001"), and 4 KiB for the rest (member names, indentation, numbers,
// the skin choice, lastVersion). The skin choice's texts are made by the launcher itself, and
// no command adds to `backgrounds`.
inline constexpr std::uint64_t LARGEST_COMMAND_STORE = 27 * 6 * STORE_TEXT_LIMIT + 4096;
static_assert(LARGEST_COMMAND_STORE <= STORE_FILE_SIZE_LIMIT, "a store the commands build must read back");

// "Слишком длинное поле `{member}`: больше 65536 байт".
std::string text_too_long(std::string_view member);
// Fails with text_too_long(member) when `text` is longer than STORE_TEXT_LIMIT bytes.
Status check_store_text(std::string_view member, std::string_view text);
// Every text of the theme, named by `prefix` and the member's name ("userTheme.name").
Status check_user_theme_texts(const UserTheme& theme, std::string_view prefix = "");
// The texts of `next` (its theme's included) that differ from those of `before`: a text kept
// from a file an earlier version wrote never stops another change.
Status check_changed_settings_texts(const Settings& next, const Settings& before);
// The same for a theme that replaces `before` (null: none stored), named by `prefix` and the
// member's name.
Status check_changed_user_theme_texts(const UserTheme& next, const UserTheme* before, std::string_view prefix = "");
Status check_auth_state_texts(const AuthState& auth);

// Failure of a change that would make launcher.json longer than STORE_FILE_SIZE_LIMIT (only a
// store read from a file the commands did not build can come near it).
inline constexpr std::string_view kStoreTooLarge =
    "Изменение не сохранено: launcher.json стал бы больше 16777216 байт";

// The store at start-up: launcher.json read, or the empty store when it is missing, unreadable
// (a FIFO or a device is not waited on, a file over STORE_FILE_SIZE_LIMIT not read), not UTF-8
// or not a StoreShape; then an empty lastVersion becomes "1.21.1" and the settings are
// repaired. Writes nothing but removes the temporary files of saves that a kill cut short. When
// a launcher.json exists but does not load, the first save_store to it first keeps a copy of it
// as launcher.json.bak, or moves it there when it cannot be read.
StoreShape load_store(const AppHandle& app);
StoreShape load_store_file(const std::filesystem::path& path);
// launcher.json as it stands, without the repairs and clean-ups of a start (what another
// launcher on the same folder saved last); none when it cannot be read as a StoreShape.
std::optional<StoreShape> read_store_file(const std::filesystem::path& path);

// Writes `store` to `path` (creating its folder): the whole file through a temporary file that
// is flushed and renamed over it, mode 0600 (it holds the session token). A file without write
// permission is left alone, and a text longer than STORE_FILE_SIZE_LIMIT is not written ("File
// too large (os error 27)"), so the file never grows past what the next start reads. Callers
// may ignore the result: the change then lives in memory.
Status save_store(const std::filesystem::path& path, const StoreShape& store);

// The store lock rule. A reader locks, copies what it needs and unlocks (state.store.with or
// state.store.copy()). A change goes through change_store: `change` runs under the lock and
// launcher.json is rewritten before the lock is released, so the file always equals the record.
// A change that would make the file longer than STORE_FILE_SIZE_LIMIT is not made: the record
// and the file stay as they were and the answer is kStoreTooLarge. A failed write is not
// reported (the change lives in memory). Nothing slow (HTTP, dialogs, copies) may run inside
// `change`.
Status change_store(const AppHandle& app, AppState& state, const std::function<void(StoreShape&)>& change);
// change_store for a change that may refuse itself after looking at the stored record: a
// failure of `change` leaves the record and launcher.json as they were (nothing is written) and
// is the answer.
Status try_change_store(const AppHandle& app, AppState& state, const std::function<Status(StoreShape&)>& change);

// ---------------------------------------------------------------------------------------------
// Commands

// store_get: a copy of the whole store (the session token included); write it with
// write_store_shape on a compact writer.
Result<StoreShape> store_get(AppHandle& app, AppState& state);

// store_set_settings: merges the members of an object `patch` over the stored settings, reads
// the result as Settings, repairs it and stores it. A patch that does not read (a wrong type
// anywhere, an incomplete theme) is dropped whole, silently; a patch that is not an object
// changes nothing. launcher.json is written in every case. Answers the settings now stored.
// A patch that brings a text longer than STORE_TEXT_LIMIT fails with text_too_long (the
// member's name, "userTheme.name" for a theme's) and changes and writes nothing.
// While `game_folder_in_use` (a launch is prepared or the game runs), a gameDir that would change
// the folder in use is left as stored and the rest of the patch applies.
Result<Settings> store_set_settings(AppHandle& app, AppState& state, const json::Value& patch,
                                    bool game_folder_in_use = false);

// app_set_last_server: stores `id` unchanged as lastServer. Answers null; an `id` longer than
// STORE_TEXT_LIMIT fails with text_too_long("id") and changes nothing.
Status app_set_last_server(AppHandle& app, AppState& state, const std::string& id);

}  // namespace vk
