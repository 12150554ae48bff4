/*
 * Checks how workshop.json is seeded, read, repaired, set aside and size-limited, and how the
 * list, publish, install, uninstall and like commands act on it and on the store. Each test builds
 * a Workshop fixture on the PersonalApp harness. The tests use its data folder, app, state, send()
 * and the store accessors: send() runs a named command with JSON arguments and returns the reply
 * text or an "error: " line. Helpers build plain themes and items, write them compactly for
 * comparing replies, or through save_workshop to plant files. on_disk() parses the file back, so a
 * test can check both the reply and what was stored.
 */
#include "personal/workshop.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "personal/backgrounds.h"
#include "personal_app.h"
#include "test_files.h"
#include "services/folders.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::PersonalApp;

// Sets only name, author, background and accent, leaving the other colours as UserTheme gives
// them; the black background text is what the refusal test later cuts out by searching for
// `"bg":"#000000",`.
UserTheme plain_theme(const std::string& name, std::optional<std::string> bg_id = std::nullopt) {
    UserTheme t;
    t.name = name;
    t.author = "A";
    t.bgId = std::move(bg_id);
    t.bg = "#000000";
    t.accent = "#ff0000";
    return t;
}

// Title and theme name derive from the id, and the creation time is fixed so a test can remove
// that exact field from the compact text; counters and marks keep their defaults.
WorkshopItem item(const std::string& id, std::optional<std::string> preview = std::nullopt,
                  std::optional<std::string> bg_id = std::nullopt) {
    WorkshopItem i;
    i.id = id;
    i.title = "Title " + id;
    i.author = "Author";
    i.description = "";
    i.theme = plain_theme("Theme " + id, std::move(bg_id));
    i.preview = std::move(preview);
    i.created = 1700000000000;
    return i;
}

// Single-line JSON through the same writer the commands use, so a reply can be compared with it as
// text.
std::string compact(const WorkshopItem& i) {
    return json::written([&](json::Writer& w) { write_workshop_item(i, w); });
}
std::string compact(const std::vector<WorkshopItem>& items) {
    std::string out = "[";
    // The comma is skipped only while out is still the lone "[", so two items give "[" + a + "," +
    // b + "]".
    for (const auto& i : items) out += (out.size() > 1 ? "," : "") + compact(i);
    return out + "]";
}

struct Workshop : PersonalApp {
    fs::path file_path = data / "workshop.json";
    // Goes through save_workshop, so the file is in the launcher's indented form.
    void put(const std::vector<WorkshopItem>& items) { save_workshop(app, items); }
    // Writes raw text past the writer, so tests can plant broken or compact files.
    void put_text(const std::string& text) {
        fs::create_directories(data);
        ASSERT_TRUE(write_file_atomic(file_path, text));
    }
    // A missing or unreadable file both come back as an empty list, so callers cannot tell them
    // apart.
    std::vector<WorkshopItem> on_disk() {
        auto items = json::read_text(file(file_path), [](const json::Value& v) { return json::read_list(v, read_workshop_item); });
        return items ? *items : std::vector<WorkshopItem>{};
    }
};

// ----- the file ---------------------------------------------------------------------------------

TEST(WorkshopFile, FirstUseSeedsTheThreeTeamThemes) {
    Workshop w;
    // Taken before the load so each seeded creation time can be checked against it.
    const std::uint64_t before = now_millis();
    const auto items = load_workshop(w.app);
    ASSERT_EQ(items.size(), 3u);
    const std::vector<std::string> ids = {items[0].id, items[1].id, items[2].id};
    EXPECT_EQ(ids, (std::vector<std::string>{"w-team-amber", "w-team-aurora", "w-team-neon"}));
    for (const auto& i : items) {
        EXPECT_EQ(i.author, "Velkoran Team");
        EXPECT_EQ(i.theme.name, i.title);
        EXPECT_EQ(i.theme.author, "Velkoran Team");
        EXPECT_FALSE(i.theme.bgId);
        EXPECT_FALSE(i.preview);
        EXPECT_EQ(i.likes + i.downloads, 0u);
        EXPECT_FALSE(i.installed || i.liked);
        EXPECT_GE(i.created, before);
    }
    // The seeds are created in list order, so the first is never newer than the last.
    EXPECT_LE(items[0].created, items[2].created);

    WorkshopItem amber = items[0];
    // Pinning the time makes the whole compact text fixed, so it is compared byte for byte.
    amber.created = 42;
    EXPECT_EQ(compact(amber),
              R"({"id":"w-team-amber","title":"Amber Create","author":"Velkoran Team",)"
              R"("description":"Латунь и тёплое железо — дух Create.","theme":{"name":"Amber Create",)"
              R"("author":"Velkoran Team","bgId":null,"bg":"#100d0a","panel":"#16120d","panel2":"#1b1611",)"
              R"("line":"#282017","line2":"#33291d","line3":"#403425","chip":"#1a150f","chipHover":"#241d14",)"
              R"x("accent":"#c4963e","accentHover":"#d6a54a","accentSoft":"rgba(196,150,62,0.16)","cyan":"#d8b464"},)x"
              R"("preview":null,"likes":0,"downloads":0,"created":42,"installed":false,"liked":false})");
    EXPECT_EQ(items[1].title, "Aurora Night");
    EXPECT_EQ(items[1].description, "Холодное сияние для ночного вайба.");
    EXPECT_EQ(items[1].theme.accentSoft, "rgba(61,108,240,0.16)");
    EXPECT_EQ(items[2].title, "Neon City");
    EXPECT_EQ(items[2].description, "Розовый неон ночного города.");
    EXPECT_EQ(items[2].theme.cyan, "#45c7f0");

    // The seeds are saved at once, in the indented form workshop_file_text produces.
    EXPECT_EQ(w.file(w.file_path), workshop_file_text(items));
    // Seeding also creates an empty workshop folder beside the file.
    EXPECT_TRUE(fs::is_directory(w.data / "workshop"));
    EXPECT_TRUE(fs::is_empty(w.data / "workshop"));
    // A second load reads the saved seeds instead of seeding again, so the items match, creation
    // times included.
    EXPECT_EQ(load_workshop(w.app), items) << "the next load reads them back";
}

