/*
 * Reads Zip archives from a file or from memory through one Source interface, and extracts them
 * into a folder. Opening finds the end record (and the ZIP64 record when there is one), reads the
 * whole central directory once and turns each header into a ZipEntry; no entry data is read at
 * that point. Reading an entry checks its local header, then streams the compressed bytes through
 * an Input, a decoder chosen by method, and an Output. The Output counts bytes, sums the CRC-32
 * and passes pieces to the caller's sink, and size and CRC are compared at the end. Extraction
 * walks the entries in order, creates each parent folder below the canonical target, and writes
 * each file through a temporary file renamed into place.
 */
#include "common/zip.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include "common/files.h"
#include "common/unicode.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

// Each is compared with le32 of a record's first four bytes.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;

// Method numbers as stored in the headers; supported() accepts exactly these seven.
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint16_t kDeflate64 = 9;
constexpr std::uint16_t kBzip2 = 12;
constexpr std::uint16_t kLzma = 14;
constexpr std::uint16_t kZstd = 93;
constexpr std::uint16_t kXz = 95;

// The size of each compressed read, and of most decoders' output buffers.
constexpr std::size_t kChunk = 64 * 1024;

// What an LZMA or XZ decoder may allocate. Every xz preset decodes within 65 MiB; a header that
// asks for more is refused instead of taking the machine's memory.
constexpr std::uint64_t kLzmaMemoryLimit = 128ull * 1024 * 1024;

// kEof is the error for any short read, whether from a file or from memory.
const std::string kEof = "failed to fill whole buffer";
const std::string kTooMuchMemory = "compressed entry needs more memory than allowed";

Err invalid(std::string_view what) { return Err("invalid Zip archive: " + std::string(what)); }

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
    return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}
const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::uint32_t crc_of(std::uint32_t crc, std::string_view piece) {
    // zlib's crc32 takes lengths as uInt; feed large pieces in parts.
    while (!piece.empty()) {
        // crc32 takes the running value back in, so feeding the data in pieces of at most 1 GiB
        // gives the same result as one call over all of it.
        const auto n = static_cast<uInt>(std::min<std::size_t>(piece.size(), 1u << 30));
        crc = static_cast<std::uint32_t>(::crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), n));
        piece.remove_prefix(n);
    }
    return crc;
}

// Code page 437, bytes 0x80 to 0xFF; below that it is ASCII.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Bytes below 0x80 are copied unchanged, so pure ASCII names stay as they are. Each higher byte is
// written as the UTF-8 form of its table entry.
std::string from_cp437(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (const char ch : raw) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x80)
            out += ch;
        else
            unicode::append_utf8(out, kCp437High[b - 0x80]);
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sources: a file read by offset, or bytes in memory

struct ZipArchive::Source {
    // The archive shares one Source among all reads, and read_at takes no shared position.
    // Implementations must return exactly n bytes or an error; Input and the directory reader rely
    // on this.
    virtual ~Source() = default;
    virtual std::uint64_t size() const = 0;
    // Exactly n bytes at `offset`, or a failure.
    virtual Status read_at(std::uint64_t offset, void* out, std::size_t n) const = 0;

    // Allocates n bytes before reading, so n must already be bounded by the caller.
    Result<std::string> read_string(std::uint64_t offset, std::size_t n) const {
        std::string s(n, '\0');
        if (Status st = read_at(offset, s.data(), n); !st) return Err(st.error());
        return s;
    }
};

namespace {

class FileSource final : public ZipArchive::Source {
public:
    // Owns the descriptor and closes it on destruction. The size is taken when the file is opened
    // and is not checked again.
    FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ~FileSource() override { ::close(fd_); }
    std::uint64_t size() const override { return size_; }
    Status read_at(std::uint64_t offset, void* out, std::size_t n) const override {
        auto* p = static_cast<char*>(out);
        while (n > 0) {
            // pread leaves the descriptor's offset untouched, so concurrent reads need no shared
            // position. A short read continues where it stopped, EINTR is retried, and end of file
            // before n bytes gives kEof.
            const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
            if (got < 0) {
                if (errno == EINTR) continue;
                return Err(errno_text(errno));
            }
            if (got == 0) return Err(kEof);
            p += got;
            n -= static_cast<std::size_t>(got);
            offset += static_cast<std::uint64_t>(got);
        }
        return {};
    }

private:
    int fd_;
    std::uint64_t size_;
};

class MemorySource final : public ZipArchive::Source {
public:
    explicit MemorySource(std::string_view data) : data_(data) {}
    std::uint64_t size() const override { return data_.size(); }
    Status read_at(std::uint64_t offset, void* out, std::size_t n) const override {
        // The second test subtracts instead of adding so that offset + n cannot wrap. The data is
        // borrowed, so the caller's bytes must outlive the archive.
        if (offset > data_.size() || n > data_.size() - offset) return Err(kEof);
        std::memcpy(out, data_.data() + offset, n);
        return {};
    }

private:
    std::string_view data_;
};

// The compressed bytes of one entry, read in pieces.
class Input {
public:
    // Tracks how many compressed bytes of one entry are left. Each next() returns at most kChunk
    // bytes from its own buffer, and that view is valid until the following call.
    Input(const ZipArchive::Source& src, std::uint64_t offset, std::uint64_t length)
        : src_(src), offset_(offset), left_(length) {}
    bool done() const { return left_ == 0; }
    std::uint64_t left() const { return left_; }
    // The next piece (empty at the end).
    Result<std::string_view> next() {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kChunk));
        buf_.resize(n);
        if (n == 0) return std::string_view();
        if (Status st = src_.read_at(offset_, buf_.data(), n); !st) return Err(st.error());
        offset_ += n;
        left_ -= n;
        return std::string_view(buf_.data(), n);
    }

private:
    const ZipArchive::Source& src_;
    std::uint64_t offset_;
    std::uint64_t left_;
    std::string buf_;
};

