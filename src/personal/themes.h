#pragma once
// The colour theme in use (Settings.userTheme): reading, replacing and clearing it, the reply
// that names a theme together with the background it brought, and the data-URL piece that
// style files, workshop previews and skin pictures carry their bytes in.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "services/store.h"

namespace vk {

class AppHandle;
struct AppState;

// The answer of theme_import and workshop_install: the theme now in use and the id of the
// background picture that came with it (none when no picture came).
struct ThemeChoice {
    UserTheme theme;
    std::optional<std::string> backgroundId;
    bool operator==(const ThemeChoice&) const = default;
};

// Compact {"theme": …, "backgroundId": text or null}.
void write_theme_choice(const ThemeChoice& choice, json::Writer& w);

// The reader of a theme sent by the page (theme_set's "theme", the theme of a published
// workshop item): the UserTheme rules, other members dropped.
Result<UserTheme> read_user_theme_arg(const json::Value& v);

// theme_get: a copy of the stored theme, or none.
std::optional<UserTheme> theme_get(AppHandle& app, AppState& state);

// theme_set: stores `theme`; a theme that names a background (bgId present, the empty text
// too) also makes it the chosen background. launcher.json is rewritten under the lock. Answers
// the theme as received. A theme with a text longer than STORE_TEXT_LIMIT fails with
// text_too_long (the member's name) and changes nothing, writing nothing; a text equal to the
// stored theme's (one an earlier version kept) is not measured.
Result<UserTheme> theme_set(AppHandle& app, AppState& state, const UserTheme& theme);

// theme_reset: no theme in use; the chosen background stays. launcher.json is rewritten.
void theme_reset(AppHandle& app, AppState& state);

// The text between a data URL's first "," and the next "," (or its end); none without a ",".
// The part before the first "," is not looked at.
std::optional<std::string_view> data_url_piece(std::string_view data_url);

// data_url_piece decoded as strict standard Base64; none when there is no piece or it does
// not decode.
std::optional<std::string> data_url_bytes(std::string_view data_url);

}  // namespace vk