TEST(WorkshopFile, IsTheIndentedListWithoutFinalLineFeed) {
    // An empty list is written as exactly two bytes.
    EXPECT_EQ(workshop_file_text({}), "[]");
    WorkshopItem one = item("w-1", "data:,QQ==");
    // A default theme prints every colour as an empty string and bgId as null.
    one.theme = UserTheme{};
    one.likes = 3;
    one.liked = true;
    EXPECT_EQ(workshop_file_text({one}), R"([
  {
    "id": "w-1",
    "title": "Title w-1",
    "author": "Author",
    "description": "",
    "theme": {
      "name": "",
      "author": "",
      "bgId": null,
      "bg": "",
      "panel": "",
      "panel2": "",
      "line": "",
      "line2": "",
      "line3": "",
      "chip": "",
      "chipHover": "",
      "accent": "",
      "accentHover": "",
      "accentSoft": "",
      "cyan": ""
    },
    "preview": "data:,QQ==",
    "likes": 3,
    "downloads": 0,
    "created": 1700000000000,
    "installed": false,
    "liked": true
  }
])");
}

TEST(WorkshopFile, TextThatIsNoListOfItemsGivesTheEmptyListAndStaysAsItIs) {
    // The theme has no bgId field, and the good record has no preview or liked field; the load
    // further down shows these may be left out.
    const std::string theme = R"({"name":"","author":"","bg":"","panel":"","panel2":"","line":"","line2":"","line3":"","chip":"","chipHover":"","accent":"","accentHover":"","accentSoft":"","cyan":""})";
    const std::string good = R"({"id":"a","title":"t","author":"x","description":"d","theme":)" + theme +
                             R"(,"likes":1,"downloads":2,"created":3,"installed":false})";
    // Each is unusable for its own reason: empty or blank text, an object instead of a list, text
    // or a NUL byte after the list, a missing likes field, a negative or fractional count, and a
    // null where a boolean belongs.
    const std::vector<std::string> unusable = {
        "",
        "  \n",
        "{}",
        "[" + good + "] x",
        "[" + good + "]" + std::string("\0", 1),
        "[" + good + "]" + std::string("\0[]", 3),
        R"([{"id":"a","title":"t","author":"x","description":"d","theme":)" + theme +
            R"(,"downloads":2,"created":3,"installed":false}])",
        R"([{"id":"a","title":"t","author":"x","description":"d","theme":)" + theme +
            R"(,"likes":-1,"downloads":2,"created":3,"installed":false}])",
        R"([{"id":"a","title":"t","author":"x","description":"d","theme":)" + theme +
            R"(,"likes":1.5,"downloads":2,"created":3,"installed":false}])",
        R"([{"id":"a","title":"t","author":"x","description":"d","theme":)" + theme +
            R"(,"likes":1,"downloads":2,"created":3,"installed":null}])",
    };
    for (const auto& text : unusable) {
        Workshop w;
        w.put_text(text);
        EXPECT_TRUE(load_workshop(w.app).empty()) << text;
        EXPECT_TRUE(workshop_list(w.app).empty()) << text;
        // A plain load leaves unusable text in place and makes no .bak copy.
        EXPECT_EQ(w.file(w.file_path), text);
        EXPECT_FALSE(fs::exists(w.data / "workshop.json.bak"));
    }

    Workshop w;
    // Spaces around the list and a trailing line feed are accepted; the second record starts with
    // a null preview and then takes the good record's fields, whose opening brace substr(1) drops.
    w.put_text(" [ " + good + ", " + R"({"preview":null,)" + good.substr(1) + " ]\n");
    const auto items = load_workshop(w.app);
    ASSERT_EQ(items.size(), 2u);
    // A missing liked field reads as false, and a missing or null preview as none.
    EXPECT_FALSE(items[0].liked);
    EXPECT_FALSE(items[0].preview);
    EXPECT_FALSE(items[1].preview);
    EXPECT_EQ(items[0].likes, 1u);

    Workshop empty;
    // An existing empty list is not a missing file: it stays as it is and is not replaced by the
    // seeds.
    empty.put_text("[]");
    EXPECT_TRUE(load_workshop(empty.app).empty());
    EXPECT_EQ(empty.file(empty.file_path), "[]") << "an empty list is not seeded";
}

