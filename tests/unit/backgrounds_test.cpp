// Backgrounds: the listing of the two folders, the compiled-in pictures and the default skin,
// the archive unpacking, data URLs, the add and remove commands and the CDN catalogue pass
// against the loopback world.
#include "personal/backgrounds.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/base64.h"
#include "common/hash.h"
#include "fake_app_handle.h"
#include "loopback_world.h"
#include "no_wait.h"
#include "personal/default_skin.h"
#include "quiet_window.h"
#include "services/app_state.h"
#include "services/folders.h"
#include "services/http.h"
#include "shell/dispatcher.h"
#include "test_files.h"
#include "zip_builder.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::LoopbackServer;
using test::names_in;
using test::read_all;
using test::Reply;
using test::TempDir;
using test::write_all;

// Reads a file relative to VK_SOURCE_DIR, so the tests compare what the launcher installs with the
// pictures and skin in the source tree.
std::string source_file(std::string_view rel) { return read_all(fs::path(VK_SOURCE_DIR) / rel); }

// Keeps only entries whose id starts with "u:", the prefix the listing gives to files of the user
// folder; entries of the resources folder carry "b:".
std::vector<BackgroundEntry> user_entries(const std::vector<BackgroundEntry>& all) {
    std::vector<BackgroundEntry> out;
    for (const auto& e : all)
        if (e.id.starts_with("u:")) out.push_back(e);
    return out;
}

// Reduces entries to their ids so that a difference in set or order shows up as a short, readable
// list diff.
std::vector<std::string> ids_of(const std::vector<BackgroundEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Names, stems, categories and the listing

TEST(BackgroundNames, KindsStemsAndCategories) {
    // The kind is decided by the last extension alone, compared without regard to case. A name
    // that is only ".png" counts, while an extra dotted part after the picture extension (".part",
    // ".txt", "x" in ".pngx"), a bare "png" and an unlisted extension such as ".mov" do not.
    for (const char* yes : {"a.png", "a.PNG", "a.jpg", "a.JPEG", "a.webp", "a.gif", "clip.MP4", "clip.WebM", ".png",
                            "my.photo.png"}) {
        EXPECT_TRUE(is_background_file_name(yes)) << yes;
    }
    for (const char* no : {"notes.txt", "photo", "a.png.part", "a.pngx", "a.jpg.txt", "png", "a.mov", ""}) {
        EXPECT_FALSE(is_background_file_name(no)) << no;
    }

    // The stem is what comes before the run of dots that precedes the extension, so "a..png" gives
    // "a" and "x.y..gif" gives "x.y". A name with no extension, or with nothing but dots before
    // it, gives the empty stem.
    const std::pair<const char*, const char*> stems[] = {
        {"my.photo.png", "my.photo"}, {"a..png", "a"}, {".png", ""}, {"photo", ""}, {"x.y..gif", "x.y"}, {"..png", ""}};
    for (const auto& [name, stem] : stems) EXPECT_EQ(background_stem(name), stem) << name;

    // Categories come from an exact stem lookup that keeps case and spaces, so "Space" and "space
    // " fall to "Свои", as do the empty stem, "sunset" and any stem outside the table, such as
    // "my-city".
    const std::pair<const char*, const char*> categories[] = {
        {"city", "Город"},       {"ruins", "Город"},        {"lake", "Природа"},      {"birch", "Природа"},
        {"swamp", "Природа"},    {"autumn", "Природа"},     {"forest", "Природа"},    {"meadow", "Природа"},
        {"winter", "Природа"},   {"sunrise", "Природа"},    {"mountains", "Природа"}, {"desert", "Пустоши"},
        {"canyon", "Пустоши"},   {"volcano", "Пустоши"},    {"space", "Космос"},      {"storm", "Космос"},
        {"aurora", "Космос"},    {"sunset", "Свои"},        {"Space", "Свои"},        {"space ", "Свои"},
        {"", "Свои"},            {"my-city", "Свои"},
    };
    for (const auto& [stem, category] : categories) EXPECT_EQ(background_category(stem), category) << stem;
}

TEST(BackgroundListing, RulesOfTheTwoFolders) {
    TempDir tmp;
    const fs::path builtin = tmp / "res";
    const fs::path user = tmp / "user";
    // Names that differ only in case are kept apart. The non-picture names "notes.txt", "photo"
    // and "x.jpeg.part" must not appear in the listing.
    for (const char* n : {"space.png", "Space.png", "notes.txt", "photo", "My_Photo-1.JPG", "b.png", "B.png", "a.png",
                          "my.photo.webm", "a..gif", "x.jpeg.part"})
        write_all(builtin / n, "x");
    for (const char* n : {"space.png", "sunset.png", ".png", "own-pic_2.webp", "Zed.mp4"}) write_all(user / n, "y");
    fs::create_directory(user / "folder.png");  // the kind of entry is not looked at
    write_all(user / "bad\xff.png", "z");           // not UTF-8: repaired in the text, found on disk

    // Built-in entries come first, then user ones, and each folder sorts by byte value, so
    // upper-case names come before lower-case ones ("B.png" before "a.png") and ".png" comes
    // before "Zed.mp4".
    const auto list = list_background_folders(builtin, user);
    const std::string b = builtin.string() + "/";
    const std::string u = user.string() + "/";
    // Display names are the stem with "_" and "-" turned into spaces ("My_Photo-1" becomes "My
    // Photo 1"). The user file "space.png" is left out because the built-in folder already lists
    // that name; with the built-in folder absent, it reappears in the check below.
    const std::vector<BackgroundEntry> expected = {
        {"b:B.png", "B", b + "B.png", true, "Свои"},
        {"b:My_Photo-1.JPG", "My Photo 1", b + "My_Photo-1.JPG", true, "Свои"},
        {"b:Space.png", "Space", b + "Space.png", true, "Свои"},
        {"b:a..gif", "a", b + "a..gif", true, "Свои"},
        {"b:a.png", "a", b + "a.png", true, "Свои"},
        {"b:b.png", "b", b + "b.png", true, "Свои"},
        {"b:my.photo.webm", "my.photo", b + "my.photo.webm", true, "Свои"},
        {"b:space.png", "space", b + "space.png", true, "Космос"},
        {"u:.png", "", u + ".png", false, "Свои"},
        {"u:Zed.mp4", "Zed", u + "Zed.mp4", false, "Свои"},
        {"u:bad\xEF\xBF\xBD.png", "bad\xEF\xBF\xBD", u + "bad\xEF\xBF\xBD.png", false, "Свои"},
        {"u:folder.png", "folder", u + "folder.png", false, "Свои"},
        {"u:own-pic_2.webp", "own pic 2", u + "own-pic_2.webp", false, "Свои"},
        {"u:sunset.png", "sunset", u + "sunset.png", false, "Свои"},
    };
    // Ids are compared first so that an order or membership difference reads plainly before the
    // field-by-field comparison.
    EXPECT_EQ(ids_of(list), ids_of(expected));
    EXPECT_EQ(list, expected);

    // A folder that is missing lists nothing; the other still lists.
    EXPECT_EQ(ids_of(list_background_folders(tmp / "absent", user)),
              (std::vector<std::string>{"u:.png", "u:Zed.mp4", "u:bad\xEF\xBF\xBD.png", "u:folder.png",
                                        "u:own-pic_2.webp", "u:space.png", "u:sunset.png"}));
    // With no user folder given, only the eight picture names of the built-in folder are listed.
    EXPECT_EQ(list_background_folders(builtin, std::nullopt).size(), 8u);
    EXPECT_TRUE(list_background_folders(tmp / "absent", tmp / "absent2").empty());
    EXPECT_TRUE(list_background_folders(std::nullopt, std::nullopt).empty());
}

TEST(BackgroundListing, AnUnreadableEntryIsPassedOverAndTheListingGoesOn) {
    using Kind = ListingStep::Kind;
    // The script feeds next_background_file one step at a time: names, unreadable steps and a
    // closing end step.
    const std::vector<ListingStep> script = {
        {Kind::name, "a.png"},     {Kind::unreadable, {}}, {Kind::name, "notes.txt"}, {Kind::unreadable, {}},
        {Kind::unreadable, {}},    {Kind::name, "b.WEBM"}, {Kind::end, {}},
    };
    std::size_t at = 0;
    // at counts the steps taken. The final check shows that iteration went on past each unreadable
    // step and consumed the script up to and including the end step.
    const auto listing = [&] { return at < script.size() ? script[at++] : ListingStep{}; };
    std::vector<std::string> yielded;
    while (auto name = next_background_file(listing)) yielded.push_back(name->string());
    EXPECT_EQ(yielded, (std::vector<std::string>{"a.png", "b.WEBM"}));
    EXPECT_EQ(at, script.size()) << "read to the end";
}

TEST(BackgroundListing, EntriesAsJson) {
    // Quotes in id, name and file are escaped in the output, and the keys are written in the fixed
    // order id, name, file, builtin, category.
    BackgroundEntry e{"u:a\"b.png", "a\"b", "/x/a\"b.png", false, "Свои"};
    EXPECT_EQ(json::written([&](json::Writer& w) { write_background_entry(e, w); }),
              R"({"id":"u:a\"b.png","name":"a\"b","file":"/x/a\"b.png","builtin":false,"category":"Свои"})");
    // An empty list still produces a JSON array.
    EXPECT_EQ(backgrounds_json({}), "[]");
    BackgroundEntry s{"b:space.png", "space", "/r/space.png", true, "Космос"};
    EXPECT_EQ(backgrounds_json({s, s}),
              R"([{"id":"b:space.png","name":"space","file":"/r/space.png","builtin":true,"category":"Космос"},)"
              R"({"id":"b:space.png","name":"space","file":"/r/space.png","builtin":true,"category":"Космос"}])");
}

