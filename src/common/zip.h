#pragma once
// Reading and unpacking ZIP archives (native-library jars, the NeoForge bundle, the overrides
// archive, archives compiled into the program). Methods: Stored, Deflate, Deflate64, Bzip2,
// LZMA, XZ and Zstandard; ZIP64 archives; names in UTF-8, code page 437 or the Info-ZIP Unicode
// path field; the CRC-32 of every entry is checked when its end is read. Multi-disk archives,
// encrypted entries and other methods are refused.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vk {

struct ZipEntry {
    std::string name;  // decoded to UTF-8
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;  // decompressed
    std::uint64_t header_offset = 0;
    // Folder entries are named with a final "/" (or "\").
    bool is_dir() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }
};

// An archive's directory, read once; entries are read on demand. Copies share the source.
class ZipArchive {
public:
    // Fails with the file system's text when the file cannot be opened or is no regular file
    // ("Invalid argument (os error 22)" for a FIFO, never waited on), else with the reader's
    // ("invalid Zip archive: …", "unsupported Zip archive: …").
    static Result<ZipArchive> open(const std::filesystem::path& path);
    // An archive held in memory; `bytes` must outlive the archive and its copies.
    static Result<ZipArchive> open_memory(std::string_view bytes);

    const std::vector<ZipEntry>& entries() const { return entries_; }

    // Whether the entry can be read: not encrypted ("Password required to decrypt file"), of a
    // supported method ("Compression method not supported"), its local header readable.
    Status check(std::size_t index) const;
    // Hands the entry's decompressed bytes to `sink` piece by piece, then checks its size and
    // CRC-32 ("Invalid checksum"). A sink failure stops the reading with the sink's text.
    Status read(std::size_t index, const std::function<Status(std::string_view)>& sink) const;
    // The whole decompressed entry.
    Result<std::string> read_all(std::size_t index) const;

    struct Source;

private:
    ZipArchive() = default;
    static Result<ZipArchive> from_source(std::shared_ptr<const Source> source);

    std::shared_ptr<const Source> source_;
    std::vector<ZipEntry> entries_;
};

// Whether `name` is a relative path that stays below its starting point when read component by
// component ("/" separated; "." counts nothing, ".." one level up): no NUL, not absolute, never
// climbing above the start. So a/../b is safe and a/../../b is not.
bool is_safe_relative_name(std::string_view name);

// Unpacks every file entry of the archive into `target` (created with its missing parents).
// Folder entries create nothing. An entry is skipped when its name holds a NUL, is absolute or
// climbs above the target with "..", when the folder it goes to lies outside the target once
// symbolic links are followed, or when it names no file ("a/.."). Each file is written through
// a temporary file renamed over the old one, so an existing link at its place is replaced rather
// than written through. Existing files are overwritten; files the archive does not name stay.
// Fails with the file system's or the reader's text; entries written before a failure stay.
Status extract_zip(const std::filesystem::path& archive, const std::filesystem::path& target);

// The same for an archive held in memory.
Status extract_zip_bytes(std::string_view archive_bytes, const std::filesystem::path& target);

}  // namespace vk
