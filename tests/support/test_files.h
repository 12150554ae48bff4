#pragma once
// Files for tests: whole-file reads, whole-file writes that make missing folders, a folder's
// entry names and a file's permission bits. The writes use plain streams, not the launcher's
// own writer, so a test's set-up never depends on the code under test.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/files.h"

namespace vk::test {

// The whole file; empty when it cannot be read.
inline std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The whole file through the launcher's reader; throws when it cannot be read, so the test fails
// there.
inline std::string text_of(const std::filesystem::path& p) { return read_file(p).value(); }

// Replaces the whole file with `bytes`, creating missing folders.
inline void write_all(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// write_all, then exactly `mode` for the file.
inline void put(const std::filesystem::path& p, const std::string& bytes,
                std::filesystem::perms mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write) {
    write_all(p, bytes);
    std::filesystem::permissions(p, mode);
}

// The names in a folder, sorted; none when it cannot be read.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The names in a folder that match `pattern` whole, in the folder's order; none when it cannot be
// read.
inline std::vector<std::string> names_matching(const std::filesystem::path& dir, const std::string& pattern) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        if (std::regex_match(n, std::regex(pattern))) names.push_back(n);
    }
    return names;
}

// The permission bits of `p`, links followed.
inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace vk::test