// The decompressed bytes of one entry: counted, summed into the CRC-32, handed on.
class Output {
public:
    // The sink is held by reference, so an Output must not outlive the call that created it.
    // expected is the directory's uncompressed size, and put refuses a piece that would exceed it,
    // stopping a decoder at the first byte too many.
    Output(const std::function<Status(std::string_view)>& sink, std::uint64_t expected)
        : sink_(sink), expected_(expected) {}
    Status put(std::string_view piece) {
        if (piece.empty()) return {};
        // More bytes than the directory promised: a damaged entry, or a bomb.
        if (piece.size() > expected_ - total_) return invalid("entry is larger than its recorded size");
        total_ += piece.size();
        crc_ = crc_of(crc_, piece);
        return sink_(piece);
    }
    std::uint64_t total() const { return total_; }
    // LZMA decoding uses this to know when the recorded size has been reached.
    std::uint64_t remaining() const { return expected_ - total_; }
    std::uint32_t crc() const { return crc_; }

private:
    const std::function<Status(std::string_view)>& sink_;
    std::uint64_t expected_;
    std::uint64_t total_ = 0;
    std::uint32_t crc_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Decoders

Status copy_stored(Input& in, Output& out) {
    // Stored entries pass through unchanged; the caller still checks their size and CRC.
    while (!in.done()) {
        auto piece = in.next();
        if (!piece) return Err(piece.error());
        if (Status st = out.put(*piece); !st) return st;
    }
    return {};
}

Status inflate_zlib(Input& in, Output& out) {
    const Err corrupt("corrupt deflate stream");
    z_stream z{};
    // A negative window size makes zlib read raw Deflate with no zlib header, as Zip stores it; 15
    // allows the full 32 KiB window.
    if (inflateInit2(&z, -15) != Z_OK) return corrupt;
    // Ends the zlib stream on every return path.
    struct Guard {
        z_stream& z;
        ~Guard() { inflateEnd(&z); }
    } guard{z};
    std::string piece;
    std::string buf(kChunk, '\0');
    for (;;) {
        // Input is refilled only once zlib has used up the previous piece.
        if (z.avail_in == 0 && !in.done()) {
            auto next = in.next();
            if (!next) return Err(next.error());
            piece.assign(*next);
            z.next_in = reinterpret_cast<Bytef*>(piece.data());
            z.avail_in = static_cast<uInt>(piece.size());
        }
        z.next_out = reinterpret_cast<Bytef*>(buf.data());
        z.avail_out = static_cast<uInt>(buf.size());
        const int rc = ::inflate(&z, Z_NO_FLUSH);
        // Output is handed on after every call, even when the call failed, so bytes decoded before
        // an error are still counted and checked.
        const std::size_t made = buf.size() - z.avail_out;
        if (Status st = out.put(std::string_view(buf.data(), made)); !st) return st;
        if (rc == Z_STREAM_END) return {};
        // Z_BUF_ERROR only means no progress was possible. With no output, no pending input and
        // nothing left to read, the stream ended early.
        if (rc == Z_BUF_ERROR && made == 0 && z.avail_in == 0 && in.done()) return corrupt;  // truncated
        if (rc != Z_OK && rc != Z_BUF_ERROR) return corrupt;
    }
}

// Deflate64 (and plain Deflate): a canonical-Huffman inflater with a 64 KiB window, the
// extended length code 285 and the distance codes 30 and 31. zlib reads only plain Deflate.
class Inflate64 {
public:
    // Bits are read least significant first from the entry, one piece at a time. Huffman tables
    // are built for each block, and output is appended to buf_, which also serves as the window
    // for back-references. flush hands finished bytes to Output in batches of at least 1 MiB, and
    // everything left at the end.
    Inflate64(Input& in, Output& out) : in_(in), out_(out) {}

    // Decodes blocks until one carries the final-block bit. Block type 3 is refused because ok
    // stays false.
    Status run() {
        bool last = false;
        while (!last) {
            std::uint32_t v = 0;
            if (!bits(1, v)) return failure();
            last = v != 0;
            std::uint32_t type = 0;
            if (!bits(2, type)) return failure();
            bool ok = false;
            if (type == 0)
                ok = stored();
            else if (type == 1)
                ok = fixed();
            else if (type == 2)
                ok = dynamic();
            if (!ok) return failure();
        }
        return flush(true);
    }

private:
    static constexpr int kMaxBits = 15;
    // Deflate64's window size; every distance up to 65536 must still reach into buf_.
    static constexpr std::size_t kWindow = 65536;
    // A canonical code in compact form: the number of codes of each length, and the symbols in
    // code order. 320 slots cover the 288 literal/length symbols.
    struct Huffman {
        std::array<std::uint16_t, kMaxBits + 1> count{};
        std::array<std::uint16_t, 320> symbol{};
    };

    Err fail() const { return Err("corrupt deflate64 stream"); }
    // A read or sink failure keeps its own text.
    Err failure() const { return error_ ? Err(*error_) : fail(); }

    // The next compressed byte, read from the entry a piece at a time so that a large entry is
    // never held whole.
    bool next_byte(unsigned char& b) {
        if (pos_ >= piece_.size()) {
            if (in_.done()) return false;
            auto next = in_.next();
            if (!next) {
                error_ = next.error();
                return false;
            }
            piece_ = *next;
            pos_ = 0;
            if (piece_.empty()) return false;
        }
        b = static_cast<unsigned char>(piece_[pos_++]);
        return true;
    }

    // Deflate packs bits from the low end of each byte. New bytes go above the bits already held,
    // and the low need bits are returned. Example: byte 0xA5 read as 3 bits gives 5 and leaves
    // 0x14 with 5 bits.
    bool bits(int need, std::uint32_t& v) {
        while (bitcnt_ < need) {
            unsigned char b = 0;
            if (!next_byte(b)) return false;
            bitbuf_ |= static_cast<std::uint32_t>(b) << bitcnt_;
            bitcnt_ += 8;
        }
        v = bitbuf_ & ((1u << need) - 1u);
        bitbuf_ >>= need;
        bitcnt_ -= need;
        return true;
    }

