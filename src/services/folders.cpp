/*
 * Finds the user's folders and the launcher's resources, copies folder trees and reads the
 * machine's memory size. The game folder is the stored Settings.gameDir, trimmed, when it holds
 * any text; otherwise it is a fixed folder under the user data folder. The resources folder is
 * searched next to the executable, then three levels above it, then in the source tree, then under
 * the app data folder, and finally as ./resources. copy_dir_recursive copies nothing when the
 * source is absent and refuses a destination that lies inside the source.
 */
#include "services/folders.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/app_handle.h"
#include "common/files.h"
#include "common/unicode.h"
#include "services/app_state.h"

namespace vk {
namespace fs = std::filesystem;

namespace {

// Uses HOME when it is set and not empty; otherwise uses the password entry of the real user id. A
// failing lookup, including a buffer too small for the entry, answers none.
std::optional<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return fs::path(found->pw_dir);
    return std::nullopt;
}

// An error while reading the status counts as absent.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

// The source tree's resources folder, when this file was compiled from an absolute path
// (src/services/folders.cpp → resources).
std::optional<fs::path> development_resources() {
    const fs::path source(__FILE__);
    if (!source.is_absolute()) return std::nullopt;
    return source.parent_path().parent_path().parent_path() / "resources";
}

// Only a folder that cannot be created fails the copy. An unlistable source, an entry whose status
// cannot be read (such as a dangling link) and a file copy that fails are all skipped. A
// destination file already as large as its source is taken as copied, so a second run copies only
// files whose sizes differ.
Status copy_tree(const fs::path& src, const fs::path& dst) {
    if (Status made = create_dir_all(dst); !made) return made;
    std::error_code ec;
    fs::directory_iterator it(src, ec);
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path from = it->path();
        const fs::path to = dst / from.filename();
        std::error_code lec, sec;
        const fs::file_status link = fs::symlink_status(from, lec);
        const fs::file_status target = fs::status(from, sec);
        if (lec || sec) continue;
        if (fs::is_directory(target)) {
            if (fs::is_symlink(link)) {
                // Following it could copy a folder into itself forever; the link keeps its meaning.
                std::error_code cec;
                // An entry already at the destination is left alone.
                if (!fs::exists(fs::symlink_status(to, cec))) fs::copy_symlink(from, to, cec);
                continue;
            }
            if (Status s = copy_tree(from, to); !s) return s;
        } else if (fs::is_regular_file(target)) {
            std::error_code a, b;
            const auto from_size = fs::file_size(from, a);
            const auto to_size = fs::file_size(to, b);
            if (!a && !b && from_size == to_size) continue;
            std::error_code cec;
            fs::copy_file(from, to, fs::copy_options::overwrite_existing, cec);
        }
    }
    return {};
}

}  // namespace

