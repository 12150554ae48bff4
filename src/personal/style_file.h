#pragma once
// Style files (".vkstyle"): one colour theme and optionally its background picture, carried
// from one launcher to another. theme_export writes the theme in use into a file the player
// names; theme_import reads one back, applies its theme and unpacks its picture as an own
// background.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "personal/backgrounds.h"
#include "personal/themes.h"
#include "services/store.h"

namespace vk {

class AppHandle;
struct AppState;

// What an import reads from a style file; every member may be absent.
struct VkStyle {
    std::optional<std::string> name;
    std::optional<std::string> author;
    std::optional<std::string> background;  // a data URL
    std::optional<std::map<std::string, std::string>> colors;
    bool operator==(const VkStyle&) const = default;
};

inline constexpr std::string_view kStyleExtension = "vkstyle";
inline constexpr std::string_view kStyleFilterName = "Velkoran Style";
inline constexpr std::string_view kDefaultStyleName = "Моя тема";
inline constexpr std::string_view kDefaultStyleAuthor = "неизвестный";
inline constexpr std::string_view kImportCancelled = "Импорт отменён";
inline constexpr std::string_view kExportCancelled = "Сохранение отменено";
inline constexpr std::string_view kNotALocalPath = "Некорректный путь";
inline constexpr std::string_view kNoUserTheme = "Пользовательская тема не задана — создайте её в Workshop";

// Room in a style file for everything but the picture's Base64: the members and the data
// URL's type (1 MiB), and the fourteen theme texts written (name, author, twelve colours) at
// STORE_TEXT_LIMIT with every byte escaped to six, so every theme the store takes exports with
// any background the page shows.
inline constexpr std::uint64_t STYLE_RECORD_MARGIN = 1'048'576 + 14 * 6 * STORE_TEXT_LIMIT;
// The largest style file: the Base64 of a background of BACKGROUND_SIZE_LIMIT bytes and the
// record around it. Import reads files up to this size and export writes none larger, so every
// exported file can be imported.
inline constexpr std::uint64_t STYLE_FILE_SIZE_LIMIT = (BACKGROUND_SIZE_LIMIT + 2) / 3 * 4 + STYLE_RECORD_MARGIN;

// The style file's text: {"format": 1, "name", "author", "colors" (the twelve colours in
// UserTheme order), "background" (a data URL or null)}, indented by two spaces, no final line
// feed. The theme's bgId is not written.
std::string style_file_text(const UserTheme& theme, const std::optional<std::string>& background_data_url);

// Reads a style file's text: an object of the four members (others skipped, a repeated one
// fails) or an array of the four values in member order; within "colors" a repeated key keeps
// its last value. Failures carry the reader's position.
Result<VkStyle> read_vk_style(std::string_view text);

// The theme a style brings: name "Моя тема" and author "неизвестный" when absent, each colour
// from "colors" under its own key or empty, no background id.
UserTheme theme_from_style(const VkStyle& style);

// "{name}.vkstyle" with every " " and "/" of the name turned into "_".
std::string proposed_style_file_name(std::string_view theme_name);

// theme_export: writes the theme in use and the chosen background's picture (embedded as
// "data:{type};base64,…" with the type of its extension; null when it is not a regular file of
// at most BACKGROUND_SIZE_LIMIT bytes) to the file the player names in the save dialog;
// answers the path as text. Fails before the dialog, so that every file written imports: with
// text_too_long for a theme text the file carries (all but bgId) longer than STORE_TEXT_LIMIT
// (kept from an earlier version), and with "File too large (os error 27)" for a text over
// STYLE_FILE_SIZE_LIMIT bytes.
Result<std::string> theme_export(AppHandle& app, AppState& state);

// Failure of an import whose picture is larger than BACKGROUND_SIZE_LIMIT: the page would never
// show it.
inline constexpr std::string_view kStyleBackgroundTooLarge =
    "Фон в файле стиля больше 52428800 байт: лаунчер не сможет его показать";

// theme_import: reads the style file the player picks (a regular file of at most
// STYLE_FILE_SIZE_LIMIT bytes, else "File too large (os error 27)"), stores its theme and, when
// it carries a decodable picture, writes it as "theme-{ms}{extension}" into the backgrounds
// folder (the extension of the data URL's type, ".png" for an unknown one) and chooses it.
// Fails before anything is written or stored with text_too_long for a theme text longer than
// STORE_TEXT_LIMIT and with kStyleBackgroundTooLarge for a picture the page would not show.
Result<ThemeChoice> import_style(AppHandle& app, AppState& state);

}  // namespace vk