TEST(WorkshopFile, ABrokenFileIsKeptAsBakBeforeASaveReplacesIt) {
    Workshop w;
    // Valid JSON that lacks required item fields, so it loads as the empty list.
    const std::string broken = R"([{"id":"mine","title":"lost?"}])";
    w.put_text(broken);
    // The publish saves the empty list it loaded plus the new item, and copies the unreadable text
    // to .bak before replacing it.
    w.send("workshop_publish", R"({"item":)" + compact(item("x")) + "}");
    ASSERT_EQ(w.on_disk().size(), 1u) << "the list the command held";
    EXPECT_EQ(w.file(w.data / "workshop.json.bak"), broken);

    // Bytes that are not UTF-8 count as unreadable: the team themes replace them, the bytes stay.
    Workshop latin;
    latin.put_text("[\xff]");
    // Unlike the unusable texts above, this load seeds the team themes and saves them, so the old
    // bytes are found only in .bak.
    EXPECT_EQ(load_workshop(latin.app).size(), 3u);
    EXPECT_EQ(latin.file(latin.data / "workshop.json.bak"), "[\xff]");
    EXPECT_EQ(latin.on_disk().size(), 3u);

    // A readable list is replaced without a copy.
    Workshop fine;
    // The second save replaces a readable file, so no .bak appears.
    fine.put({item("a")});
    fine.put({item("b")});
    EXPECT_FALSE(fs::exists(fine.data / "workshop.json.bak"));
}

TEST(WorkshopFile, AFileThatIsNoRegularFileOrTooLargeIsSetAsideUnreadForTheTeamThemes) {
    // Each would hang the window (a FIFO) or be held in memory several times over (a huge file).
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"huge", [](const fs::path& p) {
             // The bracket is followed by zero padding from resize_file, leaving the file one byte
             // past BACKGROUND_SIZE_LIMIT.
             test::write_all(p, "[");
             fs::resize_file(p, BACKGROUND_SIZE_LIMIT + 1);
         }},
    };
    for (const auto& [what, make] : cases) {
        Workshop w;
        fs::create_directories(w.data);
        make(w.file_path);
        const auto items = load_workshop(w.app);
        ASSERT_EQ(items.size(), 3u) << what;
        EXPECT_EQ(items[0].id, "w-team-amber") << what;
        EXPECT_EQ(w.on_disk(), items) << what;
        // symlink_status looks at the set-aside entry without opening it, which for a FIFO would
        // block until a writer came.
        const auto kept = fs::symlink_status(w.data / "workshop.json.bak");
        // The .bak is the very FIFO or oversized file, moved aside rather than read.
        EXPECT_TRUE(what == "fifo" ? fs::is_fifo(kept) : fs::file_size(w.data / "workshop.json.bak") > BACKGROUND_SIZE_LIMIT)
            << what << ": the old file is set aside as it was";
    }
}

// ----- commands ---------------------------------------------------------------------------------

TEST(WorkshopList, KeepsOnlyTheFirstInstalledMarkAndSavesOnlyWhenItRepaired) {
    Workshop w;
    std::vector<WorkshopItem> items = {item("a"), item("b"), item("c"), item("d")};
    // Three items are marked; only the first of them, a, keeps its mark.
    items[0].installed = items[2].installed = items[3].installed = true;
    w.put(items);
    auto expected = items;
    expected[2].installed = expected[3].installed = false;
    // The reply and the saved file both carry the repaired list.
    EXPECT_EQ(w.send("workshop_list"), compact(expected));
    EXPECT_EQ(w.on_disk(), expected);

    // Nothing to repair: the file is not rewritten (it keeps its compact form).
    w.put_text(compact(expected));
    EXPECT_EQ(w.send("workshop_list"), compact(expected));
    EXPECT_EQ(w.file(w.file_path), compact(expected));

    Workshop fresh;
    const std::string seeded = fresh.send("workshop_list");
    // rfind at position 0 checks that the reply starts with the first seed.
    EXPECT_EQ(seeded.rfind(R"([{"id":"w-team-amber",)", 0), 0u);
}