    // Hands finished bytes on and keeps only the window for back-references.
    Status flush(bool all) {
        // Sends every unsent byte when asked for all of it, or when at least 1 MiB is waiting.
        // Once buf_ holds more than twice the window, all but the last 64 KiB are dropped, which
        // keeps memory near 1 MiB plus the window while every legal distance still reaches far
        // enough back.
        if (all || buf_.size() - sent_ >= (1u << 20)) {
            if (Status st = out_.put(std::string_view(buf_).substr(sent_)); !st) return st;
            sent_ = buf_.size();
            if (buf_.size() > 2 * kWindow) {
                const std::size_t drop = buf_.size() - kWindow;
                buf_.erase(0, drop);
                sent_ -= drop;
            }
        }
        return {};
    }

    bool emit(char c) {
        buf_ += c;
        return produced_check();
    }
    bool produced_check() {
        if (Status st = flush(false); !st) {
            error_ = st.error();
            return false;
        }
        return true;
    }

    // Counts the codes of each length and refuses an over-subscribed set (left < 0), but accepts
    // an incomplete one. offs then gives the first slot of each length in symbol, so symbols end
    // up sorted by length and then by value, which is canonical code order. When every length is
    // 0, it returns true with no codes, and any decode will then fail.
    static bool build(Huffman& h, const std::uint16_t* lengths, int n) {
        h.count.fill(0);
        for (int s = 0; s < n; ++s) h.count[lengths[s]]++;
        if (h.count[0] == n) return true;  // no codes: a decode will fail
        int left = 1;
        for (int len = 1; len <= kMaxBits; ++len) {
            left <<= 1;
            left -= h.count[len];
            if (left < 0) return false;  // over-subscribed
        }
        std::array<std::uint16_t, kMaxBits + 1> offs{};
        for (int len = 1; len < kMaxBits; ++len) offs[len + 1] = offs[len] + h.count[len];
        for (int s = 0; s < n; ++s)
            if (lengths[s] != 0) h.symbol[offs[lengths[s]]++] = static_cast<std::uint16_t>(s);
        return true;
    }

    // Reads the code one bit at a time, most significant bit first, as Deflate requires for
    // Huffman codes. first is the first code of the current length and index its first slot in
    // symbol, so a code below first + count is found without a lookup table. Returns -1 for a code
    // longer than 15 bits or at the end of input.
    int decode(const Huffman& h) {
        int code = 0, first = 0, index = 0;
        for (int len = 1; len <= kMaxBits; ++len) {
            std::uint32_t b = 0;
            if (!bits(1, b)) return -1;
            code |= static_cast<int>(b);
            const int count = h.count[len];
            if (code - count < first) return h.symbol[index + (code - first)];
            index += count;
            first += count;
            first <<= 1;
            code <<= 1;
        }
        return -1;
    }

    bool stored() {
        // Drops the bits left in the current byte to reach a byte boundary. bits() stops reading
        // as soon as it has enough, so fewer than 8 bits are ever held here and no whole byte is
        // lost.
        bitbuf_ = 0;
        bitcnt_ = 0;
        unsigned char p[4];
        for (unsigned char& b : p)
            if (!next_byte(b)) return false;
        const std::uint16_t len = le16(p), nlen = le16(p + 2);
        // LEN must equal the one's complement of NLEN.
        if (static_cast<std::uint16_t>(~nlen) != len) return false;
        // Stored bytes go into buf_ as well, so later blocks can refer back into them.
        for (std::uint32_t k = 0; k < len; ++k) {
            unsigned char b = 0;
            if (!next_byte(b)) return false;
            buf_ += static_cast<char>(b);
        }
        return produced_check();
    }

    bool codes(const Huffman& lencode, const Huffman& distcode) {
        // Length symbols 257..285 map to a base and a number of extra bits. In Deflate64, symbol
        // 285 takes 16 extra bits over a base of 3. Distance symbols 30 and 31 reach as far as
        // 49153 + 16383 = 65536.
        static constexpr std::uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
        static constexpr std::uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
        static constexpr std::uint32_t kDistBase[32] = {
            1,    2,    3,    4,    5,    7,     9,     13,    17,    25,    33,    49,    65,    97,    129,   193,
            257,  385,  513,  769,  1025, 1537,  2049,  3073,  4097,  6145,  8193,  12289, 16385, 24577, 32769, 49153};
        static constexpr std::uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                        7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
        for (;;) {
            int sym = decode(lencode);
            if (sym < 0) return false;
            if (sym < 256) {
                if (!emit(static_cast<char>(sym))) return false;
                continue;
            }
            if (sym == 256) return true;
            sym -= 257;
            // Symbols 286 and 287 have no meaning, so decoding stops with an error.
            if (sym >= 29) return false;
            std::uint32_t extra = 0;
            if (!bits(kLenExtra[sym], extra)) return false;
            const std::size_t len = kLenBase[sym] + extra;
            const int dsym = decode(distcode);
            if (dsym < 0 || dsym >= 32) return false;
            if (!bits(kDistExtra[dsym], extra)) return false;
            const std::size_t dist = kDistBase[dsym] + extra;
            // A distance that reaches past the bytes still kept is corrupt.
            if (dist > buf_.size()) return false;
            // Bytes are copied one at a time, so a length greater than the distance repeats the
            // bytes just written. Example: after 'a', distance 1 and length 4 append "aaaa".
            for (std::size_t k = 0; k < len; ++k) buf_ += buf_[buf_.size() - dist];
            if (!produced_check()) return false;
        }
    }

