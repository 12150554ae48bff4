#pragma once
// The instance folder the game runs in (<game folder>/instances/<version id>): a mirror of the
// admitted mods, copies of the config, script and skin folders, the Russian game language, a
// fresh natives folder and the loader configuration without its early window. Ends by building
// the game's command line.
#include <filesystem>
#include <string>
#include <utility>

#include "common/result.h"
#include "game/command_line.h"
#include "game/layout.h"
#include "services/store.h"

namespace vk {

// <game folder>/instances/<version id>.
std::filesystem::path instance_dir_for(const GameLayout& layout);

// The folder the version's native libraries are copied to before every start:
// "velkoran-natives-<version id>" in TMPDIR when that is set (whatever its value), else in /tmp.
// When that name is taken by a link, a file, another user's folder or a folder whose lock is held
// (its game still runs), the preparation uses a fresh folder "velkoran-natives-<version id>-XXXXXX"
// beside it instead; either is ours, mode 0700.
std::filesystem::path natives_folder_for(const std::string& version_id);

// The natives folder of one launch and the lock that says it is in use: an exclusive flock on
// the folder itself, taken when it is made. The game inherits the locked descriptor, so the lock
// is held exactly while the launcher or the game (or whatever the game started with it) holds it;
// unlike a process id, it cannot be mistaken for another program's once the game is gone.
class NativesFolder {
public:
    NativesFolder() = default;
    NativesFolder(std::filesystem::path path, int lock_fd, bool fallback)
        : path_(std::move(path)), lock_fd_(lock_fd), fallback_(fallback) {}
    NativesFolder(NativesFolder&& other) noexcept;
    NativesFolder& operator=(NativesFolder&& other) noexcept;
    NativesFolder(const NativesFolder&) = delete;
    NativesFolder& operator=(const NativesFolder&) = delete;
    // A fallback folder still held here belongs to a game that never started: it goes.
    ~NativesFolder();

    const std::filesystem::path& path() const { return path_; }
    // The locked descriptor (closed at exec unless handed to the child on purpose), or -1.
    int lock_fd() const { return lock_fd_; }
    // A "velkoran-natives-<version id>-XXXXXX" folder, which is removed once its game has ended.
    bool fallback() const { return fallback_; }
    // The game holds its own copy of the lock now: the launcher's copy is closed, the folder stays.
    void hand_over();

private:
    std::filesystem::path path_;
    int lock_fd_ = -1;
    bool fallback_ = false;
};

// Removes the natives folder at `folder` when it is a real folder of ours whose lock nobody
// holds; anything else there (a link, a file, another user's folder, a folder whose game still
// runs) stays. Failures are passed over.
void remove_unused_natives_folder(const std::filesystem::path& folder);

// What the preparation hands the launch: the command, and the natives folder it names, still
// locked by the launcher until the game takes the lock over.
struct PreparedInstance {
    LaunchCommand command;
    NativesFolder natives;
};

// Prepares the instance of `layout` (the NeoForge version) and answers the command that starts
// the game in it. Fallback natives folders of ours that no game holds any more, of any version,
// are removed first. Fails with the underlying file-system or JSON text when the version JSON
// cannot be read, the instance, its mods folder or the natives folder cannot be made, a parent
// JSON exists but cannot be read, or the version's natives cannot be listed. Every other failure
// (a copy, a removal, an edit) is passed over.
// Runs on the launch thread.
Result<PreparedInstance> prepare_instance(const GameLayout& layout, const std::filesystem::path& java,
                                          const Settings& settings, const AuthState& session);

}  // namespace vk