TEST(WorkshopPublish, StoresTheItemUnderANewIdAndTime) {
    Workshop w;
    w.put({item("first")});
    // The sent id and time must be replaced; its preview, counters and marks must be kept.
    WorkshopItem sent = item("ignored", "data:image/png;base64,QQ==");
    sent.likes = 7;
    sent.downloads = 9;
    sent.installed = true;
    sent.liked = true;
    sent.created = 1;
    const std::uint64_t before = now_millis();
    w.state->store.with([](StoreShape& s) { s.settings.nickname = "Steve"; });
    const std::string reply = w.send("workshop_publish", R"({"item":)" + compact(sent) + "}");
    const std::uint64_t after = now_millis();

    const auto stored = w.on_disk();
    ASSERT_EQ(stored.size(), 2u);
    // A new item is appended after the existing ones.
    const WorkshopItem& got = stored[1];
    EXPECT_EQ(reply, compact(got));
    // The id is "w-" followed by decimal milliseconds taken while the command ran.
    ASSERT_TRUE(std::regex_match(got.id, std::regex(R"(w-\d+)")));
    const std::uint64_t id_ms = std::stoull(got.id.substr(2));
    EXPECT_TRUE(before <= id_ms && id_ms <= after);
    // The creation time is taken no earlier than the id's time.
    EXPECT_TRUE(id_ms <= got.created && got.created <= after);
    // Only id and created differ from what was sent; with a nickname set, the check still expects
    // the sent author.
    WorkshopItem expected = sent;
    expected.id = got.id;
    expected.created = got.created;
    EXPECT_EQ(got, expected) << "author and counters as sent";

    // Without a nickname the author is "Игрок", whatever was sent.
    w.state->store.with([](StoreShape& s) { s.settings.nickname.clear(); });
    // With the nickname cleared, the reply's author is the fixed text whatever author was sent.
    EXPECT_NE(w.send("workshop_publish", R"({"item":)" + compact(sent) + "}").find(R"("author":"Игрок")"), std::string::npos);
}

TEST(WorkshopPublish, RefusesAnItemTheReaderRefusesAndWritesNothing) {
    Workshop w;
    w.put({item("first")});
    const std::string before = w.file(w.file_path);
    std::string no_created = compact(item("x"));
    // 24 is the length of `,"created":1700000000000`, so exactly that field is removed.
    no_created.replace(no_created.find(R"(,"created":1700000000000)"), 24, "");
    std::string no_theme_bg = compact(item("x"));
    // 15 is the length of `"bg":"#000000",`, so the theme loses its bg field.
    no_theme_bg.replace(no_theme_bg.find(R"("bg":"#000000",)"), 15, "");
    const std::string prefix = "error: invalid args `item` for command `workshop_publish`: ";
    EXPECT_EQ(w.send("workshop_publish", R"({"item":)" + no_created + "}"), prefix + "missing field `created`");
    EXPECT_EQ(w.send("workshop_publish", R"({"item":)" + no_theme_bg + "}"), prefix + "missing field `bg`");
    // A repeated key is refused instead of letting one value win.
    EXPECT_EQ(w.send("workshop_publish", R"({"item":{"id":"x","id":"y"}})"), prefix + "duplicate field `id`");
    EXPECT_EQ(w.send("workshop_publish", R"({"item":5})"), prefix + "invalid type: integer `5`, expected struct WorkshopItem");
    // None of the refused publishes touched the file.
    EXPECT_EQ(w.file(w.file_path), before);
}

TEST(WorkshopPublish, AThemeIsBoundLikeTheStoresSoItsInstallReadsBackAtTheNextStart) {
    Workshop w;
    w.put({item("first")});
    const std::string before = w.file(w.file_path);
    WorkshopItem sent = item("x");
    // One byte past STORE_TEXT_LIMIT; the error names the field with a `theme.` prefix.
    sent.theme.name.assign(STORE_TEXT_LIMIT + 1, 'n');
    EXPECT_EQ(w.send("workshop_publish", R"({"item":)" + compact(sent) + "}"),
              "error: Слишком длинное поле `theme.name`: больше 65536 байт");
    // Back at exactly the limit the name is accepted, so the limit is inclusive.
    sent.theme.name.pop_back();
    sent.theme.cyan.assign(STORE_TEXT_LIMIT + 1, 'c');
    EXPECT_EQ(w.send("workshop_publish", R"({"item":)" + compact(sent) + "}"),
              "error: Слишком длинное поле `theme.cyan`: больше 65536 байт");
    EXPECT_EQ(w.file(w.file_path), before);

    sent.theme.cyan.pop_back();
    // A bgId of exactly the limit is accepted too, and install later copies it into the store as
    // the background.
    sent.theme.bgId = std::string(STORE_TEXT_LIMIT, 'b');
    const std::string reply = w.send("workshop_publish", R"({"item":)" + compact(sent) + "}");
    const std::string id = w.on_disk().at(1).id;
    ASSERT_NE(reply.find(id), std::string::npos) << reply.substr(0, 100);
    // A successful install replies with a JSON object; an error would start with "error: ".
    ASSERT_EQ(w.send("workshop_install", R"({"id":")" + id + "\"}").rfind("{", 0), 0u);
    // The install saves the store, so the disk copy equals the one in memory and reads back the
    // same at the next start.
    EXPECT_EQ(w.saved_store(), w.store());
    EXPECT_EQ(w.saved_store().settings.userTheme, sent.theme);
    EXPECT_EQ(w.saved_store().settings.backgroundId, *sent.theme.bgId);
}

TEST(WorkshopFile, TheLargestSizeIsTheTextOnceEveryCounterIsAtItsLargestAndEveryMarkCleared) {
    // kMax prints as twenty digits, the longest any counter can be.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t likes, downloads;
        bool installed, liked;
    };
    // Counters from one to twenty digits with every mix of the two marks.
    const std::vector<Case> cases = {
        {0, 0, false, false}, {9, 10, true, false}, {99, 0, false, true}, {kMax - 1, 12345, true, true}, {kMax, kMax, false, false},
    };
    std::vector<WorkshopItem> items, grown;
    for (const auto& c : cases) {
        WorkshopItem i = item("i" + std::to_string(items.size()), "data:,QQ==");
        i.likes = c.likes;
        i.downloads = c.downloads;
        i.installed = c.installed;
        i.liked = c.liked;
        items.push_back(i);
        // The grown copy has every counter at kMax and both marks cleared; false is one character
        // longer than true, so cleared is the longer form.
        i.likes = i.downloads = kMax;
        i.installed = i.liked = false;
        grown.push_back(i);
        // After each item is added the estimate must equal the grown text exactly, not merely
        // bound it.
        EXPECT_EQ(largest_workshop_file_size(items), workshop_file_text(grown).size()) << items.size();
    }
    // For no items it is the two bytes of "[]".
    EXPECT_EQ(largest_workshop_file_size({}), 2u);
}

