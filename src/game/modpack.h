#pragma once
// The modpack in game_dir/mods: exactly the manifest's mod jars plus the launcher's own five,
// guarded by a signed record of the files' hashes (mods/.integrity.json) so that a file altered
// between launches is removed and fetched again.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_handle.h"
#include "common/json.h"
#include "common/result.h"

namespace vk {

// The launcher's own in-game mods, shipped in the resources folder, in the order they are placed.
inline constexpr std::array<std::string_view, 5> kOwnModJars = {
    "velkoranauth-1.0.0.jar", "vkcore-1.0.0.jar", "vkskin-1.0.0.jar", "vkvisuals-1.0.0.jar", "vkfix-1.0.0.jar",
};

// Where the modpack lives for a stored authUrl: CDN_BASE_URL + "/modpack" when authUrl contains
// the site's domain (letter case aside), else authUrl without its trailing "/" characters + "/modpack". The mods are
// under root + "/mods", the manifest is root + "/mods.json".
std::string modpack_root(std::string_view auth_url);

// A manifest file name that may be written into mods: ends with ".jar" (any case), no "..",
// no "/", "\" or ":", shorter than 256 bytes.
bool is_safe_jar_name(std::string_view name);

// How one character of a mod file name is written in its URL: letters, digits, "-", ".", "_"
// and "~" of ASCII as they are, every other byte of its UTF-8 form percent-encoded ("%20",
// "%5B", "%D0%B6").
std::string escape_mod_file_name(char32_t c);
// A whole name, byte by byte by the same rule.
std::string escape_mod_file_name(std::string_view name);

// SHA-256 of a file's bytes in lower-case hexadecimal; none when it cannot be opened or read.
std::optional<std::string> sha256_file(const std::filesystem::path& path);

// HMAC-SHA256 of `text` under the launcher's built-in integrity key, lower-case hexadecimal.
std::string sign_integrity(std::string_view text);

// One file the modpack expects in mods.
struct ExpectedMod {
    std::optional<std::uint64_t> size;
    std::optional<std::string> sha;  // 64 lower-case hexadecimal characters
    bool operator==(const ExpectedMod&) const = default;
};
using ExpectedMods = std::map<std::string, ExpectedMod>;

// The expected set of a manifest value: the array form (file names) or the object form
// ("files", with optional "sizes" and "hashes", or "sha256" when "hashes" is absent). Unsafe
// names and non-texts are skipped. None when the value is neither form (the manifest is then
// unavailable).
std::optional<ExpectedMods> read_mods_manifest(const json::Value& manifest);

// File name → SHA-256, as recorded in mods/.integrity.json.
using IntegrityHashes = std::map<std::string, std::string>;

// The only text ever signed: compact JSON of the hashes, names in byte order.
std::string canonical_hashes_text(const IntegrityHashes& hashes);

// The hashes of a database file's text when it reads ({"hashes": {...}, "signature": "..."})
// and its signature is the signature of its hashes; none otherwise.
std::optional<IntegrityHashes> read_integrity_db(std::string_view text);

// The file's text for `hashes`: indented, "hashes" then "signature", no final line feed.
std::string integrity_db_text(const IntegrityHashes& hashes);

// Makes game_dir/mods hold exactly the modpack (see above), downloading what is missing with
// progress stage "mods". Reads Settings.authUrl under the store's lock. Fails only when the
// mods folder cannot be created, the size-probe client cannot be built or a download fails;
// everything else (no manifest, a forged database, a failed copy or removal) is passed over.
// Blocking; launch thread only.
Status ensure_mods(AppHandle& app, const std::filesystem::path& game_dir);

// ensure_mods with the folders searched, in order, for the launcher's own jars.
Status ensure_mods_from(AppHandle& app, const std::filesystem::path& game_dir,
                        const std::vector<std::filesystem::path>& own_jar_folders);

}  // namespace vk
