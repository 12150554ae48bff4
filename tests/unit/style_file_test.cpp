/*
 * Tests how a user theme becomes a style file and comes back: the exact indented JSON text, the
 * proposed file name, the reader's object and four-element array forms with positioned errors, and
 * the theme_export and theme_import commands run through a PersonalApp. Before each send a test
 * queues the dialog's answer in dialog_answers, and dialog_log records the dialogs shown. Export
 * embeds the chosen background from the backgrounds folder as a data URL. Import writes that
 * picture back as a new theme-{ms} file and stores the theme with the new "u:" id. Failures must
 * leave the store, launcher.json and the backgrounds folder as they were.
 */
#include "personal/style_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "common/base64.h"
#include "personal/backgrounds.h"
#include "personal_app.h"
#include "test_files.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::PersonalApp;

// A theme that exercises the writer's escaping: a slash in the name, non-ASCII text, a quote and a
// backslash in the author, and an empty cyan. bgId is set so tests can check it never reaches the
// file.
UserTheme neon() {
    UserTheme t;
    t.name = "Neon City/2";
    t.author = "Алиса \"A\"\\";
    t.bgId = "b:city.png";
    t.bg = "#080b12";
    t.panel = "#0b0f18";
    t.panel2 = "#0e131e";
    t.line = "#171e2b";
    t.line2 = "#1f2836";
    t.line3 = "#2a3546";
    t.chip = "#121824";
    t.chipHover = "#1a2231";
    t.accent = "#e0417f";
    t.accentHover = "#ee4f8d";
    t.accentSoft = "rgba(224,65,127,0.16)";
    // An empty colour is still written, as "", not left out.
    t.cyan = "";
    return t;
}

// Expected file text up to the background value. Tests append the quoted data URL or null, then
// "\n}". Colours are nested under "colors", indentation is two spaces, and bgId is absent.
const std::string kNeonStyle = R"style({
  "format": 1,
  "name": "Neon City/2",
  "author": "Алиса \"A\"\\",
  "colors": {
    "bg": "#080b12",
    "panel": "#0b0f18",
    "panel2": "#0e131e",
    "line": "#171e2b",
    "line2": "#1f2836",
    "line3": "#2a3546",
    "chip": "#121824",
    "chipHover": "#1a2231",
    "accent": "#e0417f",
    "accentHover": "#ee4f8d",
    "accentSoft": "rgba(224,65,127,0.16)",
    "cyan": ""
  },
  "background": )style";

DialogPick local(const fs::path& p) { return DialogPick{p, "file://" + p.string()}; }
DialogPick remote() { return DialogPick{std::nullopt, "sftp://host/style.vkstyle"}; }

// A successful export answers the saved path as a JSON string, so expectations are built with the
// same writer to match its quoting.
std::string json_text(const std::string& s) {
    return json::written([&](json::Writer& w) { w.value(s); });
}

// The "theme-{ms}.{extension}" pictures in the backgrounds folder.
std::vector<std::string> theme_pictures(const PersonalApp& t) {
    // Matches names like "theme-1712.png", so the count shows how many pictures imports have
    // written into the test's data folder.
    return test::names_matching(t.data / "backgrounds", R"(theme-\d+\.[a-z0-9]+)");
}

// ----- the file format ------------------------------------------------------------------------

TEST(StyleFileText, IsTheIndentedFormWithoutBgIdAndWithoutFinalLineFeed) {
    // With a picture, the background is a quoted data URL. Without one, it is the literal null.
    EXPECT_EQ(style_file_text(neon(), "data:image/png;base64,QUJD"), kNeonStyle + "\"data:image/png;base64,QUJD\"\n}");
    EXPECT_EQ(style_file_text(neon(), std::nullopt), kNeonStyle + "null\n}");
}