TEST(WorkshopPublish, APublishThatCouldTakeTheFilePastItsReadLimitIsRefused) {
    Workshop w;
    w.put({item("first")});
    w.state->store.with([](StoreShape& s) { s.settings.nickname = "Steve"; });
    // Counters that later likes and installs lengthen by a digit each, and a mark they clear.
    WorkshopItem sent = item("x");
    // 9 becomes 10 after one like and 99 becomes 100 after one install, each one digit longer, and
    // the mark is cleared when another item is installed.
    sent.likes = 9;
    sent.downloads = 99;
    sent.installed = true;
    // Builds the item as it will be stored, with a description of filler bytes to bring the worst
    // case up to the limit.
    const auto published_as = [&](std::size_t filler) {
        WorkshopItem i = sent;
        i.id = "w-1700000000000";  // the form of the id and the time the launcher gives it
        i.description.assign(filler, 'd');
        return i;
    };
    // The worst-case size with an empty description; each description byte adds one byte, so
    // fitting is the most filler that keeps the worst case within WORKSHOP_FILE_SIZE_LIMIT.
    const std::uint64_t fixed = largest_workshop_file_size({item("first"), published_as(0)});
    const std::size_t fitting = WORKSHOP_FILE_SIZE_LIMIT - fixed;
    const std::string before = w.file(w.file_path);

    // One byte more than fits is refused with the limit in the message, and the file stays as it
    // was.
    EXPECT_EQ(w.send("workshop_publish", R"({"item":)" + compact(published_as(fitting + 1)) + "}"),
              "error: Работа не опубликована: workshop.json стал бы больше 52428800 байт");
    EXPECT_TRUE(w.file(w.file_path) == before);

    const std::string reply = w.send("workshop_publish", R"({"item":)" + compact(published_as(fitting)) + "}");
    ASSERT_EQ(reply.rfind(R"({"id":"w-)", 0), 0u) << reply.substr(0, 100);
    // The id starts after `{"id":"`, seven characters, and ends at the next quote.
    const std::string id = reply.substr(7, reply.find('"', 7) - 7);
    // Likes and installs rewrite the file with longer counters; it always loads again.
    (void)workshop_like(w.app, id);
    // Installing the new item raises downloads from 99 to 100; installing "first" next moves the
    // mark off it, so all three growths happen.
    ASSERT_TRUE(workshop_install(w.app, *w.state, id));
    ASSERT_TRUE(workshop_install(w.app, *w.state, "first"));
    EXPECT_LE(fs::file_size(w.file_path), WORKSHOP_FILE_SIZE_LIMIT);
    // The worst case was really reached, within a hundred bytes of the limit.
    EXPECT_GT(fs::file_size(w.file_path), WORKSHOP_FILE_SIZE_LIMIT - 100) << "a file at the limit";
    const auto loaded = load_workshop(w.app);
    ASSERT_EQ(loaded.size(), 2u) << "the file still loads";
    EXPECT_EQ(loaded[1].likes, 10u);
    EXPECT_EQ(loaded[1].downloads, 100u);
    EXPECT_FALSE(loaded[1].installed);
    // Every rewrite left a readable file, so nothing was set aside.
    EXPECT_FALSE(fs::exists(w.data / "workshop.json.bak"));

    // Full: the next publish is refused, whatever its size.
    EXPECT_EQ(w.send("workshop_publish", R"({"item":)" + compact(item("small")) + "}").rfind("error: Работа не опубликована", 0),
              0u);
}

TEST(WorkshopInstall, ATeamThemeBecomesTheThemeInUseAndCountsTheDownload) {
    Workshop w;
    // Loading seeds the team themes; index 1 is the aurora one.
    const auto seeded = load_workshop(w.app);
    const std::string reply = w.send("workshop_install", R"({"id":"w-team-aurora"})");
    // The seed has no preview, so the reply names no background.
    const ThemeChoice choice{seeded[1].theme, std::nullopt};
    EXPECT_EQ(reply, json::written([&](json::Writer& wr) { write_theme_choice(choice, wr); }));
    EXPECT_EQ(w.store().settings.userTheme, seeded[1].theme);
    EXPECT_EQ(w.saved_store().settings.userTheme, seeded[1].theme);
    // With neither preview nor bgId the install chooses no background; the test expects
    // b:space.png.
    EXPECT_EQ(w.store().settings.backgroundId, "b:space.png");
    const auto after = w.on_disk();
    // The installed item counts one download and holds the only mark.
    EXPECT_EQ(after[1].downloads, 1u);
    EXPECT_TRUE(after[1].installed);
    EXPECT_FALSE(after[0].installed || after[2].installed);

    // Installing another moves the mark.
    w.send("workshop_install", R"({"id":"w-team-neon"})");
    // Installing neon took the mark off aurora.
    const auto moved = w.on_disk();
    EXPECT_FALSE(moved[1].installed);
    EXPECT_TRUE(moved[2].installed);
}

TEST(WorkshopInstall, APreviewBecomesAnOwnBackgroundAndIsChosen) {
    struct Case {
        std::string preview;
        std::optional<std::string> bg_id;
        std::optional<std::string> picture;  // bytes written, none for no picture
        std::string background_after;
        std::string extension = ".png";
    };
    // Media types pick the extension, ignoring case, with .png for any other type. A written
    // picture wins over bgId, and an empty payload still writes an empty picture. A payload that
    // gives no picture, or text with no comma, falls back to bgId or to b:space.png.
    const std::vector<Case> cases = {
        {"data:image/png;base64,QUJD", std::nullopt, "ABC", ""},
        {"data:video/webm;base64,QUJD", std::nullopt, "ABC", "", ".webm"},
        {"data:IMAGE/JPEG;base64,QUJD", std::nullopt, "ABC", "", ".jpg"},
        {"data:text/plain;base64,QUJD", std::nullopt, "ABC", "", ".png"},
        {"data:image/png;base64,QUJD", "b:city.png", "ABC", ""},
        {"data:image/png;base64,", std::nullopt, "", ""},
        {"data:image/png;base64,QUJ", "b:city.png", std::nullopt, "b:city.png"},
        {"no comma", std::nullopt, std::nullopt, "b:space.png"},
    };
    for (const auto& c : cases) {
        Workshop w;
        // The item under test comes second, so install must find it by id, not by position.
        w.put({item("a"), item("p", c.preview, c.bg_id)});
        const std::string reply = w.send("workshop_install", R"({"id":"p"})");
        std::vector<std::string> pictures;
        std::error_code ec;
        // The error-code form yields no entries when the backgrounds folder is missing instead of
        // throwing.
        for (const auto& e : fs::directory_iterator(w.data / "backgrounds", ec)) {
            const std::string n = e.path().filename().string();
            // Only files named workshop-<digits>.<ext> count as written pictures.
            if (std::regex_match(n, std::regex(R"(workshop-\d+\.\w+)"))) pictures.push_back(n);
        }
        if (c.picture) {
            ASSERT_EQ(pictures.size(), 1u) << c.preview;
            EXPECT_EQ(fs::path(pictures[0]).extension(), c.extension) << c.preview;
            EXPECT_EQ(w.file(w.data / "backgrounds" / pictures[0]), *c.picture);
            EXPECT_EQ(w.store().settings.backgroundId, "u:" + pictures[0]);
            // A written picture appears in the reply as a u: background id.
            EXPECT_NE(reply.find(R"("backgroundId":"u:)" + pictures[0] + "\"}"), std::string::npos) << reply;
        } else {
            EXPECT_TRUE(pictures.empty()) << c.preview;
            EXPECT_EQ(w.store().settings.backgroundId, c.background_after) << c.preview;
            // Without a picture the reply's backgroundId is null, even when bgId was chosen.
            EXPECT_NE(reply.find(R"("backgroundId":null})"), std::string::npos) << reply;
        }
        // The reply's theme is the item's own, bgId included.
        const std::string bg_text = c.bg_id ? "\"" + *c.bg_id + "\"" : "null";
        EXPECT_NE(reply.find(R"("bgId":)" + bg_text), std::string::npos) << reply;
    }
}

