#pragma once
// NeoForge in the game folder: found complete, unpacked from the community's ready-made bundle,
// or installed by the official installer run with the launcher's Java. Every successful path
// ends by bringing the modpack and the configuration overrides up to date.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/app_handle.h"
#include "common/result.h"

namespace vk {

inline constexpr std::string_view kNeoForgeVersion = "21.1.251";
inline constexpr std::string_view kNeoForgeVersionId = "neoforge-21.1.251";

// What launcher_profiles.json gets when it is missing (the installer refuses to run without one).
inline constexpr std::string_view kInstallerProfileStub = R"({"profiles":{},"settings":{"version":3}})";

// How long the installer may run; then it is ended with every process it started.
inline constexpr std::chrono::milliseconds kInstallerTimeLimit = std::chrono::minutes(15);

// Makes sure NeoForge is installed in `game_dir`, then runs ensure_mods and ensure_overrides.
// `java` is the Java executable: a path, or the bare name "java" looked up in PATH.
// Answers the version id the game is to be started with: "neoforge-21.1.251" when the version
// JSON and the client jar were found or unpacked from the bundle, else the version folder the
// installer created. Failure texts: the file-system text when launcher_profiles.json cannot be
// written, the download's text for the installer, "NeoForge installer: {}" when Java cannot be
// started, "NeoForge installer error: {}" (at most 200 bytes of its standard error) when the
// installer fails, "NeoForge installer error: timeout" when it outlives `installer_time_limit`,
// "NeoForge не создал версию", the version JSON's read or parse text, the library pool's text,
// and the modpack and overrides steps' texts. Blocking; launch thread only.
Result<std::string> ensure_neoforge(AppHandle& app, const std::filesystem::path& game_dir,
                                    const std::filesystem::path& java,
                                    std::chrono::milliseconds installer_time_limit = kInstallerTimeLimit);

// The longest beginning of `text` that is at most `max_bytes` long and does not cut a UTF-8
// character in two.
std::string utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace vk
