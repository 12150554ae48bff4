#include "services/game_folder.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/files.h"
#include "common/unicode.h"
#include "services/app_state.h"
#include "services/folders.h"
#include "services/store.h"

namespace fs = std::filesystem;

namespace vk {

namespace {

bool looks_like_drive_root(std::string_view text) {
    return text.size() >= 2 && (text.ends_with(":\\") || text.ends_with(":/"));
}

// The folder that was in use before the last pick. A pick stores the new folder before the page
// asks to move the game there, so the move's source is this one, not the folder now in use.
std::mutex previous_mutex;
std::optional<fs::path> previous_game_dir;

std::optional<fs::path> canonical_or_none(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

// The components of a path as written: separators repeated or at the end and "." components
// after the first do not count; ".." and links are not resolved.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.starts_with('/')) out.push_back("/");
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && (part != "." || out.empty())) out.push_back(part);
        start = end + 1;
    }
    return out;
}

}  // namespace

fs::path game_dir_for_pick(const fs::path& picked) {
    const std::string text = picked.string();
    bool root = !picked.has_relative_path();
    if (root || looks_like_drive_root(text) || text.ends_with(":")) return picked / "Velkoran" / "game";
    return picked;
}

bool same_folder(std::string_view a, std::string_view b) { return components(a) == components(b); }

Status app_open_game_dir(AppHandle& app) {
    const fs::path dir = current_game_dir(app);
    // On a fresh install there is no folder yet, and the opener would show nothing.
    (void)create_dir_all(dir);
    app.open_external(path_text(dir));
    return {};
}

Result<std::optional<std::string>> app_pick_game_dir(AppHandle& app, AppState& state) {
    auto pick = app.pick_folder();
    if (!pick) return std::optional<std::string>();
    if (!pick->path) return Err("Некорректный путь");
    const fs::path before = current_game_dir(app);
    const fs::path target = game_dir_for_pick(*pick->path);
    const std::string text = path_text(target);
    if (Status s = check_store_text("gameDir", text); !s) return Err(s.error());
    (void)create_dir_all(target);
    if (Status stored = change_store(app, state, [&](StoreShape& s) { s.settings.gameDir = text; }); !stored)
        return Err(stored.error());
    {
        std::lock_guard<std::mutex> hold(previous_mutex);
        previous_game_dir = before;
    }
    return std::optional<std::string>(text);
}

Result<std::string> app_reset_game_dir(AppHandle& app, AppState& state) {
    change_store(app, state, [](StoreShape& s) { s.settings.gameDir.reset(); });
    return path_text(default_game_dir());
}

Result<std::string> app_get_game_dir(AppHandle& app) { return path_text(current_game_dir(app)); }

Status app_migrate_game_dir(AppHandle& app, const std::string& src, const std::string& dst) {
    std::error_code ec;
    if (!fs::exists(fs::status(src, ec))) return {};  // nothing installed there: nothing to move
    if (same_folder(src, dst)) return {};

    std::vector<fs::path> game_folders;
    for (const fs::path& p : {default_game_dir(), current_game_dir(app)}) {
        if (auto c = canonical_or_none(p)) game_folders.push_back(*c);
    }
    {
        std::lock_guard<std::mutex> hold(previous_mutex);
        if (previous_game_dir) {
            if (auto c = canonical_or_none(*previous_game_dir)) game_folders.push_back(*c);
        }
    }
    fs::path real_src = fs::canonical(src, ec);
    if (ec) return Err("Некорректная исходная папка: " + io_error_text(ec));
    if (std::find(game_folders.begin(), game_folders.end(), real_src) == game_folders.end())
        return Err("Исходная папка не является директорией игры Velkoran");

    const std::string lower = unicode::to_lower(dst);
    bool system = looks_like_drive_root(lower);
    for (std::string_view word : {"windows", "system32", "program files", "system volume information"}) {
        system = system || lower.find(word) != std::string::npos;
    }
    if (system) return Err("Выбранная папка является системной и не может использоваться для установки игры");

    // Refused before anything is created: the copy would descend into its own output.
    if (target_inside_source(src, dst)) return Err(std::string(kTargetInsideSource));
    if (auto made = create_dir_all(dst); !made) return made;
    return copy_dir_recursive(src, dst);
}

}  // namespace vk
