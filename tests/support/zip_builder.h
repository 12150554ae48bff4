#pragma once
// ZIP archives made byte by byte for tests: any method the reader knows (compressed here with
// the same libraries' encoders), recorded CRC-32 and flags of the test's choosing, extra
// fields, ZIP64 records and data before the archive.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vk::test {

struct ZipItem {
    std::string name;
    std::string data;                   // the content, uncompressed
    std::uint16_t method = 0;           // 0 stored, 8 deflate, 12 bzip2, 14 lzma, 93 zstd, 95 xz
    std::optional<std::string> raw;     // bytes stored as they are (any method), instead of `data` compressed
    std::optional<std::uint32_t> crc;   // recorded CRC-32; the data's when none
    std::uint16_t flags = 0x800;        // bit 11: the name is UTF-8
    std::string extra;                  // extra field, written in both headers
    std::uint32_t unix_mode = 0;        // external attributes' high half (0: none)
};

struct ZipOptions {
    bool zip64 = false;      // ZIP64 extra fields, end record and locator
    std::string prefix;      // bytes before the archive (a self-extracting stub)
};

std::uint32_t crc32_of(const std::string& data);
// Raw (headerless) Deflate of `data`.
std::string deflate_raw(const std::string& data);
// The Info-ZIP Unicode path extra field for an entry whose header name is `header_name`.
std::string unicode_path_extra(const std::string& header_name, const std::string& utf8_name);

std::string make_zip(const std::vector<ZipItem>& items, const ZipOptions& options = {});
void write_zip(const std::filesystem::path& path, const std::vector<ZipItem>& items, const ZipOptions& options = {});

}  // namespace vk::test