TEST(BackgroundListing, FindByFileIsAPlainSuffixAndTheFirstWins) {
    const std::vector<BackgroundEntry> list = {
        {"b:p.png", "p", "/r/p.png", true, "Свои"},
        {"u:x17-a.png", "x17 a", "/u/x17-a.png", false, "Свои"},
        {"u:17-a.png", "17 a", "/u/17-a.png", false, "Свои"},
    };
    // The match is a plain ends_with on the file path, not on a path component, so "17-a.png" also
    // matches "/u/x17-a.png", which comes first and wins. A full path selects the exact entry.
    EXPECT_EQ(find_background_by_file(list, "17-a.png")->id, "u:x17-a.png");
    EXPECT_EQ(find_background_by_file(list, "/u/17-a.png")->id, "u:17-a.png");
    EXPECT_FALSE(find_background_by_file(list, "18-a.png"));
    EXPECT_FALSE(find_background_by_file({}, "a.png"));
}

// ---------------------------------------------------------------------------------------------
// The compiled-in pictures, the legacy names and the default skin

class BuiltinBackgrounds : public ::testing::Test {
protected:
    TempDir tmp;
    // The fake handle roots the data folder in the temp dir; user and skins name the two folders
    // the launcher fills there.
    test::FakeAppHandle app{tmp / "data"};
    fs::path user = tmp / "data" / "backgrounds";
    fs::path skins = tmp / "data" / "skins";
    // The expected bytes come from the source tree, so these checks follow whatever pictures are
    // built in.
    std::string sunrise = source_file("src/personal/builtin_backgrounds/sunrise.png");
    std::string sunset = source_file("src/personal/builtin_backgrounds/sunset.png");
};

TEST_F(BuiltinBackgrounds, TheProgramCarriesThePicturesAndTheSkin) {
    ASSERT_FALSE(sunrise.empty());
    ASSERT_FALSE(sunset.empty());
    // The compiled-in skin must match the source file byte for byte, at its fixed size.
    EXPECT_EQ(DEFAULT_SKIN_PNG.size(), 465u);
    EXPECT_EQ(DEFAULT_SKIN_PNG, source_file("src/personal/default_skin.png"));
    EXPECT_TRUE(BUILTIN_BACKGROUNDS_ZIP.starts_with("PK\x03\x04"));
    // The archive may be no larger than the two pictures plus 1024 bytes for archive overhead.
    EXPECT_LT(BUILTIN_BACKGROUNDS_ZIP.size(), sunrise.size() + sunset.size() + 1024);
}