    // The fixed tables of the Deflate format: literal/length lengths of 8, 9, 7 and 8 by range,
    // and 32 five-bit distance codes. Both sets are complete, so build cannot fail on them.
    bool fixed() {
        std::uint16_t lengths[288 + 32];
        int s = 0;
        for (; s < 144; ++s) lengths[s] = 8;
        for (; s < 256; ++s) lengths[s] = 9;
        for (; s < 280; ++s) lengths[s] = 7;
        for (; s < 288; ++s) lengths[s] = 8;
        for (int d = 0; d < 32; ++d) lengths[288 + d] = 5;
        Huffman lencode, distcode;
        build(lencode, lengths, 288);
        build(distcode, lengths + 288, 32);
        return codes(lencode, distcode);
    }

    // Reads the header counts, then the lengths of the code-length code in the fixed kOrder order,
    // then the literal/length and distance lengths as one sequence, so a repeat may run from one
    // table into the other.
    bool dynamic() {
        static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        std::uint32_t nlen = 0, ndist = 0, ncode = 0;
        if (!bits(5, nlen) || !bits(5, ndist) || !bits(4, ncode)) return false;
        nlen += 257;
        ndist += 1;
        ncode += 4;
        if (nlen > 286 + 2 || ndist > 32) return false;
        std::uint16_t lengths[320] = {};
        for (std::uint32_t i = 0; i < ncode; ++i) {
            std::uint32_t v = 0;
            if (!bits(3, v)) return false;
            lengths[kOrder[i]] = static_cast<std::uint16_t>(v);
        }
        Huffman lencode, distcode;
        if (!build(lencode, lengths, 19)) return false;
        std::uint32_t index = 0;
        while (index < nlen + ndist) {
            const int sym = decode(lencode);
            if (sym < 0) return false;
            // Symbols 0..15 are lengths. 16 repeats the previous length 3 to 6 times, 17 writes 3
            // to 10 zeros, and 18 writes 11 to 138 zeros.
            if (sym < 16) {
                lengths[index++] = static_cast<std::uint16_t>(sym);
                continue;
            }
            std::uint16_t len = 0;
            std::uint32_t rep = 0;
            if (sym == 16) {
                if (index == 0) return false;
                len = lengths[index - 1];
                if (!bits(2, rep)) return false;
                rep += 3;
            } else if (sym == 17) {
                if (!bits(3, rep)) return false;
                rep += 3;
            } else {
                if (!bits(7, rep)) return false;
                rep += 11;
            }
            // A repeat may not run past the declared number of lengths.
            if (index + rep > nlen + ndist) return false;
            while (rep--) lengths[index++] = len;
        }
        // Without a code for symbol 256, the block could never end.
        if (lengths[256] == 0) return false;
        if (!build(lencode, lengths, static_cast<int>(nlen))) return false;
        if (!build(distcode, lengths + nlen, static_cast<int>(ndist))) return false;
        return codes(lencode, distcode);
    }

    Input& in_;
    Output& out_;
    std::string_view piece_;  // the compressed piece being read (the input's own buffer)
    std::size_t pos_ = 0;
    std::uint32_t bitbuf_ = 0;
    int bitcnt_ = 0;
    // Holds the bytes produced and not yet dropped; those before sent_ have already gone to Output
    // and are kept only as window.
    std::string buf_;
    std::size_t sent_ = 0;
    // Keeps the first read or sink failure, so run reports it instead of the generic
    // corrupt-stream text.
    std::optional<std::string> error_;
};

Status inflate64(Input& in, Output& out) {
    return Inflate64(in, out).run();
}

Status bunzip(Input& in, Output& out) {
    const Err corrupt("corrupt bzip2 stream");
    bz_stream bz{};
    // The two zeros ask for no diagnostic output and the normal decompressor rather than the
    // small-memory one.
    if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return corrupt;
    struct Guard {
        bz_stream& bz;
        ~Guard() { BZ2_bzDecompressEnd(&bz); }
    } guard{bz};
    std::string piece;
    std::string buf(kChunk, '\0');
    for (;;) {
        if (bz.avail_in == 0 && !in.done()) {
            auto next = in.next();
            if (!next) return Err(next.error());
            piece.assign(*next);
            bz.next_in = piece.data();
            bz.avail_in = static_cast<unsigned>(piece.size());
        }
        bz.next_out = buf.data();
        bz.avail_out = static_cast<unsigned>(buf.size());
        const int rc = BZ2_bzDecompress(&bz);
        const std::size_t made = buf.size() - bz.avail_out;
        if (Status st = out.put(std::string_view(buf.data(), made)); !st) return st;
        if (rc == BZ_STREAM_END) return {};
        if (rc != BZ_OK) return corrupt;
        // With nothing produced, nothing pending and no more input, the stream stopped before its
        // end marker.
        if (made == 0 && bz.avail_in == 0 && in.done()) return corrupt;  // truncated
    }
}

// Runs an liblzma decoder over the input. `stop_at_size`: LZMA entries need not carry an end
// marker, so the decoder is stopped when the recorded size has been produced.
Status run_lzma(lzma_stream& s, Input& in, Output& out, bool stop_at_size, const Err& corrupt) {
    std::string piece;
    std::string buf(kChunk, '\0');
    for (;;) {
        // Checked before any refill, so an entry whose recorded size is already reached ends
        // without reading more input.
        if (stop_at_size && out.remaining() == 0) return {};
        if (s.avail_in == 0 && !in.done()) {
            auto next = in.next();
            if (!next) return Err(next.error());
            piece.assign(*next);
            s.next_in = reinterpret_cast<const std::uint8_t*>(piece.data());
            s.avail_in = piece.size();
        }
        s.next_out = reinterpret_cast<std::uint8_t*>(buf.data());
        // When stopping at the recorded size, the decoder is offered at most the bytes still
        // expected, so it never writes past the end into Output's size check.
        s.avail_out = stop_at_size ? std::min<std::uint64_t>(buf.size(), out.remaining()) : buf.size();
        const std::size_t offered = s.avail_out;
        // LZMA_FINISH is passed only once the last input has been supplied, which lets the decoder
        // report a truncated stream.
        const lzma_ret rc = lzma_code(&s, in.done() && s.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
        const std::size_t made = offered - s.avail_out;
        if (Status st = out.put(std::string_view(buf.data(), made)); !st) return st;
        if (rc == LZMA_STREAM_END) return {};
        if (stop_at_size && out.remaining() == 0) return {};
        if (rc == LZMA_MEMLIMIT_ERROR || rc == LZMA_MEM_ERROR) return Err(kTooMuchMemory);
        if (rc != LZMA_OK) return corrupt;
        if (made == 0 && s.avail_in == 0 && in.done()) return corrupt;  // truncated
    }
}

Status unlzma(Input& in, Output& out) {
    const Err corrupt("corrupt lzma stream");
    // Header: version (2 bytes), properties size (2 bytes), properties.
    if (in.left() < 4) return corrupt;
    auto head = in.next();  // at most one chunk; the header lies at its start
    if (!head) return Err(head.error());
    std::string first(*head);
    const auto* p = reinterpret_cast<const unsigned char*>(first.data());
    const std::uint16_t props_size = le16(p + 2);
    // The whole property block must lie within the first chunk; otherwise the entry is treated as
    // corrupt.
    if (first.size() < 4u + props_size) return corrupt;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, p + 4, props_size) != LZMA_OK) return corrupt;
    // No match reaches further back than the entry's own length, so a larger dictionary is never
    // used; the decoder would still allocate all of it.
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    // Example: a 10 000-byte entry whose header asks for a 64 MiB dictionary is decoded with a 10
    // 000-byte dictionary instead.
    const std::uint64_t needed = std::max<std::uint64_t>(out.remaining(), LZMA_DICT_SIZE_MIN);
    if (options->dict_size > needed) options->dict_size = static_cast<std::uint32_t>(needed);
    // After the clamp, only entries larger than kLzmaMemoryLimit can still ask for more than it.
    if (options->dict_size > kLzmaMemoryLimit) {
        std::free(filters[0].options);
        return Err(kTooMuchMemory);
    }
    lzma_stream s = LZMA_STREAM_INIT;
    const lzma_ret init = lzma_raw_decoder(&s, filters);
    // The options from lzma_properties_decode are freed whether or not initialisation succeeded.
    std::free(filters[0].options);
    if (init != LZMA_OK) return corrupt;
    struct Guard {
        lzma_stream& s;
        ~Guard() { lzma_end(&s); }
    } guard{s};
    // The rest of the first chunk is the start of the compressed data, and it is fed before any
    // further piece because run_lzma refills only once avail_in reaches zero.
    const std::string rest = first.substr(4u + props_size);
    s.next_in = reinterpret_cast<const std::uint8_t*>(rest.data());
    s.avail_in = rest.size();
    return run_lzma(s, in, out, true, corrupt);
}

