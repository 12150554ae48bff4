#include "game/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "common/files.h"
#include "common/unicode.h"
#include "game/modpack.h"
#include "game/version.h"
#include "services/folders.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

struct AdmittedMod {
    std::uint64_t size = 0;
    std::optional<std::string> sha;
};

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::status(p, ec));
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(p, ec));
}

std::string name_text(const fs::path& p) { return unicode::to_valid_utf8(p.filename().string()); }

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

void mirror_mods(const fs::path& source, const fs::path& target, std::map<std::string, AdmittedMod>& table) {
    std::error_code ec;
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        const std::string name = name_text(p);
        if (!is_regular(p) || !is_safe_jar_name(name)) continue;
        std::error_code size_ec;
        const std::uintmax_t size = fs::file_size(p, size_ec);
        if (size_ec) continue;
        table[name] = {static_cast<std::uint64_t>(size), sha256_file(p)};
    }

    ec.clear();
    for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        const std::string name = name_text(p);
        std::error_code ignored;
        if (is_folder(p)) {
            fs::remove_all(p, ignored);  // a link to a folder goes itself; its target stays
            continue;
        }
        auto row = table.find(name);
        if (row == table.end()) {
            fs::remove(p, ignored);
            continue;
        }
        std::error_code size_ec;
        const std::uintmax_t size = fs::file_size(p, size_ec);
        bool replace = size_ec || size != row->second.size;
        if (!replace && row->second.sha) {
            const auto own = sha256_file(p);
            replace = !own || *own != *row->second.sha;
        }
        if (replace) copy_replacing(source / row->first, p);
    }

    for (const auto& entry : table) {
        const fs::path dst = target / entry.first;
        if (!path_exists(dst)) copy_replacing(source / entry.first, dst);  // a dangling link is replaced too
    }
}

// Sets the game's language to Russian. In the instance a file without any language line gets
// one; in the game folder only an English line is switched.
void set_russian_language(const fs::path& options, bool append_when_missing) {
    if (!path_exists(options)) {
        (void)write_file_atomic(options, "lang:ru_ru\n");
        return;
    }
    auto text = read_regular_text_file(options, GAME_TEXT_SIZE_LIMIT);
    if (!text) return;
    if (text->find("lang:") != std::string::npos) {
        if (text->find("lang:en_us") != std::string::npos)
            (void)write_file_atomic(options, replace_all(*text, "lang:en_us", "lang:ru_ru"));
        return;
    }
    if (append_when_missing) (void)write_file_atomic(options, *text + "\nlang:ru_ru\n");
}

constexpr std::string_view kNativesPrefix = "velkoran-natives-";

// "velkoran-natives-", a version id, "-" and the six letters or digits mkdtemp chose.
bool is_fallback_name(std::string_view name) {
    if (!name.starts_with(kNativesPrefix) || name.size() < kNativesPrefix.size() + 8) return false;
    const std::string_view suffix = name.substr(name.size() - 7);
    if (suffix[0] != '-') return false;
    for (char c : suffix.substr(1))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// Opens a real folder of ours (never through a link) and takes its lock without waiting. -1 when
// it is no such folder, its lock is held, or its name no longer leads to the folder locked (a
// sweep removed it between the two steps).
int lock_natives_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || held.st_uid != ::geteuid() || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        ::lstat(folder.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Fallback folders pile up otherwise: every launch while the natives name is taken makes one.
void remove_unused_fallback_folders(const fs::path& dir) {
    std::vector<fs::path> candidates;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (is_fallback_name(it->path().filename().string())) candidates.push_back(it->path());
    for (const fs::path& p : candidates) remove_unused_natives_folder(p);
}

// The natives folder lives in a temporary folder that other users may write to; the folder itself
// must be ours and closed to everyone else, or a stranger could plant libraries the game then
// loads. Our own real folder of that name is emptied and reused unless its lock is held (a game,
// of this launcher or another one, still loads its libraries from it); that folder, a link, a
// file or another user's folder there is left alone, and a fresh folder of a unique name is used
// instead.
Result<NativesFolder> make_natives_folder(const fs::path& preferred) {
    const fs::path parent = preferred.parent_path();
    if (!parent.empty())
        if (auto made = create_dir_all(parent); !made) return Err(made.error());
    remove_unused_fallback_folders(parent.empty() ? fs::path(".") : parent);
    // What cannot be removed leaves the name taken, see below.
    remove_unused_natives_folder(preferred);
    if (::mkdir(preferred.c_str(), 0700) == 0) {
        if (::chmod(preferred.c_str(), 0700) != 0) return Err(errno_text(errno));
        // Its lock is held only when another launcher's sweep is removing it this very moment.
        if (const int fd = lock_natives_folder(preferred); fd >= 0) return NativesFolder(preferred, fd, false);
    } else if (errno != EEXIST) {
        return Err(errno_text(errno));
    }
    // A fresh name that another launcher's sweep took before we locked it is left to that sweep.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string unique = preferred.string() + "-XXXXXX";
        if (::mkdtemp(unique.data()) == nullptr) return Err(errno_text(errno));
        if (const int fd = lock_natives_folder(unique); fd >= 0) return NativesFolder(unique, fd, true);
    }
    return Err(errno_text(EBUSY));
}

bool is_native_library(const std::string& name) {
    const std::string lower = unicode::to_lower(name);
    return lower.ends_with(".dll") || lower.ends_with(".so") || lower.find(".so.") != std::string::npos ||
           lower.ends_with(".dylib");
}

Status copy_natives(const fs::path& source, const fs::path& natives) {
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    if (ec) return Err(io_error_text(ec));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return Err(io_error_text(ec));
        const fs::path p = it->path();
        if (!is_regular(p)) continue;
        const std::string name = name_text(p);
        if (!is_native_library(name)) continue;
        const fs::path dst = natives / p.filename();
        std::error_code copy_ec;
        if (fs::copy_file(p, dst, fs::copy_options::overwrite_existing, copy_ec))
            fs::permissions(dst, static_cast<fs::perms>(0755), fs::perm_options::replace, copy_ec);
    }
    return {};
}

