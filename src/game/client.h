#pragma once
// Installation of one vanilla Minecraft version into the game folder: its version JSON, the
// client jar, the libraries that apply to Linux, the native libraries unpacked into the
// version's natives folder, the asset index, every asset object and the legacy assets folder.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/app_handle.h"
#include "common/result.h"
#include "game/layout.h"

namespace vk {

// Makes sure `version_id` is complete in `game_dir`, fetching only what is missing (a stored
// version JSON and asset index are reused as they are). Reports the stages "manifest",
// "libraries" and "assets" as game:progress events. Answers the version's layout or the first
// failure's text. Blocking; runs on the launch thread.
Result<GameLayout> ensure_client(AppHandle& app, const std::filesystem::path& game_dir,
                                 std::string_view version_id);

// A metadata address with every occurrence of the piston-meta host replaced by the
// launchermeta host (the version JSON and asset index addresses of the manifest).
std::string meta_url_rewrite(std::string_view url);

}  // namespace vk
