/*
 * Lists, adds, removes and serves the launcher's background pictures and videos. Each listing
 * first prepares the user folder: it removes legacy files, unpacks the compiled-in ZIP and writes
 * the default skin. It then reads the built-in folder and the user folder through FolderListing
 * and next_background_file, and keeps only names with a background extension. Those names are
 * sorted and de-duplicated by their repaired UTF-8 text and turned into BackgroundEntry values.
 * Adding copies a picked file under a time-stamped, sanitised name, removing deletes a listed
 * entry only when its canonical path lies in the user folder, and both answer from a fresh
 * listing. Data URLs are built only for files whose canonical path lies under one of the given
 * roots.
 */
#include "personal/backgrounds.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/app_handle.h"
#include "common/base64.h"
#include "common/files.h"
#include "common/unicode.h"
#include "common/zip.h"
#include "personal/default_skin.h"
#include "personal/skins.h"
#include "services/folders.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

// -- files --------------------------------------------------------------------------------------

// Writes a file the launcher owns, whole. A link standing where the file goes is removed first,
// so the write never reaches whatever the link names.
Status write_owned_file(const fs::path& path, std::string_view bytes, mode_t mode) {
    std::error_code ec;
    // symlink_status looks at the link itself rather than its target, and the error_code overloads
    // keep a missing path from throwing; only a link is removed here, never a regular file.
    if (fs::is_symlink(fs::symlink_status(path, ec))) fs::remove(path, ec);
    return write_file_atomic(path, bytes, mode);
}

// -- listing ------------------------------------------------------------------------------------

struct ListedName {
    std::string text;    // as the page sees it (invalid UTF-8 repaired)
    fs::path file_name;  // as the folder holds it
};

// An open folder listing read entry by entry. An entry the system fails to read is reported
// and the listing goes on after it; only a failure that repeats without end stops it.
class FolderListing {
public:
    // A folder that cannot be opened leaves dir_ null: open() reports it, and next() answers the
    // end at once.
    explicit FolderListing(const fs::path& folder) : dir_(::opendir(folder.c_str())) {}
    ~FolderListing() {
        if (dir_) ::closedir(dir_);
    }
    FolderListing(const FolderListing&) = delete;
    FolderListing& operator=(const FolderListing&) = delete;

    bool open() const { return dir_ != nullptr; }

    ListingStep next() {
        for (;;) {
            // After kMaxFailuresInARow unreadable entries in a row the listing answers the end, so
            // a readdir that keeps failing cannot make callers loop forever.
            if (!dir_ || failures_ >= kMaxFailuresInARow) return {};
            // readdir returns null both at the end and on an error; errno, cleared beforehand, is
            // the only way to tell the two apart.
            errno = 0;
            const dirent* entry = ::readdir(dir_);
            if (!entry) {
                if (errno == 0) return {};
                ++failures_;
                return {ListingStep::Kind::unreadable, {}};
            }
            // A successful read resets the count, so only consecutive failures can end the
            // listing.
            failures_ = 0;
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            return {ListingStep::Kind::name, fs::path(std::string(name))};
        }
    }

private:
    static constexpr int kMaxFailuresInARow = 16;
    DIR* dir_;
    int failures_ = 0;
};

// Example: the stem "misty_lake-2" becomes "misty lake 2".
std::string display_name(std::string_view stem) {
    std::string out(stem);
    std::replace(out.begin(), out.end(), '-', ' ');
    std::replace(out.begin(), out.end(), '_', ' ');
    return out;
}

// Unicode alphanumeric: the Alphabetic property or a numeric category (Nd, Nl, No).
bool alphanumeric(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto kind = u_charType(c);
    return kind == U_DECIMAL_DIGIT_NUMBER || kind == U_LETTER_NUMBER || kind == U_OTHER_NUMBER;
}

}  // namespace

// -- folders and listing ------------------------------------------------------------------------

std::optional<fs::path> backgrounds_dir(const AppHandle& app) {
    // The folder is only named here, never created; callers create it when they need it.
    auto data = app.app_data_dir();
    if (!data) return std::nullopt;
    return *data / "backgrounds";
}

void unpack_background_archive(std::string_view zip, const fs::path& folder) {
    try {
        auto archive = ZipArchive::open_memory(zip);
        if (!archive) return;
        const auto& entries = archive->entries();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const ZipEntry& e = entries[i];
            // Skipped here: entries the archive check rejects, folder entries and names that fail
            // is_safe_relative_name. Each skip leaves the other entries to unpack.
            if (!archive->check(i) || e.is_dir() || !is_safe_relative_name(e.name)) continue;
            const fs::path target = folder / e.name;
            // An existing file whose length already equals the entry's size is left as it is, so a
            // call normally unpacks only missing or truncated pictures.
            if (file_present(target, e.size)) continue;
            auto content = archive->read_all(i);  // checks the size and the CRC-32
            // A failed read skips only this entry, and its file stays missing until the next call.
            if (!content) continue;
            (void)write_owned_file(target, *content, 0644);
        }
    } catch (...) {
        // Best effort: a picture that could not be unpacked is tried again at the next call.
    }
}