TEST(StyleFileText, ProposedNamesReplaceOnlyBlanksAndSlashes) {
    // Only spaces and slashes become underscores: "Neon City/2" gives "Neon_City_2". Tabs,
    // backslashes, dots and non-ASCII text are kept, and an empty name still gets the extension.
    EXPECT_EQ(proposed_style_file_name("Neon City/2"), "Neon_City_2.vkstyle");
    EXPECT_EQ(proposed_style_file_name(""), ".vkstyle");
    EXPECT_EQ(proposed_style_file_name("a\tb\\c..Ё"), "a\tb\\c..Ё.vkstyle");
}

TEST(StyleFileReader, ReadsBothFormsAndReportsFailuresWithPositions) {
    struct Case {
        std::string text, outcome;  // the built theme's name|author|bg|cyan, or the failure
    };
    // {} gives the default name and author. A null author, colors or background falls back to the
    // default, while an explicit "" name is kept. "format" and unknown fields are ignored, and a
    // repeated key inside colors keeps the last value, "#2". The array form is name, author,
    // background, colors. Error columns point at the first character of the offending token: in
    // {"name":1} the 1 is the ninth character, hence column 9.
    const std::vector<Case> cases = {
        {"{}", "Моя тема|неизвестный||"},
        {R"({"name":"","author":null,"colors":null,"background":null})", "|неизвестный||"},
        {R"({"format":2,"extra":[1,{}],"colors":{"bg":"#1","bg":"#2","cyan":"c","other":"x"}})", "Моя тема|неизвестный|#2|c"},
        {R"(["N","A",null,{"bg":"#3"}])", "N|A|#3|"},
        {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 13"},
        {R"({"colors":{"bg":5}})", "invalid type: integer `5`, expected a string at line 1 column 17"},
        {R"({"colors":["#1"]})", "invalid type: sequence, expected a map at line 1 column 11"},
        {R"({"name":1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
        {R"(["N"])", "invalid length 1, expected struct VkStyle with 4 elements at line 1 column 1"},
        {"5", "invalid type: integer `5`, expected struct VkStyle at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
    };
    for (const auto& c : cases) {
        auto style = read_vk_style(c.text);
        // A failed read keeps its error text as the outcome. A successful one is replaced by the
        // theme fields below.
        std::string got = style.ok() ? "" : style.error();
        if (style) {
            const UserTheme t = theme_from_style(*style);
            // The file never carries bgId, so a theme built from it has none.
            EXPECT_FALSE(t.bgId);
            got = t.name + "|" + t.author + "|" + t.bg + "|" + t.cyan;
        }
        EXPECT_EQ(got, c.outcome) << c.text;
    }
}

// ----- theme_export ---------------------------------------------------------------------------

TEST(ThemeExport, RefusesWithoutAThemeAndShowsNoDialog) {
    PersonalApp t;
    // Export checks for a stored theme before any dialog, so dialog_log stays empty.
    EXPECT_EQ(t.send("theme_export"), "error: Пользовательская тема не задана — создайте её в Workshop");
    EXPECT_TRUE(t.app.dialog_log.empty());
}

// Name and colour texts over STORE_TEXT_LIMIT are refused before the save dialog. An over-long
// bgId passes because it is not written. An author exactly at the limit passes, so the limit is
// inclusive.
TEST(ThemeExport, AThemeImportWouldRefuseIsNotWrittenAndShowsNoDialog) {
    // Themes kept from an earlier version, which took texts of any length; only what the file
    // carries counts (it has no bgId).
    struct Case {
        std::function<void(UserTheme&)> change;
        std::string refused_member;  // empty: exported, and imported back
    };
    // One byte over the limit.
    const std::string past(STORE_TEXT_LIMIT + 1, 'x');
    const std::vector<Case> cases = {
        {[&](UserTheme& th) { th.name = past; }, "name"},
        {[&](UserTheme& th) { th.cyan = past; }, "cyan"},
        {[&](UserTheme& th) { th.bgId = past; }, ""},
        {[&](UserTheme& th) { th.author = std::string(STORE_TEXT_LIMIT, 'a'); }, ""},
    };
    for (const auto& c : cases) {
        PersonalApp t;
        UserTheme theme = neon();
        c.change(theme);
        // store.with edits the stored state directly, so it can hold texts a command would refuse.
        t.state->store.with([&](StoreShape& s) { s.settings.userTheme = theme; });
        t.app.dialog_answers.push_back(local(t.dir / "kept.vkstyle"));
        const std::string reply = t.send("theme_export");
        if (!c.refused_member.empty()) {
            EXPECT_EQ(reply, "error: " + text_too_long(c.refused_member));
            EXPECT_TRUE(t.app.dialog_log.empty()) << c.refused_member;
            EXPECT_FALSE(fs::exists(t.dir / "kept.vkstyle")) << c.refused_member;
            continue;
        }
        // Accepted themes round-trip: the reply is the path, and importing the same file yields
        // the theme without its bgId.
        ASSERT_EQ(reply, json_text((t.dir / "kept.vkstyle").string()));
        t.app.dialog_answers.push_back(local(t.dir / "kept.vkstyle"));
        ASSERT_EQ(t.send("theme_import").rfind("{", 0), 0u);
        theme.bgId.reset();
        EXPECT_TRUE(t.store().settings.userTheme == theme);
    }
}

TEST(ThemeExport, EmbedsTheChosenBackgroundUnderItsOwnTypeAndAnswersThePath) {
    PersonalApp t;
    fs::create_directories(t.data / "backgrounds");
    // The explicit length keeps the zero byte; the C-string constructor would stop there.
    const std::string video("\x1a\x45\xdf\xa3 webm \x00 bytes", 17);
    ASSERT_TRUE(write_file_atomic(t.data / "backgrounds" / "clip.webm", video));
    t.state->store.with([](StoreShape& s) {
        s.settings.userTheme = neon();
        s.settings.backgroundId = "u:clip.webm";
    });

    // The name holds a byte that is not valid UTF-8. The file is written at this raw path, but the
    // reply shows the byte as U+FFFD (EF BF BD).
    const fs::path target = t.dir / "caf\xff.vkstyle";
    t.app.dialog_answers.push_back(local(target));
    EXPECT_EQ(t.send("theme_export"), "\"" + (t.dir / "caf\xEF\xBF\xBD.vkstyle").string() + "\"");
    // The save dialog proposes the file name derived from the theme name.
    EXPECT_EQ(t.app.dialog_log, std::vector<std::string>{"save:Velkoran Style:Neon_City_2.vkstyle"});
    // The .webm file travels as video/webm with its raw bytes in base64.
    EXPECT_EQ(t.file(target), kNeonStyle + "\"data:video/webm;base64," + base64::encode(video) + "\"\n}");
    EXPECT_EQ(t.store().settings.userTheme, neon()) << "nothing stored changes";

    // Replacing an existing file keeps its permission bits.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    t.app.dialog_answers.push_back(local(target));
    ASSERT_EQ(t.send("theme_export").rfind("\"", 0), 0u);
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// Exports the neon theme with `id` as the chosen background and expects a null picture.
void expect_exported_without_picture(PersonalApp& t, const std::string& id) {
    t.state->store.with([&](StoreShape& s) {
        s.settings.userTheme = neon();
        s.settings.backgroundId = id;
    });
    t.app.dialog_answers.push_back(local(t.dir / "out.vkstyle"));
    EXPECT_EQ(t.send("theme_export"), json_text((t.dir / "out.vkstyle").string())) << id;
    EXPECT_EQ(t.file(t.dir / "out.vkstyle"), kNeonStyle + "null\n}") << id;
}

TEST(ThemeExport, ABackgroundThatIsNotListedIsWrittenAsNull) {
    // A built-in "b:" id, an empty id, a user file that is missing, and the upper-case "U:"
    // prefix, which is not read as a user background. None of them exports a picture, and none
    // fails.
    for (const std::string id : {"b:no-such-picture.png", "", "u:gone.png", "U:sunrise.png"}) {
        PersonalApp t;
        expect_exported_without_picture(t, id);
    }
}

// File extensions are matched without regard to case. ".JPG" and ".jpeg" both travel as image/jpeg
// and come back as ".jpg".
TEST(ThemeExport, EachBackgroundKindTravelsUnderItsTypeAndComesBackAsThatKind) {
    struct Case {
        std::string file, type, extension;
    };
    const std::vector<Case> cases = {
        {"a.png", "image/png", "png"},   {"b.JPG", "image/jpeg", "jpg"},  {"c.jpeg", "image/jpeg", "jpg"},
        {"d.webp", "image/webp", "webp"}, {"e.gif", "image/gif", "gif"},   {"f.MP4", "video/mp4", "mp4"},
        {"g.webm", "video/webm", "webm"},
    };
    for (const auto& c : cases) {
        PersonalApp t;
        const std::string bytes = "content of " + c.file;
        fs::create_directories(t.data / "backgrounds");
        ASSERT_TRUE(write_file_atomic(t.data / "backgrounds" / c.file, bytes));
        t.state->store.with([&](StoreShape& s) {
            s.settings.userTheme = neon();
            s.settings.backgroundId = "u:" + c.file;
        });
        t.app.dialog_answers.push_back(local(t.dir / "s.vkstyle"));
        ASSERT_EQ(t.send("theme_export").rfind("\"", 0), 0u) << c.file;
        EXPECT_EQ(t.file(t.dir / "s.vkstyle"),
                  kNeonStyle + "\"data:" + c.type + ";base64," + base64::encode(bytes) + "\"\n}") << c.file;

        t.app.dialog_answers.push_back(local(t.dir / "s.vkstyle"));
        const std::string reply = t.send("theme_import");
        // Import writes exactly one theme picture, with the canonical extension and the same
        // bytes. It selects that picture as the "u:" background and puts the id in its reply.
        const auto pictures = theme_pictures(t);
        ASSERT_EQ(pictures.size(), 1u) << c.file;
        EXPECT_TRUE(pictures[0].ends_with("." + c.extension)) << c.file << " came back as " << pictures[0];
        EXPECT_EQ(t.file(t.data / "backgrounds" / pictures[0]), bytes);
        EXPECT_EQ(t.store().settings.backgroundId, "u:" + pictures[0]);
        EXPECT_NE(reply.find("\"backgroundId\":\"u:" + pictures[0] + "\""), std::string::npos) << reply;
    }
}

TEST(ThemeExport, ABackgroundThatIsNoRegularFileOrTooLargeIsWrittenAsNull) {
    PersonalApp t;
    const fs::path folder = t.data / "backgrounds";
    fs::create_directories(folder);
    // A fifo, a folder and an oversized file all export with a null picture instead of failing the
    // command.
    ASSERT_EQ(::mkfifo((folder / "pipe.png").c_str(), 0600), 0);  // listed: the kind is not looked at
    fs::create_directory(folder / "folder.png");
    test::write_all(folder / "huge.mp4", "");
    // Resizing gives a file one byte over BACKGROUND_SIZE_LIMIT without writing its contents.
    fs::resize_file(folder / "huge.mp4", BACKGROUND_SIZE_LIMIT + 1);

    for (const std::string id : {"u:pipe.png", "u:folder.png", "u:huge.mp4"}) expect_exported_without_picture(t, id);
}

TEST(ThemeExport, CancelWebAddressAndWriteFailureEndWithTheirTexts) {
    PersonalApp t;
    t.state->store.with([](StoreShape& s) { s.settings.userTheme = neon(); });
    // The order covers no queued answer (a cancel), a remote pick, a missing parent folder and a
    // folder at the target. Operating-system failures come back as their message plus "(os error
    // N)".
    EXPECT_EQ(t.send("theme_export"), "error: Сохранение отменено");
    t.app.dialog_answers.push_back(remote());
    EXPECT_EQ(t.send("theme_export"), "error: Некорректный путь");
    t.app.dialog_answers.push_back(local(t.dir / "no-such-folder" / "x.vkstyle"));
    EXPECT_EQ(t.send("theme_export"), "error: No such file or directory (os error 2)");

    fs::create_directories(t.dir / "taken.vkstyle");
    t.app.dialog_answers.push_back(local(t.dir / "taken.vkstyle"));
    EXPECT_EQ(t.send("theme_export"), "error: Is a directory (os error 21)");
}

// ----- theme_import ---------------------------------------------------------------------------

TEST(ThemeImport, AnExportedStyleComesBackWithItsPictureAsANewOwnBackground) {
    PersonalApp t;
    fs::create_directories(t.data / "backgrounds");
    const std::string picture("\x89PNG\r\n\x1a\n picture \x00\xff", 20);
    ASSERT_TRUE(write_file_atomic(t.data / "backgrounds" / "mine.png", picture));
    t.state->store.with([](StoreShape& s) {
        s.settings.userTheme = neon();
        s.settings.backgroundId = "u:mine.png";
    });
    t.app.dialog_answers.push_back(local(t.dir / "neon.vkstyle"));
    ASSERT_EQ(t.send("theme_export").rfind("\"", 0), 0u);
    // The stored theme is cleared so the import alone must bring it back.
    t.state->store.with([](StoreShape& s) { s.settings.userTheme.reset(); });

    t.app.dialog_answers.push_back(local(t.dir / "neon.vkstyle"));
    const std::string reply = t.send("theme_import");
    // Import opens an open-file dialog, logged with the "file:" prefix.
    EXPECT_EQ(t.app.dialog_log.back(), "file:Velkoran Style");

    const auto pictures = theme_pictures(t);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(t.file(t.data / "backgrounds" / pictures[0]), picture);
    UserTheme expected = neon();
    expected.bgId.reset();
    const ThemeChoice choice{expected, "u:" + pictures[0]};
    // The reply is the same JSON that write_theme_choice gives for the imported theme and its new
    // background id.
    EXPECT_EQ(reply, json::written([&](json::Writer& w) { write_theme_choice(choice, w); }));
    EXPECT_EQ(t.store().settings.userTheme, expected);
    EXPECT_EQ(t.store().settings.backgroundId, "u:" + pictures[0]);
    // saved_store reads what was persisted, so the next start keeps the imported background.
    EXPECT_EQ(t.saved_store().settings.backgroundId, "u:" + pictures[0]);
}

TEST(ThemeImport, AStyleWithTheLargestBackgroundComesBackWhole) {
    PersonalApp t;
    fs::create_directories(t.data / "backgrounds");
    // The longest type any background travels under, and bytes that are not all alike.
    std::string picture(BACKGROUND_SIZE_LIMIT, '\0');
    // Every 4093rd byte gets its index divided by 4093, so byte 8186 holds 2. A shifted or cut
    // copy would then differ from the original.
    for (std::size_t i = 0; i < picture.size(); i += 4093) picture[i] = static_cast<char>(i / 4093);
    // A nonzero last byte shows that the end of the picture survives.
    picture.back() = '\xff';
    ASSERT_TRUE(write_file_atomic(t.data / "backgrounds" / "largest.webm", picture));
    // Beside it the longest theme the store takes: every text at its limit, every byte written
    // as "\u0001".
    const std::string longest(STORE_TEXT_LIMIT, '\x01');
    // bgId stays empty because the file does not carry it, and the equality checks below compare
    // whole themes.
    const UserTheme theme{longest, longest, std::nullopt, longest, longest, longest, longest, longest,
                          longest, longest, longest, longest, longest, longest, longest};
    t.state->store.with([&](StoreShape& s) {
        s.settings.userTheme = theme;
        s.settings.backgroundId = "u:largest.webm";
    });
    t.app.dialog_answers.push_back(local(t.dir / "largest.vkstyle"));
    ASSERT_EQ(t.send("theme_export").rfind("\"", 0), 0u);
    // Base64 turns every 3 bytes into 4 characters, so the file must be larger than the picture
    // limit itself.
    EXPECT_GT(fs::file_size(t.dir / "largest.vkstyle"), BACKGROUND_SIZE_LIMIT) << "a file over the picture limit";
    // White space after the record takes it to exactly the largest file import reads.
    {
        std::string text = t.file(t.dir / "largest.vkstyle");
        ASSERT_LE(text.size(), STYLE_FILE_SIZE_LIMIT);
        // Spaces after the record are accepted, so padding to exactly STYLE_FILE_SIZE_LIMIT shows
        // that the limit is inclusive.
        text.resize(STYLE_FILE_SIZE_LIMIT, ' ');
        ASSERT_TRUE(write_file_atomic(t.dir / "largest.vkstyle", text));
    }

    t.app.dialog_answers.push_back(local(t.dir / "largest.vkstyle"));
    const std::string reply = t.send("theme_import");
    ASSERT_EQ(reply.rfind("{", 0), 0u) << reply.substr(0, 200);
    const auto pictures = theme_pictures(t);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_TRUE(pictures[0].ends_with(".webm")) << pictures[0];
    EXPECT_TRUE(t.file(t.data / "backgrounds" / pictures[0]) == picture) << "the picture came back changed";
    EXPECT_EQ(t.store().settings.backgroundId, "u:" + pictures[0]);
    EXPECT_TRUE(t.store().settings.userTheme == theme) << "the theme came back changed";
    // The next start reads the imported theme and picture.
    EXPECT_TRUE(t.saved_store() == t.store());

    // Only theme texts longer than any command stores, beside that picture, make a file import
    // would refuse; it is not written, and no dialog opens for it.
    t.state->store.with([](StoreShape& s) {
        // A name STYLE_RECORD_MARGIN bytes long, beside the largest picture, gives a file import
        // would not read. Export answers with the name's too-long text instead.
        s.settings.userTheme->name.assign(STYLE_RECORD_MARGIN, 'n');
        s.settings.backgroundId = "u:largest.webm";
    });
    // Counting the dialogs before the send proves that the refusal comes before any save dialog.
    const auto dialogs = t.app.dialog_log.size();
    EXPECT_EQ(t.send("theme_export"), "error: " + text_too_long("name"));
    EXPECT_EQ(t.app.dialog_log.size(), dialogs);
}

TEST(ThemeImport, BackgroundsThatDoNotDecodeBringNoPictureAndNoFailure) {
    struct Case {
        std::string background;  // JSON value of the member
        std::optional<std::string> picture;
    };
    // A missing comma, base64 of the wrong length, and a space inside the payload all give no
    // picture. An empty payload still writes an empty picture. "data:a,QUJD,RUZH" writes "ABC",
    // the decoding of QUJD, although it has no ";base64" marker.
    const std::vector<Case> cases = {
        {"null", std::nullopt},
        {R"("data:image/png;base64QUJD")", std::nullopt},
        {R"("data:image/png;base64,QUJ")", std::nullopt},
        {R"("data:image/png;base64,QU JD")", std::nullopt},
        {R"("data:image/png;base64,")", ""},
        {R"("data:a,QUJD,RUZH")", "ABC"},
    };
    for (const auto& c : cases) {
        PersonalApp t;
        ASSERT_TRUE(write_file_atomic(t.dir / "s.vkstyle", R"({"background":)" + c.background + "}"));
        t.app.dialog_answers.push_back(local(t.dir / "s.vkstyle"));
        const std::string reply = t.send("theme_import");
        const auto pictures = theme_pictures(t);
        if (!c.picture) {
            EXPECT_TRUE(pictures.empty()) << c.background;
            // Without a picture, the reply's backgroundId is null, and the store keeps the fresh
            // app's "b:space.png".
            EXPECT_NE(reply.find(R"(,"backgroundId":null})"), std::string::npos) << reply;
            EXPECT_EQ(t.store().settings.backgroundId, "b:space.png") << c.background;
        } else {
            ASSERT_EQ(pictures.size(), 1u) << c.background;
            EXPECT_EQ(t.file(t.data / "backgrounds" / pictures[0]), *c.picture);
            EXPECT_EQ(t.store().settings.backgroundId, "u:" + pictures[0]);
        }
        // The theme itself imports with the default name and author whatever happens to the
        // background.
        ASSERT_TRUE(t.store().settings.userTheme);
        EXPECT_EQ(t.store().settings.userTheme->name, "Моя тема");
        EXPECT_EQ(t.store().settings.userTheme->author, "неизвестный");
    }
}

TEST(ThemeImport, ThePictureTakesTheExtensionOfItsDataUrlType) {
    struct Case {
        std::string background, extension;
    };
    // The extension comes from the media type, read without regard to case, with parameters such
    // as codecs=vp9 skipped. Unknown types, an empty type, a missing "data:" prefix and svg all
    // fall back to png, and the picture is still written.
    const std::vector<Case> cases = {
        {"data:image/jpeg;base64,QUJD", "jpg"},     {"data:IMAGE/WEBP;base64,QUJD", "webp"},
        {"data:image/gif,QUJD", "gif"},             {"data:video/mp4;base64,QUJD", "mp4"},
        {"data:video/webm;codecs=vp9;base64,QUJD", "webm"},
        {"data:image/png;base64,QUJD", "png"},      {"data:application/pdf;base64,QUJD", "png"},
        {"data:;base64,QUJD", "png"},               {"image/jpeg;base64,QUJD", "png"},
        {"data:image/svg+xml;base64,QUJD", "png"},  {"data:a,QUJD,RUZH", "png"},
    };
    for (const auto& c : cases) {
        PersonalApp t;
        ASSERT_TRUE(write_file_atomic(t.dir / "s.vkstyle", R"({"background":")" + c.background + "\"}"));
        t.app.dialog_answers.push_back(local(t.dir / "s.vkstyle"));
        t.send("theme_import");
        const auto pictures = theme_pictures(t);
        ASSERT_EQ(pictures.size(), 1u) << c.background;
        EXPECT_TRUE(pictures[0].ends_with("." + c.extension)) << c.background << " gave " << pictures[0];
        EXPECT_EQ(t.file(t.data / "backgrounds" / pictures[0]), "ABC") << c.background;
    }
}

TEST(ThemeImport, FailuresEndTheCommandBeforeTheStoreIsTouched) {
    PersonalApp t;
    // These bytes are not valid UTF-8, so the read fails before any parsing.
    ASSERT_TRUE(write_file_atomic(t.dir / "cp1251.vkstyle", "{\"name\":\"\xcd\xee\xe2\xe0\xff\"}"));
    ASSERT_TRUE(write_file_atomic(t.dir / "twice.vkstyle", "{\n  \"name\": \"a\",\n  \"name\": \"b\"\n}"));
    ASSERT_TRUE(write_file_atomic(t.dir / "pic.vkstyle", R"({"background":"data:image/png;base64,QUJD"})"));
    // Texts longer than the store takes, beside a picture that would otherwise be written.
    const std::string past(STORE_TEXT_LIMIT + 1, 'x');
    ASSERT_TRUE(write_file_atomic(t.dir / "long-name.vkstyle",
                                  R"({"name":")" + past + R"(","background":"data:image/png;base64,QUJD"})"));
    ASSERT_TRUE(write_file_atomic(t.dir / "long-colour.vkstyle",
                                  R"({"colors":{"bg":"#000","cyan":")" + past + R"("},"background":"data:,QUJD"})"));
    // A picture one byte larger than the page is ever given.
    ASSERT_TRUE(write_file_atomic(t.dir / "big-picture.vkstyle",
                                  R"({"background":"data:image/png;base64,)" +
                                      base64::encode(std::string(BACKGROUND_SIZE_LIMIT + 1, '\x7f')) + "\"}"));
    test::write_all(t.dir / "huge.vkstyle", "{}");
    // The file is refused by its size, one byte over STYLE_FILE_SIZE_LIMIT, before its contents
    // are read.
    fs::resize_file(t.dir / "huge.vkstyle", STYLE_FILE_SIZE_LIMIT + 1);
    // A fifo must be refused at once; opening it for reading would otherwise block the command.
    ASSERT_EQ(::mkfifo((t.dir / "pipe.vkstyle").c_str(), 0600), 0);
    fs::create_directory(t.dir / "folder.vkstyle");
    fs::create_directories(t.data);
    // A plain file where the backgrounds folder belongs makes any picture write fail, as
    // pic.vkstyle shows with the not-a-directory error.
    ASSERT_TRUE(write_file_atomic(t.data / "backgrounds", "a file where the folder belongs"));

    struct Case {
        std::optional<DialogPick> answer;
        std::string error;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "error: Импорт отменён"},
        {remote(), "error: Некорректный путь"},
        {local(t.dir / "missing.vkstyle"), "error: No such file or directory (os error 2)"},
        {local(t.dir / "cp1251.vkstyle"), "error: stream did not contain valid UTF-8"},
        {local(t.dir / "twice.vkstyle"), "error: duplicate field `name` at line 3 column 3"},
        {local(t.dir / "huge.vkstyle"), "error: File too large (os error 27)"},
        {local(t.dir / "pipe.vkstyle"), "error: Invalid argument (os error 22)"},  // refused, never waited on
        {local(t.dir / "folder.vkstyle"), "error: Is a directory (os error 21)"},
        {local(t.dir / "pic.vkstyle"), "error: Not a directory (os error 20)"},
        {local(t.dir / "long-name.vkstyle"), "error: Слишком длинное поле `name`: больше 65536 байт"},
        {local(t.dir / "long-colour.vkstyle"), "error: Слишком длинное поле `cyan`: больше 65536 байт"},
    };
    // Every case is checked against this snapshot; no refused import may change the stored state.
    const StoreShape before = t.store();
    for (const auto& c : cases) {
        t.app.dialog_answers.push_back(c.answer);
        EXPECT_EQ(t.send("theme_import"), c.error);
    }
    EXPECT_EQ(t.store(), before);
    // No failed import wrote the saved store file.
    EXPECT_FALSE(fs::exists(t.data / "launcher.json"));

    // With a backgrounds folder to write into, the refused ones leave no picture in it.
    fs::remove(t.data / "backgrounds");
    for (const char* name : {"long-name.vkstyle", "long-colour.vkstyle", "big-picture.vkstyle"}) {
        t.app.dialog_answers.push_back(local(t.dir / name));
        const std::string reply = t.send("theme_import");
        // An oversized picture gets its own message naming the limit. The long texts get the
        // too-long-field message.
        if (std::string(name) == "big-picture.vkstyle")
            EXPECT_EQ(reply, "error: Фон в файле стиля больше 52428800 байт: лаунчер не сможет его показать");
        else
            EXPECT_EQ(reply.rfind("error: Слишком длинное поле", 0), 0u) << reply;
    }
    // None of the three refused files leaves a theme picture behind.
    EXPECT_TRUE(theme_pictures(t).empty());
    EXPECT_EQ(t.store(), before);
    EXPECT_FALSE(fs::exists(t.data / "launcher.json"));
}

}  // namespace
}  // namespace vk
