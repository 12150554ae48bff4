/*
 * Unit tests for the folder, memory, path-text and whole-file helpers. Each test builds its own
 * fixture files in a TempDir and sets environment variables through ScopedEnv wherever a lookup
 * reads them. It then checks the returned path, status or exact error text. The FakeAppHandle
 * tests pair the handle with an AppState built from a StoreShape, so current_game_dir and the
 * system commands read settings without a running application.
 */
#include "services/folders.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "common/files.h"
#include "fake_app_handle.h"
#include "scoped_env.h"
#include "loopback_world.h"
#include "services/app_state.h"
#include "test_files.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::FakeAppHandle;
using test::TempDir;
using test::text_of;

// Creates the missing parent folders first, because write_file_atomic does not create them and
// fails with "No such file or directory" otherwise. An ASSERT_TRUE failure here returns only from
// this helper; the calling test goes on.
void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(write_file_atomic(p, text, 0644));
}

using test::ScopedEnv;

// ---------------------------------------------------------------------------------------------
// Folders

TEST(Folders, UserDataDirectory) {
    {
        // Both variables are set so the absolute XDG_DATA_HOME is seen to win over HOME. The app
        // data folder and the game folder are both built under it.
        ScopedEnv xdg("XDG_DATA_HOME", "/xdg/data");
        ScopedEnv home("HOME", "/home/p");
        EXPECT_EQ(user_data_dir(), fs::path("/xdg/data"));
        EXPECT_EQ(default_app_data_dir(), fs::path("/xdg/data/community.velkoran.launcher"));
        EXPECT_EQ(default_game_dir(), fs::path("/xdg/data/Velkoran Launcher/game"));
    }
    {
        ScopedEnv xdg("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
        ScopedEnv home("HOME", "/home/p");
        // The fallback is HOME plus .local/share, followed by the same "Velkoran Launcher/game"
        // suffix as with XDG_DATA_HOME.
        EXPECT_EQ(default_game_dir(), fs::path("/home/p/.local/share/Velkoran Launcher/game"));
    }
    {
        // An empty XDG_DATA_HOME is treated like an unset one. The exact answer then depends on
        // the machine, so only its shape is checked: absolute and ending in share.
        ScopedEnv xdg("XDG_DATA_HOME", "");
        ScopedEnv home("HOME", std::nullopt);  // the user database answers
        ASSERT_TRUE(user_data_dir());
        EXPECT_TRUE(user_data_dir()->is_absolute());
        EXPECT_EQ(user_data_dir()->filename(), "share");
    }
}

TEST(Folders, CurrentGameDir) {
    // With no AppState in the handle, current_game_dir falls back to the default folder under
    // XDG_DATA_HOME.
    ScopedEnv xdg("XDG_DATA_HOME", "/xdg");
    TempDir dir;
    FakeAppHandle no_state(dir.path());
    EXPECT_EQ(current_game_dir(no_state), fs::path("/xdg/Velkoran Launcher/game"));

    // A missing, empty or blank-only stored gameDir gives the default folder. Any other value is
    // trimmed at both ends and keeps its inner spaces, so "/srv/with space " becomes "/srv/with
    // space".
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "/xdg/Velkoran Launcher/game"},
        {"", "/xdg/Velkoran Launcher/game"},
        {" \t\xE3\x80\x80", "/xdg/Velkoran Launcher/game"},
        {"  /srv/game \n", "/srv/game"},
        {"/srv/with space ", "/srv/with space"},
    };
    for (const auto& [stored, expected] : cases) {
        StoreShape s;
        s.settings.gameDir = stored;
        auto state = std::make_shared<AppState>(s);
        FakeAppHandle app(dir.path(), state);
        // value_or prints "none" for the missing case, so a failure names the case that broke.
        EXPECT_EQ(current_game_dir(app), fs::path(expected)) << stored.value_or("none");
        // Comparing against the original optional, nullopt included, shows the trim applies only
        // to the returned path.
        EXPECT_EQ(state->store.copy().settings.gameDir, stored) << "the stored value is not changed";
    }
}

