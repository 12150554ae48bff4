/*
 * Checks the launcher's application context, version parsing, the main window's permission table
 * and the link-opener pattern, each mostly through table-driven cases. build_app_context is given
 * a fresh FrontendAssets and the test reads back identity, window geometry and the parsed package
 * version. parse_semver, Permissions::for_main_window and opener_pattern_allows are each checked
 * case by case, and the input is streamed into the failure message so a failing row names itself.
 */
#include "shell/app_config.h"

#include <gtest/gtest.h>

#include "shell/shell.h"

namespace vk::shell {
namespace {

TEST(AppConfig, WindowAndIdentityAreTheLaunchersOwn) {
    FrontendAssets assets;
    AppContext ctx = build_app_context(assets, nullptr);
    EXPECT_EQ(ctx.product_name, "Velkoran Launcher");
    EXPECT_EQ(ctx.version, kAppVersion);
    EXPECT_EQ(ctx.identifier, "community.velkoran.launcher");
    EXPECT_EQ(ctx.window.label, "main");
    EXPECT_EQ(ctx.window.title, "Velkoran Launcher");
    EXPECT_EQ(ctx.window.width, 1280);
    EXPECT_EQ(ctx.window.height, 720);
    EXPECT_EQ(ctx.window.min_width, 1060);
    EXPECT_EQ(ctx.window.min_height, 600);
    EXPECT_FALSE(ctx.window.decorations);
    EXPECT_TRUE(ctx.window.resizable);
    const std::uint8_t bg[4] = {10, 12, 15, 255};
    // The background is compared byte for byte over four channels, so background_rgba must hold at
    // least four bytes: red 10, green 12, blue 15 and alpha 255.
    EXPECT_TRUE(std::equal(bg, bg + 4, ctx.window.background_rgba));
    // The parsed form holds the whole version: three numbers, nothing after them.
    const SemVer& v = ctx.package.version;
    // Each parsed number is turned back into text and joined with dots, and the result must equal
    // kAppVersion exactly, so a leading zero or any suffix in the constant would fail here.
    EXPECT_EQ(std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch), kAppVersion);
    // The two parts are joined and compared with empty, so both the pre-release and the build must
    // be empty for this one expectation to pass.
    EXPECT_EQ(v.pre + v.build, "");
    // The context keeps the address of the caller's assets, not a copy, so the assets object must
    // stay alive while the context is in use.
    EXPECT_EQ(&assets, ctx.assets);
}

TEST(AppConfig, SemanticVersionsParseOrFail) {
    struct Case {
        const char* text;
        bool ok;
        std::uint64_t major, minor, patch;
        const char* pre;
        const char* build;
    } cases[] = {
        {"1.5.4", true, 1, 5, 4, "", ""},
        {"10.0.12-rc.1+abc", true, 10, 0, 12, "rc.1", "abc"},
        {"1.5", false, 0, 0, 0, "", ""},
        {"01.5.4", false, 0, 0, 0, "", ""},
        {"1.5.4-", false, 0, 0, 0, "", ""},
        {"v1.5.4", false, 0, 0, 0, "", ""},
        {"", false, 0, 0, 0, "", ""},
    };
    // Fields are compared only on success, since a failed parse reports nothing but its flag. The
    // failing rows are a missing patch ("1.5"), a leading zero ("01.5.4"), an empty pre-release
    // after the dash ("1.5.4-"), a "v" prefix and the empty string.
    for (const auto& c : cases) {
        auto p = parse_semver(c.text);
        EXPECT_EQ(p.ok, c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(p.version.major, c.major);
        EXPECT_EQ(p.version.minor, c.minor);
        EXPECT_EQ(p.version.patch, c.patch);
        EXPECT_EQ(p.version.pre, c.pre);
        EXPECT_EQ(p.version.build, c.build);
    }
}

TEST(Permissions, GrantsTheTableToTheMainWindowsOwnPageOnly) {
    Permissions p = Permissions::for_main_window();
    // 101 operations of the access table, plus the confirm question the page awaits.
    EXPECT_EQ(p.granted().size(), 102u);
    struct Case {
        const char* request;
        const char* window;
        bool own_page;
        bool allowed;
    } cases[] = {
        {"plugin:window|minimize", "main", true, true},
        {"plugin:window|start_dragging", "main", true, true},
        {"plugin:window|internal_toggle_maximize", "main", true, true},
        {"plugin:window|unmaximize", "main", true, false},
        {"plugin:window|toggle_maximize", "main", true, false},
        {"plugin:window|set_size", "main", true, false},
        {"plugin:window|set_fullscreen", "main", true, false},
        {"plugin:dialog|message", "main", true, true},
        {"plugin:dialog|open", "main", true, true},
        {"plugin:dialog|save", "main", true, true},
        {"plugin:event|listen", "main", true, true},
        {"plugin:event|unlisten", "main", true, true},
        {"plugin:opener|open", "main", true, true},
        {"plugin:opener|spawn", "main", true, false},
        {"plugin:webview|create_webview", "main", true, false},
        {"plugin:window|minimize", "other", true, false},   // another window
        {"plugin:window|minimize", "main", false, false},   // another origin
    };
    // A request passes only when the operation is granted, the window label is "main" and the call
    // comes from the window's own page; the last two rows show that a granted operation fails if
    // either of the other two inputs differs.
    for (const auto& c : cases) EXPECT_EQ(p.allows(c.request, c.window, c.own_page), c.allowed) << c.request;
}

TEST(Opener, OnlyWebMailAndPhoneAddressesPassThePattern) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://velkoran.net/rules", true},
        {"http://example.org", true},
        {"mailto:team@velkoran.net", true},
        {"tel:+7123", false},  // "\w" must follow the scheme
        {"tel:7123", true},
        {"https://", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"HTTPS://velkoran.net", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(opener_pattern_allows(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace vk::shell
