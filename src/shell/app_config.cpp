/*
 * Builds the fixed application context the shell starts from: identity texts, window defaults, the
 * page's content security policy, the icon pointer and the permission set. The package version
 * comes from parsing kAppVersion with parse_semver. Permissions::for_main_window fills the
 * permission set from the kGranted table, and Permissions::allows then answers each shell-service
 * request from the page.
 */
#include "shell/app_config.h"

#include <charconv>

namespace vk::shell {

namespace {

// Rejects an empty text and a leading zero, though a lone "0" passes and "01" fails. from_chars
// refuses any sign and any value beyond 2^64−1, and the end check refuses trailing characters, so
// "3a" fails.
bool parse_number(std::string_view s, std::uint64_t& out) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// Every operation the page may ask of the shell's own services, all for window "main".
// The page's own commands never pass through this table.
const char* const kGranted[] = {
    // application information (8)
    "plugin:app|version", "plugin:app|name", "plugin:app|shell_version", "plugin:app|identifier",
    "plugin:app|bundle_type", "plugin:app|register_listener", "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    // native dialogs (3), plus the confirm the settings question awaits
    "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save", "plugin:dialog|confirm",
    // events between the page and the back end (4)
    "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
    // images (5)
    "plugin:image|new", "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|rgba",
    "plugin:image|size",
    // menus (22)
    "plugin:menu|new", "plugin:menu|append", "plugin:menu|prepend", "plugin:menu|insert",
    "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|items", "plugin:menu|get",
    "plugin:menu|popup", "plugin:menu|create_default", "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_window_menu", "plugin:menu|text", "plugin:menu|set_text",
    "plugin:menu|is_enabled", "plugin:menu|set_enabled", "plugin:menu|set_accelerator",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|is_checked", "plugin:menu|set_checked", "plugin:menu|set_icon",
    // paths (8)
    "plugin:path|resolve_directory", "plugin:path|resolve", "plugin:path|normalize",
    "plugin:path|join", "plugin:path|dirname", "plugin:path|extname", "plugin:path|basename",
    "plugin:path|is_absolute",
    // resources (1)
    "plugin:resources|close",
    // opening a URL with the desktop's handler (1)
    "plugin:opener|open",
    // tray icon (12)
    "plugin:tray|new", "plugin:tray|get_by_id", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_menu", "plugin:tray|set_tooltip", "plugin:tray|set_title",
    "plugin:tray|set_visible", "plugin:tray|set_temp_dir_path", "plugin:tray|set_icon_as_template",
    "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_icon_with_as_template",
    // web-view queries (4)
    "plugin:webview|get_all_webviews", "plugin:webview|webview_position", "plugin:webview|webview_size",
    "plugin:webview|internal_toggle_devtools",
    // window queries (27)
    "plugin:window|get_all_windows", "plugin:window|title", "plugin:window|theme",
    "plugin:window|scale_factor", "plugin:window|inner_position", "plugin:window|outer_position",
    "plugin:window|inner_size", "plugin:window|outer_size", "plugin:window|current_monitor",
    "plugin:window|primary_monitor", "plugin:window|monitor_from_point", "plugin:window|available_monitors",
    "plugin:window|cursor_position", "plugin:window|is_fullscreen", "plugin:window|is_minimized",
    "plugin:window|is_maximized", "plugin:window|is_focused", "plugin:window|is_decorated",
    "plugin:window|is_resizable", "plugin:window|is_maximizable", "plugin:window|is_minimizable",
    "plugin:window|is_closable", "plugin:window|is_visible", "plugin:window|is_enabled",
    "plugin:window|is_always_on_top", "plugin:window|is_always_on_bottom", "plugin:window|is_focusable",
    // window actions (6)
    "plugin:window|close", "plugin:window|minimize", "plugin:window|maximize", "plugin:window|set_title",
    "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize",
};

}  // namespace

SemVerParse parse_semver(std::string_view text) {
    SemVerParse out;
    std::string_view core = text;
    // Build metadata is cut off first, at the first '+', so a '-' after it stays in the build:
    // "1.0.0+a-b" has build "a-b" and no pre-release. An empty build or pre-release fails the
    // whole parse.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        out.version.build = std::string(core.substr(plus + 1));
        if (out.version.build.empty()) return {};
        core = core.substr(0, plus);
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        out.version.pre = std::string(core.substr(dash + 1));
        if (out.version.pre.empty()) return {};
        core = core.substr(0, dash);
    }
    std::uint64_t parts[3];
    for (int i = 0; i < 3; ++i) {
        auto dot = core.find('.');
        std::string_view piece = i < 2 ? core.substr(0, dot) : core;
        if ((i < 2 && dot == std::string_view::npos) || !parse_number(piece, parts[i])) return {};
        if (i < 2) core = core.substr(dot + 1);
    }
    out.version.major = parts[0];
    out.version.minor = parts[1];
    out.version.patch = parts[2];
    out.ok = true;
    return out;
}

bool Permissions::allows(std::string_view request, std::string_view window_label, bool from_own_page) const {
    // All three conditions must hold. The set's transparent comparator lets the string_view
    // request be looked up without building a string.
    return from_own_page && window_label == "main" && granted_.count(request) > 0;
}

Permissions Permissions::for_main_window() {
    Permissions p;
    // The table goes into a set, so a name listed twice is kept once.
    for (const char* op : kGranted) p.granted_.insert(op);
    return p;
}

AppContext build_app_context(const FrontendAssets& assets, const unsigned char* icon_rgba) {
    AppContext ctx;
    ctx.product_name = std::string(kProductName);
    ctx.version = std::string(kAppVersion);
    ctx.identifier = std::string(kIdentifier);
    ctx.content_security_policy = std::string(kContentSecurityPolicy);
    // A version text that does not parse leaves the package version at 0.0.0 with empty pre and
    // build, because a failed parse returns a default SemVerParse.
    ctx.package.version = parse_semver(kAppVersion).version;
    ctx.permissions = Permissions::for_main_window();
    // Only the addresses of the assets and of the icon pixels are kept, so both must outlive the
    // returned context.
    ctx.assets = &assets;
    ctx.icon.rgba = icon_rgba;
    return ctx;
}

}  // namespace vk::shell