std::optional<fs::path> user_data_dir() {
    // A relative XDG_DATA_HOME is ignored, like an unset one.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return fs::path(xdg);
    if (auto home = home_dir()) return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<fs::path> default_app_data_dir() {
    if (auto data = user_data_dir()) return *data / kAppIdentifier;
    return std::nullopt;
}

fs::path default_game_dir() {
    // Without a user data folder this becomes the relative path "Velkoran Launcher/game".
    return user_data_dir().value_or(fs::path()) / "Velkoran Launcher" / "game";
}

std::optional<std::string> chosen_game_dir(const std::optional<std::string>& gameDir) {
    if (!gameDir) return std::nullopt;
    const std::string_view trimmed = unicode::trim(*gameDir);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

fs::path current_game_dir(const AppHandle& app) {
    if (auto state = app.state()) {
        // The setting is read under the store's lock; without an application state the default
        // folder is used.
        auto chosen = state->store.with([](StoreShape& s) { return chosen_game_dir(s.settings.gameDir); });
        if (chosen) return fs::path(*chosen);
    }
    return default_game_dir();
}

std::optional<fs::path> executable_path() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

fs::path resources_dir_for(const std::optional<fs::path>& executable, const std::optional<fs::path>& development,
                           const std::optional<fs::path>& app_data) {
    if (executable && executable->has_parent_path()) {
        const fs::path folder = executable->parent_path();
        if (present(folder / "resources")) return folder / "resources";
        // The executable's folder, then three steps up: /a/b/c/d/launcher → /a.
        fs::path up = folder;
        // `whole` turns false when a step would pass the root. For /a/launcher the folder is /a:
        // the first step gives /, and at the second step the parent of / is / itself, so nothing
        // above is tried.
        bool whole = true;
        for (int i = 0; i < 3 && whole; ++i) {
            whole = up.has_parent_path() && up.parent_path() != up;
            up = up.parent_path();
        }
        if (whole && present(up / "resources")) return up / "resources";
    }
    if (development && present(*development)) return *development;
    if (app_data) return *app_data / "resources";
    return fs::path(".") / "resources";
}

fs::path resources_dir(const AppHandle& app) {
    return resources_dir_for(executable_path(), development_resources(), app.app_data_dir());
}

std::uint64_t now_millis() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// stat follows links, and folders count as present too. Without a size, any existing entry counts;
// with one, the byte count must match exactly.
bool file_present(const fs::path& path, std::optional<std::uint64_t> size) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return !size || static_cast<std::uint64_t>(st.st_size) == *size;
}

// Both paths are resolved through the links of their existing parts. Equal paths do not count as
// inside, and a resolution error answers false.
bool target_inside_source(const fs::path& src, const fs::path& dst) {
    std::error_code a, b;
    const fs::path real_src = fs::weakly_canonical(src, a);
    const fs::path real_dst = fs::weakly_canonical(dst, b);
    return !a && !b && real_dst != real_src && within(real_dst, real_src);
}

Status copy_dir_recursive(const fs::path& src, const fs::path& dst) {
    if (!file_present(src)) return {};  // nothing to copy, nothing created
    if (target_inside_source(src, dst)) return Err(std::string(kTargetInsideSource));
    return copy_tree(src, dst);
}

// Reads the first MemTotal line whose second field is a whole number, in KiB, and divides it by
// 1024. For example, 16318092 kB gives 15935. When no line qualifies, the answer is 16384.
std::uint32_t total_memory_mb_in(std::string_view meminfo) {
    constexpr std::string_view blanks = " \t\r\v\f";
    while (!meminfo.empty()) {
        const auto nl = meminfo.find('\n');
        const std::string_view line = meminfo.substr(0, nl);
        meminfo = nl == std::string_view::npos ? std::string_view() : meminfo.substr(nl + 1);
        if (!line.starts_with("MemTotal:")) continue;
        // The second field of the line ("MemTotal:  16318092 kB"), fields split at runs of blanks.
        const auto label_end = line.find_first_of(blanks);
        const auto start = line.find_first_not_of(blanks, label_end);
        if (label_end == std::string_view::npos || start == std::string_view::npos) continue;
        // Without a blank after the number, the search gives npos and substr stops at the end of
        // the line.
        std::string_view field = line.substr(start, line.find_first_of(blanks, start) - start);
        // from_chars accepts no plus sign, so a leading '+' is removed here.
        if (field.starts_with('+')) field.remove_prefix(1);
        std::uint64_t kib = 0;
        const auto [end, err] = std::from_chars(field.data(), field.data() + field.size(), kib);
        // A field with anything after its digits, such as "123kB", does not parse fully and the
        // line is skipped.
        if (field.empty() || err != std::errc() || end != field.data() + field.size()) continue;
        return static_cast<std::uint32_t>(kib / 1024);
    }
    return 16384;
}

std::uint32_t total_memory_mb() {
    auto text = read_file("/proc/meminfo");
    return text ? total_memory_mb_in(*text) : 16384;
}

// The path's native bytes are turned into valid UTF-8 for display and JSON.
std::string path_text(const fs::path& path) { return unicode::to_valid_utf8(path.native()); }

Result<std::uint32_t> app_get_system_memory(AppHandle&, AppState&) { return total_memory_mb(); }

Status app_get_disk_free(AppHandle&, AppState&, const std::string&) { return {}; }

}  // namespace vk
