/*
 * Serves the stored colour theme and data-URL decoding. theme_get clones the theme inside the
 * store's lock; theme_set checks and stores a clone through try_change_store, so a refused text
 * leaves the store as it was; theme_reset clears it through change_store. data_url_bytes decodes
 * the slice that data_url_piece cuts out.
 */
#include "personal/themes.h"

#include "common/base64.h"
#include "services/app_state.h"

namespace vk {

void write_theme_choice(const ThemeChoice& choice, json::Writer& w) {
    w.begin_object().member("theme", choice.theme, write_user_theme).member("backgroundId", choice.backgroundId).end_object();
}

Result<UserTheme> read_user_theme_arg(const json::Value& v) { return read_user_theme(v); }

std::optional<UserTheme> theme_get(AppHandle&, AppState& state) {
    return state.store.with([](StoreShape& s) -> std::optional<UserTheme> {
        if (!s.settings.userTheme) return std::nullopt;
        return clone_user_theme(*s.settings.userTheme);
    });
}

Result<UserTheme> theme_set(AppHandle& app, AppState& state, const UserTheme& theme) {
    const std::optional<std::string> bg_id = theme.bgId;
    Status stored = try_change_store(app, state, [&](StoreShape& s) -> Status {
        // The editor sends back the stored theme with the player's change: a text an earlier
        // version kept counts only when it changes, as in a settings patch.
        const UserTheme* before = s.settings.userTheme ? &*s.settings.userTheme : nullptr;
        // Checked before the assignments below, so returning a failure here leaves both the theme
        // and backgroundId untouched.
        if (Status texts = check_changed_user_theme_texts(theme, before); !texts) return texts;
        s.settings.userTheme = clone_user_theme(theme);
        if (bg_id) s.settings.backgroundId = *bg_id;
        return {};
    });
    if (!stored) return Err(stored.error());
    return theme;
}

void theme_reset(AppHandle& app, AppState& state) {
    change_store(app, state, [](StoreShape& s) { s.settings.userTheme.reset(); });
}

std::optional<std::string_view> data_url_piece(std::string_view data_url) {
    const auto first = data_url.find(',');
    // Without a comma there is no payload at all, rather than an empty one.
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view rest = data_url.substr(first + 1);
    // For "data:image/png;base64,QUJD" this gives "QUJD"; for "x,QUJD,tail" it gives "QUJD", since
    // rest.find(',') stops the slice.
    return rest.substr(0, rest.find(','));
}

std::optional<std::string> data_url_bytes(std::string_view data_url) {
    auto piece = data_url_piece(data_url);
    if (!piece) return std::nullopt;
    return base64::decode(*piece);
}

}  // namespace vk