TEST(WorkshopInstall, AThemeTooLongForTheStoreIsRefusedAndNothingChanges) {
    // A workshop.json the launcher did not write.
    Workshop w;
    // Planted through save_workshop, so an over-long field reaches install without passing
    // publish's checks.
    WorkshopItem odd = item("odd", "data:image/png;base64,QUJD");
    odd.theme.cyan.assign(STORE_TEXT_LIMIT + 1, 'c');
    w.put({odd});
    const std::string before = w.file(w.file_path);
    const StoreShape store = w.store();
    // Install names the field without the `theme.` prefix that publish uses.
    EXPECT_EQ(w.send("workshop_install", R"({"id":"odd"})"), "error: Слишком длинное поле `cyan`: больше 65536 байт");
    EXPECT_EQ(w.file(w.file_path), before) << "no download counted, no mark";
    EXPECT_EQ(w.store(), store);
    EXPECT_FALSE(fs::exists(w.data / "launcher.json"));
    // The preview is not left behind as a picture either.
    EXPECT_TRUE(test::names_matching(w.data / "backgrounds", R"(workshop-.*)").empty());
}

TEST(WorkshopInstall, AnInstallTheStoreCannotTakeLeavesNoMarkNoCountAndNoPicture) {
    // A store from a file an earlier version wrote, at the largest size the next start reads.
    Workshop w;
    w.state->store.with([](StoreShape& s) {
        s.backgrounds.push_back({"u:big.png", "", "/big.png"});
        // Pads the name by exactly the bytes still free, so the store text lands on
        // STORE_FILE_SIZE_LIMIT and any addition would pass it.
        s.backgrounds.back().name.assign(STORE_FILE_SIZE_LIMIT - store_file_text(s).size(), 'b');
    });
    ASSERT_EQ(store_file_text(w.store()).size(), STORE_FILE_SIZE_LIMIT);
    w.put({item("a"), item("p", "data:image/png;base64,QUJD")});
    const std::string before = w.file(w.file_path);
    const StoreShape store = w.store();
    // Choosing the theme and picture would grow the saved store, so the install is refused with
    // kStoreTooLarge.
    EXPECT_EQ(w.send("workshop_install", R"({"id":"p"})"), "error: " + std::string(kStoreTooLarge));
    EXPECT_TRUE(w.file(w.file_path) == before) << "no download counted, no mark";
    EXPECT_TRUE(w.store() == store);
    // The picture written for the preview is removed again.
    EXPECT_TRUE(test::names_matching(w.data / "backgrounds", R"(workshop-.*)").empty()) << "no picture left behind";
}