Status unxz(Input& in, Output& out) {
    const Err corrupt("corrupt xz stream");
    lzma_stream s = LZMA_STREAM_INIT;
    // The stream decoder enforces kLzmaMemoryLimit itself, and run_lzma reports its
    // LZMA_MEMLIMIT_ERROR as kTooMuchMemory. It stops at the end of the xz stream, not at the
    // recorded size.
    if (lzma_stream_decoder(&s, kLzmaMemoryLimit, 0) != LZMA_OK) return corrupt;
    struct Guard {
        lzma_stream& s;
        ~Guard() { lzma_end(&s); }
    } guard{s};
    return run_lzma(s, in, out, false, corrupt);
}

Status unzstd(Input& in, Output& out) {
    const Err corrupt("corrupt zstd stream");
    ZSTD_DStream* z = ZSTD_createDStream();
    if (!z) return corrupt;
    struct Guard {
        ZSTD_DStream* z;
        ~Guard() { ZSTD_freeDStream(z); }
    } guard{z};
    std::string piece;
    // Sized with zstd's recommended output size for one call.
    std::string buf(ZSTD_DStreamOutSize(), '\0');
    ZSTD_inBuffer zin{nullptr, 0, 0};
    std::size_t hint = 1;  // 0 once a frame is complete
    for (;;) {
        if (zin.pos == zin.size) {
            // When input runs out, the entry is complete only if the last call finished a frame.
            if (in.done()) return hint == 0 ? Status() : corrupt;
            auto next = in.next();
            if (!next) return Err(next.error());
            piece.assign(*next);
            zin = {piece.data(), piece.size(), 0};
        }
        ZSTD_outBuffer zout{buf.data(), buf.size(), 0};
        hint = ZSTD_decompressStream(z, &zout, &zin);
        if (ZSTD_isError(hint)) return corrupt;
        if (Status st = out.put(std::string_view(buf.data(), zout.pos)); !st) return st;
    }
}

bool supported(std::uint16_t method) {
    switch (method) {
        case kStored:
        case kDeflate:
        case kDeflate64:
        case kBzip2:
        case kLzma:
        case kZstd:
        case kXz: return true;
        default: return false;
    }
}

// ---------------------------------------------------------------------------------------------
// The directory

struct EndRecord {
    // The counts and offsets as recorded, before any shift for data placed in front of the
    // archive.
    std::uint64_t entries = 0;
    std::uint64_t cd_size = 0;
    std::uint64_t cd_offset = 0;
    std::uint64_t end_pos = 0;  // where the directory is expected to end (an end record's start)
};