TEST_F(BuiltinBackgrounds, AFreshDataFolderGetsBothPicturesAndTheDefaultSkin) {
    // Listing alone unpacks the two pictures and writes the default skin; no separate setup call
    // comes before it.
    const auto list = list_backgrounds(app);
    EXPECT_EQ(names_in(user), (std::vector<std::string>{"sunrise.png", "sunset.png"}));
    EXPECT_EQ(read_all(user / "sunrise.png"), sunrise);
    EXPECT_EQ(read_all(user / "sunset.png"), sunset);
    EXPECT_EQ(names_in(skins), (std::vector<std::string>{"default.png"}));
    EXPECT_EQ(read_all(skins / "default.png"), DEFAULT_SKIN_PNG);

    const std::vector<BackgroundEntry> expected = {
        {"u:sunrise.png", "sunrise", (user / "sunrise.png").string(), false, "Природа"},
        {"u:sunset.png", "sunset", (user / "sunset.png").string(), false, "Свои"},
    };
    // The category comes from the stem: "sunrise" is in the table, while "sunset" is not and falls
    // to "Свои".
    EXPECT_EQ(user_entries(list), expected);
    // The shipped resources folder lists first, all built in.
    for (const auto& e : list) EXPECT_EQ(e.builtin, e.id.starts_with("b:")) << e.id;
    // Every entry that is not a user entry belongs to the resources folder, so the listing adds
    // nothing beyond the two folders.
    EXPECT_EQ(list.size() - expected.size(), list_background_folders(resources_dir(app) / "backgrounds", std::nullopt).size());
}

TEST_F(BuiltinBackgrounds, RestoresPicturesOfAnotherSizeAndRemovesLegacyNames) {
    // Ten bytes differ in size from the shipped picture, so this file is restored. The same-size
    // file is kept even though its content differs, which shows the check compares sizes, not
    // content.
    write_all(user / "sunrise.png", "ten bytes!");
    std::string same_size(sunset.size(), 'S');
    write_all(user / "sunset.png", same_size);
    // Every legacy name is planted here, and none of them survives the call.
    for (std::string_view legacy : LEGACY_BACKGROUND_FILES) write_all(user / legacy, "old");
    write_all(user / "keep.png", "mine");
    // An existing skin is not overwritten, whatever it contains.
    write_all(skins / "default.png", "a skin of the player's own");

    ensure_builtin_backgrounds(app);
    EXPECT_EQ(read_all(user / "sunrise.png"), sunrise);
    EXPECT_EQ(read_all(user / "sunset.png"), same_size) << "a same-size file is left alone";
    EXPECT_EQ(names_in(user), (std::vector<std::string>{"keep.png", "sunrise.png", "sunset.png"}));
    EXPECT_EQ(read_all(skins / "default.png"), "a skin of the player's own");
    EXPECT_EQ(LEGACY_BACKGROUND_FILES.size(), 16u);
    EXPECT_EQ(LEGACY_BACKGROUND_FILES.front(), "aurora.png");
    EXPECT_EQ(LEGACY_BACKGROUND_FILES.back(), "winter.png");
}

TEST_F(BuiltinBackgrounds, NeverWritesThroughALink) {
    // A link in place of a picture of another size, and a dangling link in place of the skin:
    // the files they name stay as they were, the links give way to the launcher's own files.
    write_all(tmp / "outside" / "victim.png", "precious");
    fs::create_directories(user);
    fs::create_directories(skins);
    // The picture link points to an existing file outside the folder, of another size. The skin
    // link dangles, so writing through it would create the outside file.
    fs::create_symlink(tmp / "outside" / "victim.png", user / "sunrise.png");
    fs::create_symlink(tmp / "outside" / "made-by-skin.png", skins / "default.png");

    ensure_builtin_backgrounds(app);
    EXPECT_EQ(read_all(tmp / "outside" / "victim.png"), "precious");
    // The dangling target was never created, and the link itself turned into a regular file
    // holding the default skin.
    EXPECT_FALSE(fs::exists(tmp / "outside" / "made-by-skin.png"));
    EXPECT_FALSE(fs::is_symlink(user / "sunrise.png"));
    EXPECT_EQ(read_all(user / "sunrise.png"), sunrise);
    EXPECT_EQ(read_all(skins / "default.png"), DEFAULT_SKIN_PNG);
}

TEST_F(BuiltinBackgrounds, WithoutAUserFolderOnlyBuiltInEntriesList) {
    // A regular file where the user folder should be makes the listing skip user entries instead
    // of failing.
    write_all(tmp / "data" / "backgrounds", "a file where the folder should be");
    const auto list = list_backgrounds(app);
    EXPECT_TRUE(user_entries(list).empty());
    EXPECT_EQ(list.size(), list_background_folders(resources_dir(app) / "backgrounds", std::nullopt).size());
}

// ---------------------------------------------------------------------------------------------
// Unpacking archives

// An entry as plain archivers write it: Deflate unless told otherwise, no UTF-8 flag.
test::ZipItem zip_entry(std::string name, std::string data, std::uint16_t method = 8, std::uint16_t flags = 0) {
    // Method 8 is Deflate and 0 is stored. The flags value 1 given to "encrypted.png" below is the
    // ZIP encryption bit.
    return {.name = std::move(name), .data = std::move(data), .method = method, .flags = flags};
}

TEST(BackgroundArchive, UnpacksOnlyReadableFilesThatStayInTheFolder) {
    TempDir tmp;
    const fs::path folder = tmp / "deep" / "folder";
    fs::create_directories(folder);
    const std::string big(100000, 'z');
    test::ZipItem bad_crc = zip_entry("bad-crc.png", "crc");
    // Flipping the low bit of the real CRC makes the recorded checksum wrong while the data stays
    // intact.
    bad_crc.crc = test::crc32_of("crc") ^ 1;
    test::ZipItem shrunk = zip_entry("shrunk.png", "an unsupported method", 1);
    shrunk.raw = shrunk.data;  // stored as it is, under a method the reader does not know
    // Only the stored and deflated files may land. Names that climb out through "..", absolute
    // paths, a directory entry, a bad checksum, the encryption flag, an unknown method and a name
    // with an embedded NUL (kept in the name by the explicit length) are all dropped.
    const std::string zip = test::make_zip({
        zip_entry("stored.png", "plain bytes", 0),
        zip_entry("deflated.png", big, 8),
        zip_entry("../escape.png", "x"),
        zip_entry("../../escape2.png", "x"),
        zip_entry("/tmp/absolute.png", "x"),
        zip_entry("sub/../../escape3.png", "x"),
        zip_entry("dir/", "", 0),
        bad_crc,
        zip_entry("encrypted.png", "secret", 0, 1),
        shrunk,
        zip_entry(std::string("nul\0.png", 8), "x"),
    });
    unpack_background_archive(zip, folder);
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"deflated.png", "stored.png"}));
    EXPECT_EQ(read_all(folder / "stored.png"), "plain bytes");
    EXPECT_EQ(read_all(folder / "deflated.png"), big);
    // Nothing was written above the target folder: the temp root holds only "deep", which holds
    // only "folder".
    EXPECT_EQ(names_in(tmp / "deep"), (std::vector<std::string>{"folder"}));
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"deep"}));

    // Damaged archives unpack nothing and do not fail.
    TempDir other;
    // Empty input, a lone four-byte header, the first half of a good archive, an archive missing
    // its last three bytes and a run of 300 zero bytes each must be passed over without writing or
    // failing.
    for (const std::string& broken : {std::string(), std::string("PK\x05\x06"), zip.substr(0, zip.size() / 2),
                                      zip.substr(0, zip.size() - 3), std::string(300, '\0')}) {
        unpack_background_archive(broken, other.path());
    }
    EXPECT_TRUE(names_in(other.path()).empty());
}

