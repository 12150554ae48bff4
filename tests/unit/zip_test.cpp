/*
 * Checks the Zip reader and extractor. ZipArchive, opened from a file or from memory, lists
 * entries and reads an entry whole or streams it in pieces; extract_zip and extract_zip_bytes
 * write an archive below a target folder. Archives come from the test builder, a Python fixture
 * and 7-Zip. The builder lets each entry set its method, flags, raw compressed bytes, mode and
 * extra field, and some archives are patched at known header offsets. The tests cover round trips
 * for each listed method, declared-size and memory bounds, name and link rules that keep writes
 * under the target, permissions, exact error texts, and that a failure leaves no partial file.
 */
#include "common/zip.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/files.h"
#include "loopback_world.h"
#include "no_wait.h"
#include "test_files.h"
#include "zip_builder.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::make_zip;
using test::TempDir;
using test::text_of;
using test::write_zip;
using test::ZipItem;

// Bytes that compress somewhat but not to nothing; the same rule as the Python fixture's.
std::string content(int start, std::size_t n) {
    std::string s(n, '\0');
    // 251 keeps every byte below 251, and i >> 5 shifts the pattern every 32 bytes; start 1 gives
    // 31, 38, 45 for the first three bytes.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((start * 31 + i * 7 + (i >> 5)) % 251);
    return s;
}

// Every path below `root`, relative, sorted ("a/", "a/b.txt"); folders end with "/".
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        // The iterator does not descend into links, and a link to a folder gets no slash, so it
        // shows as a plain name.
        if (it->is_directory() && !it->is_symlink()) rel += "/";
        out.insert(rel);
    }
    return out;
}

TEST(ZipExtract, ReadsAnArchiveOfAnotherWriter) {
    // Written by Python's zipfile (tests/support/fixtures/zip/make_python_mixed.py).
    const fs::path archive = fs::path(VK_SOURCE_DIR) / "tests/support/fixtures/zip/python_mixed.zip";
    auto zip = ZipArchive::open(archive);
    ASSERT_TRUE(zip.ok()) << zip.error();
    std::vector<std::string> names;
    for (const ZipEntry& e : zip->entries()) names.push_back(e.name);
    // A folder entry is listed like any file, in archive order.
    EXPECT_EQ(names, (std::vector<std::string>{"config/", "config/stored.txt", "config/deflated.bin", "bzip2.bin",
                                               "lzma.bin", "тексты/привет.txt", "zip64.bin"}));

    TempDir dir;
    // Two missing levels: extraction creates the target's parents.
    const fs::path target = dir / "deep/target";
    ASSERT_TRUE(extract_zip(archive, target).ok());
    EXPECT_EQ(text_of(target / "config/stored.txt"), "stored bytes\n");
    EXPECT_EQ(text_of(target / "config/deflated.bin"), content(1, 5000));
    EXPECT_EQ(text_of(target / "bzip2.bin"), content(2, 3000));
    EXPECT_EQ(text_of(target / "lzma.bin"), content(3, 4000));
    EXPECT_EQ(text_of(target / "тексты/привет.txt"), "привет\n");
    EXPECT_EQ(text_of(target / "zip64.bin"), content(4, 2000));
}

TEST(ZipExtract, EveryMethodRoundTrips) {
    // Larger than one read piece, so the decoders run over several.
    const std::string data = content(7, 200'000) + std::string(70'000, 'x');
    // Stored, Deflate, bzip2, LZMA, Zstandard and XZ, by their ZIP method numbers.
    for (const std::uint16_t method : {0, 8, 12, 14, 93, 95}) {
        const std::string bytes = make_zip({{.name = "f.bin", .data = data, .method = method}});
        auto zip = ZipArchive::open_memory(bytes);
        ASSERT_TRUE(zip.ok()) << method << ": " << zip.error();
        auto got = zip->read_all(0);
        ASSERT_TRUE(got.ok()) << method << ": " << got.error();
        EXPECT_TRUE(*got == data) << "method " << method;
    }
}