void ensure_builtin_backgrounds(const AppHandle& app) {
    try {
        if (const auto dir = backgrounds_dir(app)) {
            (void)create_dir_all(*dir);
            for (std::string_view legacy : LEGACY_BACKGROUND_FILES) {
                const fs::path stale = *dir / legacy;
                std::error_code ec;
                // symlink_status also finds a dangling link with a legacy name, and removing it
                // removes the link, not what it names.
                if (fs::exists(fs::symlink_status(stale, ec))) fs::remove(stale, ec);
            }
            // Runs after the legacy clean-up, so the compiled-in pictures are never among the
            // files removed.
            unpack_background_archive(BUILTIN_BACKGROUNDS_ZIP, *dir);
        }
        if (const auto skins = skins_dir(app)) {
            (void)create_dir_all(*skins);
            const fs::path skin = *skins / "default.png";
            std::error_code ec;
            // fs::status follows links, so an existing skin, even one reached through a link, is
            // kept; a missing file or a dangling link gets the built-in picture, and
            // write_owned_file first removes the dangling link.
            if (!fs::exists(fs::status(skin, ec))) (void)write_owned_file(skin, DEFAULT_SKIN_PNG, 0644);
        }
    } catch (...) {
        // Nothing here is worth stopping start-up, a listing or a skin reading for.
    }
}

// Pulls steps until one is a background name or the end; unreadable entries are skipped, so a bad
// entry never hides the ones after it.
std::optional<fs::path> next_background_file(const std::function<ListingStep()>& listing) {
    for (;;) {
        ListingStep step = listing();
        switch (step.kind) {
            case ListingStep::Kind::end:
                return std::nullopt;
            case ListingStep::Kind::unreadable:
                continue;  // one entry the system could not read; the rest still lists
            case ListingStep::Kind::name:
                // The extension is tested on repaired UTF-8 text, but the original path bytes are
                // returned, so the file can still be opened under its real name.
                if (is_background_file_name(unicode::to_valid_utf8(step.name.native()))) return std::move(step.name);
                continue;
        }
    }
}

bool is_background_file_name(std::string_view name) {
    // Lower-casing lets "PHOTO.JPEG" match ".jpeg"; a bare ".png" also passes, with an empty stem.
    const std::string lower = unicode::to_lower(name);
    return std::any_of(BACKGROUND_EXTENSIONS.begin(), BACKGROUND_EXTENSIONS.end(),
                       [&](std::string_view ext) { return lower.ends_with(ext); });
}

std::string background_stem(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string_view stem = file_name.substr(0, dot);
    while (!stem.empty() && stem.back() == '.') stem.remove_suffix(1);
    return std::string(stem);
}

std::string_view background_category(std::string_view stem) {
    static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
        {"city", "Город"},       {"ruins", "Город"},       {"lake", "Природа"},      {"birch", "Природа"},
        {"swamp", "Природа"},    {"autumn", "Природа"},    {"forest", "Природа"},    {"meadow", "Природа"},
        {"winter", "Природа"},   {"sunrise", "Природа"},   {"mountains", "Природа"}, {"desert", "Пустоши"},
        {"canyon", "Пустоши"},   {"volcano", "Пустоши"},   {"space", "Космос"},      {"storm", "Космос"},
        {"aurora", "Космос"},
    };
    // The match is exact and case-sensitive, so "City" or "my-city" gets the default category.
    for (const auto& [name, category] : kTable)
        if (stem == name) return category;
    return "Свои";
}

std::vector<BackgroundEntry> list_background_folders(const std::optional<fs::path>& builtin_folder,
                                                     const std::optional<fs::path>& user_folder) {
    std::vector<BackgroundEntry> out;
    std::set<std::string> seen;
    // The built-in folder is read first, so when both folders hold the same name, `seen` keeps the
    // built-in entry.
    const std::pair<const std::optional<fs::path>*, bool> folders[] = {{&builtin_folder, true}, {&user_folder, false}};
    for (const auto& [folder, builtin] : folders) {
        if (!*folder) continue;
        FolderListing listing(**folder);
        if (!listing.open()) continue;
        std::vector<ListedName> names;
        // The whole listing is collected before sorting; the lambda only forwards to the open
        // FolderListing.
        while (auto next = next_background_file([&] { return listing.next(); }))
            names.push_back(ListedName{unicode::to_valid_utf8(next->native()), std::move(*next)});
        // The sort compares the bytes of the repaired text, not the raw names.
        std::sort(names.begin(), names.end(), [](const ListedName& a, const ListedName& b) { return a.text < b.text; });
        for (ListedName& n : names) {
            // `seen` spans both folders; two raw names that repair to the same text also keep only
            // the first after sorting.
            if (!seen.insert(n.text).second) continue;
            const std::string stem = background_stem(n.text);
            BackgroundEntry e;
            // Example: a user file "42-sea.png" gets the id "u:42-sea.png".
            e.id = (builtin ? "b:" : "u:") + n.text;
            e.name = display_name(stem);
            // The path joins the raw file name, not the repaired text, so it names the file that
            // is actually on disk.
            e.file = path_text(**folder / n.file_name);
            e.builtin = builtin;
            e.category = std::string(background_category(stem));
            out.push_back(std::move(e));
        }
    }
    return out;
}

