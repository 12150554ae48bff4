/*
 * Builds ZIP archive bytes in memory for tests. make_zip walks the items once: compress picks each
 * entry's body (the given raw bytes, or the data encoded with the method's library), the local
 * header and body go straight into the output, and a matching central-directory record builds up
 * in a second string. After the last item the central directory is appended and closed by the end
 * record, with a ZIP64 end record and locator before it when asked. Every multi-byte field is
 * written little-endian through put16, put32 and put64, and offsets count from the end of the
 * optional prefix. write_zip only saves make_zip's result to a file.
 */
#include "zip_builder.h"

#include <fstream>
#include <stdexcept>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

namespace vk::test {

namespace {

// Little-endian, low byte first: 0x1234 is written as 0x34 then 0x12. Only the low 16 bits of v
// are kept, so callers passing a larger value get it cut.
void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
// Low 32 bits first, then the high 32, so the eight bytes are little-endian as a whole.
void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

// The buffer is the input plus a hundredth plus 700 bytes (1710 for 1000 input bytes), so data
// that does not shrink still fits. Any result but BZ_OK throws, a full buffer included, and the
// string is cut to the length the library reports.
std::string bzip2(const std::string& data) {
    std::string out(data.size() + data.size() / 100 + 700, '\0');
    auto len = static_cast<unsigned>(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()), static_cast<unsigned>(data.size()), 9,
                                 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2");
    out.resize(len);
    return out;
}

// A full xz container with a CRC64 check at preset 6. The buffer comes from liblzma's own bound,
// and pos ends at the number of bytes written.
std::string xz(const std::string& data) {
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    std::size_t pos = 0;
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                                data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK)
        throw std::runtime_error("xz");
    out.resize(pos);
    return out;
}

// ZIP's LZMA: a 4-byte header (version, properties size), the 5 properties bytes, the raw stream.
std::string zip_lzma(const std::string& data) {
    // Preset 6 settings for a raw LZMA1 stream; the chain ends with LZMA_VLI_UNKNOWN. props is
    // those settings encoded into the 5 bytes a reader needs before it can decode the raw stream.
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::uint8_t props[5];
    if (lzma_properties_encode(filters, props) != LZMA_OK) throw std::runtime_error("lzma props");
    // Room for the input plus half again plus 1024 bytes. A stream that does not fit makes the
    // encode fail, and that throws.
    std::string body(data.size() + data.size() / 2 + 1024, '\0');
    std::size_t pos = 0;
    if (lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                               reinterpret_cast<std::uint8_t*>(body.data()), &pos, body.size()) != LZMA_OK)
        throw std::runtime_error("lzma");
    body.resize(pos);
    std::string out;
    out += static_cast<char>(9);
    out += static_cast<char>(20);
    // The properties size as a 16-bit field, matching the 5 bytes appended next.
    put16(out, 5);
    out.append(reinterpret_cast<const char*>(props), 5);
    return out + body;
}

// Level 3. ZSTD_compressBound sizes the buffer so one call is enough; errors come back inside the
// returned size, which is why ZSTD_isError checks it.
std::string zstd(const std::string& data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    if (ZSTD_isError(n)) throw std::runtime_error("zstd");
    out.resize(n);
    return out;
}

// raw wins over method: its bytes go in as they are whatever method says, so a test can record a
// method this builder cannot encode, or a damaged body. Without raw, an unknown method throws.
std::string compress(const ZipItem& item) {
    if (item.raw) return *item.raw;
    switch (item.method) {
        case 0: return item.data;
        case 8: return deflate_raw(item.data);
        case 12: return bzip2(item.data);
        case 14: return zip_lzma(item.data);
        case 93: return zstd(item.data);
        case 95: return xz(item.data);
        default: throw std::runtime_error("make_zip: give `raw` for method " + std::to_string(item.method));
    }
}

}  // namespace

