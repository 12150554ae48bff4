#pragma once
// The command that starts the game: the Java program, the launcher's JVM options, the player's
// own JVM options after a strict filter, the session properties, the version JSONs' arguments
// with their placeholders filled, the class path, the main class and the window options.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "game/layout.h"
#include "game/version.h"
#include "services/store.h"

namespace vk {

struct LaunchCommand {
    std::vector<std::string> argv;  // the program first, never empty
    std::filesystem::path work_dir;  // the instance folder
    bool operator==(const LaunchCommand&) const = default;
};

// The JVM option that hands the game its session token (the value follows directly).
inline constexpr std::string_view kSessionTokenProperty = "-Dvelkoran.auth.token=";

// Placeholder name (the text between "${" and "}") → its value for this launch.
using PlaceholderTable = std::map<std::string, std::string, std::less<>>;

// Builds the whole command. The launcher leaves out its -Xms when the player's kept options set
// the initial or minimum heap, its -XX:+UseG1GC when they choose a collector (AggressiveHeap
// chooses one), its two G1 young generation shares when they set either, and its
// MaxTenuringThreshold when they set InitialTenuringThreshold. Reads no file (it only tests
// whether the client jar exists) and cannot fail: malformed argument entries, libraries without
// a path and unknown placeholders are absorbed.
LaunchCommand build_launch_command(const GameLayout& layout, const std::filesystem::path& instance_dir,
                                   const std::filesystem::path& natives_dir, const VersionJson& version,
                                   const std::optional<VersionJson>& parent, const std::filesystem::path& java,
                                   const Settings& settings, const AuthState& session);

// The tokens of Settings.jvmArgs that pass the filter, in their order: 1 to 256 bytes, none of
// the characters a shell or a property file would treat specially, no option that loads code,
// agents, native libraries or further options, opens a port, moves the runtime, writes a file at
// a path it names, reaches the network or overrides the launcher's own, and only memory, -XX: and
// -D options at all. Dropped tokens leave no trace.
std::vector<std::string> filter_jvm_args(std::string_view text);

// Appends what one argument entry of a version JSON yields: a text, or {rules, value} whose
// rules allow it on this system (a text, or the texts of a list).
void expand_argument(const json::Value& entry, const PlaceholderTable& table, std::vector<std::string>& out);

// Fills every "${name}" whose name is in the table, in one pass from left to right: an inserted
// value is never scanned again, so a nick or a folder holding "${…}" stays as it is.
std::string substitute_placeholders(std::string_view text, const PlaceholderTable& table);

// The path with its last component replaced by "javaw.exe".
std::filesystem::path javaw_path(const std::filesystem::path& path);

}  // namespace vk
