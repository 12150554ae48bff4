#pragma once
// The records kept between runs: the content of launcher.json.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vk {

struct UserTheme {
    std::string name, author;
    std::optional<std::string> bgId;
    std::string bg, panel, panel2, line, line2, line3, chip, chipHover, accent, accentHover, accentSoft, cyan;
};

struct Settings {
    std::string nickname, authUrl, backgroundId, scene;
    std::optional<UserTheme> userTheme;
    std::optional<std::string> javaPath;
    std::uint32_t memoryMb = 0;
    std::string jvmArgs;
    std::uint32_t resolutionW = 0, resolutionH = 0;
    bool fullscreen = false;
    std::string serverAddress;
    bool autoJoin = false, closeOnPlay = false;
    std::optional<std::string> gameDir;
};

struct Skin {
    std::string model;
    std::optional<std::string> file;
};

struct BgRef {
    std::string id, name, file;
};

struct AuthState {
    std::string token, nick, uuid;
};

struct StoreShape {
    Settings settings;
    std::optional<Skin> skin;
    std::vector<BgRef> backgrounds;
    std::string lastVersion;
    std::string lastServer;
    std::optional<AuthState> auth;
};

}  // namespace vk
