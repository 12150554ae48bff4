#pragma once
// The page, compressed into the program, and how the shell answers a request for it.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::shell {

struct EmbeddedFile {
    const unsigned char* data;
    std::size_t size;
};

struct FrontendAssets {
    // "/" + the path in the build output → the file's Brotli-compressed bytes.
    std::map<std::string, EmbeddedFile, std::less<>> files;
    // "'sha256-…'" of every script file, for the page's security policy.
    std::vector<std::string> script_hashes;
    // Hashes of inline scripts, per page ("/index.html" → none).
    std::map<std::string, std::vector<std::string>, std::less<>> page_hashes;
};

// Produced at build time from the page's build output.
const FrontendAssets& frontend_assets();

// One answer of the page's scheme.
struct ServedAsset {
    std::string key;           // the table entry that answered
    std::string content_type;  // "text/html", "text/css", …
    std::string body;          // decompressed bytes
    std::optional<std::string> content_security_policy;  // only for pages (.html)
};

// The entry a request path resolves to: the path itself, then path + ".html",
// then path + "/index.html", then the page. Empty when not even the page exists.
std::string resolve_asset_key(const FrontendAssets& assets, std::string_view raw_path);

std::string content_type_for(std::string_view key);

// The page's policy: the configured directives with script-src extended by the hashes.
std::string content_security_policy_for(const FrontendAssets& assets, std::string_view page_key);

// Resolves, decompresses and describes the answer; nullopt when nothing can answer
// (no page in the table, or bytes that do not decompress).
std::optional<ServedAsset> serve_asset(const FrontendAssets& assets, std::string_view raw_path);

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size);

}  // namespace vk::shell