// resources_dir_for returns the first candidate that exists. The order is: resources beside the
// executable, then resources in the third folder above the executable's own, then the dev folder.
// Last comes the data folder's resources, which is returned even when it does not exist.
TEST(Folders, ResourcesDirSearchOrder) {
    TempDir t;
    const fs::path exe = t / "a/b/c/d/launcher";
    const fs::path dev = t / "dev/resources";
    const fs::path data = t / "data";
    fs::create_directories(exe.parent_path());

    // Nothing exists: the application data folder's, existing or not.
    EXPECT_EQ(resources_dir_for(exe, dev, data), data / "resources");
    // With no executable, dev or data path at all, the answer is the relative ./resources.
    EXPECT_EQ(resources_dir_for(std::nullopt, std::nullopt, std::nullopt), fs::path("./resources"));
    // Neither /a/b/c nor /a/b is looked at.
    fs::create_directories(t / "a/b/c/resources");
    fs::create_directories(t / "a/b/resources");
    EXPECT_EQ(resources_dir_for(exe, dev, data), data / "resources");
    fs::create_directories(dev);
    EXPECT_EQ(resources_dir_for(exe, dev, data), dev);
    fs::create_directories(t / "a/resources");
    // Counting up from the executable's folder d gives c, b, a, so a is the third ancestor, and
    // its resources outranks the dev folder.
    EXPECT_EQ(resources_dir_for(exe, dev, data), t / "a/resources");
    fs::create_directories(t / "a/b/c/d/resources");
    // The folder beside the executable outranks every other candidate.
    EXPECT_EQ(resources_dir_for(exe, dev, data), t / "a/b/c/d/resources");
    // An executable too close to the root has no third ancestor.
    EXPECT_EQ(resources_dir_for(fs::path("/launcher"), std::nullopt, data), data / "resources");
}

TEST(Folders, ExecutableIsThisProgram) {
    // Where the test binary lives varies, so only the path's existence is checked.
    auto exe = executable_path();
    ASSERT_TRUE(exe);
    EXPECT_TRUE(fs::exists(*exe));
}

TEST(Folders, NowMillisIsTheWallClock) {
    // time() counts whole seconds and truncates. The bounds therefore allow now_millis to be up to
    // 1 s below and 2 s above this figure.
    const std::uint64_t before = static_cast<std::uint64_t>(std::time(nullptr)) * 1000;
    const std::uint64_t now = now_millis();
    EXPECT_GE(now + 1000, before);
    EXPECT_LE(now, before + 2000);
}

TEST(Folders, FilePresent) {
    TempDir t;
    put(t / "empty", "");
    put(t / "five", "12345");
    fs::create_symlink(t / "five", t / "link");
    fs::create_symlink(t / "nowhere", t / "dangling");
    // Links are followed, so the link reports its target's five bytes and the dangling link counts
    // as absent. The optional size must match exactly: 0 fits only the empty file, 5 only the
    // five-byte one.
    EXPECT_TRUE(file_present(t / "empty"));
    EXPECT_TRUE(file_present(t / "empty", 0));
    EXPECT_FALSE(file_present(t / "five", 0));
    EXPECT_TRUE(file_present(t / "five", 5));
    EXPECT_TRUE(file_present(t / "link", 5));
    EXPECT_FALSE(file_present(t / "dangling"));
    EXPECT_FALSE(file_present(t / "missing"));
    EXPECT_FALSE(file_present(t / "missing", 0));
    // Without a size argument, a folder counts as present too.
    EXPECT_TRUE(file_present(t.path()));  // any kind of entry
}

TEST(Folders, TotalMemoryFromMeminfo) {
    // MemTotal must start the line, and the number must be the second whitespace-separated field.
    // kB are divided by 1024 with truncation, e.g. 16318092 / 1024 = 15935 and 2047 / 1024 = 1. A
    // line whose number cannot be read is skipped in favour of a later MemTotal line. With no
    // usable line the answer is 16384, and 17592186044416 / 1024 = 2^34, whose low 32 bits are 0.
    const std::vector<std::pair<std::string, std::uint32_t>> cases = {
        {"MemTotal:       16318092 kB\nMemFree: 1 kB\n", 15935},
        {"MemFree: 1 kB\nMemTotal: 2048 kB\n", 2},
        {"MemTotal: 2047 kB\n", 1},
        {"MemTotal: lots kB\nMemTotal: 4096 kB\n", 4},
        {"MemTotal:\nMemTotal:\t8192\tkB", 8},
        {"MemTotal:8192 kB\n", 16384},  // the number is no second field
        {" MemTotal: 8192 kB\n", 16384},
        {"MemFree: 1 kB\n", 16384},
        {"", 16384},
        {"MemTotal: 17592186044416 kB\n", 0},  // cut to 32 bits
    };
    for (const auto& [text, mb] : cases) EXPECT_EQ(total_memory_mb_in(text), mb) << text;
    // On the real machine the figure is only checked to be nonzero.
    EXPECT_GT(total_memory_mb(), 0u);
}