TEST(WorkshopInstall, APictureThatCannotBeWrittenIsNotChosen) {
    Workshop w;
    w.put({item("p", "data:image/png;base64,QUJD", "b:city.png")});
    // A regular file where the backgrounds folder belongs makes the picture write fail.
    ASSERT_TRUE(write_file_atomic(w.data / "backgrounds", "a file where the folder belongs"));
    const std::string reply = w.send("workshop_install", R"({"id":"p"})");
    // The install still succeeds: no picture is chosen, the item's bgId becomes the background,
    // and the mark is set.
    EXPECT_NE(reply.find(R"("backgroundId":null})"), std::string::npos) << reply;
    EXPECT_EQ(w.store().settings.backgroundId, "b:city.png");
    EXPECT_TRUE(w.on_disk()[0].installed);
}

TEST(WorkshopInstall, SharedIdsTakeTheFirstAndMarkAllUnknownIdsChangeNothing) {
    Workshop w;
    WorkshopItem first = item("dup", std::nullopt, "u:first.png");
    WorkshopItem second = item("dup", std::nullopt, "u:second.png");
    second.theme.name = "second";
    // At the largest counter, so one more download would overflow.
    second.downloads = std::numeric_limits<std::uint64_t>::max();
    w.put({first, item("other"), second});
    // Both items with the id get the mark; the theme and background come from the first.
    w.send("workshop_install", R"({"id":"dup"})");
    EXPECT_EQ(w.store().settings.userTheme, first.theme);
    EXPECT_EQ(w.store().settings.backgroundId, "u:first.png");
    auto items = w.on_disk();
    EXPECT_TRUE(items[0].installed && items[2].installed);
    EXPECT_EQ(items[0].downloads, 1u);
    EXPECT_EQ(items[2].downloads, std::numeric_limits<std::uint64_t>::max()) << "the counter stays at its top";
    // The list command then repairs the doubled mark, keeping the first.
    w.send("workshop_list");
    items = w.on_disk();
    EXPECT_TRUE(items[0].installed);
    EXPECT_FALSE(items[2].installed);

    const std::string file_before = w.file(w.file_path);
    const StoreShape store_before = w.store();
    // Ids match exactly, so case and a trailing space count; a miss writes nothing.
    EXPECT_EQ(w.send("workshop_install", R"({"id":"DUP"})"), "error: Работа не найдена");
    EXPECT_EQ(w.send("workshop_install", R"({"id":"dup "})"), "error: Работа не найдена");
    EXPECT_EQ(w.file(w.file_path), file_before);
    EXPECT_EQ(w.store(), store_before);
}

