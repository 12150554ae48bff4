/*
 * Exercises the theme commands through a PersonalApp test harness: theme_set reads a
 * fifteen-member theme object, answers it back in record order, keeps it in the store's settings
 * and saves it to launcher.json. theme_get answers the kept theme or null, and theme_reset clears
 * it. A refused theme_set must leave both the store and the file as they were. Every text member
 * has a length limit, STORE_TEXT_LIMIT, except where a long text is unchanged from the one already
 * stored. The last two tests cover write_theme_choice and the splitting and decoding of data URLs.
 */
#include "personal/themes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "personal_app.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::PersonalApp;

// The twelve members that follow bgId, in record order, with cyan last and no trailing comma. Each
// value differs from the others so that a swapped member would show in a reply. cyan is empty to
// prove that an empty text is kept.
const std::string kColours =
    R"("bg":"#010101","panel":"#020202","panel2":"#030303","line":"#040404","line2":"#050505","line3":"#060606",)"
    R"("chip":"#070707","chipHover":"#080808","accent":"#090909","accentHover":"#0a0a0a",)"
    R"x("accentSoft":"rgba(1,2,3,0.16)","cyan":"")x";

// `head` must end in a comma because kColours starts with a member. For example,
// theme_json(R"("name":"N",)") gives {"name":"N","bg":"#010101",…,"cyan":""}.
std::string theme_json(const std::string& head) { return "{" + head + kColours + "}"; }

// A fresh app has no theme, so theme_get answers null before any theme_set.
TEST(ThemeCommands, SetThenGetAnswersTheSameFifteenMembersAndStoresThem) {
    PersonalApp t;
    EXPECT_EQ(t.send("theme_get"), "null");

    // Members come back in record order whatever order they were sent in.
    const std::string sent = "{" + kColours + R"(,"author":"Alex","name":"Ночь \"1\""})";
    // name and author, sent last, come back first, and the absent bgId is written as null.
    const std::string expected = R"({"name":"Ночь \"1\"","author":"Alex","bgId":null,)" + kColours + "}";
    EXPECT_EQ(t.send("theme_set", R"({"theme":)" + sent + "}"), expected);
    EXPECT_EQ(t.send("theme_get"), expected);
    // saved_store() reads the saved file back, so this checks that the name was unescaped, quote
    // included, before storing.
    ASSERT_TRUE(t.saved_store().settings.userTheme);
    EXPECT_EQ(t.saved_store().settings.userTheme->name, "Ночь \"1\"");
    EXPECT_EQ(t.saved_store().settings.userTheme->cyan, "");

    // A member given twice is the reader's failure, and the stored theme stays.
    const std::string twice = theme_json(R"("cyan":"#ffffff","name":"N","author":"A",)");
    // The duplicate is caught while reading, before anything is stored, so theme_get still answers
    // the earlier theme.
    EXPECT_EQ(t.send("theme_set", R"({"theme":)" + twice + "}"),
              "error: invalid args `theme` for command `theme_set`: duplicate field `cyan`");
    EXPECT_EQ(t.send("theme_get"), expected);
}

// A missing or null bgId leaves the app's starting background "b:space.png". A text replaces it,
// and an empty text makes it empty. Both the in-memory store and the saved file are checked for
// each case.
TEST(ThemeCommands, TheThemesBackgroundBecomesTheChosenOneOnlyWhenNamed) {
    struct Case {
        std::string bg_member;  // inserted into the theme object
        std::string background_after;
    };
    const std::vector<Case> cases = {
        {"", "b:space.png"},
        {R"("bgId":null,)", "b:space.png"},
        {R"("bgId":"u:sunrise.png",)", "u:sunrise.png"},
        {R"("bgId":"",)", ""},
    };
    for (const auto& c : cases) {
        PersonalApp t;
        const std::string reply = t.send("theme_set", R"({"theme":)" + theme_json(R"("name":"N","author":"A",)" + c.bg_member) + "}");
        // Each case runs on a fresh app, so the starting background is the same every time.
        EXPECT_EQ(t.store().settings.backgroundId, c.background_after) << c.bg_member;
        EXPECT_EQ(t.saved_store().settings.backgroundId, c.background_after) << c.bg_member;
        // The reply is the theme as read, its bgId included.
        const std::string bg_written = c.bg_member.find("u:") != std::string::npos ? R"("u:sunrise.png")"
                                       : c.bg_member == R"("bgId":"",)"              ? R"("")"
                                                                                     : "null";
        // The reply writes bgId as read: null both when it is absent and when it is null.
        EXPECT_EQ(reply, R"({"name":"N","author":"A","bgId":)" + bg_written + "," + kColours + "}");
    }
}