// ---------------------------------------------------------------------------------------------
// Data URLs

TEST(BackgroundDataUrl, TypesByTheLowerCasedEnding) {
    // The type follows the lower-cased extension of the last path component. Unknown extensions, a
    // missing extension and an extension that sits only on a parent folder ("/a.mp4/x") all fall
    // back to image/png.
    const std::pair<const char*, const char*> cases[] = {
        {"/a/x.png", "image/png"},   {"/a/x.JPG", "image/jpeg"},   {"/a/x.jpeg", "image/jpeg"},
        {"/a/x.WebP", "image/webp"}, {"/a/x.gif", "image/gif"},    {"/a/x.mp4", "video/mp4"},
        {"/a/x.webm", "video/webm"}, {"/a/x.jar", "image/png"},    {"/a/x", "image/png"},
        {"/a.mp4/x", "image/png"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(background_mime_type(path), type) << path;
}

class DataUrl : public ::testing::Test {
protected:
    // Both roots exist before every test, and secret.png lies in the temp dir beside them so that
    // tests can show it is refused.
    DataUrl() {
        fs::create_directories(res / "backgrounds");
        fs::create_directories(user);
        write_all(tmp / "secret.png", "not yours");
    }
    // Passes the path as a string with the fixture's two roots, res and the user folder, in that
    // order.
    std::optional<std::string> url(const fs::path& p) { return background_data_url_within(p.string(), {res, user}); }

    TempDir tmp;
    fs::path res = tmp / "res";
    fs::path user = tmp / "data" / "backgrounds";
};

TEST_F(DataUrl, FilesInsideTheRootsAnswerTheirContent) {
    write_all(user / "clip.webm", "webm bytes");
    write_all(user / "photo.JPG", "jpeg");
    write_all(res / "vkcore-1.0.0.jar", "a jar");
    write_all(user / "empty.png", "");
    write_all(user / "y.mp4", "video");
    // This link's target stays inside a root, so the link is followed.
    fs::create_symlink(user / "y.mp4", user / "x.png");

    EXPECT_EQ(url(user / "clip.webm"), "data:video/webm;base64," + base64::encode("webm bytes"));
    EXPECT_EQ(url(user / "photo.JPG"), "data:image/jpeg;base64," + base64::encode("jpeg"));
    // Files under res are served because res is itself a root, and the jar's unknown extension
    // falls to image/png.
    EXPECT_EQ(url(res / "vkcore-1.0.0.jar"), "data:image/png;base64," + base64::encode("a jar"));
    // An empty file still answers, with nothing after the comma.
    EXPECT_EQ(url(user / "empty.png"), "data:image/png;base64,");
    EXPECT_EQ(url(user / "x.png"), "data:video/mp4;base64," + base64::encode("video")) << "the real file's name decides";
    // The path is resolved before the root check, so leaving the folder with ".." and coming back
    // gives the same answer.
    EXPECT_EQ(url(user / ".." / "backgrounds" / "clip.webm"), url(user / "clip.webm"));
}

TEST_F(DataUrl, EverythingElseIsRefused) {
    fs::create_symlink(tmp / "secret.png", user / "link-out.png");
    fs::create_symlink(tmp / "missing.png", user / "dangling.png");
    fs::create_directory(user / "folder.png");
    // Each of these is refused: paths outside both roots even when reached through "..", a link
    // leading out, a dangling link, a missing file, a directory, a root itself, the empty path and
    // a relative path.
    for (const fs::path& p : {fs::path("/etc/passwd"), tmp / "secret.png", user / ".." / ".." / "secret.png",
                              res / ".." / "secret.png", user / "link-out.png", user / "dangling.png",
                              user / "missing.png", user / "folder.png", user, fs::path(""), fs::path("relative.png")}) {
        EXPECT_EQ(url(p), std::nullopt) << p;
    }
    // A root that does not exist drops out; the others still serve.
    write_all(user / "a.png", "a");
    EXPECT_TRUE(background_data_url_within((user / "a.png").string(), {tmp / "absent", user}));
    EXPECT_FALSE(background_data_url_within((user / "a.png").string(), {tmp / "absent"}));
}

TEST_F(DataUrl, TheSizeLimitItselfPasses) {
    const fs::path at_limit = user / "limit.mp4";
    const fs::path over = user / "over.mp4";
    write_all(at_limit, "");
    write_all(over, "");
    // resize_file pads with zero bytes, so the encoded content begins with "AAAA".
    fs::resize_file(at_limit, BACKGROUND_SIZE_LIMIT);
    fs::resize_file(over, BACKGROUND_SIZE_LIMIT + 1);
    const auto answer = url(at_limit);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("data:video/mp4;base64,AAAA"));
    // The Base64 length is ceil(n/3)*4, written as (n+2)/3*4; for n = 4 this gives 6/3*4 = 8
    // characters.
    EXPECT_EQ(answer->size(), std::string("data:video/mp4;base64,").size() + (BACKGROUND_SIZE_LIMIT + 2) / 3 * 4);
    EXPECT_EQ(url(over), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Adding and removing

TEST(BackgroundAddName, EveryOtherCharacterBecomesOneUnderscore) {
    // Letters and digits of any script, together with "-", "_" and ".", are kept. Every other code
    // point and every invalid byte becomes a single "_" ("a(1)" becomes "a_1_"), and the given
    // milliseconds and a dash go in front.
    const std::pair<const char*, const char*> cases[] = {
        {"Мой фон 2.PNG", "1700000000123-Мой_фон_2.PNG"},
        {"a(1).png", "1700000000123-a_1_.png"},
        {"x\xff.png", "1700000000123-x_.png"},
        {"Ⅻ²٣ß.gif", "1700000000123-Ⅻ²٣ß.gif"},  // letter, other and decimal numbers, letters
        {"🙂 smile.webp", "1700000000123-__smile.webp"},
        {"a-b_c.d.jpg", "1700000000123-a-b_c.d.jpg"},
        {"tab\there.png", "1700000000123-tab_here.png"},
    };
    for (const auto& [picked, name] : cases) EXPECT_EQ(added_background_name(1700000000123, picked), name) << picked;
}

class AddAndRemove : public ::testing::Test {
protected:
    std::optional<BackgroundEntry> add(const fs::path& picked) {
        // Each queued answer carries both the local path and its file URL, and backgrounds_add
        // takes one queued answer per call.
        app.dialog_answers.push_back(DialogPick{picked, "file://" + picked.string()});
        return backgrounds_add(app);
    }
    std::vector<std::string> user_ids() { return ids_of(user_entries(list_backgrounds(app))); }
    fs::path pick(std::string_view name, std::string_view content = "picture") {
        write_all(tmp / "picked" / name, content);
        return tmp / "picked" / name;
    }

    TempDir tmp;
    test::FakeAppHandle app{tmp / "data"};
    fs::path user = tmp / "data" / "backgrounds";
};

TEST_F(AddAndRemove, APickedPictureIsCopiedUnderATimedName) {
    const fs::path source = pick("Мой фон 2.PNG", "png bytes");
    // A distinct mode is set on the source so that the test can see it carried over to the copy.
    fs::permissions(source, fs::perms(0640));
    // Clock readings before and after the call bound the millisecond prefix that add picks.
    const auto before = now_millis();
    const auto added = add(source);
    const auto after = now_millis();
    ASSERT_TRUE(added);
    // The dialog was opened once, and its log records the filter label.
    EXPECT_EQ(app.dialog_log, (std::vector<std::string>{"file:Изображения и видео"}));

    // After the "u:" prefix is dropped, everything up to the first dash is the millisecond stamp.
    const std::string file_name = added->id.substr(2);
    const auto dash = file_name.find('-');
    const auto millis = std::stoull(file_name.substr(0, dash));
    EXPECT_GE(millis, before);
    EXPECT_LE(millis, after);
    const std::string t = std::to_string(millis);
    // The display name shows the stamp followed by a space, because the stem's dash and
    // underscores all become spaces, while the stored name keeps the sanitised characters.
    EXPECT_EQ(*added, (BackgroundEntry{"u:" + t + "-Мой_фон_2.PNG", t + " Мой фон 2",
                                       (user / (t + "-Мой_фон_2.PNG")).string(), false, "Свои"}));
    EXPECT_EQ(read_all(added->file), "png bytes");
    EXPECT_EQ(fs::status(added->file).permissions() & fs::perms::mask, fs::perms(0640));
    // The two built-in pictures are present too, because the listing unpacked them.
    EXPECT_EQ(names_in(user), (std::vector<std::string>{t + "-Мой_фон_2.PNG", "sunrise.png", "sunset.png"}))
        << "no temporary file stays behind";

    // The extension keeps its original case in the new name.
    const auto clip = add(pick("clip.MP4"));
    ASSERT_TRUE(clip);
    EXPECT_TRUE(clip->id.ends_with("-clip.MP4"));
}

TEST_F(AddAndRemove, RefusalsAnswerNullAndCopyNothing) {
    // Listing first unpacks the built-in pictures, so the later folder comparison sees only what
    // the add calls change.
    list_backgrounds(app);
    const auto listed_before = names_in(user);
    // With no queued answer, the dialog counts as cancelled.
    EXPECT_FALSE(backgrounds_add(app)) << "cancelled";
    // A pick with no local path, only a non-file URL, is refused.
    app.dialog_answers.push_back(DialogPick{std::nullopt, "sftp://host/a.png"});
    EXPECT_FALSE(backgrounds_add(app)) << "not a local file";
    EXPECT_FALSE(add(pick("photo.jpg.txt"))) << "no background kind";
    EXPECT_FALSE(add(tmp / "picked" / "missing.png"));
    fs::create_directories(tmp / "folder.png");
    EXPECT_FALSE(add(tmp / "folder.png")) << "not a regular file";
    EXPECT_EQ(names_in(user), listed_before);
    // Five refusals and five dialog openings: every attempt reached the dialog, even when its pick
    // was then refused.
    EXPECT_EQ(app.dialog_log.size(), 5u);
}

TEST_F(AddAndRemove, TheSizeLimitItselfIsAccepted) {
    const fs::path at_limit = pick("limit.webm", "");
    const fs::path over = pick("over.webm", "");
    fs::resize_file(at_limit, BACKGROUND_SIZE_LIMIT);
    fs::resize_file(over, BACKGROUND_SIZE_LIMIT + 1);
    // One byte past BACKGROUND_SIZE_LIMIT is refused, while a file exactly at the limit is copied
    // whole.
    EXPECT_FALSE(add(over));
    const auto added = add(at_limit);
    ASSERT_TRUE(added);
    EXPECT_EQ(fs::file_size(added->file), BACKGROUND_SIZE_LIMIT);
}

TEST(BackgroundReads, AFifoOrAFileOverTheLimitIsRefusedWithoutWaiting) {
    TempDir tmp;
    test::FakeAppHandle app{tmp / "data"};
    const fs::path user = tmp / "data" / "backgrounds";
    const fs::path picked = tmp / "picked";
    fs::create_directories(user);
    fs::create_directories(picked);
    std::vector<fs::path> fifos;
    // Each folder gets a FIFO, a link to it under a picture name, and a file one byte over the
    // limit.
    for (const fs::path& dir : {user, picked}) {
        ASSERT_EQ(::mkfifo((dir / "pipe.webm").c_str(), 0600), 0);
        fs::create_symlink(dir / "pipe.webm", dir / "link.png");
        write_all(dir / "huge.mp4", "");
        fs::resize_file(dir / "huge.mp4", BACKGROUND_SIZE_LIMIT + 1);
        fifos.push_back(dir / "pipe.webm");
    }
    list_backgrounds(app);
    const auto listed_before = names_in(user);

    std::vector<std::string> answered;
    const bool in_time = test::ends_without_waiting(
        [&] {
            // Each name is tried both as a data URL inside the user folder and as a picked file to
            // add. Every success is recorded so that one failure message lists them all.
            for (const char* name : {"pipe.webm", "link.png", "huge.mp4"}) {
                if (background_data_url_within((user / name).string(), {user}))
                    answered.push_back(std::string("data URL of ") + name);
                app.dialog_answers.push_back(DialogPick{picked / name, "file://" + (picked / name).string()});
                if (backgrounds_add(app)) answered.push_back(std::string("added ") + name);
            }
        },
        fifos);
    ASSERT_TRUE(in_time) << "a read waited on a FIFO";
    EXPECT_EQ(answered, std::vector<std::string>{}) << "each answers null";
    EXPECT_EQ(names_in(user), listed_before) << "nothing is copied";
}

TEST_F(AddAndRemove, RemoveDeletesOnlyFilesThatReallyLieInTheUserFolder) {
    const auto own = add(pick("own.png"));
    ASSERT_TRUE(own);
    write_all(tmp / "outside.png", "keep me");
    fs::create_symlink(tmp / "outside.png", user / "link-out.png");
    // link-in points to a file inside the folder, and link-out points to one outside it.
    fs::create_symlink(own->file, user / "link-in.png");

    // An id that names nothing changes nothing.
    const auto unchanged = user_ids();
    EXPECT_EQ(ids_of(user_entries(backgrounds_remove(app, "u:nothing.png"))), unchanged);
    // Ids must match exactly, so a trailing space names nothing.
    EXPECT_EQ(ids_of(user_entries(backgrounds_remove(app, own->id + " "))), unchanged);

    // A link leading out of the folder stays, and so does what it names.
    EXPECT_EQ(ids_of(user_entries(backgrounds_remove(app, "u:link-out.png"))), unchanged);
    EXPECT_EQ(read_all(tmp / "outside.png"), "keep me");

    // A link to a file inside goes as a link; the file it named stays.
    auto after = user_entries(backgrounds_remove(app, "u:link-in.png"));
    // symlink_status looks at the link itself, not at its target, so this check proves the link is
    // gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(user / "link-in.png")));
    EXPECT_EQ(read_all(own->file), "picture");

    after = user_entries(backgrounds_remove(app, own->id));
    EXPECT_FALSE(fs::exists(own->file));
    // link-out.png is still listed as an entry, and remove answers the listing as it stands
    // afterwards.
    EXPECT_EQ(ids_of(after), (std::vector<std::string>{"u:link-out.png", "u:sunrise.png", "u:sunset.png"}));

    // A compiled-in picture is deleted and at once unpacked again.
    fs::last_write_time(user / "sunset.png", fs::file_time_type::clock::now() - std::chrono::hours(5));
    const auto old_time = fs::last_write_time(user / "sunset.png");
    after = user_entries(backgrounds_remove(app, "u:sunset.png"));
    // The id set is unchanged after the removal, while the time and content show that a new copy
    // took the file's place.
    EXPECT_EQ(ids_of(after), (std::vector<std::string>{"u:link-out.png", "u:sunrise.png", "u:sunset.png"}));
    EXPECT_NE(fs::last_write_time(user / "sunset.png"), old_time);
    EXPECT_EQ(read_all(user / "sunset.png"), source_file("src/personal/builtin_backgrounds/sunset.png"));
}

// ---------------------------------------------------------------------------------------------
// The commands as the page calls them

TEST(BackgroundCommands, RepliesThroughTheDispatcher) {
    test::QuietWindow window;
    TempDir tmp;
    // Here the handle is also given an AppState built from a default StoreShape.
    test::FakeAppHandle app{tmp / "data", std::make_shared<AppState>(StoreShape{})};
    // Wraps dispatch_command. Each reply has an ok flag and a text, and on success the text is
    // JSON.
    auto call = [&](std::string name, std::string args) {
        return shell::dispatch_command(app, shell::CommandCall{std::move(name), std::move(args), window});
    };

    auto listed = call("backgrounds_list", "{}");
    ASSERT_TRUE(listed && listed->ok);
    auto value = json::parse(listed->text);
    ASSERT_TRUE(value && value->is_array());
    const fs::path sunrise = tmp / "data" / "backgrounds" / "sunrise.png";
    // The path is JSON-encoded by the same writer, so escaping in the temp path cannot break this
    // raw-text search.
    EXPECT_NE(listed->text.find(R"({"id":"u:sunrise.png","name":"sunrise","file":)" +
                                json::written([&](json::Writer& w) { w.value(sunrise.string()); }) +
                                R"(,"builtin":false,"category":"Природа"})"),
              std::string::npos);

    auto data = call("background_get_data_url", json::written([&](json::Writer& w) {
                         w.begin_object().member("path", sunrise.string()).end_object();
                     }));
    ASSERT_TRUE(data && data->ok);
    // The data URL comes back as a JSON string, hence the surrounding quotes.
    EXPECT_EQ(data->text, "\"data:image/png;base64," + base64::encode(read_all(sunrise)) + "\"");

    // Refusals are ok replies carrying JSON null; only bad arguments, as at the end, give ok
    // false. backgrounds_add answers null because no dialog answer is queued.
    EXPECT_EQ(call("background_get_data_url", R"({"path":"/etc/passwd"})")->text, "null");
    EXPECT_EQ(call("backgrounds_add", "{}")->text, "null");
    // Removing an id that names nothing still answers the current listing, the same text as a
    // fresh backgrounds_list.
    auto removed = call("backgrounds_remove", R"({"id":"b:nothing.png"})");
    ASSERT_TRUE(removed && removed->ok);
    EXPECT_EQ(removed->text, call("backgrounds_list", "{}")->text);

    auto missing = call("background_get_data_url", "{}");
    ASSERT_TRUE(missing && !missing->ok);
    // Only the ending of the error text is fixed: the command name and the missing key.
    EXPECT_TRUE(missing->text.ends_with("command background_get_data_url missing required key path")) << missing->text;
}

// ---------------------------------------------------------------------------------------------
// The CDN's catalogue

class Catalogue : public ::testing::Test {
protected:
    // The CDN base URL is set to the loopback server before each test, so every catalogue and file
    // request lands there.
    Catalogue() { endpoints.values().cdn_base_url = cdn.origin(); }

    void manifest(std::string text, int status = 200) {
        // The catalogue lives at /backgrounds/manifest.json under the CDN base, and status lets a
        // test serve it with an error code.
        cdn.route("GET", "/backgrounds/manifest.json", Reply::json(std::move(text), status));
    }
    // Serves `content` at /files/<name> and answers the URL.
    std::string serve(const std::string& name, std::string content) {
        cdn.route("GET", "/files/" + name, Reply::ok(std::move(content), "image/png"));
        return cdn.url("/files/" + name);
    }

    LoopbackServer cdn;
    test::ScopedEndpoints endpoints;
    TempDir tmp;
    fs::path folder = tmp / "data" / "backgrounds";
};

TEST_F(Catalogue, DownloadsWhatIsMissingOrChanged) {
    const std::string fresh = serve("fresh.png", "fresh picture");
    // This URL already has a query. The pass keeps it and appends its own parameter after "&", as
    // checked at the end.
    const std::string versioned = cdn.url("/files/versioned.png") + "?v=2";
    cdn.route("GET", "/files/versioned.png", Reply::ok("versioned picture", "image/png"));
    const std::string upper = serve("upper.png", "new content");
    const std::string blanks = serve("blanks.png", "fetched again");
    const std::string none = serve("none.png", "never");
    const std::string empty = serve("empty.png", "never");
    const std::string number = serve("number.png", "never");
    const std::string stale = serve("stale.png", "updated");
    const std::string tampered = serve("tampered.png", "not what the catalogue says");
    const std::string tampered_new = serve("tampered-new.png", "not what the catalogue says");
    const std::string failing = cdn.url("/files/failing.png");
    cdn.route("GET", "/files/failing.png", Reply::status_only(500));
    const std::string skipped = serve("skipped.png", "must not be fetched");
    const std::string caps = serve("caps.png", "capital letters");

    write_all(folder / "upper.png", "current");
    write_all(folder / "blanks.png", "current");
    write_all(folder / "none.png", "mine");
    write_all(folder / "empty.png", "mine");
    write_all(folder / "number.png", "mine");
    write_all(folder / "stale.png", "old");
    write_all(folder / "tampered.png", "old but kept");
    write_all(folder / "failing.png", "old but kept");
    std::string upper_digest = hash::sha256_hex("current");
    // The hex digest is upper-cased to check that the comparison ignores case.
    for (char& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // Entries are skipped when the name is empty, ".", contains "/", "\\" or "..", or is not a
    // string, when url is missing, and when the item is not an object. A matching digest leaves an
    // existing file alone; a differing one replaces it only with a download that matches; an
    // absent, empty or non-string digest keeps a file that is already there.
    manifest(R"({"other": 1, "files": [
        {"name": "fresh.png", "url": ")" + fresh + R"("},
        {"name": "versioned.png", "url": ")" + versioned + R"("},
        {"name": "upper.png", "url": ")" + upper + R"(", "sha256": ")" + upper_digest + R"("},
        {"name": "blanks.png", "url": ")" + blanks + R"(", "sha256": " )" + hash::sha256_hex("current") + R"( "},
        {"name": "none.png", "url": ")" + none + R"("},
        {"name": "empty.png", "url": ")" + empty + R"(", "sha256": ""},
        {"name": "number.png", "url": ")" + number + R"(", "sha256": 5},
        {"name": "stale.png", "url": ")" + stale + R"(", "sha256": ")" + hash::sha256_hex("updated") + R"("},
        {"name": "tampered.png", "url": ")" + tampered + R"(", "sha256": ")" + hash::sha256_hex("expected") + R"("},
        {"name": "tampered-new.png", "url": ")" + tampered_new + R"(", "sha256": ")" + hash::sha256_hex("x") + R"("},
        {"name": "failing.png", "url": ")" + failing + R"(", "sha256": ")" + hash::sha256_hex("x") + R"("},
        {"name": "../x.png", "url": ")" + skipped + R"("},
        {"name": "sub/x.png", "url": ")" + skipped + R"("},
        {"name": "a..b.png", "url": ")" + skipped + R"("},
        {"name": "back\\slash.png", "url": ")" + skipped + R"("},
        {"name": "", "url": ")" + skipped + R"("},
        {"name": ".", "url": ")" + skipped + R"("},
        {"name": "no-url.png"},
        {"name": 7, "url": ")" + skipped + R"("},
        "fresh.png", 12, null, [],
        {"name": "x.PNG", "url": ")" + caps + R"("}
    ]})");

    // Seconds since the epoch, taken before and after the pass, bound the t parameter the pass
    // sends.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    sync_backgrounds_into(folder);
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();

    EXPECT_EQ(read_all(folder / "fresh.png"), "fresh picture");
    EXPECT_EQ(read_all(folder / "versioned.png"), "versioned picture");
    EXPECT_EQ(read_all(folder / "upper.png"), "current") << "an upper-case digest still matches";
    EXPECT_EQ(read_all(folder / "blanks.png"), "current") << "a digest with blanks matches neither file nor download";
    EXPECT_EQ(cdn.request_count("/files/blanks.png"), 1u);
    EXPECT_EQ(read_all(folder / "none.png"), "mine");
    EXPECT_EQ(read_all(folder / "empty.png"), "mine");
    EXPECT_EQ(read_all(folder / "number.png"), "mine");
    EXPECT_EQ(read_all(folder / "stale.png"), "updated");
    EXPECT_EQ(read_all(folder / "tampered.png"), "old but kept") << "a download that fails its digest replaces nothing";
    EXPECT_EQ(cdn.request_count("/files/tampered.png"), 1u);
    EXPECT_FALSE(fs::exists(folder / "tampered-new.png")) << "nor is it kept when there was no file before";
    EXPECT_EQ(read_all(folder / "failing.png"), "old but kept");
    EXPECT_EQ(read_all(folder / "x.PNG"), "capital letters");
    EXPECT_EQ(cdn.request_count("/files/skipped.png"), 0u);
    EXPECT_EQ(cdn.request_count("/files/upper.png"), 0u);
    EXPECT_EQ(cdn.request_count("/files/none.png"), 0u);
    EXPECT_EQ(names_in(folder),
              (std::vector<std::string>{"blanks.png", "empty.png", "failing.png", "fresh.png", "none.png", "number.png",
                                        "stale.png", "tampered.png", "upper.png", "versioned.png", "x.PNG"}))
        << "nothing escaped the folder and no partial download stayed";
    // The data folder holds only backgrounds, so no temporary file was left beside it.
    EXPECT_EQ(names_in(tmp / "data"), (std::vector<std::string>{"backgrounds"}));

    // One clock reading for the whole pass, on the catalogue and on every download.
    const auto catalogue = cdn.requests_for("/backgrounds/manifest.json");
    ASSERT_EQ(catalogue.size(), 1u);
    // The catalogue query is exactly t= followed by the seconds.
    ASSERT_TRUE(catalogue[0].query.starts_with("t="));
    const std::string t = catalogue[0].query.substr(2);
    EXPECT_GE(std::stoll(t), before);
    EXPECT_LE(std::stoll(t), after);
    EXPECT_FALSE(catalogue[0].header("User-Agent")) << "the catalogue request carries no header of ours";
    EXPECT_EQ(cdn.requests_for("/files/fresh.png").at(0).query, "t=" + t);
    EXPECT_EQ(cdn.requests_for("/files/versioned.png").at(0).query, "v=2&t=" + t);
    // Downloads carry a User-Agent header even though the catalogue request carries none.
    EXPECT_EQ(cdn.requests_for("/files/fresh.png").at(0).header("User-Agent"), "VelkoranLauncher/1.0");
}

TEST_F(Catalogue, ADestinationThatIsNoRegularFileIsLeftAloneAndThePassGoesOn) {
    fs::create_directories(folder);
    ASSERT_EQ(::mkfifo((folder / "pipe.png").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((folder / "pipe2.png").c_str(), 0600), 0);
    fs::create_directory(folder / "dir.png");
    manifest(R"({"files": [
        {"name": "pipe.png", "url": ")" + serve("pipe.png", "p") + R"(", "sha256": ")" + hash::sha256_hex("p") + R"("},
        {"name": "pipe2.png", "url": ")" + serve("pipe2.png", "q") + R"("},
        {"name": "dir.png", "url": ")" + serve("dir.png", "d") + R"(", "sha256": ")" + hash::sha256_hex("d") + R"("},
        {"name": "after.png", "url": ")" + serve("after.png", "after") + R"(", "sha256": ")" + hash::sha256_hex("after") + R"("}
    ]})");

    // FIFOs and a directory under destination names are skipped without requesting their URLs,
    // with or without a digest, and the following entry is still fetched.
    ASSERT_TRUE(test::ends_without_waiting([&] { sync_backgrounds_into(folder); },
                                           {folder / "pipe.png", folder / "pipe2.png"}))
        << "the pass waited on a FIFO";

    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(folder / "pipe.png")));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(folder / "pipe2.png")));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder / "dir.png")));
    EXPECT_EQ(cdn.request_count("/files/pipe.png") + cdn.request_count("/files/pipe2.png") +
                  cdn.request_count("/files/dir.png"),
              0u);
    EXPECT_EQ(read_all(folder / "after.png"), "after");
}