TEST(WorkshopUninstall, ClearsTheMarkAndTheThemeInUseEvenForAnUnknownId) {
    Workshop w;
    w.send("workshop_install", R"({"id":"w-team-amber"})");
    // Set after the install to show that uninstall keeps whatever background is chosen.
    w.state->store.with([](StoreShape& s) { s.settings.backgroundId = "u:kept.png"; });
    // The reply is JSON null.
    EXPECT_EQ(w.send("workshop_uninstall", R"({"id":"w-team-amber"})"), "null");
    EXPECT_FALSE(w.on_disk()[0].installed);
    EXPECT_FALSE(w.store().settings.userTheme);
    EXPECT_EQ(w.store().settings.backgroundId, "u:kept.png");

    w.state->store.with([](StoreShape& s) { s.settings.userTheme = plain_theme("own"); });
    fs::remove(w.file_path);
    w.put({item("a")});
    // Dating the file an hour back makes a rewrite visible even if the clock's resolution would
    // hide it.
    fs::last_write_time(w.file_path, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const auto stamp = fs::last_write_time(w.file_path);
    // An unknown id still clears the theme in use, in memory and in the saved store, and rewrites
    // workshop.json.
    EXPECT_EQ(w.send("workshop_uninstall", R"({"id":"nothing"})"), "null");
    EXPECT_FALSE(w.store().settings.userTheme);
    EXPECT_FALSE(w.saved_store().settings.userTheme);
    EXPECT_NE(fs::last_write_time(w.file_path), stamp) << "workshop.json is rewritten";
}

TEST(WorkshopLike, FlipsAndCountsNeverBelowZeroAndAnswersTheList) {
    Workshop w;
    WorkshopItem zero_liked = item("z");
    zero_liked.liked = true;
    WorkshopItem top = item("top");
    top.likes = std::numeric_limits<std::uint64_t>::max();
    w.put({item("a"), zero_liked, top});

    // Renders an item's likes and mark, for example "1+" for one like with the mark set.
    auto likes = [&](std::size_t i) {
        const auto items = w.on_disk();
        return std::to_string(items[i].likes) + (items[i].liked ? "+" : "-");
    };
    const std::string reply = w.send("workshop_like", R"({"id":"a"})");
    // The reply is the whole list after the change.
    EXPECT_EQ(reply, compact(w.on_disk()));
    EXPECT_EQ(likes(0), "1+");
    w.send("workshop_like", R"({"id":"a"})");
    EXPECT_EQ(likes(0), "0-");

    // z starts liked with zero likes; unliking cannot go below zero, and liking again gives one.
    w.send("workshop_like", R"({"id":"z"})");
    EXPECT_EQ(likes(1), "0-");
    w.send("workshop_like", R"({"id":"z"})");
    EXPECT_EQ(likes(1), "1+");

    // At the top count, liking only sets the mark; the count stays.
    w.send("workshop_like", R"({"id":"top"})");
    EXPECT_EQ(likes(2), std::to_string(std::numeric_limits<std::uint64_t>::max()) + "+");

    const std::string before = compact(w.on_disk());
    // An unknown id answers with the unchanged list.
    EXPECT_EQ(w.send("workshop_like", R"({"id":"none"})"), before);
    EXPECT_EQ(w.store().settings.userTheme, std::nullopt) << "the store is not touched";
}

}  // namespace
}  // namespace vk
