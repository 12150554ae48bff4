#include "personal/workshop.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "common/app_handle.h"
#include "common/files.h"
#include "common/unicode.h"
#include "personal/backgrounds.h"
#include "services/app_state.h"
#include "services/folders.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

// Counters saturate: a like or an install never wraps a counter round to zero.
std::uint64_t plus_one(std::uint64_t n) { return n == kMaxCount ? n : n + 1; }

Result<std::vector<WorkshopItem>> parse_workshop_text(std::string_view text) {
    return json::read_text(text, [](const json::Value& v) { return json::read_list(v, read_workshop_item); });
}

// A workshop.json that exists but does not load is about to be replaced: its bytes go to
// workshop.json.bak first (or the file itself, when it cannot be read), so the items a broken
// or foreign file held are not lost with it.
void keep_unloadable_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    auto text = read_regular_file(path, WORKSHOP_FILE_SIZE_LIMIT);
    if (text && unicode::is_valid_utf8(*text) && parse_workshop_text(*text)) return;
    fs::path bak = path;
    bak += ".bak";
    if (text) {
        (void)write_file_atomic(bak, *text, 0644);
    } else {
        fs::rename(path, bak, ec);
    }
}

}  // namespace

UserTheme team_theme(const TeamTheme& row) {
    UserTheme t;
    t.name = std::string(row.title);
    t.author = std::string(kTeamAuthor);
    std::string* colors[] = {&t.bg,   &t.panel,     &t.panel2, &t.line,        &t.line2,      &t.line3,
                             &t.chip, &t.chipHover, &t.accent, &t.accentHover, &t.accentSoft, &t.cyan};
    for (std::size_t i = 0; i < row.colors.size(); ++i) *colors[i] = std::string(row.colors[i]);
    return t;
}

WorkshopItem builtin_workshop_item(std::string_view id, std::string_view title, std::string_view description,
                                   UserTheme theme) {
    WorkshopItem item;
    item.id = std::string(id);
    item.title = std::string(title);
    item.author = std::string(kTeamAuthor);
    item.description = std::string(description);
    item.theme = std::move(theme);
    item.created = now_millis();
    return item;
}

Result<WorkshopItem> read_workshop_item(const json::Value& v) {
    WorkshopItem item;
    json::Record r("WorkshopItem");
    r.required("id", item.id)
        .required("title", item.title)
        .required("author", item.author)
        .required("description", item.description)
        .required("theme", item.theme, read_user_theme_arg)
        .optional("preview", item.preview)
        .required("likes", item.likes)
        .required("downloads", item.downloads)
        .required("created", item.created)
        .required("installed", item.installed)
        .defaulted("liked", item.liked, false);
    return r.read(v, item);
}

void write_workshop_item(const WorkshopItem& item, json::Writer& w) {
    w.begin_object()
        .member("id", item.id)
        .member("title", item.title)
        .member("author", item.author)
        .member("description", item.description)
        .member("theme", item.theme, write_user_theme)
        .member("preview", item.preview)
        .member("likes", item.likes)
        .member("downloads", item.downloads)
        .member("created", item.created)
        .member("installed", item.installed)
        .member("liked", item.liked)
        .end_object();
}

std::string workshop_file_text(const std::vector<WorkshopItem>& items) {
    return json::written(
        [&](json::Writer& w) {
            w.begin_array();
            for (const auto& item : items) write_workshop_item(item, w);
            w.end_array();
        },
        true);
}

std::uint64_t largest_workshop_file_size(const std::vector<WorkshopItem>& items) {
    constexpr std::uint64_t kLongestCount = 20;  // the digits of the largest 64-bit counter
    std::uint64_t size = workshop_file_text(items).size();
    for (const auto& item : items) {
        size += kLongestCount - std::to_string(item.likes).size();
        size += kLongestCount - std::to_string(item.downloads).size();
        size += (item.installed ? 1 : 0) + (item.liked ? 1 : 0);
    }
    return size;
}

std::optional<fs::path> workshop_file_path(const AppHandle& app) {
    auto dir = app.app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "workshop.json";
}

std::vector<WorkshopItem> load_workshop(AppHandle& app) {
    const auto path = workshop_file_path(app);
    // Bounded and refused unless regular: a FIFO here would hang the window, a huge file
    // would be held several times over while it is parsed.
    auto text = path ? read_regular_file(*path, WORKSHOP_FILE_SIZE_LIMIT)
                     : Result<std::string>(Err("no application data folder"));
    if (!text || !unicode::is_valid_utf8(*text)) {
        std::vector<WorkshopItem> seeded;
        for (const auto& row : TEAM_THEMES)
            seeded.push_back(builtin_workshop_item(row.id, row.title, row.description, team_theme(row)));
        save_workshop(app, seeded);
        return seeded;
    }
    auto items = parse_workshop_text(*text);
    if (!items) return {};
    return std::move(items).value();
}

