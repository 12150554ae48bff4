/*
 * Tests the frontend asset table. A fixture fills FrontendAssets with Brotli-compressed bodies and
 * one script hash. The tests then check how request paths map to table keys and what serve_asset
 * returns, including the content type and whether a content security policy is attached.
 * resolve_asset_key picks the key, and serve_asset decompresses that entry.
 */
#include "shell/frontend_assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/url.h"
#include "shell/app_config.h"

namespace vk::shell {
namespace {

// A small table like the build's: every entry Brotli-compressed, one script hash.
class AssetTable : public ::testing::Test {
protected:
    void add(const std::string& key, const std::string& body) {
        // The buffer starts at Brotli's worst-case size plus slack. BrotliEncoderCompress lowers
        // size to the bytes it wrote, and the buffer is trimmed to that. The table entry points
        // into storage_ rather than holding its own copy.
        size_t size = BrotliEncoderMaxCompressedSize(body.size()) + 16;
        auto& buf = storage_.emplace_back(size, '\0');
        ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                                          reinterpret_cast<const uint8_t*>(body.data()), &size,
                                          reinterpret_cast<uint8_t*>(buf.data())));
        buf.resize(size);
        table_.files[key] = {reinterpret_cast<const unsigned char*>(buf.data()), buf.size()};
    }
    void SetUp() override {
        add("/index.html", "<!doctype html><p>page</p>");
        add("/assets/index-abc.js", "console.log(1)");
        add("/assets/index-abc.css", "body{}");
        add("/assets/inter-400-x.woff2", std::string("wOF2\0\1", 6));
        add("/docs/index.html", "docs page");
        add("/about.html", "about page");
        // The policy test expects this hash at the very end of script-src.
        table_.script_hashes = {"'sha256-AAAA'"};
        table_.page_hashes["/index.html"] = {};
    }
    std::vector<std::string> storage_;
    FrontendAssets table_;
};

TEST_F(AssetTable, RequestPathsResolveByTheLookupOrder) {
    struct Case {
        const char* path;
        const char* key;
    } cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/assets/index-abc.js", "/assets/index-abc.js"},
        {"/assets/index-abc.js/", "/assets/index-abc.js"},       // trailing slash dropped
        {"/assets/index%2Dabc.js", "/assets/index-abc.js"},       // percent-escapes decoded
        {"/assets%2Findex-abc.css", "/assets/index-abc.css"},
        {"/about", "/about.html"},                                // + ".html"
        {"/docs", "/docs/index.html"},                            // + "/index.html"
        {"/docs/", "/docs/index.html"},
        {"/settings", "/index.html"},                             // a route name: the page
        {"/assets/missing.js", "/index.html"},
        {"/%zz", "/index.html"},                                  // a broken escape stays as it is
    };
    // Each path is percent-decoded and loses a trailing slash. Then the path itself is tried, then
    // the path plus .html, then the path plus /index.html. Anything still unmatched gets
    // /index.html, routes and missing assets included.
    for (const auto& c : cases) EXPECT_EQ(resolve_asset_key(table_, c.path), c.key) << c.path;
    // A malformed or cut-off escape stays as text: %41 and %2f decode, while %zz and the lone %4
    // survive.
    EXPECT_EQ(url::percent_decode("%41b%2f%zz%4"), "Ab/%zz%4");
}

TEST_F(AssetTable, ServesDecompressedBytesWithTypeAndPolicyOnPagesOnly) {
    struct Case {
        const char* path;
        const char* type;
        const char* body;
        bool policy;
    } cases[] = {
        {"/", "text/html", "<!doctype html><p>page</p>", true},
        {"/assets/index-abc.css", "text/css", "body{}", false},
        {"/assets/index-abc.js", "text/javascript", "console.log(1)", false},
        {"/docs", "text/html", "docs page", true},
    };
    for (const auto& c : cases) {
        auto served = serve_asset(table_, c.path);
        ASSERT_TRUE(served) << c.path;
        EXPECT_EQ(served->content_type, c.type);
        EXPECT_EQ(served->body, c.body);
        // Only the HTML pages carry a policy; the stylesheet and the script do not.
        EXPECT_EQ(served->content_security_policy.has_value(), c.policy) << c.path;
    }
    // The font body holds a NUL byte, so it is built with an explicit length to show every byte
    // comes through.
    auto font = serve_asset(table_, "/assets/inter-400-x.woff2");
    ASSERT_TRUE(font);
    EXPECT_EQ(font->content_type, "font/woff2");
    EXPECT_EQ(font->body, std::string("wOF2\0\1", 6));
}

TEST_F(AssetTable, PolicyKeepsTheOwnSourcesInScriptSrcBeforeTheHash) {
    EXPECT_EQ(content_security_policy_for(table_, "/index.html"),
              "default-src 'self' ipc: http://ipc.localhost; img-src 'self' data: blob:; "
              "style-src 'self' 'unsafe-inline'; font-src 'self' data:; media-src 'self' data: blob:; "
              "script-src 'self' ipc: http://ipc.localhost 'sha256-AAAA'");
}

TEST(FrontendAssetsTable, NothingAnswersWithoutAPageOrWithBrokenBytes) {
    FrontendAssets empty;
    // With no /index.html there is no fallback key, so the key is empty and nothing is served.
    EXPECT_EQ(resolve_asset_key(empty, "/"), "");
    EXPECT_FALSE(serve_asset(empty, "/"));
    static const unsigned char junk[] = {1, 2, 3, 4, 5};
    FrontendAssets broken;
    broken.files["/index.html"] = {junk, sizeof junk};
    // Bytes that Brotli cannot decode are not served either.
    EXPECT_FALSE(serve_asset(broken, "/"));
}

}  // namespace
}  // namespace vk::shell
