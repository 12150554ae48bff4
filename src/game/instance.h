#pragma once
// The instance folder the game runs in (<game folder>/instances/<version id>): a mirror of the
// admitted mods, copies of the config, script and skin folders, the Russian game language, a
// fresh natives folder and the loader configuration without its early window. Ends by building
// the game's command line.
#include <filesystem>
#include <string>

#include "common/result.h"
#include "game/command_line.h"
#include "game/layout.h"
#include "services/store.h"

namespace vk {

// <game folder>/instances/<version id>.
std::filesystem::path instance_dir_for(const GameLayout& layout);

// The folder the version's native libraries are copied to before every start:
// "velkoran-natives-<version id>" in TMPDIR when that is set (whatever its value), else in /tmp.
// When that name is taken by a link, a file or another user's folder, the preparation uses a
// fresh folder "velkoran-natives-<version id>-XXXXXX" beside it instead; either is ours, mode 0700.
std::filesystem::path natives_folder_for(const std::string& version_id);

// Prepares the instance of `layout` (the NeoForge version) and answers the command that starts
// the game in it. Fails with the underlying file-system or JSON text when the version JSON cannot
// be read, the instance, its mods folder or the natives folder cannot be made, a parent JSON
// exists but cannot be read, or the version's natives cannot be listed. Every other failure (a
// copy, a removal, an edit) is passed over.
// Runs on the launch thread.
Result<LaunchCommand> prepare_instance(const GameLayout& layout, const std::filesystem::path& java,
                                       const Settings& settings, const AuthState& session);

}  // namespace vk
