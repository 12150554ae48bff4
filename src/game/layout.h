#pragma once
// Where one version's files live inside a game folder. Every installation and launch step finds
// a version's JSON, client jar, natives and libraries through this one layout.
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

// Joins the paths only: nothing is read, created, normalised or resolved.
GameLayout game_layout(const std::filesystem::path& game_dir, const std::string& version_id);

}  // namespace vk