TEST_F(Catalogue, AFileWithoutEndStopsAtTheBackgroundLimitAndThePassGoesOn) {
    // Reply::endless is given a string of 1 << 20 = 1048576 bytes.
    cdn.route("GET", "/files/endless.webm", Reply::endless(std::string(1 << 20, 'v')));
    // The limit itself is taken and a byte past it is not, also when only the close ends a body.
    cdn.route("GET", "/files/at.webm", Reply::unsized(std::string(BACKGROUND_SIZE_LIMIT, 'a')));
    cdn.route("GET", "/files/past.webm", Reply::unsized(std::string(BACKGROUND_SIZE_LIMIT + 1, 'p')));
    const std::string after = serve("after.png", "next picture");
    manifest(R"({"files": [{"name": "endless.webm", "url": ")" + cdn.url("/files/endless.webm") +
             R"("}, {"name": "at.webm", "url": ")" + cdn.url("/files/at.webm") + R"("}, {"name": "past.webm", "url": ")" +
             cdn.url("/files/past.webm") + R"("}, {"name": "after.png", "url": ")" + after + R"("}]})");
    sync_backgrounds_into(folder);
    // Only at.webm and after.png remain: the endless and past downloads are dropped whole, leaving
    // no partial file.
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"after.png", "at.webm"}));
    EXPECT_EQ(fs::file_size(folder / "at.webm"), BACKGROUND_SIZE_LIMIT);
    EXPECT_EQ(cdn.request_count("/files/endless.webm"), 1u);
    EXPECT_EQ(cdn.request_count("/files/past.webm"), 1u);
    // What the connection took before the client hung up: the limit, one read of the client's,
    // and what the kernel's buffers between them can hold.
    EXPECT_LE(cdn.body_bytes_sent("/files/endless.webm"), BACKGROUND_SIZE_LIMIT + 128 * 1024 + test::tcp_buffer_allowance());
    // At least the limit itself was sent, so the client read up to the limit before stopping.
    EXPECT_GE(cdn.body_bytes_sent("/files/endless.webm"), BACKGROUND_SIZE_LIMIT);
}

