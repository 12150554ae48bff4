#pragma once
// The Java 21 runtime the game and NeoForge's installer run on: the launcher's own copy in
// <game folder>/runtime/jre21, a system "java" that reports version 21, or a fresh download of
// the Eclipse Temurin JRE through the CDN proxy.
#include <chrono>
#include <filesystem>
#include <string_view>

#include "common/app_handle.h"
#include "common/result.h"

namespace vk {

// <game folder>/runtime/jre21/bin/java.
std::filesystem::path bundled_java_path(const std::filesystem::path& game_dir);

// The download address of the latest Java 21 JRE for Linux x64.
std::string java_runtime_url();

// Whether the text `java -version` writes names a Java 21: the quoted version's feature number
// (the first number, or the second in the old "1.x" form) is 21. "11.0.21" and "17.0.21" are
// not Java 21.
bool java_version_is_21(std::string_view version_output);

// How long the child processes of the Java step may run before they are ended with everything
// they started: a hung probe or tar must not hold the launch forever.
struct JavaTimeLimits {
    std::chrono::milliseconds probe = std::chrono::seconds(30);    // `java -version`
    std::chrono::milliseconds unpack = std::chrono::minutes(10);   // tar
};

inline constexpr std::string_view kTarTimeoutText = "ошибка распаковки tar: превышено время ожидания";

// Answers the Java executable: the bundled runtime when present; else "java" (found through
// PATH) when it is a Java 21 (a probe that outlives its limit counts as another Java); else the
// runtime downloaded with progress stage "java", unpacked with tar and moved to runtime/jre21.
// Failure texts: the file-system text, the download's text, "ошибка распаковки tar: {}" when tar
// cannot be started, kTarTimeoutText when it outlives its limit, "tar распаковка завершилась с
// ошибкой" when it fails (the archive is then removed so that the next launch fetches it again).
Result<std::filesystem::path> ensure_java(AppHandle& app, const std::filesystem::path& game_dir,
                                          const JavaTimeLimits& limits = {});

}  // namespace vk