// Searches backwards for the end signature, starting from the last position where a 22-byte record
// fits. The first match whose comment length fits inside the file is taken, so the record nearest
// the end of the file wins.
Result<EndRecord> find_end(const ZipArchive::Source& src) {
    const std::uint64_t size = src.size();
    if (size < 22) return invalid("Could not find central directory end");
    // The end record is 22 bytes and its comment at most 65535, so the record must start within
    // this tail.
    const std::uint64_t tail_len = std::min<std::uint64_t>(size, 22 + 65535);
    auto tail = src.read_string(size - tail_len, static_cast<std::size_t>(tail_len));
    if (!tail) return Err(tail.error());
    const unsigned char* t = bytes(*tail);
    std::optional<std::size_t> found;
    for (std::size_t p = static_cast<std::size_t>(tail_len) - 22 + 1; p-- > 0;) {
        if (le32(t + p) != kEndSig) continue;
        if (p + 22 + le16(t + p + 20) > tail_len) continue;  // the comment would run past the end
        found = p;
        break;
    }
    if (!found) return invalid("Could not find central directory end");
    const unsigned char* e = t + *found;
    const std::uint64_t end_pos = size - tail_len + *found;
    const std::uint16_t disk = le16(e + 4), cd_disk = le16(e + 6);
    EndRecord r;
    r.entries = le16(e + 10);
    r.cd_size = le32(e + 12);
    r.cd_offset = le32(e + 16);
    r.end_pos = end_pos;
    // The multi-disk test applies only when no ZIP64 record takes the place of these fields.
    const bool disks_differ = disk != 0 || cd_disk != 0 || le16(e + 8) != le16(e + 10);

    // ZIP64: a locator right before the end record names the larger record.
    if (end_pos >= 20) {
        auto loc = src.read_string(end_pos - 20, 20);
        if (!loc) return Err(loc.error());
        const unsigned char* l = bytes(*loc);
        if (le32(l) == kEnd64LocatorSig) {
            // The locator's disk fields: the ZIP64 record must be on disk 0, and there may be at
            // most one disk in all.
            if (le32(l + 4) != 0 || le32(l + 16) > 1)
                return Err("unsupported Zip archive: Support for multi-disk files is not implemented");
            const std::uint64_t recorded = le64(l + 8);
            const std::uint64_t locator_pos = end_pos - 20;
            std::optional<std::uint64_t> at;
            // The record is looked for first at its recorded offset, then directly before the
            // locator, which covers archives whose recorded offsets are shifted by data in front.
            // A candidate must leave room for the 56-byte record before the locator.
            for (const std::uint64_t candidate : {recorded, locator_pos >= 56 ? locator_pos - 56 : UINT64_MAX}) {
                if (candidate == UINT64_MAX || candidate > locator_pos || locator_pos - candidate < 56) continue;
                auto rec = src.read_string(candidate, 56);
                if (rec && le32(bytes(*rec)) == kEnd64Sig) {
                    at = candidate;
                    break;
                }
            }
            if (!at) return invalid("Could not find ZIP64 central directory end");
            auto rec = src.read_string(*at, 56);
            if (!rec) return Err(rec.error());
            const unsigned char* z = bytes(*rec);
            if (le32(z + 16) != 0 || le32(z + 20) != 0 || le64(z + 24) != le64(z + 32))
                return Err("unsupported Zip archive: Support for multi-disk files is not implemented");
            r.entries = le64(z + 32);
            r.cd_size = le64(z + 40);
            r.cd_offset = le64(z + 48);
            // The central directory ends where the ZIP64 record begins.
            r.end_pos = *at;
            return r;
        }
    }
    if (disks_differ) return Err("unsupported Zip archive: Support for multi-disk files is not implemented");
    return r;
}

// The entry's name: the Info-ZIP Unicode path when it belongs to this name, else the name as
// UTF-8 (when flagged) or code page 437.
std::string decode_name(std::string_view raw, std::uint16_t flags, std::string_view extra) {
    std::size_t i = 0;
    while (i + 4 <= extra.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(extra.data() + i);
        const std::uint16_t id = le16(p), len = le16(p + 2);
        if (i + 4 + len > extra.size()) break;
        // An Info-ZIP Unicode path field (id 0x7075, version 1) is used only when its stored
        // CRC-32 matches the raw name. Its UTF-8 text follows the one-byte version and the
        // four-byte CRC.
        if (id == 0x7075 && len >= 5 && p[4] == 1 &&
            le32(p + 5) == crc_of(0, raw))
            return unicode::to_valid_utf8(extra.substr(i + 9, len - 5));
        i += 4 + len;
    }
    // Flag bit 11 marks the name as UTF-8; invalid bytes in it become U+FFFD.
    if (flags & 0x800) return unicode::to_valid_utf8(raw);
    return from_cp437(raw);
}

}  // namespace

