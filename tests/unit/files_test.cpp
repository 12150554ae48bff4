#include "common/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "loopback_world.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace vk {
namespace {

using test::names_in;
using test::put;

TEST(FilesWrite, AReplacedFileLeavesNoTemporaryFileBehind) {
    test::TempDir dir;
    const fs::path file = dir / "launcher.json";
    for (const char* text : {"first", "second, longer", ""}) {
        ASSERT_TRUE(write_file_atomic(file, text, 0600));
        EXPECT_EQ(test::text_of(file), text);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"launcher.json"});
    }
}

TEST(FilesWrite, OnlyTemporaryFilesOfOurOwnPatternAreSwept) {
    test::TempDir dir;
    const fs::path file = dir / "launcher.json";
    put(file, "{}");
    const std::vector<std::string> ours = {".launcher.json.tmp-AbC123", ".launcher.json.tmp-zzzzzz"};
    const std::vector<std::string> others = {
        ".launcher.json.tmp-AbC12",    // five characters
        ".launcher.json.tmp-AbC1234",  // seven
        ".launcher.json.tmp-AbC12!",   // not a letter or digit
        "launcher.json.tmp-ABCDEF",    // no leading dot
        ".workshop.json.tmp-ABCDEF",   // another file's
        "launcher.json.bak",
    };
    for (const auto& n : ours) put(dir / n, "half");
    for (const auto& n : others) put(dir / n, "keep");
    fs::create_directory(dir / ".launcher.json.tmp-FOLDER");  // not a file
    fs::create_symlink(file, dir / ".launcher.json.tmp-LINKED");

    EXPECT_EQ(remove_stale_temporaries(file), ours.size());
    std::vector<std::string> left = others;
    left.push_back(".launcher.json.tmp-FOLDER");
    left.push_back(".launcher.json.tmp-LINKED");
    left.push_back("launcher.json");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names_in(dir.path()), left);
    EXPECT_EQ(test::text_of(file), "{}");

    // A folder that does not exist has nothing to sweep.
    EXPECT_EQ(remove_stale_temporaries(dir / "missing" / "launcher.json"), 0u);
}

}  // namespace
}  // namespace vk
