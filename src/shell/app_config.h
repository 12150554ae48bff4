#pragma once
// The fixed configuration the shell builds the application from: identity, the one window,
// the page's security policy, the icon and the page's permissions for shell services.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "common/version.h"
#include "shell/frontend_assets.h"

namespace vk::shell {

inline constexpr std::string_view kProductName = "Velkoran Launcher";
inline constexpr std::string_view kIdentifier = "community.velkoran.launcher";

// The page is served under this origin; the page channel answers only pages from it.
inline constexpr std::string_view kPageScheme = "velkoran";
inline constexpr std::string_view kPageOrigin = "velkoran://localhost";
// The loopback origin named in the policy for the command channel.
inline constexpr std::string_view kChannelOrigin = "http://ipc.localhost";

// Sources of the first directive, repeated at the head of script-src.
inline constexpr std::string_view kScriptSources = "'self' ipc: http://ipc.localhost";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self' ipc: http://ipc.localhost; img-src 'self' data: blob:; "
    "style-src 'self' 'unsafe-inline'; font-src 'self' data:; media-src 'self' data: blob:";

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre, build;
};
// "1.5.4", "2.0.0-rc.1+abc"; nullopt-like failure is reported as ok == false.
struct SemVerParse {
    bool ok = false;
    SemVer version;
};
SemVerParse parse_semver(std::string_view text);

struct WindowConfig {
    std::string label = "main";
    std::string page = "index.html";
    std::string title = std::string(kProductName);
    int width = 1280, height = 720;
    int min_width = 1060, min_height = 600;
    bool centered = true;
    bool decorations = false;
    bool resizable = true;
    bool maximized = false;
    bool fullscreen = false;
    bool visible = true;
    bool focus = true;
    bool transparent = false;
    bool zoom_hotkeys = false;
    // #0a0c0f, shown until the page paints.
    std::uint8_t background_rgba[4] = {10, 12, 15, 255};
};

struct PackageInfo {
    std::string name = std::string(kProductName);
    SemVer version;
    std::string authors = "Velkoran Community";
    std::string description = "Velkoran Community launcher";
    std::string package_name = "velkoran-launcher";
};

struct WindowIcon {
    const unsigned char* rgba = nullptr;  // 512 × 512 × 4, rows from the top
    int width = 512, height = 512;
};

// The page's shell-service operations that pass, and for which window.
class Permissions {
public:
    // "plugin:<area>|<operation>" as the page's channel names it.
    bool allows(std::string_view request, std::string_view window_label, bool from_own_page) const;
    const std::set<std::string, std::less<>>& granted() const { return granted_; }
    static Permissions for_main_window();

private:
    std::set<std::string, std::less<>> granted_;
};

struct AppContext {
    std::string product_name, version, identifier;
    WindowConfig window;
    std::string content_security_policy;
    std::string frontend_dist = "../dist";
    std::string icon_files[2] = {"icons/icon.ico", "icons/icon.png"};
    PackageInfo package;
    const FrontendAssets* assets = nullptr;
    WindowIcon icon;
    Permissions permissions;
};

// Built once at start-up on its own big-stack thread.
AppContext build_app_context(const FrontendAssets& assets, const unsigned char* icon_rgba);

}  // namespace vk::shell