Result<ZipArchive> ZipArchive::from_source(std::shared_ptr<const Source> source) {
    auto end = find_end(*source);
    if (!end) return Err(end.error());
    const std::uint64_t size = source->size();
    // The directory must end at or before end_pos. The test is written with subtraction so that
    // large recorded values cannot wrap.
    if (end->cd_size > end->end_pos || end->cd_offset > end->end_pos - end->cd_size)
        return invalid("Invalid central directory size or offset");
    // Data before the archive (a self-extracting stub) shifts every recorded offset.
    std::uint64_t shift = end->end_pos - end->cd_size - end->cd_offset;
    // If a central header signature sits at the recorded offset itself, the offsets are taken as
    // absolute and the shift is dropped. Example: 100 bytes of stub, cd_offset 500, cd_size 80 and
    // end_pos 680 give a shift of 100.
    if (shift != 0 && end->cd_size >= 4) {
        auto sig = source->read_string(end->cd_offset, 4);
        if (sig && le32(bytes(*sig)) == kCentralSig) shift = 0;
    }
    // The directory is read in one piece; the test above keeps cd_size within the file.
    auto cd = source->read_string(end->cd_offset + shift, static_cast<std::size_t>(end->cd_size));
    if (!cd) return Err(cd.error());

    ZipArchive archive;
    archive.source_ = std::move(source);
    const unsigned char* c = bytes(*cd);
    std::size_t pos = 0;
    const Err bad_header = invalid("Invalid Central Directory header");
    // Each header is 46 fixed bytes plus its name, extra field and comment. Both checks subtract
    // from cd->size(), so pos never moves past the data that was read.
    for (std::uint64_t n = 0; n < end->entries; ++n) {
        if (cd->size() - pos < 46 || le32(c + pos) != kCentralSig) return bad_header;
        const unsigned char* h = c + pos;
        const std::size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
        if (cd->size() - pos - 46 < name_len + extra_len + comment_len) return bad_header;
        ZipEntry e;
        e.flags = le16(h + 8);
        e.method = le16(h + 10);
        e.crc32 = le32(h + 16);
        e.compressed_size = le32(h + 20);
        e.size = le32(h + 24);
        e.header_offset = le32(h + 42);
        const std::string_view raw(cd->data() + pos + 46, name_len);
        const std::string_view extra(cd->data() + pos + 46 + name_len, extra_len);
        // ZIP64 extra field: the values whose 32-bit fields are saturated, in this order.
        for (std::size_t i = 0; i + 4 <= extra.size();) {
            const auto* p = reinterpret_cast<const unsigned char*>(extra.data() + i);
            const std::uint16_t id = le16(p), len = le16(p + 2);
            if (i + 4 + len > extra.size()) break;
            if (id == 0x0001) {
                std::size_t at = 4;
                for (std::uint64_t* field : {&e.size, &e.compressed_size, &e.header_offset}) {
                    if (*field != 0xFFFFFFFFu) continue;
                    // A saturated field with no 8-byte value left for it in the ZIP64 field is a
                    // bad header.
                    if (at + 8 > 4u + len) return bad_header;
                    *field = le64(p + at);
                    at += 8;
                }
            }
            i += 4u + len;
        }
        e.name = decode_name(raw, e.flags, extra);
        // Local header offsets get the same shift as the directory.
        e.header_offset += shift;
        // An offset past the end of the source is refused when the archive is opened, not later on
        // read.
        if (e.header_offset > size) return bad_header;
        archive.entries_.push_back(std::move(e));
        pos += 46 + name_len + extra_len + comment_len;
    }
    return archive;
}

Result<ZipArchive> ZipArchive::open(const fs::path& path) {
    // O_NONBLOCK: a FIFO is refused below rather than waited on in open().
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Err(errno_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // errno is saved before close, which may change it.
        const int err = errno;
        ::close(fd);
        return Err(errno_text(err));
    }
    // Only regular files are read: a directory reports EISDIR, and anything else EINVAL.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return Err(errno_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    }
    // The FileSource takes over fd and closes it.
    return from_source(std::make_shared<FileSource>(fd, static_cast<std::uint64_t>(st.st_size)));
}

Result<ZipArchive> ZipArchive::open_memory(std::string_view data) {
    return from_source(std::make_shared<MemorySource>(data));
}

namespace {

// Where an entry's data begins, after checking that it can be read.
Result<std::uint64_t> data_start(const ZipArchive::Source& src, const ZipEntry& e) {
    // Flag bit 0 marks encryption. Encrypted entries and unknown methods fail before anything is
    // read.
    if (e.flags & 1) return Err("Password required to decrypt file");
    if (!supported(e.method)) return Err("Compression method not supported");
    auto head = src.read_string(e.header_offset, 30);
    if (!head) return Err(head.error());
    const unsigned char* h = bytes(*head);
    if (le32(h) != kLocalSig) return invalid("Invalid local file header");
    // Data starts after the 30-byte local header and its own name and extra lengths, which may
    // differ from those in the directory.
    const std::uint64_t start = e.header_offset + 30 + le16(h + 26) + le16(h + 28);
    // The whole compressed body must lie within the source.
    if (start > src.size() || e.compressed_size > src.size() - start) return Err(kEof);
    return start;
}

}  // namespace

// Runs the same checks that read makes before it decodes anything.
Status ZipArchive::check(std::size_t index) const {
    auto start = data_start(*source_, entries_.at(index));
    if (!start) return Err(start.error());
    return {};
}

Status ZipArchive::read(std::size_t index, const std::function<Status(std::string_view)>& sink) const {
    const ZipEntry& e = entries_.at(index);
    auto start = data_start(*source_, e);
    if (!start) return Err(start.error());
    // Input is bounded by the directory's compressed size, and Output by its uncompressed size.
    Input in(*source_, *start, e.compressed_size);
    Output out(sink, e.size);
    Status st;
    switch (e.method) {
        case kStored: st = copy_stored(in, out); break;
        case kDeflate: st = inflate_zlib(in, out); break;
        case kDeflate64: st = inflate64(in, out); break;
        case kBzip2: st = bunzip(in, out); break;
        case kLzma: st = unlzma(in, out); break;
        case kZstd: st = unzstd(in, out); break;
        case kXz: st = unxz(in, out); break;
        default: st = Err("Compression method not supported");
    }
    if (!st) return st;
    // Output already stops at one byte too many; this test catches too few. Both tests, and the
    // CRC test, run only after the sink has received every byte, so a sink may already have
    // written part of an entry that then fails.
    if (out.total() != e.size) return invalid("entry is smaller than its recorded size");
    if (out.crc() != e.crc32) return Err("Invalid checksum");
    return {};
}

Result<std::string> ZipArchive::read_all(std::size_t index) const {
    std::string data;
    // Collects the whole entry in memory; the size limits of read still apply.
    Status st = read(index, [&data](std::string_view piece) -> Status {
        data.append(piece);
        return {};
    });
    if (!st) return Err(st.error());
    return data;
}

// ---------------------------------------------------------------------------------------------
// Extraction

bool is_safe_relative_name(std::string_view name) {
    // Refuses NUL bytes and absolute names, then tracks depth one component at a time, so ".." may
    // never rise above the start, even briefly. "a/../b" passes and "a/../../b" fails at its
    // second "..". Empty and "." components do not count.
    if (name.find('\0') != std::string_view::npos) return false;
    if (name.empty() || name.front() == '/') return false;
    long depth = 0;
    std::size_t i = 0;
    while (i <= name.size()) {
        const std::size_t slash = std::min(name.find('/', i), name.size());
        const std::string_view part = name.substr(i, slash - i);
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        i = slash + 1;
    }
    return true;
}

