#pragma once
// Builds small ZIP archives in memory for tests: every entry stored (no compression), names in
// UTF-8. Enough for archives the launcher unpacks (bundles, config archives).
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vk::test {

inline std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    auto u16 = [](std::string& out, std::uint16_t v) {
        out += static_cast<char>(v & 0xff);
        out += static_cast<char>(v >> 8);
    };
    auto u32 = [&](std::string& out, std::uint32_t v) {
        u16(out, static_cast<std::uint16_t>(v & 0xffff));
        u16(out, static_cast<std::uint16_t>(v >> 16));
    };
    std::string body, directory;
    for (const auto& [name, data] : entries) {
        const auto crc = static_cast<std::uint32_t>(
            ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
        const auto offset = static_cast<std::uint32_t>(body.size());
        const auto size = static_cast<std::uint32_t>(data.size());
        const auto name_len = static_cast<std::uint16_t>(name.size());
        // Local header.
        u32(body, 0x04034b50);
        u16(body, 20);
        u16(body, 0x0800);  // UTF-8 names
        u16(body, 0);       // stored
        u16(body, 0);
        u16(body, 0x21);
        u32(body, crc);
        u32(body, size);
        u32(body, size);
        u16(body, name_len);
        u16(body, 0);
        body += name;
        body += data;
        // Central directory entry.
        u32(directory, 0x02014b50);
        u16(directory, 0x0314);
        u16(directory, 20);
        u16(directory, 0x0800);
        u16(directory, 0);
        u16(directory, 0);
        u16(directory, 0x21);
        u32(directory, crc);
        u32(directory, size);
        u32(directory, size);
        u16(directory, name_len);
        u16(directory, 0);
        u16(directory, 0);
        u16(directory, 0);
        u16(directory, 0);
        u32(directory, (0100644u) << 16);
        u32(directory, offset);
        directory += name;
    }
    std::string out = body + directory;
    u32(out, 0x06054b50);
    u16(out, 0);
    u16(out, 0);
    u16(out, static_cast<std::uint16_t>(entries.size()));
    u16(out, static_cast<std::uint16_t>(entries.size()));
    u32(out, static_cast<std::uint32_t>(directory.size()));
    u32(out, static_cast<std::uint32_t>(body.size()));
    u16(out, 0);
    return out;
}

}  // namespace vk::test