TEST_F(Catalogue, AnUnusableCatalogueDownloadsNothing) {
    const std::string url = serve("a.png", "a");
    const std::string files = R"([{"name": "a.png", "url": ")" + url + R"("}])";
    // Error statuses including a redirect, a top-level array, "files" given as an object, text
    // after the JSON, non-JSON and an empty body must each leave the pass with nothing to do.
    const std::pair<std::string, int> cases[] = {
        {R"({"files": )" + files + "}", 404},
        {R"({"files": )" + files + "}", 302},
        {files, 200},
        {R"({"files": {"name": "a.png", "url": ")" + url + R"("}})", 200},
        {R"({"files": )" + files + "} trailing", 200},
        {"not json", 200},
        {"", 200},
    };
    for (const auto& [body, status] : cases) {
        manifest(body, status);
        sync_backgrounds_into(folder);
        // Not even the folder is created unless a usable catalogue arrives.
        EXPECT_FALSE(fs::exists(folder)) << body << " " << status;
    }
    EXPECT_EQ(cdn.request_count("/files/a.png"), 0u);

    // A catalogue without end stops at the limit of every body kept in memory.
    cdn.route("GET", "/backgrounds/manifest.json", Reply::endless(std::string(1 << 20, ' ')));
    sync_backgrounds_into(folder);
    EXPECT_FALSE(fs::exists(folder));
    // The bound is MEMORY_BODY_LIMIT plus the same slack allowed for file downloads.
    EXPECT_LE(cdn.body_bytes_sent("/backgrounds/manifest.json"),
              http::MEMORY_BODY_LIMIT + 128 * 1024 + test::tcp_buffer_allowance());

    // Nothing listening at all.
    endpoints.values().cdn_base_url = "http://127.0.0.1:1";
    sync_backgrounds_into(folder);
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(Catalogue, ALegacyNameIsFetchedAndThenRemovedByTheNextListing) {
    // space.png is one of the legacy names, so sync writes it and the next list_backgrounds
    // deletes it and leaves it out of the listing.
    manifest(R"({"files": [{"name": "space.png", "url": ")" + serve("space.png", "stars") + R"("}]})");
    test::FakeAppHandle app{tmp / "data"};
    sync_backgrounds(app);
    EXPECT_EQ(read_all(folder / "space.png"), "stars");
    const auto list = list_backgrounds(app);
    EXPECT_FALSE(fs::exists(folder / "space.png"));
    for (const auto& e : list) EXPECT_NE(e.id, "u:space.png");
}

}  // namespace
}  // namespace vk