// zlib's CRC-32 seeded with 0, the value ZIP headers record.
std::uint32_t crc32_of(const std::string& data) {
    return static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string deflate_raw(const std::string& data) {
    z_stream z{};
    // Negative window bits (-15) make zlib write raw Deflate with no zlib header or checksum, the
    // form ZIP stores; level 9, memory level 8. deflateBound sizes out so that the single Z_FINISH
    // call can finish the stream, and total_out is the length kept.
    deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Layout: 16-bit ID 0x7075, then a 16-bit size counting only what follows, then version byte 1,
// the CRC-32 of the header name and the UTF-8 name. A 6-byte name gives a size of 11.
std::string unicode_path_extra(const std::string& header_name, const std::string& utf8_name) {
    std::string field;
    put16(field, 0x7075);
    put16(field, static_cast<std::uint32_t>(5 + utf8_name.size()));
    field += static_cast<char>(1);
    put32(field, crc32_of(header_name));
    return field + utf8_name;
}

std::string make_zip(const std::vector<ZipItem>& items, const ZipOptions& options) {
    std::string out = options.prefix;
    std::string central;
    // base is the prefix length. Offsets subtract it so they count from the first local header:
    // with a 100-byte prefix the first entry's offset is 0, not 100.
    const std::uint64_t base = options.prefix.size();
    for (const ZipItem& item : items) {
        const std::string body = compress(item);
        // The CRC is taken from data even when raw bodies are given; a test sets crc to record any
        // other value.
        const std::uint32_t crc = item.crc.value_or(crc32_of(item.data));
        const std::uint64_t offset = out.size() - base;
        // Bit 1 (value 2) is added only for LZMA encoded here, never for a raw body. For method
        // 14, ZIP reads that bit as the stream ending with an end marker.
        const std::uint16_t flags = static_cast<std::uint16_t>(item.flags | (item.method == 14 && !item.raw ? 2 : 0));

        std::string local_extra = item.extra;
        std::string central_extra = item.extra;
        // ZIP64 extra field, ID 1. The local copy holds the uncompressed and then the compressed
        // size (16 bytes); the central copy adds the local header's offset (24 bytes). Both go
        // ahead of the test's own extra.
        if (options.zip64) {
            std::string z;
            put16(z, 0x0001);
            put16(z, 16);
            put64(z, item.data.size());
            put64(z, body.size());
            local_extra = z + local_extra;
            std::string c;
            put16(c, 0x0001);
            put16(c, 24);
            put64(c, item.data.size());
            put64(c, body.size());
            put64(c, offset);
            central_extra = c + central_extra;
        }
        // Under ZIP64 the 32-bit size fields hold 0xFFFFFFFF, which tells a reader to take the
        // values from the ZIP64 extra field.
        const std::uint32_t csize = options.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(body.size());
        const std::uint32_t usize = options.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(item.data.size());

        put32(out, 0x04034b50);
        put16(out, options.zip64 ? 45 : 20);
        put16(out, flags);
        put16(out, item.method);
        put16(out, 0);
        put16(out, 0x21);
        put32(out, crc);
        put32(out, csize);
        put32(out, usize);
        // Name and extra lengths are 16-bit. Name, extra and body follow back to back, so the next
        // local header starts right after this body.
        put16(out, static_cast<std::uint32_t>(item.name.size()));
        put16(out, static_cast<std::uint32_t>(local_extra.size()));
        out += item.name;
        out += local_extra;
        out += body;

        put32(central, 0x02014b50);
        // Version made by: high byte 3 marks Unix attributes in ZIP, which is why a reader takes
        // the mode from the external attributes' high half written below.
        put16(central, (3 << 8) | 45);
        put16(central, options.zip64 ? 45 : 20);
        put16(central, flags);
        put16(central, item.method);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, csize);
        put32(central, usize);
        put16(central, static_cast<std::uint32_t>(item.name.size()));
        put16(central, static_cast<std::uint32_t>(central_extra.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        // The mode sits in the high 16 bits, e.g. 0100644 for a regular file readable by all and
        // writable by its owner; 0 leaves no mode.
        put32(central, item.unix_mode << 16);
        put32(central, options.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(offset));
        central += item.name;
        central += central_extra;
    }
    // The central directory starts right after the last body, measured from base like the entry
    // offsets.
    const std::uint64_t cd_offset = out.size() - base;
    out += central;
    if (options.zip64) {
        // ZIP64 end record. Its size 44 counts the bytes after the signature and size field, and
        // the disk numbers are 0. The locator that follows names disk 0, this record's offset and
        // 1 disk in all.
        const std::uint64_t end64 = out.size() - base;
        put32(out, 0x06064b50);
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, items.size());
        put64(out, items.size());
        put64(out, central.size());
        put64(out, cd_offset);
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, end64);
        put32(out, 1);
    }
    // The classic end record always comes last. Under ZIP64 its counts, size and offset are
    // saturated to 0xFFFF or 0xFFFFFFFF, so a reader goes to the locator. The comment length is 0.
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, options.zip64 ? 0xFFFF : static_cast<std::uint32_t>(items.size()));
    put16(out, options.zip64 ? 0xFFFF : static_cast<std::uint32_t>(items.size()));
    put32(out, options.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(central.size()));
    put32(out, options.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(cd_offset));
    put16(out, 0);
    return out;
}

// The whole archive is built before the file is truncated and written in one call.
void write_zip(const std::filesystem::path& path, const std::vector<ZipItem>& items, const ZipOptions& options) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    const std::string bytes = make_zip(items, options);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace vk::test