std::vector<BackgroundEntry> list_backgrounds(const AppHandle& app) {
    ensure_builtin_backgrounds(app);
    // resources_dir(app) / "backgrounds" is always given; only the user folder can be absent.
    return list_background_folders(resources_dir(app) / "backgrounds", backgrounds_dir(app));
}

void write_background_entry(const BackgroundEntry& entry, json::Writer& w) {
    w.begin_object()
        .member("id", entry.id)
        .member("name", entry.name)
        .member("file", entry.file)
        .member("builtin", entry.builtin)
        .member("category", entry.category)
        .end_object();
}

std::string backgrounds_json(const std::vector<BackgroundEntry>& entries) {
    return json::written([&](json::Writer& w) {
        w.begin_array();
        for (const auto& e : entries) write_background_entry(e, w);
        w.end_array();
    });
}

std::optional<BackgroundEntry> find_background_by_file(std::vector<BackgroundEntry> entries,
                                                       std::string_view file_name) {
    // A plain byte suffix: the first entry in list order wins, so built-in entries are tried
    // before user ones.
    for (auto& e : entries)
        if (e.file.ends_with(file_name)) return std::move(e);
    return std::nullopt;
}

// -- commands -----------------------------------------------------------------------------------

std::string_view background_mime_type(std::string_view path_text) {
    const std::string lower = unicode::to_lower(path_text);
    if (lower.ends_with(".png")) return "image/png";
    if (lower.ends_with(".jpg") || lower.ends_with(".jpeg")) return "image/jpeg";
    if (lower.ends_with(".webp")) return "image/webp";
    if (lower.ends_with(".gif")) return "image/gif";
    if (lower.ends_with(".mp4")) return "video/mp4";
    if (lower.ends_with(".webm")) return "video/webm";
    // Any unrecognised ending, no extension included, is served as PNG.
    return "image/png";
}

std::string_view background_extension_for_type(std::string_view media_type) {
    static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
        {"image/png", ".png"},  {"image/jpeg", ".jpg"}, {"image/webp", ".webp"},
        {"image/gif", ".gif"},  {"video/mp4", ".mp4"},  {"video/webm", ".webm"},
    };
    // Only ASCII case is folded, so "IMAGE/PNG" maps to ".png".
    const std::string lower = unicode::ascii_lower(media_type);
    for (const auto& [type, extension] : kTable)
        if (lower == type) return extension;
    return ".png";
}

std::string data_url_media_type(std::string_view data_url) {
    const auto comma = data_url.find(',');
    // Example: for "data:image/webp;base64,AAAA" the comma is at 22, the head after "data:" is
    // "image/webp;base64", and the answer is "image/webp".
    if (comma == std::string_view::npos) return {};
    std::string_view head = data_url.substr(0, comma);
    // The "data:" prefix is compared ignoring ASCII case; "data:,x" answers an empty type.
    if (head.size() < 5 || unicode::ascii_lower(head.substr(0, 5)) != "data:") return {};
    head.remove_prefix(5);
    return std::string(head.substr(0, head.find(';')));
}

std::string added_background_name(std::uint64_t millis, std::string_view picked_name) {
    // Example: millis 42 and "my photo!.png" give "42-my_photo_.png".
    const std::string text = std::to_string(millis) + "-" + unicode::to_valid_utf8(picked_name);
    std::string out;
    out.reserve(text.size());
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c;
        // U8_NEXT moves i past one code point and sets c below zero for an ill-formed sequence;
        // each rejected code point, however many bytes long, becomes a single "_".
        U8_NEXT(text.data(), i, length, c);
        // Kept characters are copied as their original bytes from start to i.
        if (c >= 0 && (alphanumeric(c) || c == '-' || c == '.' || c == '_'))
            out.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
        else
            out.push_back('_');
    }
    return out;
}