void save_workshop(AppHandle& app, const std::vector<WorkshopItem>& items) {
    try {
        const auto path = workshop_file_path(app);
        if (!path) return;
        (void)create_dir_all(path->parent_path() / "workshop");
        const std::string text = workshop_file_text(items);
        if (text.size() > WORKSHOP_FILE_SIZE_LIMIT) return;  // the next load would not read it
        keep_unloadable_file(*path);
        (void)write_file_atomic(*path, text, 0644);
    } catch (...) {
        // The workshop lives in memory for this command; the file catches up at the next save.
    }
}

// ---------------------------------------------------------------------------------------------
// Commands

std::vector<WorkshopItem> workshop_list(AppHandle& app) {
    auto items = load_workshop(app);
    bool seen_installed = false, changed = false;
    for (auto& item : items) {
        if (!item.installed) continue;
        if (seen_installed) {
            item.installed = false;
            changed = true;
        }
        seen_installed = true;
    }
    if (changed) save_workshop(app, items);
    return items;
}

Result<WorkshopItem> workshop_publish(AppHandle& app, AppState& state, WorkshopItem item) {
    if (Status s = check_user_theme_texts(item.theme, "theme."); !s) return Err(s.error());
    auto items = load_workshop(app);
    item.id = "w-" + std::to_string(now_millis());
    const bool no_nickname = state.store.with([](StoreShape& s) { return s.settings.nickname.empty(); });
    if (no_nickname) item.author = "Игрок";
    item.created = now_millis();
    items.push_back(item);
    // Likes and installs rewrite the file with longer counters later on; they must still fit.
    if (largest_workshop_file_size(items) > WORKSHOP_FILE_SIZE_LIMIT) return Err(std::string(kWorkshopFull));
    save_workshop(app, items);
    return item;
}

Result<ThemeChoice> workshop_install(AppHandle& app, AppState& state, const std::string& id) {
    auto items = load_workshop(app);
    const auto found = std::find_if(items.begin(), items.end(), [&](const WorkshopItem& i) { return i.id == id; });
    if (found == items.end()) return Err("Работа не найдена");
    const UserTheme theme = clone_user_theme(found->theme);
    if (Status s = check_user_theme_texts(theme); !s) return Err(s.error());
    const std::optional<std::string> theme_bg = theme.bgId;

    // The preview becomes a background of its own; only a picture that is really on disk is
    // chosen, so the chosen background never names a file that is not there.
    static_assert(WORKSHOP_FILE_SIZE_LIMIT / 4 * 3 <= BACKGROUND_SIZE_LIMIT,
                  "a preview read from workshop.json decodes to a background the page shows");
    std::optional<std::string> picture_id;
    std::optional<fs::path> picture;
    if (found->preview) {
        if (auto bytes = data_url_bytes(*found->preview)) {
            if (std::optional<fs::path> dir = backgrounds_dir(app)) {
                (void)create_dir_all(*dir);
                // The picture keeps its own kind: a video preview stored as ".png" would be a dead tile.
                const std::string name = "workshop-" + std::to_string(now_millis()) +
                                         std::string(background_extension_for_type(
                                             data_url_media_type(*found->preview)));
                if (write_file_atomic(*dir / name, *bytes, 0644)) {
                    picture_id = "u:" + name;
                    picture = *dir / name;
                }
            }
        }
    }

    // The store first: an install it cannot take leaves no picture, no mark and no count.
    Status stored = change_store(app, state, [&](StoreShape& s) {
        s.settings.userTheme = theme;
        if (picture_id)
            s.settings.backgroundId = *picture_id;
        else if (theme_bg)
            s.settings.backgroundId = *theme_bg;
    });
    if (!stored) {
        std::error_code ec;
        if (picture) fs::remove(*picture, ec);
        return Err(stored.error());
    }

    for (auto& item : items) {
        item.installed = item.id == id;
        if (item.installed) item.downloads = plus_one(item.downloads);
    }
    save_workshop(app, items);
    return ThemeChoice{theme, picture_id};
}

void workshop_uninstall(AppHandle& app, AppState& state, const std::string& id) {
    auto items = load_workshop(app);
    for (auto& item : items)
        if (item.id == id) item.installed = false;
    save_workshop(app, items);
    change_store(app, state, [](StoreShape& s) { s.settings.userTheme.reset(); });
}

std::vector<WorkshopItem> workshop_like(AppHandle& app, const std::string& id) {
    auto items = load_workshop(app);
    for (auto& item : items) {
        if (item.id != id) continue;
        if (item.liked) {
            item.liked = false;
            if (item.likes > 0) item.likes -= 1;
        } else {
            item.liked = true;
            item.likes = plus_one(item.likes);
        }
    }
    save_workshop(app, items);
    return items;
}

}  // namespace vk
