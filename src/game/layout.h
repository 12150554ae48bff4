#pragma once
// Where one version's files live inside a game folder. Every installation and launch step finds
// a version's JSON, client jar, natives and libraries through this one layout.
#include <cstdint>
#include <filesystem>
#include <string>

namespace vk {

struct GameLayout {
    std::filesystem::path game_dir;           // the game folder given
    std::string version_id;                   // the version id given
    std::filesystem::path client_jar;         // game_dir/versions/<id>/<id>.jar
    std::filesystem::path legacy_assets_dir;  // game_dir/assets/virtual/legacy
    std::filesystem::path natives_dir;        // game_dir/versions/<id>/natives
    std::filesystem::path libraries_dir;      // game_dir/libraries
    std::filesystem::path version_json;       // game_dir/versions/<id>/<id>.json
    bool operator==(const GameLayout&) const = default;
};

// The largest text file read from a game folder (a version's JSON, the asset index, the
// integrity database, .overrides_hash, options.txt, fml.toml): 16 MiB. The folder is the
// player's and other programs write there, so a larger file, or one that is no regular file,
// is unreadable, never waited on or held whole.
inline constexpr std::uint64_t GAME_TEXT_SIZE_LIMIT = 16'777'216;

// Joins the paths only: nothing is read, created, normalised or resolved.
GameLayout game_layout(const std::filesystem::path& game_dir, const std::string& version_id);

}  // namespace vk
