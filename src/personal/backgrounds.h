#pragma once
// Backgrounds of the main view: the two folders they live in (the resources folder's
// "backgrounds", shipped beside the program and never written; the application data folder's
// "backgrounds", the player's own, where the two pictures compiled into the program are
// unpacked), the listing the page sees, the four background commands and the one pass over the
// CDN's background catalogue made at every start.
//
// Nothing here takes the store's lock or writes launcher.json. Every failure is silent: the
// commands answer null or the current list instead.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

extern "C" const unsigned char vk_builtin_backgrounds_zip[];
extern "C" const std::size_t vk_builtin_backgrounds_zip_size;

namespace vk {

class AppHandle;

// The ZIP archive of the two pictures compiled into the program ("sunrise.png", "sunset.png").
// Read it from functions, not from other static initialisers.
inline const std::string_view BUILTIN_BACKGROUNDS_ZIP{reinterpret_cast<const char*>(vk_builtin_backgrounds_zip),
                                                      vk_builtin_backgrounds_zip_size};

// Files that earlier versions unpacked into the user folder; removed whenever they appear there.
inline constexpr std::array<std::string_view, 16> LEGACY_BACKGROUND_FILES = {
    "aurora.png", "autumn.png", "birch.png",     "canyon.png", "city.png",  "desert.png",
    "forest.png", "lake.png",   "meadow.png",    "mountains.png", "ruins.png", "space.png",
    "storm.png",  "swamp.png",  "volcano.png",   "winter.png"};

// The seven background file kinds, tested on the lower-cased name in this order.
inline constexpr std::array<std::string_view, 7> BACKGROUND_EXTENSIONS = {".png",  ".jpg", ".jpeg", ".webp",
                                                                          ".gif",  ".mp4", ".webm"};

// The largest file added or handed to the page as a data URL (50 MiB; this size itself passes).
inline constexpr std::uint64_t BACKGROUND_SIZE_LIMIT = 52'428'800;

// The picker's one filter.
inline constexpr std::string_view BACKGROUND_FILTER_NAME = "Изображения и видео";

// One background as the page sees it.
struct BackgroundEntry {
    std::string id;        // "b:" (resources folder) or "u:" (user folder) + the file name
    std::string name;      // the stem with "-" and "_" turned into blanks
    std::string file;      // the folder joined with the file name, as text
    bool builtin = false;  // true for the resources folder's entries
    std::string category;  // "Город", "Природа", "Пустоши", "Космос" or "Свои"
    bool operator==(const BackgroundEntry&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Folders and listing

// The application data folder joined with "backgrounds" (not created); none without an
// application data folder.
std::optional<std::filesystem::path> backgrounds_dir(const AppHandle& app);

// Creates the user folder, removes LEGACY_BACKGROUND_FILES from it, unpacks each picture of
// BUILTIN_BACKGROUNDS_ZIP whose file is missing or has another length than the picture, then
// creates the skins folder and writes skins/default.png when it is missing. Best effort: every
// failure is ignored. Runs at start-up, before every listing and before every skin reading.
void ensure_builtin_backgrounds(const AppHandle& app);

// Unpacks the entries of a ZIP archive held in memory into `folder`, leaving alone each file
// whose length already equals its entry's (content not compared). Entries that cannot be read
// (encrypted, an unsupported method, a damaged header or CRC), folder entries and names that are
// absolute, hold NUL or climb out with ".." are skipped. Each file is written whole through a
// temporary file (a link in its place is replaced, never written through). Failures are ignored.
void unpack_background_archive(std::string_view zip, const std::filesystem::path& folder);

// True when the name, lower-cased, ends with one of BACKGROUND_EXTENSIONS.
bool is_background_file_name(std::string_view name);

// One step through a folder's listing: the next entry's file name, an entry the system could
// not read, or the end.
struct ListingStep {
    enum class Kind { name, unreadable, end };
    Kind kind = Kind::end;
    std::filesystem::path name;  // for Kind::name
};

// The next name `listing` yields whose kind is a background's (the entry's own kind, file or
// folder, is not looked at); entries that cannot be read are passed over. None at the end.
std::optional<std::filesystem::path> next_background_file(const std::function<ListingStep()>& listing);

// The name up to its last ".", trailing dots removed: "my.photo.png" → "my.photo", "a..png" → "a",
// ".png" and names without a dot → "".
std::string background_stem(std::string_view file_name);

// The category of a stem (compared exactly, before any "-"/"_" replacement).
std::string_view background_category(std::string_view stem);

// The entries of the two folders: the built-in folder's (ids "b:") first, then the user
// folder's ("u:"), each group sorted by the bytes of the name; a name already listed from the
// built-in folder is skipped in the user folder. A folder that is absent or unreadable lists
// nothing. Files whose name is no background kind are left out.
std::vector<BackgroundEntry> list_background_folders(const std::optional<std::filesystem::path>& builtin_folder,
                                                     const std::optional<std::filesystem::path>& user_folder);

// ensure_builtin_backgrounds, then the entries of resources_dir/backgrounds and backgrounds_dir.
std::vector<BackgroundEntry> list_backgrounds(const AppHandle& app);

// One compact object {id, name, file, builtin, category}.
void write_background_entry(const BackgroundEntry& entry, json::Writer& w);
// A compact JSON array of entries ("[]" when empty).
std::string backgrounds_json(const std::vector<BackgroundEntry>& entries);

// The first entry whose `file` text ends with `file_name` (a plain byte suffix), or none.
std::optional<BackgroundEntry> find_background_by_file(std::vector<BackgroundEntry> entries,
                                                       std::string_view file_name);

// ---------------------------------------------------------------------------------------------
// The commands and what they are built from

// The data URL media type chosen by the end of the lower-cased path text ("image/png" for
// anything unknown).
std::string_view background_mime_type(std::string_view path_text);

// The background extension for a media type, the reverse of background_mime_type: ".png",
// ".jpg", ".webp", ".gif", ".mp4" or ".webm" (compared ignoring ASCII case); ".png" for any
// other type.
std::string_view background_extension_for_type(std::string_view media_type);

// The media type a data URL names: the text between "data:" and the first ";" or "," (empty
// when the URL does not start with "data:" or has no ",").
std::string data_url_media_type(std::string_view data_url);

// "{millis}-{picked name}" with every character that is neither alphanumeric (Unicode letters
// and digits, Cyrillic included) nor "-", "." or "_" turned into one "_".
std::string added_background_name(std::uint64_t millis, std::string_view picked_name);

// "data:{type};base64,{content}" of the file at `path` when its canonical path lies inside one
// of `roots` (component by component, each root canonicalised; a root that cannot be resolved
// drops out) and it is a regular file of at most BACKGROUND_SIZE_LIMIT bytes; none otherwise.
std::optional<std::string> background_data_url_within(const std::string& path,
                                                      const std::vector<std::filesystem::path>& roots);

// backgrounds_list: list_backgrounds.
std::vector<BackgroundEntry> backgrounds_list(const AppHandle& app);

// backgrounds_add: asks for a picture or video with the native picker and copies it into the
// user folder under added_background_name; answers its entry, or none on a cancel, a pick that
// is no local regular file, a file over the size limit, a name without a background kind or a
// failed copy. The copy appears whole or not at all.
std::optional<BackgroundEntry> backgrounds_add(AppHandle& app);

// backgrounds_remove: deletes the listed entry with that id when its file really lies in the
// user folder (a link there is deleted as a link; "b:" entries and links leading out are kept);
// answers the list afterwards, in which the two compiled-in pictures are always back.
std::vector<BackgroundEntry> backgrounds_remove(const AppHandle& app, std::string_view id);

// background_get_data_url: background_data_url_within the resources folder (all of it) and the
// user folder.
std::optional<std::string> background_get_data_url(const AppHandle& app, const std::string& path);

// ---------------------------------------------------------------------------------------------
// The background catalogue

// One pass over CDN_BASE_URL + "/backgrounds/manifest.json?t={seconds}" (12 s): every listed
// file that is missing from `folder`, or whose SHA-256 differs from the catalogue's, is
// downloaded into it, one after the other, through a ".part" file, and replaces the old file
// only when its content matches the catalogue's digest (when one is given). A destination that
// is not a regular file (a FIFO, a folder) is left alone unopened. A failure in the catalogue
// ends the pass; a failure in an entry skips that entry. Blocking; owns its arguments.
void sync_backgrounds_into(std::filesystem::path folder);

// sync_backgrounds_into(backgrounds_dir(app)); nothing without an application data folder.
void sync_backgrounds(const AppHandle& app);

// Starts sync_backgrounds on a detached thread of its own (never joined). Throws
// std::system_error when the system refuses to create the thread.
void start_background_sync(const AppHandle& app);

}  // namespace vk