// A Deflate stream written bit by bit, for the features only Deflate64 has.
class BitWriter {
public:
    // Header fields and extra bits go least significant bit first.
    void bits(std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i) put((value >> i) & 1u);
    }
    void code(std::uint32_t value, int length) {  // Huffman codes go most significant bit first
        for (int i = length - 1; i >= 0; --i) put((value >> i) & 1u);
    }
    // Pads with zero bits up to the next byte boundary, as a stored block's length fields need.
    void align() {
        while (n_ != 0) put(0);
    }
    // Appends a whole byte directly, past the bit buffer, so it is only right just after align.
    void byte(char c) { out_ += c; }
    // The fixed Huffman table: 0–143 take 8-bit codes from 0x30, 144–255 take 9-bit codes from
    // 0x190, 256–279 take 7-bit codes from 0, and 280–287 take 8-bit codes from 0xC0.
    void fixed_literal(int sym) {
        if (sym < 144)
            code(0x30 + sym, 8);
        else if (sym < 256)
            code(0x190 + sym - 144, 9);
        else if (sym < 280)
            code(sym - 256, 7);
        else
            code(0xC0 + sym - 280, 8);
    }
    std::string done() {
        align();
        return out_;
    }

private:
    // Fills cur_ from its low bit and emits a byte after every eighth bit.
    void put(std::uint32_t bit) {
        cur_ |= bit << n_;
        if (++n_ == 8) {
            out_ += static_cast<char>(cur_);
            cur_ = 0;
            n_ = 0;
        }
    }
    std::string out_;
    std::uint32_t cur_ = 0;
    int n_ = 0;
};