void switch_off_early_window(const fs::path& instance) {
    const fs::path config = instance / "config";
    (void)create_dir_all(config);
    const fs::path fml = config / "fml.toml";
    std::string text;
    if (path_exists(fml)) {
        auto read = read_regular_text_file(fml, GAME_TEXT_SIZE_LIMIT);
        // A file we cannot read as text is left as it is rather than emptied.
        if (!read) return;
        text = std::move(read).value();
    }
    text = replace_all(std::move(text), "earlyWindowControl = true", "earlyWindowControl = false");
    text = replace_all(std::move(text), "earlyWindowProvider = \"fmlearlywindow\"", "earlyWindowProvider = \"off\"");
    (void)write_file_atomic(fml, text);
}

}  // namespace

NativesFolder::NativesFolder(NativesFolder&& other) noexcept
    : path_(std::move(other.path_)), lock_fd_(std::exchange(other.lock_fd_, -1)), fallback_(other.fallback_) {}

NativesFolder& NativesFolder::operator=(NativesFolder&& other) noexcept {
    if (this != &other) {
        NativesFolder gone(std::move(*this));
        path_ = std::move(other.path_);
        lock_fd_ = std::exchange(other.lock_fd_, -1);
        fallback_ = other.fallback_;
    }
    return *this;
}

NativesFolder::~NativesFolder() {
    if (lock_fd_ < 0) return;
    if (fallback_) {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ::close(lock_fd_);
}

void NativesFolder::hand_over() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
}

void remove_unused_natives_folder(const fs::path& folder) {
    const int fd = lock_natives_folder(folder);
    if (fd < 0) return;
    std::error_code ec;
    fs::remove_all(folder, ec);  // under the lock, so no launch can take the folder meanwhile
    ::close(fd);
}

fs::path instance_dir_for(const GameLayout& layout) { return layout.game_dir / "instances" / layout.version_id; }

fs::path natives_folder_for(const std::string& version_id) {
    const char* tmp = std::getenv("TMPDIR");
    return fs::path(tmp ? tmp : "/tmp") / ("velkoran-natives-" + version_id);
}

Result<PreparedInstance> prepare_instance(const GameLayout& layout, const fs::path& java, const Settings& settings,
                                          const AuthState& session) {
    auto text = read_regular_text_file(layout.version_json, GAME_TEXT_SIZE_LIMIT);
    if (!text) return Err(text.error());
    auto version = read_version_json(*text);
    if (!version) return Err(version.error());

    const fs::path instance = instance_dir_for(layout);
    if (auto made = create_dir_all(instance); !made) return Err(made.error());

    const fs::path game_mods = layout.game_dir / "mods";
    if (path_exists(game_mods)) {
        const fs::path mods = instance / "mods";
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(mods, ec))) fs::remove(mods, ec);
        if (auto made = create_dir_all(mods); !made) return Err(made.error());
        std::map<std::string, AdmittedMod> table;
        mirror_mods(game_mods, mods, table);
    }

    for (const char* name : {"config", "kubejs", "defaultconfigs", "quickskin", "vkskin-skins"})
        (void)copy_dir_recursive(layout.game_dir / name, instance / name);

    set_russian_language(instance / "options.txt", true);
    set_russian_language(layout.game_dir / "options.txt", false);

    std::optional<VersionJson> parent;
    if (version->inheritsFrom) {
        const std::string& p = *version->inheritsFrom;
        const fs::path parent_json = layout.game_dir / "versions" / p / (p + ".json");
        if (path_exists(parent_json)) {
            auto parent_text = read_regular_text_file(parent_json, GAME_TEXT_SIZE_LIMIT);
            if (!parent_text) return Err(parent_text.error());
            if (auto read = read_version_json(*parent_text)) parent = std::move(read).value();
        }
    }

    auto made_natives = make_natives_folder(natives_folder_for(layout.version_id));
    if (!made_natives) return Err(made_natives.error());
    NativesFolder natives = std::move(made_natives).value();
    if (path_exists(layout.natives_dir))
        if (auto copied = copy_natives(layout.natives_dir, natives.path()); !copied) return Err(copied.error());

    if (version->inheritsFrom) switch_off_early_window(instance);

    PreparedInstance prepared;
    prepared.command = build_launch_command(layout, instance, natives.path(), *version, parent, java, settings, session);
    prepared.natives = std::move(natives);
    return prepared;
}

}  // namespace vk
