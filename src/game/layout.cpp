/*
 * Builds a GameLayout by joining game_dir and version_id into fixed folder names. For id "1.20",
 * client_jar is game_dir/versions/1.20/1.20.jar.
 */
#include "game/layout.h"

namespace vk {

GameLayout game_layout(const std::filesystem::path& game_dir, const std::string& version_id) {
    const std::filesystem::path version_dir = game_dir / "versions" / version_id;
    GameLayout l;
    l.game_dir = game_dir;
    l.version_id = version_id;
    l.client_jar = version_dir / (version_id + ".jar");
    l.legacy_assets_dir = game_dir / "assets" / "virtual" / "legacy";
    l.natives_dir = version_dir / "natives";
    l.libraries_dir = game_dir / "libraries";
    l.version_json = version_dir / (version_id + ".json");
    return l;
}

}  // namespace vk