TEST(ZipExtract, Deflate64LongMatchesAndFarDistances) {
    const std::string head = content(3, 40'000);
    BitWriter w;
    w.bits(0, 1);  // not the last block
    w.bits(1, 2);  // fixed codes
    // 40000 literals, more than plain Deflate's window, so the later distance of 33000 has
    // something to reach.
    for (char c : head) w.fixed_literal(static_cast<unsigned char>(c));
    // Length 300 (code 285: 3 + 16 extra bits) from distance 33000 (code 30: 32769 + 14 bits).
    w.fixed_literal(285);
    // 297 in the 16 extra bits gives length 300.
    w.bits(300 - 3, 16);
    // Distance code 30 exists only in Deflate64.
    w.code(30, 5);
    // 231 in the 14 extra bits gives distance 33000.
    w.bits(33000 - 32769, 14);
    // Length 10 from distance 1: an overlapping copy of the last byte.
    w.fixed_literal(264);
    // Distance code 0 is distance 1, with no extra bits.
    w.code(0, 5);
    // End of block.
    w.fixed_literal(256);
    w.bits(1, 1);  // last block: stored
    w.bits(0, 2);
    // A stored block's length fields start on a byte boundary.
    w.align();
    const std::string tail = "hello";
    // LEN 5 and then its complement NLEN, each two bytes, low byte first.
    w.byte(5), w.byte(0), w.byte(static_cast<char>(~5)), w.byte(static_cast<char>(0xFF));
    for (char c : tail) w.byte(c);
    const std::string stream = w.done();

    // The copy starts 33000 back from offset 40000, at 7000.
    std::string expected = head + head.substr(40'000 - 33'000, 300);
    // Distance 1 with length 10 repeats the last byte ten times.
    expected += std::string(10, expected.back());
    expected += tail;

    TempDir dir;
    // raw stores the handmade stream as the entry's bytes under method 9.
    write_zip(dir / "d64.zip", {{.name = "big.bin", .data = expected, .method = 9, .raw = stream}});
    ASSERT_TRUE(extract_zip(dir / "d64.zip", dir / "out").ok());
    EXPECT_TRUE(text_of(dir / "out/big.bin") == expected);

    // The same stream cut short is refused, not padded.
    write_zip(dir / "cut.zip", {{.name = "big.bin", .data = expected, .method = 9, .raw = stream.substr(0, 1000)}});
    EXPECT_EQ(extract_zip(dir / "cut.zip", dir / "out2").error(), "corrupt deflate64 stream");
}

// 7-Zip's command-line program: "7zz" from Debian's 7zip package, "7z" elsewhere.
std::string seven_zip() {
    for (const char* name : {"7zz", "7z"})
        if (std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0) return name;
    return {};
}

// Bytes of the kinds real entries hold: text with short repeats, noise, and a block repeated
// further back than plain Deflate's 32 KiB window, so that every distance code and the long
// lengths that only Deflate64 has are used.
std::string mixed_content(std::size_t n, unsigned salt) {
    std::mt19937 rng(salt);
    std::string s;
    // Leaves room for the last piece, which can run past n before the final resize.
    s.reserve(n + 70'000);
    std::string block;
    // A 40000-byte noise block; each later copy of it is matched more than 32 KiB back.
    for (int i = 0; i < 40'000; ++i) block += static_cast<char>(rng() & 0xFF);
    while (s.size() < n) {
        switch (rng() % 4) {
            case 0: s += content(static_cast<int>(rng() % 50), 1 + rng() % 3000); break;
            case 1: {
                // Text: words of a small vocabulary, so matches come from every short distance.
                static const char* const kWords[] = {"the", "launcher", "game", "mods", "folder", "java",
                                                     "version", "of", "a", "library", "native", "and"};
                for (int i = 20 + rng() % 300; i > 0; --i) s += std::string(kWords[rng() % 12]) + " ";
                break;
            }
            case 2: s += block; break;
            default: {
                // Back distances reach up to 64 KiB, Deflate64's window, and at most one past the
                // text so far.
                const std::size_t back = 1 + rng() % std::min<std::size_t>(s.size() + 1, 65'536);
                const std::size_t len = 3 + rng() % 1000;
                // A back of one past the current size copies nothing; otherwise each new byte is
                // read back bytes earlier, including bytes just appended, so short distances make
                // runs.
                for (std::size_t i = 0; i < len && back <= s.size(); ++i) s += s[s.size() - back];
            }
        }
    }
    // Cuts the overshoot so the size is exactly n.
    s.resize(n);
    return s;
}

TEST(ZipDeflate64, EntriesWrittenBy7ZipDecodeWithMatchingChecksums) {
    const std::string program = seven_zip();
    ASSERT_FALSE(program.empty()) << "7-Zip is missing: run tools/install-deps.sh";
    TempDir dir;
    // From a few bytes to several megabytes, around 5000 and past the 64 KiB window.
    const std::vector<std::size_t> sizes = {3, 100, 4'999, 5'000, 20'000, 70'000, 300'000, 3'000'000};
    std::vector<std::string> data;
    fs::create_directories(dir / "src");
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // A different seed per file, so the contents differ.
        data.push_back(mixed_content(sizes[i], static_cast<unsigned>(i + 1)));
        ASSERT_TRUE(write_file_atomic(dir / "src" / ("f" + std::to_string(i) + ".bin"), data.back()).ok());
    }
    // Running inside src stores bare names; the quoted '*' reaches 7-Zip unexpanded, and -mx=9
    // asks for the strongest compression.
    const std::string pack =
        "cd '" + (dir / "src").string() + "' && " + program + " a -tzip -mm=Deflate64 -mx=9 ../d64.zip '*' >/dev/null";
    ASSERT_EQ(std::system(pack.c_str()), 0) << pack;

    auto zip = ZipArchive::open(dir / "d64.zip");
    ASSERT_TRUE(zip.ok()) << zip.error();
    ASSERT_EQ(zip->entries().size(), sizes.size());
    for (std::size_t i = 0; i < zip->entries().size(); ++i) {
        const ZipEntry& e = zip->entries()[i];
        SCOPED_TRACE(e.name);
        // A few bytes are stored as they are; everything larger is Deflate64.
        if (e.size >= 1000) {
            EXPECT_EQ(e.method, 9) << "7-Zip chose another method";
        }
        // Read as a stream: the entry arrives in bounded pieces, never whole.
        std::string got;
        std::size_t largest = 0;
        const Status st = zip->read(i, [&](std::string_view piece) -> Status {
            largest = std::max(largest, piece.size());
            got.append(piece);
            return {};
        });
        EXPECT_TRUE(st.ok()) << st.error();
        // Names are f<index>.bin; stoul reads the digits after "f" and stops at the dot, so each
        // entry is matched to its data whatever order 7-Zip wrote them in.
        const std::size_t index = static_cast<std::size_t>(std::stoul(e.name.substr(1)));
        EXPECT_TRUE(got == data[index]) << "content differs";
        // No piece exceeds 2 MiB, even for the 3 MB entry.
        EXPECT_LE(largest, std::size_t{2} << 20);
    }
    ASSERT_TRUE(extract_zip(dir / "d64.zip", dir / "out").ok());
    for (std::size_t i = 0; i < sizes.size(); ++i)
        EXPECT_TRUE(text_of(dir / "out" / ("f" + std::to_string(i) + ".bin")) == data[i]) << i;
}

// The compressed bytes `make_zip` writes for `data` with `method`.
std::string compressed(std::uint16_t method, const std::string& data) {
    const std::string zip = make_zip({{.name = "x", .data = data, .method = method}});
    const auto* p = reinterpret_cast<const unsigned char*>(zip.data());
    // The compressed size sits at offset 18 of the local header, four bytes, low byte first.
    const std::size_t size = p[18] | (p[19] << 8) | (p[20] << 16) | (static_cast<std::size_t>(p[21]) << 24);
    // Data follows the 30-byte fixed header, then the name and the extra field, whose lengths sit
    // at offsets 26 and 28.
    const std::size_t start = 30 + (p[26] | (p[27] << 8)) + (p[28] | (p[29] << 8));
    return zip.substr(start, size);
}

TEST(ZipExtract, NoEntryIsWrittenPastItsDeclaredSize) {
    const std::string big = content(5, 300'000);
    // The header declares 1000 bytes while raw decompresses to 300000.
    const std::string declared = big.substr(0, 1000);
    for (const std::uint16_t method : {0, 8, 12, 14, 93, 95}) {
        SCOPED_TRACE("method " + std::to_string(method));
        const std::string bytes = make_zip({{.name = "bomb.bin", .data = declared, .method = method,
                                             .raw = compressed(method, big)}});
        auto zip = ZipArchive::open_memory(bytes);
        ASSERT_TRUE(zip.ok()) << zip.error();
        std::size_t handed_on = 0;
        const Status st = zip->read(0, [&](std::string_view piece) -> Status {
            handed_on += piece.size();
            return {};
        });
        // Whatever the method, no byte past the declared size reaches the callback.
        EXPECT_LE(handed_on, declared.size());
        if (method == 14) {
            // LZMA entries need no end marker: decoding stops at the declared size.
            EXPECT_TRUE(st.ok()) << st.error();
            EXPECT_EQ(handed_on, declared.size());
            continue;
        }
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), "invalid Zip archive: entry is larger than its recorded size");

        TempDir dir;
        // Extraction fails the same way.
        ASSERT_FALSE(extract_zip_bytes(bytes, dir / "t").ok());
        // The target folder exists but holds nothing.
        EXPECT_TRUE(fs::is_empty(dir / "t")) << "no file, and no piece of one, stays";
    }
}

TEST(ZipExtract, LzmaDictionariesAreBounded) {
    const std::string data = content(6, 50'000);

    // An XZ block that asks for a 1 GiB dictionary is refused before it is allocated.
    std::string xz = compressed(95, data);
    // The XZ stream header is 12 bytes; the block header's first byte gives its size as (value +
    // 1) * 4.
    const std::size_t header = 12, header_size = (static_cast<unsigned char>(xz[header]) + 1) * 4;
    // The filter bytes must lie inside the block header.
    const std::size_t filter = xz.find("\x21\x01", header + 2);
    ASSERT_LT(filter, header + header_size);
    xz[filter + 2] = 36;  // dictionary (2 << 29) bytes
    // The block header's CRC-32 covers all but its last four bytes and is stored there, low byte
    // first, so the patched header still passes its check.
    const std::uint32_t crc = test::crc32_of(xz.substr(header, header_size - 4));
    for (int i = 0; i < 4; ++i) xz[header + header_size - 4 + i] = static_cast<char>(crc >> (8 * i));
    const std::string refused_bytes = make_zip({{.name = "x.bin", .data = data, .method = 95, .raw = xz}});
    auto refused = ZipArchive::open_memory(refused_bytes);
    ASSERT_TRUE(refused.ok());
    // Opening succeeds; the refusal comes when the entry is read.
    EXPECT_EQ(refused->read_all(0).error(), "compressed entry needs more memory than allowed");

    // A ZIP LZMA header that names a 4 GiB dictionary for a small entry still decodes: no match
    // reaches further back than the entry is long.
    std::string lzma = compressed(14, data);
    // Overwrites the four dictionary-size bytes that follow the four-byte ZIP LZMA header and its
    // one properties byte.
    for (int i = 0; i < 4; ++i) lzma[4 + 1 + i] = '\xff';
    const std::string bounded_bytes = make_zip({{.name = "x.bin", .data = data, .method = 14, .raw = lzma}});
    auto bounded = ZipArchive::open_memory(bounded_bytes);
    ASSERT_TRUE(bounded.ok());
    auto got = bounded->read_all(0);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_TRUE(*got == data);
}

TEST(ZipExtract, FolderEntriesCreateNothingOfTheirOwn) {
    TempDir dir;
    write_zip(dir / "a.zip", {{.name = "config/"}, {.name = "config/a.toml", .data = "x=1", .method = 8}, {.name = "empty/"},
                              {.name = "win\\"}});
    ASSERT_TRUE(extract_zip(dir / "a.zip", dir / "t").ok());
    // config/ exists only because its file needs it.
    EXPECT_EQ(tree(dir / "t"), (std::set<std::string>{"config/", "config/a.toml"}));
    EXPECT_EQ(text_of(dir / "t/config/a.toml"), "x=1");
}

TEST(ZipExtract, NamesThatLeaveTheTargetAreSkipped) {
    TempDir dir;
    const fs::path target = dir / "t";
    const std::string absolute = (dir / "abs-evil.txt").string();  // absolute, yet inside the test's folder
    // Entries that escape by .., by an absolute path, or that hold a NUL are skipped; names that
    // stay inside are written.
    write_zip(dir / "a.zip", {
                                 {.name = "../evil.txt", .data = "e"},
                                 {.name = absolute, .data = "e"},
                                 {.name = "a/../../evil.txt", .data = "e"},
                                 {.name = "./../evil.txt", .data = "e"},
                                 {.name = std::string("nul\0x.txt", 9), .data = "e"},
                                 {.name = "a/..", .data = "e"},
                                 {.name = "a/../b.txt", .data = "b"},
                                 {.name = "./c/./d.txt", .data = "d"},
                             });
    ASSERT_TRUE(extract_zip(dir / "a.zip", target).ok());
    // ./c/./d.txt lands at c/d.txt, and the skipped entries leave nothing.
    EXPECT_EQ(tree(target), (std::set<std::string>{"a/", "b.txt", "c/", "c/d.txt"}));
    EXPECT_EQ(text_of(target / "b.txt"), "b");
    // Nothing appears beside the target, not even the absolute-path file that would fall inside
    // dir.
    EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"a.zip", "t/", "t/a/", "t/b.txt", "t/c/", "t/c/d.txt"}));
}

TEST(ZipExtract, SafeNameRule) {
    struct Case {
        std::string name;
        bool safe;
    };
    const std::vector<Case> cases = {
        {"a.txt", true},         {"a/b/c.txt", true},      {"a/../b", true},     {"./a", true},
        {"a//b", true},          {"..a/b", true},          {"a\\..\\..\\b", true},  // a backslash is a name byte here
        {"", false},             {"/a", false},            {"../a", false},      {"a/../../b", false},
        {"..", false},           {std::string("a\0b", 3), false},                {"a/./../..", false},
    };
    // "a/../b" stays inside and is safe, while "a/./../.." climbs one level above the start.
    for (const Case& c : cases) EXPECT_EQ(is_safe_relative_name(c.name), c.safe) << c.name;
}

TEST(ZipExtract, LinksBelowTheTargetCannotLeadOut) {
    TempDir dir;
    const fs::path target = dir / "t";
    const fs::path outside = dir / "outside";
    fs::create_directories(target / "inner");
    fs::create_directories(outside);
    write_file_atomic(outside / "secret.txt", "secret").ok();
    // Links named by the entries: one out, one dangling out, one inside, one back to the target
    // itself, and a file link out.
    fs::create_directory_symlink(outside, target / "link");
    fs::create_directory_symlink(outside / "not-yet", target / "dangling");
    fs::create_directory_symlink(target / "inner", target / "inside-link");
    fs::create_directory_symlink(target, target / "self");
    fs::create_symlink(outside / "secret.txt", target / "file-link");

    write_zip(dir / "a.zip", {
                                 {.name = "link/x.txt", .data = "x"},
                                 {.name = "link/sub/y.txt", .data = "y"},
                                 {.name = "dangling/z.txt", .data = "z"},
                                 {.name = "self/../w.txt", .data = "w"},
                                 {.name = "inside-link/ok.txt", .data = "ok"},
                                 {.name = "file-link", .data = "replaced"},
                             });
    ASSERT_TRUE(extract_zip(dir / "a.zip", target).ok());

    EXPECT_EQ(tree(outside), (std::set<std::string>{"secret.txt"}));
    EXPECT_EQ(text_of(outside / "secret.txt"), "secret");
    EXPECT_FALSE(fs::exists(dir / "w.txt"));
    // A link that stays below the target is followed.
    EXPECT_EQ(text_of(target / "inner/ok.txt"), "ok");
    // The link at a file's own place is replaced by the file, not written through.
    EXPECT_FALSE(fs::is_symlink(target / "file-link"));
    EXPECT_EQ(text_of(target / "file-link"), "replaced");
}

TEST(ZipExtract, OverwritesNamedFilesAndKeepsOthers) {
    TempDir dir;
    const fs::path target = dir / "t";
    fs::create_directories(target / "cfg");
    // The old text is longer than the new, so any leftover tail would show.
    write_file_atomic(target / "cfg/a.toml", "old content that is longer").ok();
    write_file_atomic(target / "cfg/mine.toml", "mine").ok();
    write_zip(dir / "a.zip", {{.name = "cfg/a.toml", .data = "new", .method = 8}});
    ASSERT_TRUE(extract_zip(dir / "a.zip", target).ok());
    EXPECT_EQ(text_of(target / "cfg/a.toml"), "new");
    EXPECT_EQ(text_of(target / "cfg/mine.toml"), "mine");

    // A second run gives the same files and leaves no temporary file behind.
    ASSERT_TRUE(extract_zip(dir / "a.zip", target).ok());
    // The same tree as after the first run, with no temporary file.
    EXPECT_EQ(tree(target), (std::set<std::string>{"cfg/", "cfg/a.toml", "cfg/mine.toml"}));
    EXPECT_EQ(text_of(target / "cfg/a.toml"), "new");
}

TEST(ZipExtract, FilesGetOrdinaryPermissions) {
    TempDir dir;
    // A regular file with execute bits and a symbolic link, told apart by the type bits of their
    // Unix modes.
    write_zip(dir / "a.zip", {{.name = "run.sh", .data = "#!/bin/sh\n", .unix_mode = 0100755},
                              {.name = "ln", .data = "/etc/passwd", .unix_mode = 0120777}});
    // The umask can only be read by setting it, so it is set and put back at once.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    ASSERT_TRUE(extract_zip(dir / "a.zip", dir / "t").ok());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "t/run.sh").c_str(), &st), 0);
    // Execute bits are dropped: the file gets 0666 under the umask, for example 0644 with umask
    // 022.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    // A link entry becomes a file holding the link's text.
    EXPECT_FALSE(fs::is_symlink(dir / "t/ln"));
    EXPECT_EQ(text_of(dir / "t/ln"), "/etc/passwd");
}

TEST(ZipExtract, FailuresStopTheExtraction) {
    TempDir dir;
    struct Case {
        const char* what;
        std::vector<ZipItem> items;
        std::string text;
    };
    // Flags 0x801 set the encryption bit with the UTF-8 name bit, method 6 is one the reader does
    // not decode, and the last raw stream inflates to six bytes where two are declared.
    const std::vector<Case> cases = {
        {"a CRC-32 mismatch", {{.name = "bad.txt", .data = "bad", .method = 8, .crc = 1234}}, "Invalid checksum"},
        {"an encrypted entry", {{.name = "bad.txt", .data = "bad", .flags = 0x801}}, "Password required to decrypt file"},
        {"an unknown method", {{.name = "bad.txt", .data = "bad", .method = 6, .raw = "xyz"}},
         "Compression method not supported"},
        {"a damaged deflate stream", {{.name = "bad.txt", .data = "bad", .method = 8, .raw = "\xff\xff\xff"}},
         "corrupt deflate stream"},
        {"more bytes than recorded",
         {{.name = "bad.txt", .data = "ab", .method = 8, .raw = test::deflate_raw("abcdef")}},
         "invalid Zip archive: entry is larger than its recorded size"},
        {"a folder entry that is encrypted", {{.name = "d/", .flags = 0x801}}, "Password required to decrypt file"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case sits between a good first entry and a later one.
        std::vector<ZipItem> items = {{.name = "first.txt", .data = "first", .method = 8}};
        items.insert(items.end(), c.items.begin(), c.items.end());
        items.push_back({.name = "later.txt", .data = "later"});
        // A fresh target per case, since each failure leaves first.txt behind.
        const fs::path target = dir / ("t" + std::to_string(n++));
        write_zip(dir / "a.zip", items);
        auto st = extract_zip(dir / "a.zip", target);
        ASSERT_FALSE(st.ok()) << c.what;
        EXPECT_EQ(st.error(), c.text) << c.what;
        // What came before stays; nothing after it is written, and no piece of the failed one.
        EXPECT_EQ(text_of(target / "first.txt"), "first") << c.what;
        // Only first.txt: no later entry and no piece of the failed one.
        EXPECT_EQ(tree(target), (std::set<std::string>{"first.txt"})) << c.what;
    }
}

TEST(ZipExtract, ArchivesThatCannotBeReadCreateNothing) {
    TempDir dir;
    write_file_atomic(dir / "not.zip", "this is not an archive at all").ok();
    auto st = extract_zip(dir / "not.zip", dir / "t");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "invalid Zip archive: Could not find central directory end");
    // The target is not created when the archive cannot be opened.
    EXPECT_FALSE(fs::exists(dir / "t"));

    EXPECT_EQ(extract_zip(dir / "missing.zip", dir / "t").error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(dir / "t"));
    // A FIFO under an archive's name must be refused, not waited on.
    ASSERT_EQ(::mkfifo((dir / "pipe.zip").c_str(), 0600), 0);
    Status from_fifo;
    ASSERT_TRUE(test::ends_without_waiting([&] { from_fifo = extract_zip(dir / "pipe.zip", dir / "t"); },
                                           {dir / "pipe.zip"}));
    EXPECT_EQ(from_fifo.error(), "Invalid argument (os error 22)");
    EXPECT_FALSE(fs::exists(dir / "t"));

    // A multi-disk archive: the end record names another disk.
    std::string multi = make_zip({{.name = "a.txt", .data = "a"}});
    // Byte 4 of the 22-byte end record is the number of this disk.
    multi[multi.size() - 22 + 4] = 1;
    write_file_atomic(dir / "multi.zip", multi).ok();
    EXPECT_EQ(extract_zip(dir / "multi.zip", dir / "t").error(),
              "unsupported Zip archive: Support for multi-disk files is not implemented");

    // A central directory cut short.
    std::string cut = make_zip({{.name = "a.txt", .data = "a"}, {.name = "b.txt", .data = "b"}});
    cut[cut.size() - 22 + 10] = 3;  // three entries promised, two present
    // Byte 8 is the entry count on this disk and byte 10 the total; both now say three.
    cut[cut.size() - 22 + 8] = 3;
    write_file_atomic(dir / "cut.zip", cut).ok();
    EXPECT_EQ(extract_zip(dir / "cut.zip", dir / "t").error(), "invalid Zip archive: Invalid Central Directory header");
    EXPECT_FALSE(fs::exists(dir / "t"));
}

TEST(ZipExtract, NamesInCodePage437AndUnicodeFields) {
    const std::string cp437 = "\x80" "bc\x9b.txt";  // Ç b c ¢
    // Flags 0 clear the UTF-8 bit, so the first name is read as code page 437.
    const std::string bytes =
        make_zip({{.name = cp437, .data = "1", .flags = 0},
                  {.name = "plain.txt", .data = "2", .flags = 0, .extra = test::unicode_path_extra("plain.txt", "ясно.txt")},
                  {.name = "stale.txt", .data = "3", .flags = 0, .extra = test::unicode_path_extra("other", "нет.txt")},
                  {.name = "bad\xff.txt", .data = "4"}});
    auto zip = ZipArchive::open_memory(bytes);
    ASSERT_TRUE(zip.ok()) << zip.error();
    ASSERT_EQ(zip->entries().size(), 4u);
    EXPECT_EQ(zip->entries()[0].name, "Çbc¢.txt");
    EXPECT_EQ(zip->entries()[1].name, "ясно.txt");
    EXPECT_EQ(zip->entries()[2].name, "stale.txt");  // its Unicode field belongs to another name
    // The invalid byte is replaced and the rest of the name kept.
    EXPECT_EQ(zip->entries()[3].name, "bad\xEF\xBF\xBD.txt");

    TempDir dir;
    ASSERT_TRUE(extract_zip_bytes(bytes, dir / "t").ok());
    // Extraction writes under the name taken from the Unicode field.
    EXPECT_EQ(text_of(dir / "t/ясно.txt"), "2");
}

TEST(ZipExtract, Zip64RecordsAndALeadingStub) {
    const std::string data = content(9, 10'000);
    for (const bool zip64 : {false, true}) {
        // The entries must still be found behind 777 stub bytes, both with and without Zip64
        // records.
        const std::string bytes = make_zip({{.name = "a/b.bin", .data = data, .method = 8}, {.name = "c.txt", .data = "c"}},
                                           {.zip64 = zip64, .prefix = std::string(777, '#')});
        TempDir dir;
        auto st = extract_zip_bytes(bytes, dir / "t");
        ASSERT_TRUE(st.ok()) << zip64 << ": " << st.error();
        EXPECT_TRUE(text_of(dir / "t/a/b.bin") == data);
        EXPECT_EQ(text_of(dir / "t/c.txt"), "c");
    }
}

TEST(ZipExtract, WhereAFolderIsNeededAFileStopsIt) {
    TempDir dir;
    write_zip(dir / "a.zip", {{.name = "a", .data = "file"}, {.name = "a/b.txt", .data = "b"}});
    auto st = extract_zip(dir / "a.zip", dir / "t");
    ASSERT_FALSE(st.ok());
    // The file a stands where a/b.txt needs a folder, so extraction stops with EEXIST.
    EXPECT_EQ(st.error(), "File exists (os error 17)");
    // The file written before the failure stays.
    EXPECT_EQ(text_of(dir / "t/a"), "file");
}

}  // namespace
}  // namespace vk