TEST(ThemeCommands, ExtraMembersAreDroppedAndBrokenThemesRefusedWithTheReadersText) {
    PersonalApp t;
    const std::string reply =
        t.send("theme_set", R"({"theme":)" + theme_json(R"("category":"Космос","name":"N","author":"A",)") + "}");
    // The unknown member "category" is accepted but dropped from both the reply and the saved
    // file.
    EXPECT_EQ(reply.find("category"), std::string::npos);
    EXPECT_EQ(t.file(t.data / "launcher.json").find("category"), std::string::npos);

    // A snapshot taken after a valid set; every refusal below must leave it unchanged.
    const std::string stored = t.send("theme_get");
    struct Case {
        std::string args, error;
    };
    const std::string prefix = "error: invalid args `theme` for command `theme_set`: ";
    // A missing member is named in record order. bgId may be absent, so with name and author
    // given, bg is the first member reported. Wrong types carry the reader's own text, and a
    // missing `theme` key gets the dispatcher's text instead.
    const std::vector<Case> refused = {
        {R"({"theme":{"name":"N","author":"A","panel":"1"}})", prefix + "missing field `bg`"},
        {R"({"theme":{"author":"A"}})", prefix + "missing field `name`"},
        {R"({"theme":)" + theme_json(R"("name":5,"author":"A",)") + "}",
         prefix + "invalid type: integer `5`, expected a string"},
        {R"({"theme":)" + theme_json(R"("name":"N","author":"A","bgId":true,)") + "}",
         prefix + "invalid type: boolean `true`, expected a string"},
        {R"({"theme":"dark"})", prefix + "invalid type: string \"dark\", expected struct UserTheme"},
        {R"({"theme":null})", prefix + "invalid type: null, expected struct UserTheme"},
        {"{}", prefix + "command theme_set missing required key theme"},
    };
    for (const auto& c : refused) EXPECT_EQ(t.send("theme_set", c.args), c.error) << c.args;
    EXPECT_EQ(t.send("theme_get"), stored);
}