namespace {

// Empty components from repeated or trailing slashes are dropped, so "a//b/" gives a and b.
std::vector<std::string> split_components(std::string_view name) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= name.size()) {
        const std::size_t slash = std::min(name.find('/', i), name.size());
        if (slash > i) parts.emplace_back(name.substr(i, slash - i));
        i = slash + 1;
    }
    return parts;
}

// Component-wise prefix test: /x/ab does not lie within /x/a.
bool lies_within(const fs::path& inner, const fs::path& outer) {
    // Compares element by element. An empty last element of outer, which comes from a trailing
    // separator, ends the comparison as a match.
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

enum class Walk { ok, skip };

// Makes the folder of an entry below the canonical target, one component at a time, so that no
// folder is ever created outside it: `dir` stays canonical, a ".." steps to its parent and an
// existing link is followed only when it resolves to a folder inside the target.
Result<Walk> make_parent(const fs::path& root, const std::vector<std::string>& parts, fs::path& dir) {
    dir = root;
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
        const std::string& part = parts[k];
        if (part == ".") continue;
        if (part == "..") {
            // A ".." that would leave root skips the entry.
            dir = dir.parent_path();
            if (!lies_within(dir, root)) return Walk::skip;
            continue;
        }
        const fs::path next = dir / part;
        struct stat st {};
        // lstat looks at the path itself, not at what a link points to. A missing folder is
        // created; EEXIST from a folder made at the same moment is accepted, and the lstat is
        // repeated.
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT) return Err(errno_text(errno));
            if (::mkdir(next.c_str(), 0777) != 0 && errno != EEXIST) return Err(errno_text(errno));
            if (::lstat(next.c_str(), &st) != 0) return Err(errno_text(errno));
        }
        if (S_ISDIR(st.st_mode)) {
            dir = next;
        } else if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            const fs::path resolved = fs::canonical(next, ec);
            if (ec) return Walk::skip;
            if (!lies_within(resolved, root)) return Walk::skip;
            if (!fs::is_directory(resolved, ec)) return Err(errno_text(ENOTDIR));
            dir = resolved;
        } else {
            // A file or any other non-folder object where a folder is needed stops extraction with
            // EEXIST.
            return Err(errno_text(EEXIST));
        }
    }
    return Walk::ok;
}

// Shared by all threads so that temporary names in one process differ; the pid keeps processes
// apart.
std::atomic<unsigned> g_temp_serial{0};

// Writes the entry into dir/name through a temporary file of its own in dir.
Status write_entry(const ZipArchive& archive, std::size_t index, const fs::path& dir, const std::string& name) {
    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = dir / (".vkzip-" + std::to_string(::getpid()) + "-" + std::to_string(g_temp_serial++) + ".part");
        // O_EXCL with O_NOFOLLOW always creates a new file and never opens an existing file or a
        // link. A name collision moves on to the next serial, up to 100 times.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) return Err(errno_text(errno));
    }
    if (fd < 0) return Err(errno_text(EEXIST));
    Status st = archive.read(index, [fd](std::string_view piece) -> Status {
        while (!piece.empty()) {
            const ssize_t n = ::write(fd, piece.data(), piece.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return Err(errno_text(errno));
            }
            piece.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    });
    // A close failure is reported only when writing succeeded, so the first error is the one
    // returned.
    if (::close(fd) != 0 && st) st = Err(errno_text(errno));
    // The finished file replaces dir/name in a single rename, so the final name never shows a
    // partly written file. On any failure the temporary file is removed.
    if (st && ::rename(temp.c_str(), (dir / name).c_str()) != 0) st = Err(errno_text(errno));
    if (!st) ::unlink(temp.c_str());
    return st;
}

Status extract_archive(const ZipArchive& archive, const fs::path& target) {
    if (Status st = create_dir_all(target); !st) return st;
    std::error_code ec;
    // Every containment test compares against this canonical path, so a target given through a
    // link or with ".." still works.
    const fs::path root = fs::canonical(target, ec);
    if (ec) return Err(io_error_text(ec));
    for (std::size_t i = 0; i < archive.entries().size(); ++i) {
        // Every entry, folders included, must pass check. The first failure ends extraction, and
        // entries before it stay written.
        if (Status st = archive.check(i); !st) return st;
        const ZipEntry& e = archive.entries()[i];
        // Folder entries and unsafe names are skipped, not refused; folders are created only as
        // parents of files.
        if (e.is_dir() || !is_safe_relative_name(e.name)) continue;
        const std::vector<std::string> parts = split_components(e.name);
        // "a/.." or "." names a folder, not a file.
        if (parts.empty() || parts.back() == "." || parts.back() == "..") continue;
        fs::path dir;
        auto walked = make_parent(root, parts, dir);
        if (!walked) return Err(walked.error());
        if (*walked == Walk::skip) continue;
        // Entries are written in order, so a later entry with the same name replaces an earlier
        // one.
        if (Status st = write_entry(archive, i, dir, parts.back()); !st) return st;
    }
    return {};
}

}  // namespace

Status extract_zip(const fs::path& archive, const fs::path& target) {
    auto opened = ZipArchive::open(archive);
    if (!opened) return Err(opened.error());
    // The archive and its open file live only until extraction returns.
    return extract_archive(*opened, target);
}

Status extract_zip_bytes(std::string_view archive_bytes, const fs::path& target) {
    // The archive is read directly from the caller's bytes, which are used only during this call.
    auto opened = ZipArchive::open_memory(archive_bytes);
    if (!opened) return Err(opened.error());
    return extract_archive(*opened, target);
}

}  // namespace vk
