#pragma once
// The local theme workshop: its items in workshop.json (application data folder), the three
// team themes that fill a missing file, and the five workshop commands. Nothing is fetched
// from or sent to a server. Only command handlers (main thread, one at a time) touch the file.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "personal/themes.h"
#include "services/store.h"

namespace vk {

class AppHandle;
struct AppState;

struct WorkshopItem {
    std::string id;
    std::string title;
    std::string author;
    std::string description;
    UserTheme theme;
    std::optional<std::string> preview;  // a data URL; installing makes it a background
    std::uint64_t likes = 0;
    std::uint64_t downloads = 0;
    std::uint64_t created = 0;  // milliseconds since the Unix epoch
    bool installed = false;
    bool liked = false;
    bool operator==(const WorkshopItem&) const = default;
};

// One team theme as the first content of a fresh workshop: id, title (also the theme's name),
// description and the twelve colours in UserTheme order.
struct TeamTheme {
    std::string_view id;
    std::string_view title;
    std::string_view description;
    std::array<std::string_view, 12> colors;  // bg … cyan
};

inline constexpr std::string_view kTeamAuthor = "Velkoran Team";

inline constexpr std::array<TeamTheme, 3> TEAM_THEMES = {{
    {"w-team-amber", "Amber Create", "Латунь и тёплое железо — дух Create.",
     {"#100d0a", "#16120d", "#1b1611", "#282017", "#33291d", "#403425", "#1a150f", "#241d14", "#c4963e", "#d6a54a",
      "rgba(196,150,62,0.16)", "#d8b464"}},
    {"w-team-aurora", "Aurora Night", "Холодное сияние для ночного вайба.",
     {"#060a12", "#0a0e18", "#0d1220", "#161c2c", "#1d2537", "#273142", "#111726", "#18202f", "#3d6cf0", "#4d7cf8",
      "rgba(61,108,240,0.16)", "#4fc3e8"}},
    {"w-team-neon", "Neon City", "Розовый неон ночного города.",
     {"#080b12", "#0b0f18", "#0e131e", "#171e2b", "#1f2836", "#2a3546", "#121824", "#1a2231", "#e0417f", "#ee4f8d",
      "rgba(224,65,127,0.16)", "#45c7f0"}},
}};

// A team item: author "Velkoran Team", no preview, no likes or downloads, created now, not
// installed, not liked.
WorkshopItem builtin_workshop_item(std::string_view id, std::string_view title, std::string_view description,
                                   UserTheme theme);
// The theme of a TEAM_THEMES row: name = title, author "Velkoran Team", no background.
UserTheme team_theme(const TeamTheme& row);

// Reads one item (object or positional form): every member required but `preview` (null or
// absent: none) and `liked` (absent: false); counters are non-negative 64-bit integers.
Result<WorkshopItem> read_workshop_item(const json::Value& v);
// Compact or indented by the writer; `preview` none as null.
void write_workshop_item(const WorkshopItem& item, json::Writer& w);
// The text of workshop.json: the list indented by two spaces, "[]" when empty, no final line
// feed.
std::string workshop_file_text(const std::vector<WorkshopItem>& items);

// The application data folder joined with "workshop.json"; none without that folder.
std::optional<std::filesystem::path> workshop_file_path(const AppHandle& app);

// The largest workshop.json read (50 MiB). Every save stays within it: a publish that could
// take the file past it is refused, and likes and installs cannot (see
// largest_workshop_file_size).
inline constexpr std::uint64_t WORKSHOP_FILE_SIZE_LIMIT = 52'428'800;

// The length of workshop_file_text(items) once likes and installs have run every counter up
// to its largest (20 digits) and cleared every mark ("false" is one byte longer than "true"):
// the most the items can ever take in the file.
std::uint64_t largest_workshop_file_size(const std::vector<WorkshopItem>& items);

// Failure of a publish that could take workshop.json past WORKSHOP_FILE_SIZE_LIMIT.
inline constexpr std::string_view kWorkshopFull =
    "Работа не опубликована: workshop.json стал бы больше 52428800 байт";

// The items of workshop.json in file order. A file that cannot be read (missing, unreadable,
// not UTF-8, not a regular file, larger than WORKSHOP_FILE_SIZE_LIMIT) gives the three team
// themes, which are saved; a file that does not read as a list of items gives the empty list
// and is left as it is. Never fails.
std::vector<WorkshopItem> load_workshop(AppHandle& app);

// Writes the whole list to workshop.json (through a temporary file) and creates the empty
// "workshop" folder beside it. A workshop.json that does not load is first kept as
// workshop.json.bak, so the items it held can still be recovered. A text longer than
// WORKSHOP_FILE_SIZE_LIMIT is not written (the file stays as the next load reads it). Failures
// are ignored.
void save_workshop(AppHandle& app, const std::vector<WorkshopItem>& items);

// ---------------------------------------------------------------------------------------------
// Commands. An item matches an id when its id is byte for byte equal to it.

// workshop_list: the list, with the installed mark kept on the first marked item only (saved
// only when a mark was cleared).
std::vector<WorkshopItem> workshop_list(AppHandle& app);

// workshop_publish: appends `item` with id "w-{ms}", created now and, when no nickname is
// stored, author "Игрок"; answers the item as stored. Fails, writing nothing, with
// text_too_long ("theme.name", …) for a theme that theme_set would refuse (installing it must
// not fail), and with kWorkshopFull when the list with the item could grow past
// WORKSHOP_FILE_SIZE_LIMIT.
Result<WorkshopItem> workshop_publish(AppHandle& app, AppState& state, WorkshopItem item);

// workshop_install: the first matching item's theme becomes the theme in use; its preview,
// when it decodes and can be written, becomes "workshop-{ms}{extension}" (the extension of the
// preview's type, ".png" for an unknown one) in the backgrounds folder and the chosen
// background (else the theme's bgId when present). Marks the matching items
// installed (each download counted) and every other item not. Fails with "Работа не найдена",
// and, changing nothing, with text_too_long for a theme with a text longer than
// STORE_TEXT_LIMIT (a file the launcher did not write) and with kStoreTooLarge when the store
// cannot take the theme (the picture written for it is removed again).
Result<ThemeChoice> workshop_install(AppHandle& app, AppState& state, const std::string& id);

// workshop_uninstall: clears the mark of the matching items and the theme in use.
void workshop_uninstall(AppHandle& app, AppState& state, const std::string& id);

// workshop_like: flips `liked` of the matching items and counts the like (never below 0);
// answers the whole list.
std::vector<WorkshopItem> workshop_like(AppHandle& app, const std::string& id);

}  // namespace vk