TEST(Folders, PathText) {
    EXPECT_EQ(path_text("/home/Стив/game"), "/home/Стив/game");
    // A byte that is not valid UTF-8 is replaced by a three-byte sequence rather than rejected,
    // and the rest of the path is kept.
    EXPECT_EQ(path_text(fs::path("/home/\xff/game")), "/home/\xEF\xBF\xBD/game");
}

TEST(Folders, SystemCommands) {
    TempDir t;
    auto state = std::make_shared<AppState>(StoreShape{});
    FakeAppHandle app(t.path(), state);
    // The memory command answers the same figure as total_memory_mb.
    EXPECT_EQ(app_get_system_memory(app, *state).value(), total_memory_mb());
    // The disk-free command returns success for a missing path and for an empty one alike.
    EXPECT_TRUE(app_get_disk_free(app, *state, "/nowhere"));
    EXPECT_TRUE(app_get_disk_free(app, *state, ""));
}

// ---------------------------------------------------------------------------------------------
// Folder tree copy

TEST(CopyDir, CopiesTreeAndSkipsSameSizedFiles) {
    TempDir t;
    const fs::path src = t / "src", dst = t / "out/dst";
    put(src / "a.txt", "new a");
    put(src / "sub/deeper/b.txt", "bbb");
    put(src / "same.txt", "12345");
    put(src / "other.txt", "123");
    fs::permissions(src / "a.txt", fs::perms(0750));
    put(dst / "same.txt", "abcde");   // same size, other content: left as it is
    put(dst / "other.txt", "longer"); // other size: overwritten

    // Files are compared by size alone. same.txt keeps "abcde" because both sides hold 5 bytes,
    // while other.txt differs in size and takes the source's "123".
    ASSERT_TRUE(copy_dir_recursive(src, dst));
    EXPECT_EQ(text_of(dst / "a.txt"), "new a");
    EXPECT_EQ(text_of(dst / "sub/deeper/b.txt"), "bbb");
    EXPECT_EQ(text_of(dst / "same.txt"), "abcde");
    EXPECT_EQ(text_of(dst / "other.txt"), "123");
    // Permission bits travel with the content: 0750, not the 0644 that put used.
    EXPECT_EQ(fs::status(dst / "a.txt").permissions(), fs::perms(0750));
    EXPECT_EQ(text_of(src / "a.txt"), "new a") << "the source stays";
}

TEST(CopyDir, MissingSourceSucceedsAndCreatesNothing) {
    TempDir t;
    // A missing source is treated as nothing to copy: the call succeeds and the target folder is
    // never created.
    ASSERT_TRUE(copy_dir_recursive(t / "missing", t / "dst"));
    EXPECT_FALSE(fs::exists(t / "dst"));
}

TEST(CopyDir, LinkToAFolderIsCopiedAsALinkNotFollowed) {
    TempDir t;
    const fs::path src = t / "src", dst = t / "dst", outside = t / "outside";
    put(src / "f.txt", "f");
    put(outside / "big.bin", "not copied");
    fs::create_symlink(outside, src / "saves");
    fs::create_symlink(src, src / "loop");        // a loop back to the source
    fs::create_symlink("..", src / "up");         // a relative loop
    put(t / "target.txt", "via link");
    fs::create_symlink(t / "target.txt", src / "file-link");

    // Links to folders are recreated as links instead of being walked, so the loop back to src and
    // the relative ".." loop cannot make the copy recurse.
    ASSERT_TRUE(copy_dir_recursive(src, dst));
    EXPECT_EQ(text_of(dst / "f.txt"), "f");
    EXPECT_TRUE(fs::is_symlink(dst / "saves"));
    // The link's target text is copied as written, here the absolute outside path.
    EXPECT_EQ(fs::read_symlink(dst / "saves"), outside);
    EXPECT_TRUE(fs::is_symlink(dst / "loop"));
    EXPECT_TRUE(fs::is_symlink(dst / "up"));
    // A link to a file is followed: its content is copied.
    EXPECT_FALSE(fs::is_symlink(dst / "file-link"));
    EXPECT_EQ(text_of(dst / "file-link"), "via link");
}