// For each of the fifteen members in turn, that member alone is made one byte too long. This
// includes bgId, which also feeds the background.
TEST(ThemeCommands, EachTextIsTakenAtTheStoresLimitAndRefusedOnePast) {
    const std::vector<std::string> members = {"name", "author", "bgId", "bg", "panel", "panel2", "line", "line2",
                                              "line3", "chip", "chipHover", "accent", "accentHover", "accentSoft",
                                              "cyan"};
    // Every member at `long_bytes` but `only` (empty: every member), which then takes one byte more.
    const auto theme_with = [&](const std::string& only, std::size_t bytes) {
        std::string theme = "{";
        for (const auto& m : members) {
            // With `only` empty every member gets `bytes` bytes; otherwise only `only` does, and
            // every other member gets a single 'a'.
            const std::size_t n = (only.empty() || m == only) ? bytes : 1;
            // theme.size() > 1 holds once the first member is in, so a comma goes before every
            // member except the first.
            theme += (theme.size() > 1 ? "," : "") + ("\"" + m + "\":\"") + std::string(n, 'a') + "\"";
        }
        // The first closing brace ends the theme and the second ends the args object.
        return R"({"theme":)" + theme + "}}";
    };
    for (const auto& m : members) {
        PersonalApp t;
        // A valid one-byte theme is stored first, so a refusal has something to keep; its name is
        // "a".
        t.send("theme_set", theme_with("", 1));
        const std::string stored = t.file(t.data / "launcher.json");
        // The expected text names 65536 bytes, so STORE_TEXT_LIMIT + 1 here is 65537 bytes of 'a'.
        EXPECT_EQ(t.send("theme_set", theme_with(m, STORE_TEXT_LIMIT + 1)),
                  "error: Слишком длинное поле `" + m + "`: больше 65536 байт");
        EXPECT_EQ(t.file(t.data / "launcher.json"), stored) << m << ": nothing stored";
        EXPECT_EQ(t.store().settings.userTheme->name, "a") << m;
    }

    // All fifteen at the limit: stored, and read back whole at the next start.
    PersonalApp t;
    // rfind with position 0 checks only that the reply starts with {"name", which is the shape of
    // a successful reply rather than an error.
    ASSERT_EQ(t.send("theme_set", theme_with("", STORE_TEXT_LIMIT)).rfind("{\"name\"", 0), 0u);
    const StoreShape restarted = t.saved_store();
    EXPECT_EQ(restarted, t.store());
    ASSERT_TRUE(restarted.settings.userTheme);
    // Both sizes equal the limit: cyan directly, and backgroundId because a bgId text becomes the
    // background.
    EXPECT_EQ(restarted.settings.userTheme->cyan.size(), STORE_TEXT_LIMIT);
    EXPECT_EQ(restarted.settings.backgroundId.size(), STORE_TEXT_LIMIT);
}

TEST(ThemeCommands, ALongTextKeptFromAnEarlierFileOnlyCountsWhenItChanges) {
    // An earlier version stored theme texts of any length; the editor starts its draft from the
    // stored theme and sends it back whole with the player's change.
    const std::string long_name(STORE_TEXT_LIMIT * 2, 'n'), long_bg(STORE_TEXT_LIMIT + 1, 'c');
    // Aggregate order is name, author, bgId, bg, then the colours. name is twice the limit, while
    // bgId and bg are each one byte over it.
    UserTheme old{long_name, "A", std::string(STORE_TEXT_LIMIT + 1, 'i'), long_bg, "#2", "#3", "#4", "#5", "#6",
                  "#7", "#8", "#9", "#a", "#b", "#c"};
    // Serialises the draft with write_user_theme inside {"theme":…}, as the editor would send it.
    const auto send_theme = [](PersonalApp& t, const UserTheme& theme) {
        return t.send("theme_set", json::written([&](json::Writer& w) {
                          w.begin_object().member("theme", theme, write_user_theme).end_object();
                      }));
    };
    struct Case {
        std::string what;
        std::function<void(UserTheme&)> change;
        std::string refused_member;  // empty: taken
    };
    // Long texts that come back unchanged are taken. A long text that is changed and still too
    // long is refused, and that member is named. Dropping bgId is taken even though bg stays over
    // the limit.
    const std::vector<Case> cases = {
        {"a colour", [](UserTheme& d) { d.panel = "#ffffff"; }, ""},
        {"no background", [](UserTheme& d) { d.bgId.reset(); }, ""},
        {"the name, still too long", [](UserTheme& d) { d.name += "!"; }, "name"},
        {"another long background", [](UserTheme& d) { *d.bgId += "!"; }, "bgId"},
    };
    for (const auto& c : cases) {
        PersonalApp t;
        // Writes the old theme straight into the store, bypassing theme_set and its limit, and
        // sets the background to its bgId as theme_set would.
        t.state->store.with([&](StoreShape& s) {
            s.settings.userTheme = old;
            s.settings.backgroundId = *old.bgId;
        });
        // Saving makes the file hold the long texts, so `before` can show that a refusal wrote
        // nothing.
        ASSERT_TRUE(save_store(t.data / "launcher.json", t.store()));
        const std::string before = t.file(t.data / "launcher.json");
        UserTheme draft = old;
        c.change(draft);
        const std::string reply = send_theme(t, draft);
        if (c.refused_member.empty()) {
            // The reply echoes the theme with its long name at the start.
            EXPECT_EQ(reply.rfind("{\"name\":\"nnn", 0), 0u) << c.what << ": " << reply.substr(0, 200);
            EXPECT_TRUE(t.store().settings.userTheme == draft) << c.what;
            EXPECT_EQ(t.saved_store(), t.store()) << c.what << ": read back at the next start";
        } else {
            // The error text comes from text_too_long; the store, the background and the file all
            // keep their earlier values.
            EXPECT_EQ(reply, "error: " + text_too_long(c.refused_member)) << c.what;
            EXPECT_TRUE(t.store().settings.userTheme == old) << c.what;
            EXPECT_EQ(t.store().settings.backgroundId, *old.bgId) << c.what;
            EXPECT_TRUE(t.file(t.data / "launcher.json") == before) << c.what;
        }
    }
}

