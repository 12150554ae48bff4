/*
 * Tests atomic replacement of a file, the sweep of its stale temporary files, and files created
 * already locked, each in its own temporary folder. `create_locked_file` asks its callback for a
 * name, asks again when that name is taken, and returns the path with a descriptor whose lock
 * lasts until it is closed. Both sweeps remove only files that no one holds locked, which lets a
 * second launcher clean up without touching a save that is still being written.
 */
#include "common/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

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
    // The empty text comes last, so shrinking the file to zero bytes must also leave only the
    // target behind.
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
    // A swept name is a dot, the target's name, ".tmp-" and exactly six letters or digits.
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
    // The folder and the symlink match the name pattern but stay, so only regular files are swept.
    fs::create_directory(dir / ".launcher.json.tmp-FOLDER");  // not a file
    fs::create_symlink(file, dir / ".launcher.json.tmp-LINKED");
    // Another launcher's save in progress: its temporary file is locked while it is written.
    auto busy = create_locked_file([&] { return dir / ".launcher.json.tmp-BUSY00"; }, 0600);
    ASSERT_TRUE(busy.ok()) << busy.error();

    // The count covers only what was removed, so BUSY00 matches the pattern yet stays because it
    // is locked.
    EXPECT_EQ(remove_stale_temporaries(file), ours.size());
    ::close(busy->fd);
    std::vector<std::string> left = others;
    left.push_back(".launcher.json.tmp-BUSY00");
    left.push_back(".launcher.json.tmp-FOLDER");
    left.push_back(".launcher.json.tmp-LINKED");
    left.push_back("launcher.json");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names_in(dir.path()), left);
    EXPECT_EQ(test::text_of(file), "{}");

    // A folder that does not exist has nothing to sweep.
    EXPECT_EQ(remove_stale_temporaries(dir / "missing" / "launcher.json"), 0u);
}

TEST(FilesLocked, ANewNameWhenTheNameIsTakenAndTheFileIsLockedAtOnce) {
    test::TempDir dir;
    put(dir / "taken", "someone's");
    int calls = 0;
    // The first name exists, so creation fails there and the callback is called a second time.
    auto file = create_locked_file([&] { return dir / (++calls == 1 ? "taken" : "mine"); }, 0600);
    ASSERT_TRUE(file.ok()) << file.error();
    EXPECT_EQ(file->path, dir / "mine");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(test::text_of(dir / "taken"), "someone's");
    // While "mine" is still held open, a predicate accepting every name removes only the unlocked
    // "taken".
    EXPECT_EQ(remove_unlocked_files(dir.path(), [](std::string_view) { return true; }), 1u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"mine"});
    ::close(file->fd);
    // Closing the descriptor drops the lock, and only then can "mine" be swept.
    EXPECT_EQ(remove_unlocked_files(dir.path(), [](std::string_view n) { return n == "mine"; }), 1u);
    EXPECT_TRUE(names_in(dir.path()).empty());

    auto none = create_locked_file([&] { return dir / "missing" / "f"; }, 0600);
    ASSERT_FALSE(none.ok());
    // A missing parent folder is an error carrying the OS message and its errno.
    EXPECT_EQ(none.error(), "No such file or directory (os error 2)");
}

TEST(FilesLocked, ASweepRacingTheirCreationNeverRemovesAFileBeingWritten) {
    // One side creates temporary files and checks each is still there while it holds it; the
    // other sweeps the folder all the while, as a second launcher starting up would.
    test::TempDir dir;
    std::atomic<bool> creating{true};
    std::thread sweeper([&] {
        while (creating.load()) (void)remove_unlocked_files(dir.path(), [](std::string_view n) { return n.starts_with("t-"); });
    });
    int lost = 0, serial = 0;
    // Many rounds give the sweeper many chances to land between creating a file and locking it.
    for (int i = 0; i < 3000; ++i) {
        auto file = create_locked_file([&] { return dir / ("t-" + std::to_string(serial++)); }, 0600);
        ASSERT_TRUE(file.ok()) << file.error();
        struct stat st {};
        // The file must still exist while this side holds it; any gap before the lock would let
        // the sweep remove it.
        if (::stat(file->path.c_str(), &st) != 0) ++lost;
        ::unlink(file->path.c_str());
        ::close(file->fd);
    }
    creating.store(false);
    sweeper.join();
    EXPECT_EQ(lost, 0);
}

}  // namespace
}  // namespace vk