TEST(CopyDir, RefusesATargetInsideTheSource) {
    TempDir t;
    const fs::path src = t / "game";
    put(src / "mods/a.jar", "a");
    // The third target still lies in the source once "mods/.." is collapsed. Each refusal comes
    // before the target is made, as the exists check after it confirms.
    for (const fs::path& dst : {src / "copy", src / "mods" / "deeper" / "x", src / "mods" / ".." / "copy2"}) {
        Status s = copy_dir_recursive(src, dst);
        ASSERT_FALSE(s) << dst;
        EXPECT_EQ(s.error(), "Папка назначения находится внутри исходной папки");
        EXPECT_FALSE(fs::exists(dst)) << dst;
    }
    // Through a link that points inside the source, too.
    fs::create_symlink(src / "mods", t / "into-mods");
    // The check sees through the link: into-mods/copy ends up at game/mods/copy.
    EXPECT_FALSE(copy_dir_recursive(src, t / "into-mods" / "copy"));
    // A sibling whose name merely begins with the source's is no inside target.
    EXPECT_TRUE(copy_dir_recursive(src, t / "game-copy"));
    EXPECT_EQ(text_of(t / "game-copy/mods/a.jar"), "a");
    // Copying a folder onto itself changes nothing.
    EXPECT_TRUE(copy_dir_recursive(src, src));
    EXPECT_EQ(text_of(src / "mods/a.jar"), "a");
}

TEST(CopyDir, FolderThatCannotBeCreatedEndsTheCopy) {
    TempDir t;
    const fs::path src = t / "src", dst = t / "dst";
    put(src / "a/inner.txt", "x");
    put(dst / "a", "a file where the folder should go");
    // A file standing where a folder must go ends the copy with the ENOTDIR text, both deep in the
    // tree and at the top target's parent.
    Status s = copy_dir_recursive(src, dst);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Not a directory (os error 20)");

    // The top target itself.
    put(t / "blocked", "file");
    Status top = copy_dir_recursive(src, t / "blocked" / "dst");
    ASSERT_FALSE(top);
    EXPECT_EQ(top.error(), "Not a directory (os error 20)");
}

// ---------------------------------------------------------------------------------------------
// Whole-file writes

TEST(Files, WriteFileAtomicGivesTheModeExactly) {
    TempDir t;
    // Rewriting an existing file gives it the newly requested mode, 0640 here, in place of the
    // earlier 0600.
    ASSERT_TRUE(write_file_atomic(t / "f", "one", 0600));
    ASSERT_TRUE(write_file_atomic(t / "f", "two", 0640));
    EXPECT_EQ(text_of(t / "f"), "two");
    EXPECT_EQ(fs::status(t / "f").permissions(), fs::perms(0640));
    // No parent folder is created, and the error comes back as the OS message with its errno.
    Status missing_dir = write_file_atomic(t / "no/such/f", "x");
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error(), "No such file or directory (os error 2)");
}

TEST(Files, WriteKeepingModeKeepsTheBitsOfAReplacedFile) {
    TempDir t;
    // A new file gets 0644.
    ASSERT_TRUE(write_file_keeping_mode(t / "new", "a"));
    EXPECT_EQ(fs::status(t / "new").permissions(), fs::perms(0644));

    ASSERT_TRUE(write_file_atomic(t / "own", "old", 0600));
    // An existing file keeps its own bits, 0600, after being rewritten.
    ASSERT_TRUE(write_file_keeping_mode(t / "own", "new"));
    EXPECT_EQ(text_of(t / "own"), "new");
    EXPECT_EQ(fs::status(t / "own").permissions(), fs::perms(0600));

    // Through a link: the file it names keeps its bits, the link stays.
    ASSERT_TRUE(write_file_atomic(t / "target", "old", 0640));
    fs::create_symlink(t / "target", t / "link");
    // Through a link, the file it names is rewritten with its 0640 kept, and the link itself
    // survives.
    ASSERT_TRUE(write_file_keeping_mode(t / "link", "via link"));
    EXPECT_TRUE(fs::is_symlink(t / "link"));
    EXPECT_EQ(text_of(t / "target"), "via link");
    EXPECT_EQ(fs::status(t / "target").permissions(), fs::perms(0640));
}

TEST(Files, CopyReplacingReplacesALinkInsteadOfWritingThroughIt) {
    TempDir t;
    ASSERT_TRUE(write_file_atomic(t / "src", "new content", 0750));
    ASSERT_TRUE(write_file_atomic(t / "elsewhere", "not ours", 0644));
    fs::create_symlink(t / "elsewhere", t / "dst");
    // A link at the target is replaced by a regular file carrying the source's 0750, and the file
    // it pointed to keeps its content.
    ASSERT_TRUE(copy_replacing(t / "src", t / "dst"));
    EXPECT_FALSE(fs::is_symlink(t / "dst"));
    EXPECT_EQ(text_of(t / "dst"), "new content");
    EXPECT_EQ(fs::status(t / "dst").permissions(), fs::perms(0750));
    EXPECT_EQ(text_of(t / "elsewhere"), "not ours");

    // A source that cannot be copied leaves the target and no temporary file.
    EXPECT_FALSE(copy_replacing(t / "missing", t / "dst"));
    EXPECT_EQ(text_of(t / "dst"), "new content");
    EXPECT_FALSE(fs::exists(t / ".dst.copy"));
}