// theme_reset answers null and saves even when there was no theme. It removes the theme but leaves
// the background that the theme set.
TEST(ThemeCommands, ResetClearsTheThemeKeepsTheBackgroundAndAlwaysSaves) {
    PersonalApp t;
    EXPECT_EQ(t.send("theme_reset"), "null");
    ASSERT_TRUE(fs::exists(t.data / "launcher.json")) << "saved even with no theme before";

    t.send("theme_set", R"({"theme":)" + theme_json(R"("name":"N","author":"A","bgId":"u:x.png",)") + "}");
    EXPECT_EQ(t.send("theme_reset"), "null");
    EXPECT_EQ(t.send("theme_get"), "null");
    EXPECT_FALSE(t.saved_store().settings.userTheme);
    EXPECT_EQ(t.saved_store().settings.backgroundId, "u:x.png");
}

// write_theme_choice writes {"theme":…,"backgroundId":…} with the background as null or text. A
// default UserTheme has empty texts and a null bgId.
TEST(ThemeChoiceReply, WritesTheThemeAndANullOrTextBackground) {
    UserTheme theme;
    theme.name = "N";
    const auto text = [](const ThemeChoice& c) { return json::written([&](json::Writer& w) { write_theme_choice(c, w); }); };
    const std::string theme_text =
        R"({"name":"N","author":"","bgId":null,"bg":"","panel":"","panel2":"","line":"","line2":"","line3":"",)"
        R"("chip":"","chipHover":"","accent":"","accentHover":"","accentSoft":"","cyan":""})";
    EXPECT_EQ(text({theme, std::nullopt}), R"({"theme":)" + theme_text + R"(,"backgroundId":null})");
    EXPECT_EQ(text({theme, "u:a.png"}), R"({"theme":)" + theme_text + R"(,"backgroundId":"u:a.png"})");
}

// data_url_piece returns the text after the first comma, up to a second comma or the end, and
// nullopt when there is no comma. data_url_bytes base64-decodes that piece and gives nullopt on
// bad input. A three-character piece, a space or a newline each fail. An empty piece decodes to
// empty bytes.
TEST(DataUrls, ThePieceIsBetweenTheFirstAndTheSecondComma) {
    struct Case {
        std::string url;
        std::optional<std::string> piece, bytes;
    };
    const std::vector<Case> cases = {
        {"data:image/png;base64,QUJD", "QUJD", "ABC"},
        {"data:image/png;base64,QUJD,ignored,too", "QUJD", "ABC"},
        {",QQ==", "QQ==", "A"},
        {"data:image/png;base64,", "", ""},
        {"data:image/png;base64,,QUJD", "", ""},
        {"QUJD", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"data:x,QUJ", "QUJ", std::nullopt},
        {"data:x,QU JD", "QU JD", std::nullopt},
        {"data:x,QUJD\n", "QUJD\n", std::nullopt},
    };
    for (const auto& c : cases) {
        auto piece = data_url_piece(c.url);
        // The piece is turned into an owned optional string so that it compares with the expected
        // value.
        EXPECT_EQ(piece ? std::optional<std::string>(std::string(*piece)) : std::nullopt, c.piece) << c.url;
        EXPECT_EQ(data_url_bytes(c.url), c.bytes) << c.url;
    }
}

}  // namespace
}  // namespace vk
