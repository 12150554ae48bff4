#include "personal/style_file.h"

#include <algorithm>
#include <cerrno>

#include "common/app_handle.h"
#include "common/base64.h"
#include "common/files.h"
#include "common/unicode.h"
#include "personal/backgrounds.h"
#include "services/app_state.h"
#include "services/folders.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

struct ColorSlot {
    const char* key;
    std::string UserTheme::*member;
};

// The twelve colours in the order the file writes them.
constexpr ColorSlot kColors[] = {
    {"bg", &UserTheme::bg},         {"panel", &UserTheme::panel},         {"panel2", &UserTheme::panel2},
    {"line", &UserTheme::line},     {"line2", &UserTheme::line2},         {"line3", &UserTheme::line3},
    {"chip", &UserTheme::chip},     {"chipHover", &UserTheme::chipHover}, {"accent", &UserTheme::accent},
    {"accentHover", &UserTheme::accentHover}, {"accentSoft", &UserTheme::accentSoft}, {"cyan", &UserTheme::cyan},
};

Result<std::map<std::string, std::string>> read_colors(const json::Value& v) {
    if (!v.is_object()) return json::invalid_type(v, "a map");
    std::map<std::string, std::string> colors;
    for (const json::Member& m : v.members()) {
        auto text = json::read_string(m.value);
        if (!text) return Err(text.error());
        colors[m.key] = std::move(text).value();
    }
    return colors;
}

FileFilter style_filter() { return {std::string(kStyleFilterName), {std::string(kStyleExtension)}}; }

}  // namespace

std::string style_file_text(const UserTheme& theme, const std::optional<std::string>& background_data_url) {
    return json::written(
        [&](json::Writer& w) {
            w.begin_object().member("format", 1u).member("name", theme.name).member("author", theme.author);
            w.key("colors").begin_object();
            for (const auto& slot : kColors) w.member(slot.key, theme.*slot.member);
            w.end_object();
            w.member("background", background_data_url).end_object();
        },
        true);
}

Result<VkStyle> read_vk_style(std::string_view text) {
    return json::read_text(text, [](const json::Value& v) {
        VkStyle style;
        json::Record r("VkStyle");
        r.optional("name", style.name)
            .optional("author", style.author)
            .optional("background", style.background)
            .optional("colors", style.colors, read_colors);
        return r.read(v, style);
    });
}

UserTheme theme_from_style(const VkStyle& style) {
    UserTheme theme;
    theme.name = style.name.value_or(std::string(kDefaultStyleName));
    theme.author = style.author.value_or(std::string(kDefaultStyleAuthor));
    if (style.colors) {
        for (const auto& slot : kColors) {
            if (auto it = style.colors->find(slot.key); it != style.colors->end()) theme.*slot.member = it->second;
        }
    }
    return theme;
}

std::string proposed_style_file_name(std::string_view theme_name) {
    std::string name(theme_name);
    std::replace(name.begin(), name.end(), ' ', '_');
    std::replace(name.begin(), name.end(), '/', '_');
    return name + "." + std::string(kStyleExtension);
}

Result<std::string> theme_export(AppHandle& app, AppState& state) {
    auto theme = state.store.with([](StoreShape& s) -> std::optional<UserTheme> {
        if (!s.settings.userTheme) return std::nullopt;
        return clone_user_theme(*s.settings.userTheme);
    });
    if (!theme) return Err(std::string(kNoUserTheme));
    // A theme an earlier version kept with longer texts than import takes would make a file
    // that cannot come back; the file carries no bgId, so that one does not count.
    UserTheme carried = clone_user_theme(*theme);
    carried.bgId.reset();
    if (Status texts = check_user_theme_texts(carried); !texts) return Err(texts.error());
    const std::string background_id = state.store.with([](StoreShape& s) { return s.settings.backgroundId; });

    std::optional<std::string> background;
    const auto entries = list_backgrounds(app);
    const auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == background_id; });
    if (entry != entries.end()) {
        // Under its own type, so a JPEG or a video comes back as what it is; a file the page
        // could not show (not a regular file, or over the size limit) is left out.
        if (auto bytes = read_regular_file(fs::path(entry->file), BACKGROUND_SIZE_LIMIT)) {
            background = "data:" + std::string(background_mime_type(entry->file)) + ";base64," + base64::encode(*bytes);
        }
    }
    const std::string text = style_file_text(*theme, background);
    background.reset();
    // Import would refuse it.
    if (text.size() > STYLE_FILE_SIZE_LIMIT) return Err(errno_text(EFBIG));

    auto pick = app.save_file(style_filter(), proposed_style_file_name(theme->name));
    if (!pick) return Err(std::string(kExportCancelled));
    if (!pick->path || pick->path->empty()) return Err(std::string(kNotALocalPath));
    // Through a temporary file: a failed write leaves the chosen file as it was, not cut short.
    // A file that is replaced keeps its permission bits.
    if (Status written = write_file_keeping_mode(*pick->path, text); !written) return Err(written.error());
    return path_text(*pick->path);
}

Result<ThemeChoice> import_style(AppHandle& app, AppState& state) {
    auto pick = app.pick_file(style_filter());
    if (!pick) return Err(std::string(kImportCancelled));
    if (!pick->path || pick->path->empty()) return Err(std::string(kNotALocalPath));

    auto text = read_regular_file(*pick->path, STYLE_FILE_SIZE_LIMIT);
    if (!text) return Err(text.error());
    if (!unicode::is_valid_utf8(*text)) return Err("stream did not contain valid UTF-8");
    auto style = read_vk_style(*text);
    if (!style) return Err(style.error());
    text->clear();

    const UserTheme theme = theme_from_style(*style);
    if (Status s = check_user_theme_texts(theme); !s) return Err(s.error());
    std::optional<std::string> picture_id;
    std::optional<fs::path> picture;
    if (style->background) {
        if (auto bytes = data_url_bytes(*style->background)) {
            // Stored and chosen, it would stay a blank tile: the page is never given it.
            if (bytes->size() > BACKGROUND_SIZE_LIMIT) return Err(std::string(kStyleBackgroundTooLarge));
            std::optional<fs::path> dir = backgrounds_dir(app);
            if (!dir) return Err("no application data folder");
            (void)create_dir_all(*dir);
            // The picture keeps its kind: the data URL's type gives the extension the listing
            // and the data URLs go by.
            const std::string name = "theme-" + std::to_string(now_millis()) +
                                     std::string(background_extension_for_type(data_url_media_type(*style->background)));
            if (Status written = write_file_atomic(*dir / name, *bytes, 0644); !written) return Err(written.error());
            picture_id = "u:" + name;
            picture = *dir / name;
        }
    }

    Status stored = change_store(app, state, [&](StoreShape& s) {
        s.settings.userTheme = theme;
        if (picture_id) s.settings.backgroundId = *picture_id;
    });
    if (!stored) {
        std::error_code ec;
        if (picture) fs::remove(*picture, ec);  // not chosen, so not kept either
        return Err(stored.error());
    }
    return ThemeChoice{theme, picture_id};
}

}  // namespace vk
