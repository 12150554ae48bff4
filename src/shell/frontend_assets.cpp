/*
 * Answers the page's scheme from the embedded table. A raw request path is percent-decoded and
 * resolved to a table key, with fallbacks that end at the page. The key's Brotli bytes are
 * decompressed in 64 KiB steps. The answer is then described by a content type taken from the
 * key's suffix. Only HTML answers also get a security policy, which is the configured directives
 * plus a script-src built from the global script hashes and the page's own inline hashes.
 */
#include "shell/frontend_assets.h"

#include <brotli/decode.h>

#include "common/url.h"
#include "shell/app_config.h"

namespace vk::shell {

std::string resolve_asset_key(const FrontendAssets& assets, std::string_view raw_path) {
    std::string path = url::percent_decode(raw_path);
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }
    // Example: "/docs%20x/" becomes "docs x", tried as "/docs x", "/docs x.html", "/docs
    // x/index.html", then "/index.html".
    const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
    for (const auto& key : candidates) {
        if (assets.files.count(key)) return key;
    }
    return {};
}

std::string content_type_for(std::string_view key) {
    struct Row {
        std::string_view ext, type;
    };
    static constexpr Row rows[] = {
        {".html", "text/html"},        {".css", "text/css"},         {".js", "text/javascript"},
        {".mjs", "text/javascript"},   {".woff2", "font/woff2"},     {".woff", "font/woff"},
        {".ttf", "font/ttf"},          {".svg", "image/svg+xml"},    {".png", "image/png"},
        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},      {".webp", "image/webp"},
        {".gif", "image/gif"},         {".ico", "image/x-icon"},     {".json", "application/json"},
        {".mp4", "video/mp4"},         {".webm", "video/webm"},      {".txt", "text/plain"},
    };
    for (const auto& r : rows) {
        // The first matching suffix in table order wins, and the match is case-sensitive. For
        // example, "/a.min.js" gives text/javascript, while "/A.PNG" falls through to
        // octet-stream.
        if (key.ends_with(r.ext)) return std::string(r.type);
    }
    return "application/octet-stream";
}

std::string content_security_policy_for(const FrontendAssets& assets, std::string_view page_key) {
    std::string script_src = "script-src " + std::string(kScriptSources);
    // Result shape: kContentSecurityPolicy + "; script-src " + kScriptSources + " 'sha256-a' …",
    // with script-file hashes before the page's inline ones.
    for (const auto& h : assets.script_hashes) script_src += " " + h;
    if (auto it = assets.page_hashes.find(page_key); it != assets.page_hashes.end()) {
        for (const auto& h : it->second) script_src += " " + h;
    }
    return std::string(kContentSecurityPolicy) + "; " + script_src;
}

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return std::nullopt;
    std::string out;
    std::size_t avail_in = size;
    const uint8_t* next_in = data;
    BrotliDecoderResult r;
    do {
        unsigned char buf[65536];
        std::size_t avail_out = sizeof buf;
        uint8_t* next_out = buf;
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(st);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

std::optional<ServedAsset> serve_asset(const FrontendAssets& assets, std::string_view raw_path) {
    std::string key = resolve_asset_key(assets, raw_path);
    if (key.empty()) return std::nullopt;
    // The lookup cannot miss, because resolve_asset_key only answers keys present in files.
    const EmbeddedFile& file = assets.files.find(key)->second;
    auto body = brotli_decompress(file.data, file.size);
    if (!body) return std::nullopt;
    ServedAsset out{key, content_type_for(key), std::move(*body), std::nullopt};
    if (key.ends_with(".html")) out.content_security_policy = content_security_policy_for(assets, key);
    return out;
}

}  // namespace vk::shell
