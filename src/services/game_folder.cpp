#include "services/game_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>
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

// The whole file, for a record lock of `type`.
struct flock whole_file(short type) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 0;
    return l;
}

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

GameFolderLock::GameFolderLock(GameFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

GameFolderLock& GameFolderLock::operator=(GameFolderLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

GameFolderLock::~GameFolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<GameFolderLock> lock_game_folder(const fs::path& game_dir) {
    if (!create_dir_all(game_dir)) return GameFolderLock();
    // O_NONBLOCK: whatever else may stand at the name (a FIFO) must not hold the play button up;
    // O_NOFOLLOW: a link planted there must not make us create a file wherever it points.
    const int fd = ::open((game_dir / kGameFolderLockName).c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, 0644);
    if (fd < 0) return GameFolderLock();
    struct stat st {};
    struct flock l = whole_file(F_WRLCK);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return GameFolderLock();
    }
    if (::fcntl(fd, F_OFD_SETLK, &l) == 0) return GameFolderLock(fd);
    const int err = errno;
    ::close(fd);
    if (err == EAGAIN || err == EACCES) return std::nullopt;
    return GameFolderLock();
}

bool game_folder_locked(const fs::path& game_dir) {
    const int fd =
        ::open((game_dir / kGameFolderLockName).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st {};
    struct flock l = whole_file(F_WRLCK);
    // Asks whether the lock could be taken, without taking it.
    const bool held = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fcntl(fd, F_OFD_GETLK, &l) == 0 &&
                      l.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

bool game_folder_in_use(const AppHandle& app, AppState& state) {
    return state.game_running.copy() || state.launch_preparing.copy() || game_folder_locked(current_game_dir(app));
}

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
    state.previous_game_dir.set(before);
    return std::optional<std::string>(text);
}

Result<std::string> app_reset_game_dir(AppHandle& app, AppState& state) {
    change_store(app, state, [](StoreShape& s) { s.settings.gameDir.reset(); });
    return path_text(default_game_dir());
}

Result<std::string> app_get_game_dir(AppHandle& app) { return path_text(current_game_dir(app)); }

Status app_migrate_game_dir(AppHandle& app, AppState& state, const std::string& src, const std::string& dst) {
    std::error_code ec;
    if (!fs::exists(fs::status(src, ec))) return {};  // nothing installed there: nothing to move
    if (same_folder(src, dst)) return {};

    std::vector<fs::path> game_folders;
    for (const fs::path& p : {default_game_dir(), current_game_dir(app)}) {
        if (auto c = canonical_or_none(p)) game_folders.push_back(*c);
    }
    if (const auto previous = state.previous_game_dir.copy()) {
        if (auto c = canonical_or_none(*previous)) game_folders.push_back(*c);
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
    if (fs::equivalent(real_src, dst, ec)) return {};  // the source itself, through a link
    // Held until the copy ends: a launch in either folder would write under it or copy half of it.
    const std::optional<GameFolderLock> src_lock = lock_game_folder(real_src);
    const std::optional<GameFolderLock> dst_lock = src_lock ? lock_game_folder(dst) : std::nullopt;
    if (!dst_lock) return Err(std::string(kGameAlreadyRunning));
    return copy_dir_recursive(src, dst);
}

}  // namespace vk