TEST(Files, WithinComparesWholeComponents) {
    struct Case {
        const char* inner;
        const char* outer;
        bool within;
    } cases[] = {
        {"/x/a", "/x/a", true},  {"/x/a/b/c", "/x/a", true}, {"/x/a/b", "/x/a/", true},
        {"/x/ab", "/x/a", false}, {"/x", "/x/a", false},      {"/y/a", "/x/a", false},
        {"/x/a/../b", "/x/a", true},  // as given, not resolved
    };
    // Whole components are compared, so /x/ab is not inside /x/a, a trailing slash on the outer
    // path is ignored, and a path counts as inside itself.
    for (const auto& c : cases) EXPECT_EQ(within(c.inner, c.outer), c.within) << c.inner << " in " << c.outer;
}

TEST(Files, TextReadersRefuseWhatIsNotUtf8) {
    TempDir t;
    put(t / "text", "привет");
    put(t / "binary", "a\xFF");
    // Text that decodes as UTF-8 is returned unchanged; invalid bytes get a fixed message.
    EXPECT_EQ(read_text_file(t / "text").value(), "привет");
    EXPECT_EQ(read_text_file(t / "binary").error(), "stream did not contain valid UTF-8");
    EXPECT_EQ(read_text_file(t / "missing").error(), "No such file or directory (os error 2)");
    // The bounded reader checks the same, after its own refusals.
    EXPECT_EQ(read_regular_text_file(t / "text", 12).value(), "привет");
    EXPECT_EQ(read_regular_text_file(t / "binary", 2).error(), "stream did not contain valid UTF-8");
    EXPECT_EQ(read_regular_text_file(t / "binary", 1).error(), "File too large (os error 27)");
}

TEST(Files, ReadRegularFileTakesOnlyRegularFilesUpToTheLimit) {
    TempDir t;
    put(t / "ten", "0123456789");
    fs::create_symlink(t / "ten", t / "link");
    fs::create_directory(t / "folder");
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        std::uint64_t limit;
        std::string outcome;  // the content, or "error: " and the text
    };
    // A limit equal to the size is accepted and one byte less is refused. The link is followed,
    // while a folder, a FIFO and the character device /dev/zero are each refused.
    const std::vector<Case> cases = {
        {t / "ten", 10, "0123456789"},
        {t / "ten", 9, "error: File too large (os error 27)"},
        {t / "link", 10, "0123456789"},
        {t / "folder", 10, "error: Is a directory (os error 21)"},
        {t / "fifo", 10, "error: Invalid argument (os error 22)"},  // refused at once, no writer awaited
        {t / "missing", 10, "error: No such file or directory (os error 2)"},
        {"/dev/zero", 10, "error: Invalid argument (os error 22)"},
    };
    for (const auto& c : cases) {
        auto r = read_regular_file(c.path, c.limit);
        EXPECT_EQ(r ? *r : "error: " + r.error(), c.outcome) << c.path;
    }
    // A file that reports a size within the limit but yields more is cut off by the count of what was read.
    auto proc = read_regular_file("/proc/self/status", 8);
    ASSERT_FALSE(proc);
    EXPECT_EQ(proc.error(), "File too large (os error 27)");
}

TEST(Files, ErrorTexts) {
    // The same "message (os error N)" form comes from a raw errno, a std::error_code and a failed
    // read alike.
    EXPECT_EQ(errno_text(2), "No such file or directory (os error 2)");
    EXPECT_EQ(io_error_text(std::make_error_code(std::errc::permission_denied)), "Permission denied (os error 13)");
    EXPECT_EQ(read_file("/nonexistent/x").error(), "No such file or directory (os error 2)");
}

TEST(Files, CreateDirAll) {
    TempDir t;
    ASSERT_TRUE(create_dir_all(t / "a/b/c"));
    // Calling it again on an existing path still succeeds.
    ASSERT_TRUE(create_dir_all(t / "a/b/c"));  // already there
    struct stat st {};
    ASSERT_EQ(::stat((t / "a/b").c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 and put back at once. Created
    // folders are expected to have 0777 less that mask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0777u & ~mask);
    put(t / "file", "x");
    // A file in the way of a parent makes the call fail.
    EXPECT_FALSE(create_dir_all(t / "file/sub"));
}

}  // namespace
}  // namespace vk