std::optional<std::string> background_data_url_within(const std::string& path, const std::vector<fs::path>& roots) {
    try {
        std::error_code ec;
        // canonical resolves links and "..", and fails for a missing path, which then answers
        // none.
        const fs::path real = fs::canonical(path, ec);
        if (ec) return std::nullopt;
        const bool inside = std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) {
            std::error_code rec;
            const fs::path real_root = fs::canonical(root, rec);
            // Each root is canonicalised too; a root that cannot be resolved drops out instead of
            // failing the whole test.
            return !rec && within(real, real_root);
        });
        if (!inside) return std::nullopt;
        // The canonical path is read, not the argument, so a link swapped after the check
        // cannot lead the read elsewhere. Only a regular file within the limit is read, looked
        // at once it is open: a FIFO put there meanwhile is refused, not waited on.
        auto bytes = read_regular_file(real, BACKGROUND_SIZE_LIMIT);
        if (!bytes) return std::nullopt;
        std::string url = "data:";
        // The media type follows the canonical path, so a link's target decides it, not the name
        // the page passed.
        url += background_mime_type(path_text(real));
        url += ";base64,";
        // The base64 text is about 4/3 of the file's size, up to the limit.
        url += base64::encode(*bytes);
        return url;
    } catch (...) {
        return std::nullopt;
    }
}

std::vector<BackgroundEntry> backgrounds_list(const AppHandle& app) { return list_backgrounds(app); }

std::optional<BackgroundEntry> backgrounds_add(AppHandle& app) {
    try {
        FileFilter filter{std::string(BACKGROUND_FILTER_NAME), {}};
        // The picker takes extensions without the dot: ".png" becomes "png".
        for (std::string_view ext : BACKGROUND_EXTENSIONS) filter.extensions.emplace_back(ext.substr(1));
        const auto pick = app.pick_file(filter);
        // Cancelling, or a pick without a local path, answers none.
        if (!pick || !pick->path) return std::nullopt;
        const fs::path& source = *pick->path;

        // Only a regular file within the limit is read, looked at once it is open: a FIFO is
        // refused rather than waited on, a file that grows past the limit is not held whole.
        auto bytes = read_regular_file(source, BACKGROUND_SIZE_LIMIT);
        if (!bytes) return std::nullopt;
        std::error_code ec;
        // The source's status is read only for its permissions, which the copy takes over.
        const auto status = fs::status(source, ec);
        if (ec) return std::nullopt;

        const auto dir = backgrounds_dir(app);
        if (!dir) return std::nullopt;
        (void)create_dir_all(*dir);

        const fs::path last = source.filename();
        // An empty, "." or ".." last component gives no usable name.
        if (last.empty() || last == "." || last == "..") return std::nullopt;
        const std::string name = added_background_name(now_millis(), last.native());
        // The sanitised name must still carry a background extension; "clip.MP4" keeps its letters
        // and passes the lower-cased test.
        if (!is_background_file_name(name)) return std::nullopt;

        // Copied whole through a temporary file, so a failed copy never lists as a picture.
        const auto mode = static_cast<mode_t>(status.permissions() & fs::perms::mask);
        if (!write_owned_file(*dir / name, *bytes, mode)) return std::nullopt;

        // The entry is found by relisting, which also runs ensure_builtin_backgrounds again.
        return find_background_by_file(list_backgrounds(app), name);
    } catch (...) {
        return std::nullopt;
    }
}

std::vector<BackgroundEntry> backgrounds_remove(const AppHandle& app, std::string_view id) {
    try {
        // The id is matched against a fresh listing; an unknown id removes nothing and still
        // answers the list.
        const auto listed = list_backgrounds(app);
        const auto entry = std::find_if(listed.begin(), listed.end(), [&](const BackgroundEntry& e) { return e.id == id; });
        const auto dir = backgrounds_dir(app);
        if (entry != listed.end() && dir) {
            std::error_code a, b;
            const fs::path real_file = fs::canonical(entry->file, a);
            const fs::path real_dir = fs::canonical(*dir, b);
            // Both sides are canonicalised, so built-in entries and links that lead out of the
            // user folder fail this test and are kept.
            if (!a && !b && within(real_file, real_dir)) {
                std::error_code ec;
                fs::remove(entry->file, ec);  // the listed path: a link goes, not what it names
            }
        }
        // Relisting unpacks the compiled-in pictures again, so removing one of them does not last.
        return list_backgrounds(app);
    } catch (...) {
        // Any exception answers an empty list, not the list from before.
        return {};
    }
}

std::optional<std::string> background_get_data_url(const AppHandle& app, const std::string& path) {
    // The whole resources folder is a root, not only its backgrounds subfolder.
    std::vector<fs::path> roots{resources_dir(app)};
    if (auto dir = backgrounds_dir(app)) roots.push_back(*dir);
    return background_data_url_within(path, roots);
}

}  // namespace vk
