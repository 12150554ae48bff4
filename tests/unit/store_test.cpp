/*
 * Tests for the launcher's saved store: the JSON readers and writers for each record, the defaults
 * and repairs applied to settings, how launcher.json is saved and loaded, and the commands that
 * change the record. Each reader is checked in the named-member object form and the positional
 * array form, and each failure is checked against its exact message text. The file tests cover the
 * golden text, the 0600 mode and replacement that is never half-written, and a .bak copy of an
 * unreadable file. They also cover FIFOs, symlinks, the size limits, and temporary files left by
 * killed or concurrent processes. Most tests build an App, call a command through its handle, then
 * compare the in-memory record with what load_store_file reads back from disk.
 */
#include "services/store.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/endpoints.h"
#include "common/files.h"
#include "fake_app_handle.h"
#include "loopback_world.h"
#include "no_wait.h"
#include "personal/themes.h"
#include "services/accounts.h"
#include "services/app_state.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::FakeAppHandle;
using test::TempDir;

// Reads a file from the fixtures folder in the source tree. value() is taken with no check, so the
// calling test assumes the fixture exists.
std::string fixture(const std::string& name) {
    return read_file(fs::path(VK_SOURCE_DIR) / "tests/support/fixtures" / name).value();
}

// Writes settings through write_settings into one compact string. Tests use it to compare settings
// as text and to build a full-settings patch from a record.
std::string compact_settings(const Settings& s) {
    return json::written([&](json::Writer& w) { write_settings(s, w); });
}

// Builds a theme with every colour member set. It uses a non-ASCII name, rgba and short hex
// colours, and an empty chip, so the golden file shows how each kind of text is written.
UserTheme night_theme() {
    UserTheme t;
    t.name = "Ночь";
    t.author = "Alex";
    t.bg = "#0b0d12";
    t.panel = "rgba(20, 22, 30, 0.9)";
    t.panel2 = "#151821";
    t.line = "#222";
    t.line2 = "#333";
    t.line3 = "#444";
    t.chip = "";
    t.chipHover = "#555";
    t.accent = "#7c5cff";
    t.accentHover = "#8f73ff";
    t.accentSoft = "rgba(124, 92, 255, 0.15)";
    t.cyan = "#00e5ff";
    return t;
}

// The store that tests/support/fixtures/launcher.json holds.
StoreShape full_store() {
    // The values stress the writer: quotes inside backgroundId, a tab in jvmArgs, a backslash in a
    // background name, a control byte in the token, Cyrillic text, and a skin with no file.
    StoreShape s;
    s.settings.nickname = "Стив";
    s.settings.authUrl = "https://velkoran.net";
    s.settings.backgroundId = "u:my \"quoted\".png";
    s.settings.scene = "heli";
    s.settings.userTheme = night_theme();
    s.settings.memoryMb = 6144;
    s.settings.jvmArgs = "-XX:+UseG1GC\t-Dx=1";
    s.settings.resolutionW = 2560;
    s.settings.resolutionH = 1440;
    s.settings.fullscreen = true;
    s.settings.serverAddress = "play.velkoran.net";
    s.settings.autoJoin = true;
    s.settings.gameDir = "/home/p/Games/Velkoran";
    s.skin = Skin{"slim", std::nullopt};
    s.backgrounds = {{"u:a.png", "A", "/data/backgrounds/a.png"}, {"u:b.webm", "B\\C", "/data/backgrounds/b.webm"}};
    s.lastVersion = "1.21.1";
    s.lastServer = "create";
    // The token literal is split into two pieces because "\x01en" would read the following e as a
    // third hex digit of the escape. Two adjacent literals keep the byte as 0x01 followed by "en".
    s.auth = AuthState{"tok\x01" "en", "Стив", "0b5c9c1e-8c4e-4a5e-9d7e-2f1f0c3b4a6d"};
    return s;
}

// An application with its data folder in a temporary folder and a registered state.
struct App {
    // Members are initialised in declaration order, so dir exists before handle and file take its
    // path.
    TempDir dir;
    std::shared_ptr<AppState> state;
    FakeAppHandle handle{dir.path()};
    // This is the path the store functions are expected to use for launcher.json inside the data
    // folder. Tests write to it, or link it, before loading.
    fs::path file = dir / "launcher.json";

    // Wraps the store in a shared AppState and registers it with the handle. Commands called
    // through handle then work on the same record the test reads through state.
    explicit App(StoreShape store = load_default()) : state(std::make_shared<AppState>(std::move(store))) {
        handle.set_state(state);
    }
    // Builds an empty store with the default lastVersion and repaired settings, with lastServer
    // left empty. This is the record the file tests expect back from a missing or unreadable
    // launcher.json.
    static StoreShape load_default() {
        StoreShape s;
        s.lastVersion = default_last_version();
        normalize_settings(s.settings);
        return s;
    }
    std::string file_text() const { return read_file(file).value(); }
};

// ---------------------------------------------------------------------------------------------
// Readers, both forms

TEST(StoreRecords, UserThemeForms) {
    // Holds the twelve colour members without name and author, in the order the writer emits them.
    const std::string colours = R"("bg":"1","panel":"2","panel2":"3","line":"4","line2":"5","line3":"6","chip":"7","chipHover":"8","accent":"9","accentHover":"10","accentSoft":"11","cyan":"12")";
    // The writer always emits bgId, as null when the theme has none. A read without bgId therefore
    // writes back with "bgId":null.
    const std::string written_back = R"({"name":"N","author":"A","bgId":null,)" + colours + "}";
    struct Case {
        std::string input, expected;
    };
    // Case 2 puts cyan first and adds an unknown member. colours is cut at its last comma, which
    // removes its own cyan entry, so cyan is not given twice. This shows that member order is free
    // and that unknown members are skipped. Case 6 gives 16 elements, and the extra one is
    // reported as trailing characters rather than as a length error.
    const std::vector<Case> cases = {
        {R"({"name":"N","author":"A",)" + colours + "}", written_back},
        {R"({"category":"x","cyan":"12","name":"N","author":"A","bgId":null,)" + colours.substr(0, colours.rfind(",")) + "}", written_back},
        {R"({"name":"N","author":"A","bgId":"b:x.png",)" + colours + "}",
         R"({"name":"N","author":"A","bgId":"b:x.png",)" + colours + "}"},
        {R"(["N","A",null,"1","2","3","4","5","6","7","8","9","10","11","12"])", written_back},
        {R"(["N","A",null,"1","2","3","4","5","6","7","8","9","10","11"])",
         "invalid length 14, expected struct UserTheme with 15 elements at line 1 column 1"},
        {R"(["N","A",null,"1","2","3","4","5","6","7","8","9","10","11","12","13"])",
         "trailing characters at line 1 column 66"},
        {R"({"name":"N","author":"A","bg":"1"})", "missing field `panel` at line 1 column 1"},
        {R"({"name":"N","author":"A","bgId":5,)" + colours + "}",
         "invalid type: integer `5`, expected a string at line 1 column 33"},
        {R"({"name":"N","name":"N"})", "duplicate field `name` at line 1 column 13"},
        {R"("theme")", "invalid type: string \"theme\", expected struct UserTheme at line 1 column 1"},
    };
    // A successful read is written back and compared as text, and a failed one compares its error.
    // One expected string per case covers both outcomes.
    for (const auto& c : cases) {
        auto r = json::read_text(c.input, read_user_theme);
        const std::string got = r ? json::written([&](json::Writer& w) { write_user_theme(*r, w); }) : r.error();
        EXPECT_EQ(got, c.expected) << c.input;
    }
}

TEST(StoreRecords, SkinBgRefAuthStateForms) {
    // In the object form, skin's file may be left out and reads as nullopt. The positional form
    // needs both elements, and null stands for no file.
    EXPECT_EQ(json::read_text(R"({"model":"slim"})", read_skin).value(), (Skin{"slim", std::nullopt}));
    EXPECT_EQ(json::read_text(R"({"file":"s.png","model":"default"})", read_skin).value(), (Skin{"default", "s.png"}));
    EXPECT_EQ(json::read_text(R"(["slim",null])", read_skin).value(), (Skin{"slim", std::nullopt}));
    EXPECT_EQ(json::read_text(R"(["slim"])", read_skin).error(),
              "invalid length 1, expected struct Skin with 2 elements at line 1 column 1");
    EXPECT_EQ(json::read_text(R"({"file":"x"})", read_skin).error(), "missing field `model` at line 1 column 1");

    // BgRef's file is a plain string, so null is refused in it, unlike skin's file.
    EXPECT_EQ(json::read_text(R"({"id":"i","name":"n","file":"f"})", read_bg_ref).value(), (BgRef{"i", "n", "f"}));
    EXPECT_EQ(json::read_text(R"(["i","n","f"])", read_bg_ref).value(), (BgRef{"i", "n", "f"}));
    EXPECT_EQ(json::read_text(R"({"id":"i","name":"n","file":null})", read_bg_ref).error(),
              "invalid type: null, expected a string at line 1 column 29");

    // In the object form AuthState's members may come in any order. The positional order is token,
    // nick, uuid, which is also the order the writer uses.
    EXPECT_EQ(json::read_text(R"({"uuid":"u","token":"t","nick":"n"})", read_auth_state).value(), (AuthState{"t", "n", "u"}));
    EXPECT_EQ(json::read_text(R"(["t","n","u"])", read_auth_state).value(), (AuthState{"t", "n", "u"}));
    EXPECT_EQ(json::read_text(R"(["t","n"])", read_auth_state).error(),
              "invalid length 2, expected struct AuthState with 3 elements at line 1 column 1");
    EXPECT_EQ(json::read_text(R"({"token":"t","nick":"n"})", read_auth_state).error(), "missing field `uuid` at line 1 column 1");

    // Writes straight into a string through a Writer to show that no auth is written as the JSON
    // literal null.
    std::string out;
    json::Writer w(out);
    write_auth_state(std::nullopt, w);
    EXPECT_EQ(out, "null");
    // The quote inside nick must come out escaped, and the members in the order token, nick, uuid.
    EXPECT_EQ(json::written([](json::Writer& wr) { write_auth_state(AuthState{"t", "n\"", "u"}, wr); }),
              R"({"token":"t","nick":"n\"","uuid":"u"})");
}

// Only nickname is required. Each member left out takes the reader's default, and members not set
// here stay as a default-constructed Settings has them.
TEST(StoreRecords, SettingsDefaultsForMissingMembers) {
    auto s = json::read_text(R"({"nickname":"p"})", read_settings).value();
    Settings expected;
    expected.nickname = "p";
    expected.authUrl = "https://velkoran.net";
    expected.backgroundId = "b:space.png";
    expected.scene = "heli";
    expected.memoryMb = default_memory_mb();
    expected.resolutionW = 1920;
    expected.resolutionH = 1080;
    expected.serverAddress = "play.velkoran.net";
    expected.autoJoin = true;
    EXPECT_EQ(s, expected);
}

// Settings in the positional form follow the member order shown in the compact text further down.
TEST(StoreRecords, SettingsPositionalForm) {
    // Six members are the least: javaPath (the sixth) has no default.
    auto six = json::read_text(R"(["p","https://velkoran.net/x","u:a.png","",null,"/usr/bin/java"])", read_settings);
    ASSERT_TRUE(six) << six.error();
    EXPECT_EQ(six->authUrl, "https://velkoran.net/x");
    // The reader does not normalise: an empty scene stays empty here, although normalize_settings
    // would set it to heli.
    EXPECT_EQ(six->scene, "");
    EXPECT_EQ(six->javaPath, std::optional<std::string>("/usr/bin/java"));
    // Members past the sixth that are not given take the same defaults as in the object form.
    EXPECT_EQ(six->resolutionW, 1920u);
    EXPECT_TRUE(six->autoJoin);

    auto all = json::read_text(
        R"(["p","a","b","c",null,null,1,"j",2,3,true,"s",false,true,"/g"])", read_settings);
    ASSERT_TRUE(all) << all.error();
    // A full positional read writes back in the object form, with members in the same order as the
    // array.
    EXPECT_EQ(compact_settings(*all),
              R"({"nickname":"p","authUrl":"a","backgroundId":"b","scene":"c","userTheme":null,"javaPath":null,"memoryMb":1,"jvmArgs":"j","resolutionW":2,"resolutionH":3,"fullscreen":true,"serverAddress":"s","autoJoin":false,"closeOnPlay":true,"gameDir":"/g"})");

    // The message counts all 15 members even though six are the fewest accepted.
    EXPECT_EQ(json::read_text(R"(["p","a","b","c",null])", read_settings).error(),
              "invalid length 5, expected struct Settings with 15 elements at line 1 column 1");
    EXPECT_EQ(json::read_text(R"(["p"])", read_settings).error(),
              "invalid length 1, expected struct Settings with 15 elements at line 1 column 1");
    // A sixteenth element is reported as trailing characters where it starts.
    EXPECT_EQ(json::read_text(R"(["p","a","b","c",null,null,1,"j",2,3,true,"s",false,true,"/g",0])", read_settings).error(),
              "trailing characters at line 1 column 63");
}

// Numbers must be plain integers in the u32 range. Strings, fractions, exponent forms (1e3 is
// reported as 1000.0), negatives and 2^32 are all refused. Each column points at the start of the
// bad value.
TEST(StoreRecords, SettingsFailures) {
    struct Case {
        std::string input, expected;
    };
    const std::vector<Case> cases = {
        {R"({})", "missing field `nickname` at line 1 column 1"},
        {R"({"nickname":null})", "invalid type: null, expected a string at line 1 column 13"},
        {R"({"nickname":"p","memoryMb":"4096"})", "invalid type: string \"4096\", expected u32 at line 1 column 28"},
        {R"({"nickname":"p","memoryMb":4096.5})", "invalid type: floating point `4096.5`, expected u32 at line 1 column 28"},
        {R"({"nickname":"p","memoryMb":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 28"},
        {R"({"nickname":"p","resolutionW":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 31"},
        {R"({"nickname":"p","resolutionH":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
        {R"({"nickname":"p","fullscreen":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 30"},
        {R"({"nickname":"p","nickname":"q"})", "duplicate field `nickname` at line 1 column 17"},
        {R"({"nickname":"p","userTheme":{"name":"n"}})", "missing field `author` at line 1 column 29"},
        {R"({"nickname":"p","userTheme":[]})",
         "invalid length 0, expected struct UserTheme with 15 elements at line 1 column 29"},
        {R"({"nickname":"p","gameDir":false})", "invalid type: boolean `false`, expected a string at line 1 column 27"},
    };
    for (const auto& c : cases) {
        auto r = json::read_text(c.input, read_settings);
        // Success is shown as "read" so that an unexpected acceptance fails with a readable value.
        EXPECT_EQ(r ? std::string("read") : r.error(), c.expected) << c.input;
    }
}

TEST(StoreRecords, StoreShapeForms) {
    // Only settings is required. The missing members become no skin, no backgrounds, lastVersion
    // "1.21.1", lastServer "create" and no auth.
    auto minimal = json::read_text(R"({"settings":{"nickname":"p"}})", read_store_shape);
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(minimal->skin, std::nullopt);
    EXPECT_TRUE(minimal->backgrounds.empty());
    EXPECT_EQ(minimal->lastVersion, "1.21.1");
    EXPECT_EQ(minimal->lastServer, "create");
    EXPECT_EQ(minimal->auth, std::nullopt);

    // A six-element positional store, whose settings are themselves the shortest positional form.
    auto positional = json::read_text(
        R"([["p","a","b","c",null,null],["slim",null],[["i","n","f"]],"1.20","s1",["t","n","u"]])", read_store_shape);
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(positional->skin, (Skin{"slim", std::nullopt}));
    EXPECT_EQ(positional->backgrounds, (std::vector<BgRef>{{"i", "n", "f"}}));
    EXPECT_EQ(positional->lastVersion, "1.20");
    EXPECT_EQ(positional->lastServer, "s1");
    EXPECT_EQ(positional->auth, (AuthState{"t", "n", "u"}));

    struct Case {
        std::string input, expected;
    };
    // backgrounds may be left out but not given as null. skin and auth, unlike backgrounds, are
    // written as null when absent.
    const std::vector<Case> cases = {
        {R"({})", "missing field `settings` at line 1 column 1"},
        {R"({"settings":{"nickname":"p"},"backgrounds":null})",
         "invalid type: null, expected a sequence at line 1 column 44"},
        {R"({"settings":{"nickname":"p"},"skin":{"model":1}})",
         "invalid type: integer `1`, expected a string at line 1 column 46"},
        {R"({"settings":{"nickname":"p"},"lastServer":"a","lastServer":"b"})",
         "duplicate field `lastServer` at line 1 column 47"},
        {R"([["p","a","b","c",null,null],null])",
         "invalid length 2, expected struct StoreShape with 6 elements at line 1 column 1"},
        {R"([["p","a","b","c",null,null],null,[],"v","s",null,0])", "trailing characters at line 1 column 51"},
        {R"({"settings":{"nickname":"p"}} x)", "trailing characters at line 1 column 31"},
    };
    for (const auto& c : cases) {
        auto r = json::read_text(c.input, read_store_shape);
        EXPECT_EQ(r ? std::string("read") : r.error(), c.expected) << c.input;
    }
}

// ---------------------------------------------------------------------------------------------
// Defaults and repair

TEST(StoreDefaults, MemoryThresholds) {
    // Each pair is a total and the default it gives. Below 16384 the default is 4096, from 16384
    // to 32767 it is 6144, and from 32768 up to the u32 maximum it is 8192. For example, 16383
    // gives 4096 and 16384 gives 6144.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
        {0, 4096}, {8000, 4096}, {16383, 4096}, {16384, 6144}, {32767, 6144}, {32768, 8192}, {4294967295u, 8192}};
    for (const auto& [total, mb] : cases) EXPECT_EQ(default_memory_mb_for(total), mb) << total;
    EXPECT_EQ(default_last_version(), "1.21.1");
    EXPECT_EQ(default_last_server(), "create");
}

TEST(StoreDefaults, AuthUrlMustBeTheSite) {
    // Accepted: blanks around the URL, an upper-case scheme and host, and any path after the
    // site's host. Refused: a host that only starts with the site's name, a user-info part before
    // another host, a shorter or longer host, plain http, the site's URL placed inside a path, and
    // the empty string.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://velkoran.net", true},
        {"  HTTPS://VELKORAN.NET  ", true},
        {"https://velkoran.net/", true},
        {"https://velkoran.net/api/v2", true},
        {"https://velkoran.net.evil.example", false},
        {"https://velkoran.net@evil.example", false},
        {"https://velkoran.network", false},
        {"https://velkoran.ne", false},
        {"http://velkoran.net", false},
        {"https://evil.example/https://velkoran.net", false},
        {"", false},
    };
    for (const auto& [url, ok] : cases) EXPECT_EQ(auth_url_allowed(url), ok) << url;
}

TEST(StoreDefaults, NormalizeSettings) {
    struct Case {
        // Each case edits a copy of the base record, applies the same kind of edit to the expected
        // copy, and then compares them after normalize_settings.
        const char* what;
        void (*change)(Settings&);
        void (*expect)(Settings&);
    };
    const std::vector<Case> cases = {
        {"memory 0", [](Settings& s) { s.memoryMb = 0; }, [](Settings& s) { s.memoryMb = default_memory_mb(); }},
        {"memory kept", [](Settings& s) { s.memoryMb = 1; }, [](Settings& s) { s.memoryMb = 1; }},
        {"width 0", [](Settings& s) { s.resolutionW = 0; }, [](Settings& s) { s.resolutionW = 1920; }},
        {"height 0", [](Settings& s) { s.resolutionH = 0; }, [](Settings& s) { s.resolutionH = 1080; }},
        {"server blank", [](Settings& s) { s.serverAddress = " \t\xC2\xA0"; },
         [](Settings& s) { s.serverAddress = "play.velkoran.net"; }},
        {"server kept with blanks", [](Settings& s) { s.serverAddress = " mc.example "; },
         [](Settings& s) { s.serverAddress = " mc.example "; }},
        {"authUrl kept as written", [](Settings& s) { s.authUrl = " HTTPS://Velkoran.net "; },
         [](Settings& s) { s.authUrl = " HTTPS://Velkoran.net "; }},
        {"authUrl other host", [](Settings& s) { s.authUrl = "https://evil.example"; },
         [](Settings& s) { s.authUrl = "https://velkoran.net"; }},
        {"authUrl longer host", [](Settings& s) { s.authUrl = "https://velkoran.net.evil.example"; },
         [](Settings& s) { s.authUrl = "https://velkoran.net"; }},
        {"authUrl empty", [](Settings& s) { s.authUrl = ""; }, [](Settings& s) { s.authUrl = "https://velkoran.net"; }},
        {"scene empty", [](Settings& s) { s.scene = ""; }, [](Settings& s) { s.scene = "heli"; }},
        {"scene of a space kept", [](Settings& s) { s.scene = " "; }, [](Settings& s) { s.scene = " "; }},
        {"backgroundId never repaired", [](Settings& s) { s.backgroundId = ""; }, [](Settings& s) { s.backgroundId = ""; }},
        {"nickname never repaired", [](Settings& s) { s.nickname = " "; }, [](Settings& s) { s.nickname = " "; }},
    };
    for (const auto& c : cases) {
        // memoryMb 3000 is none of the three defaults, so the "memory kept" case shows that a
        // non-zero value is left alone.
        Settings base = json::read_text(R"({"nickname":"p","memoryMb":3000})", read_settings).value();
        Settings got = base, expected = base;
        c.change(got);
        c.expect(expected);
        normalize_settings(got);
        EXPECT_EQ(got, expected) << c.what;
    }
}

// ---------------------------------------------------------------------------------------------
// launcher.json

TEST(StoreFile, SavedTextIsTheGoldenFile) {
    TempDir dir;
    // The nested folder does not exist yet, so save_store must create the missing parent folder.
    const fs::path file = dir / "nested" / "launcher.json";
    ASSERT_TRUE(save_store(file, full_store()));
    EXPECT_EQ(read_file(file).value(), fixture("launcher.json"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Only the permission bits are compared. The saved file must be readable and writable by its
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // And it loads back as the same record.
    EXPECT_EQ(load_store_file(file), full_store());
}

TEST(StoreFile, EmptyStoreText) {
    StoreShape s;
    // A default-constructed store shows the file layout: two-space indent, members in a fixed
    // order, null for absent optionals, [] for no backgrounds, and no newline at the end.
    EXPECT_EQ(store_file_text(s), "{\n"
                                  "  \"settings\": {\n"
                                  "    \"nickname\": \"\",\n"
                                  "    \"authUrl\": \"\",\n"
                                  "    \"backgroundId\": \"\",\n"
                                  "    \"scene\": \"\",\n"
                                  "    \"userTheme\": null,\n"
                                  "    \"javaPath\": null,\n"
                                  "    \"memoryMb\": 0,\n"
                                  "    \"jvmArgs\": \"\",\n"
                                  "    \"resolutionW\": 0,\n"
                                  "    \"resolutionH\": 0,\n"
                                  "    \"fullscreen\": false,\n"
                                  "    \"serverAddress\": \"\",\n"
                                  "    \"autoJoin\": false,\n"
                                  "    \"closeOnPlay\": false,\n"
                                  "    \"gameDir\": null\n"
                                  "  },\n"
                                  "  \"skin\": null,\n"
                                  "  \"backgrounds\": [],\n"
                                  "  \"lastVersion\": \"\",\n"
                                  "  \"lastServer\": \"\",\n"
                                  "  \"auth\": null\n"
                                  "}");
}

TEST(StoreFile, LoadGivesTheRepairedEmptyStoreForBadFiles) {
    // This matches App::load_default, the record expected for any file that cannot be read.
    StoreShape empty;
    empty.lastVersion = "1.21.1";
    normalize_settings(empty.settings);
    // Each text is refused as a whole, including valid JSON followed by a NUL byte, invalid UTF-8
    // in a string, and a repeated member. No part of such a file is taken.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty object", "{}"},
        {"no nickname", R"({"settings":{}})"},
        {"null backgrounds", R"({"settings":{"nickname":"p"},"backgrounds":null})"},
        {"member twice", R"({"settings":{"nickname":"p"},"settings":{"nickname":"q"}})"},
        {"text after", R"({"settings":{"nickname":"p"}} {})"},
        {"not UTF-8", "{\"settings\":{\"nickname\":\"p\xff\"}}"},
        {"theme without a colour", R"({"settings":{"nickname":"p","userTheme":{"name":"n","author":"a"}}})"},
        {"not JSON", "settings = 1"},
        {"NUL after", std::string(R"({"settings":{"nickname":"p"}})") + '\0'},
        {"NUL and a value after", std::string(R"({"settings":{"nickname":"p"}})") + '\0' + "{}"},
    };
    for (const auto& [what, text] : cases) {
        TempDir dir;
        const fs::path file = dir / "launcher.json";
        // A new TempDir per case keeps each file apart from the others.
        ASSERT_TRUE(write_file_atomic(file, text, 0600));
        EXPECT_EQ(load_store_file(file), empty) << what;
        // Loading never rewrites or repairs the file on disk.
        EXPECT_EQ(read_file(file).value(), text) << what << ": the load writes nothing";
    }
    TempDir dir;
    // A missing file loads as the same empty record and is not created by loading.
    EXPECT_EQ(load_store_file(dir / "launcher.json"), empty);
    EXPECT_FALSE(fs::exists(dir / "launcher.json")) << "no file until the first change";
}

TEST(StoreFile, LoadFillsDefaultsAndKeepsAnEmptyLastServer) {
    TempDir dir;
    const fs::path file = dir / "launcher.json";
    ASSERT_TRUE(write_file_atomic(file,
                                  R"({"zzz":1,"settings":{"nickname":"p","other":[1]},"lastVersion":"","lastServer":""})"));
    StoreShape s = load_store_file(file);
    // An empty lastVersion is replaced by the default, while the empty lastServer is kept as
    // chosen.
    EXPECT_EQ(s.lastVersion, "1.21.1");
    EXPECT_EQ(s.lastServer, "");
    // These are the reader's defaults for missing settings members. A fresh installation instead
    // gets an empty backgroundId and autoJoin false, as FreshInstallation shows.
    EXPECT_EQ(s.settings.backgroundId, "b:space.png");
    EXPECT_TRUE(s.settings.autoJoin);
    // Members of other names are gone after the next save.
    ASSERT_TRUE(save_store(file, s));
    const std::string text = read_file(file).value();
    EXPECT_EQ(text.find("zzz"), std::string::npos);
    EXPECT_EQ(text.find("other"), std::string::npos);
}

TEST(StoreFile, FailedSaveLeavesTheEarlierFileWhole) {
    TempDir dir;
    const fs::path file = dir / "launcher.json";
    StoreShape before = full_store();
    ASSERT_TRUE(save_store(file, before));
    const std::string earlier = read_file(file).value();

    // A file size limit far below the new text makes the write fail half way.
    StoreShape after = before;
    // 64 KiB of text is far past the 4096-byte file size limit set below.
    after.settings.jvmArgs = std::string(64 * 1024, 'x');
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // SIGXFSZ is ignored so that going past RLIMIT_FSIZE makes the write fail with EFBIG instead
    // of killing the test process.
    auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit and the handler are put back straight after the one call, so the checks below and
    // later tests run under the old limit.
    Status saved = save_store(file, after);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous_handler);

    EXPECT_FALSE(saved);
    // The error carries the system's message and errno for EFBIG.
    EXPECT_EQ(saved.error(), "File too large (os error 27)");
    // The earlier file must still be whole, which shows the new text went to a separate file that
    // was never renamed over it.
    EXPECT_EQ(read_file(file).value(), earlier);
    // No temporary file is left behind.
    std::vector<std::string> names;
    // Lists the folder to check that the failed save left no temporary file next to launcher.json.
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"launcher.json"});
}

TEST(StoreFile, UnreadableFileIsKeptAsBakBeforeTheFirstSave) {
    // A good store followed by a NUL byte and more is as unreadable as a member of the wrong type.
    const std::string followed = json::written([](json::Writer& w) { write_store_shape(full_store(), w); }, true);
    // The first string needs an explicit length of 8 because it starts with a NUL, and without the
    // length the constructor would stop at that NUL and give an empty string.
    for (const std::string& other : {followed + std::string("\0{\"x\":1}", 8), followed + '\0'}) {
        App app;
        ASSERT_TRUE(write_file_atomic(app.file, other, 0600));
        // Loading through the handle gives the empty record, which the empty nickname shows.
        app.state->store.set(load_store(app.handle));
        EXPECT_EQ(app.state->store.copy().settings.nickname, "");
        ASSERT_TRUE(app_set_last_server(app.handle, *app.state, "s1"));
        // The first save must copy the unreadable file to launcher.json.bak byte for byte before
        // replacing it.
        EXPECT_EQ(read_file(app.dir / "launcher.json.bak").value(), other);
    }

    App app;
    const std::string broken = R"({"settings":{"nickname":"p","memoryMb":"lots"}})";
    ASSERT_TRUE(write_file_atomic(app.file, broken, 0600));
    app.state->store.set(load_store(app.handle));
    EXPECT_EQ(app.state->store.copy().settings.nickname, "");

    ASSERT_TRUE(app_set_last_server(app.handle, *app.state, "s1"));
    const fs::path bak = app.dir / "launcher.json.bak";
    EXPECT_EQ(read_file(bak).value(), broken);
    // After the save, launcher.json holds the new record.
    EXPECT_EQ(load_store_file(app.file).lastServer, "s1");
    struct stat st {};
    ASSERT_EQ(::stat(bak.c_str(), &st), 0);
    // The .bak must have the same owner-only mode as the store file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Only the first save keeps a copy: later ones leave the .bak alone.
    ASSERT_TRUE(write_file_atomic(bak, "kept", 0600));
    ASSERT_TRUE(app_set_last_server(app.handle, *app.state, "s2"));
    EXPECT_EQ(read_file(bak).value(), "kept");
}

TEST(StoreFile, AFifoOrAFileOverTheLimitLoadsAsUnreadableAndIsSetAsideByTheFirstSave) {
    // The record every case below must load instead of hanging or failing.
    StoreShape empty = App::load_default();
    const std::string good = store_file_text(full_store());
    struct Case {
        std::string what;
        std::function<void(const App&)> make;
        // Receives the .bak path after the save and checks that what stood at launcher.json was
        // moved there as it was.
        std::function<bool(const fs::path&)> kept;  // what launcher.json.bak must be afterwards
    };
    const std::vector<Case> cases = {
        {"fifo", [](const App& a) { ASSERT_EQ(::mkfifo(a.file.c_str(), 0600), 0); },
         [](const fs::path& bak) { return fs::is_fifo(fs::symlink_status(bak)); }},
        {"link to a fifo",
         [](const App& a) {
             ASSERT_EQ(::mkfifo((a.dir / "pipe").c_str(), 0600), 0);
             fs::create_symlink(a.dir / "pipe", a.file);
         },
         [](const fs::path& bak) { return fs::is_symlink(bak) && fs::is_fifo(fs::status(bak)); }},
        {"over the limit",
         [&](const App& a) {
             ASSERT_TRUE(write_file_atomic(a.file, good, 0600));
             fs::resize_file(a.file, STORE_FILE_SIZE_LIMIT + 1);  // the store, then zeros
         },
         [](const fs::path& bak) { return fs::file_size(bak) == STORE_FILE_SIZE_LIMIT + 1; }},
    };
    for (const auto& c : cases) {
        App app;
        c.make(app);
        std::optional<StoreShape> loaded;
        // The load and the first save run under ends_without_waiting, which is given both FIFO
        // paths. A false result means the code blocked on a FIFO.
        const bool in_time = test::ends_without_waiting(
            [&] {
                loaded = load_store(app.handle);
                app.state->store.set(*loaded);
                (void)app_set_last_server(app.handle, *app.state, "s1");
            },
            {app.dir / "pipe", app.file});
        ASSERT_TRUE(in_time) << c.what << ": waited on a FIFO";
        EXPECT_EQ(loaded, empty) << c.what;
        // The change is saved, and what stood there before is kept unread beside it.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(app.file))) << c.what;
        EXPECT_EQ(load_store_file(app.file).lastServer, "s1") << c.what;
        EXPECT_TRUE(c.kept(app.dir / "launcher.json.bak")) << c.what;
    }

    // A store padded to the limit itself still loads.
    App app;
    std::string padded = good;
    // Spaces after the JSON are valid whitespace. A file of exactly STORE_FILE_SIZE_LIMIT bytes
    // still loads, so the limit itself is allowed.
    padded.resize(STORE_FILE_SIZE_LIMIT, ' ');
    ASSERT_TRUE(write_file_atomic(app.file, padded, 0600));
    EXPECT_EQ(load_store_file(app.file), full_store());
}

TEST(StoreFile, SavesKilledHalfWayLeaveNoTemporaryFilesAfterTheNextStart) {
    TempDir dir;
    const fs::path file = dir / "launcher.json";
    StoreShape big = full_store();
    big.settings.jvmArgs = std::string(256 * 1024, 'x');  // a save long enough to be cut short
    // Saves the store once first, so launcher.json exists and is whole before any child is killed.
    ASSERT_TRUE(save_store(file, full_store()));
    for (int kill = 0; kill < 30; ++kill) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child saves the big and the normal store in turns forever. It never returns, so it
        // never runs the rest of the test and stops only when killed.
        if (child == 0) {
            for (;;) {
                (void)save_store(file, big);
                (void)save_store(file, full_store());
            }
        }
        ::usleep(static_cast<useconds_t>(2000 + kill * 400));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    // Loading here plays the next start. The file must be one of the two whole stores, and the
    // load must have removed the temporary files left by the killed saves.
    const StoreShape loaded = load_store_file(file);
    EXPECT_EQ(loaded.settings.nickname, "Стив") << "launcher.json is always whole";
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"launcher.json"});
}

TEST(StoreFile, TwoLaunchersInOneFolderNeverRemoveEachOthersSaves) {
    // One launcher saves over and over while a second one starts up again and again in the same
    // folder; the second one's sweep must leave the first one's saves in progress alone.
    TempDir dir;
    const fs::path file = dir / "launcher.json";
    ASSERT_TRUE(save_store(file, full_store()));
    const pid_t saver = ::fork();
    ASSERT_GE(saver, 0);
    // The child does 400 saves and reports through its exit code whether any failed. _exit skips
    // the test framework's exit handlers in the child.
    if (saver == 0) {
        int failed = 0;
        for (int i = 0; i < 400; ++i) failed += save_store(file, full_store()).ok() ? 0 : 1;
        ::_exit(failed > 0 ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(saver, &status, WNOHANG) == 0) (void)load_store_file(file);
    ASSERT_TRUE(WIFEXITED(status));
    // A failed save in the child would mean the parent's sweep removed a temporary file while the
    // child was still writing it.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a save failed";
    EXPECT_EQ(load_store_file(file).settings.nickname, "Стив");

    // A temporary file nobody writes any more is still swept.
    ASSERT_TRUE(write_file_atomic(dir / ".launcher.json.tmp-Left01", "half", 0600));
    (void)load_store_file(file);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"launcher.json"});
}

TEST(StoreFile, NoBakForAMissingOrGoodFile) {
    App missing;
    // A missing file loads as the empty record, and the first save must not create a .bak.
    missing.state->store.set(load_store(missing.handle));
    ASSERT_TRUE(app_set_last_server(missing.handle, *missing.state, "a"));
    EXPECT_FALSE(fs::exists(missing.dir / "launcher.json.bak"));

    App good;
    // A readable file is replaced by the first save with no .bak either.
    ASSERT_TRUE(save_store(good.file, full_store()));
    good.state->store.set(load_store(good.handle));
    ASSERT_TRUE(app_set_last_server(good.handle, *good.state, "a"));
    EXPECT_FALSE(fs::exists(good.dir / "launcher.json.bak"));
}

TEST(StoreFile, ReadOnlyFileIsLeftAloneAndTheChangeLivesInMemory) {
    App app;
    ASSERT_TRUE(save_store(app.file, app.state->store.copy()));
    const std::string earlier = app.file_text();
    // Leaves the file read-only so the save has to notice the mode; the folder itself stays
    // writable.
    ASSERT_EQ(::chmod(app.file.c_str(), 0444), 0);

    // The command still succeeds: the change is kept in memory and returned, but the file and its
    // 0444 mode stay as they were.
    auto answer = store_set_settings(app.handle, *app.state, json::parse(R"({"nickname":"new"})").value());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->nickname, "new");
    EXPECT_EQ(app.state->store.copy().settings.nickname, "new");
    EXPECT_EQ(app.file_text(), earlier);
    struct stat st {};
    ASSERT_EQ(::stat(app.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
}

TEST(StoreFile, SymlinkedFileIsWrittenThroughTheLink) {
    App app;
    const fs::path real = app.dir / "elsewhere.json";
    ASSERT_TRUE(write_file_atomic(real, "{}", 0600));
    // launcher.json is a link to a regular file elsewhere. The save must write the target and keep
    // the link in place.
    fs::create_symlink(real, app.file);
    ASSERT_TRUE(app_set_last_server(app.handle, *app.state, "s"));
    EXPECT_TRUE(fs::is_symlink(app.file));
    EXPECT_EQ(load_store_file(real).lastServer, "s");

    // A link to a file not made yet: the file is made, the link stays, nothing is kept as .bak.
    App dangling;
    const fs::path later = dangling.dir / "dotfiles" / "launcher.json";
    fs::create_directories(later.parent_path());
    // The link target is relative, so it resolves against the link's own folder, the data folder.
    // The save must create the target file there.
    fs::create_symlink(fs::path("dotfiles") / "launcher.json", dangling.file);
    dangling.state->store.set(load_store(dangling.handle));
    ASSERT_TRUE(app_set_last_server(dangling.handle, *dangling.state, "d"));
    EXPECT_TRUE(fs::is_symlink(dangling.file));
    EXPECT_EQ(load_store_file(later).lastServer, "d");
    // A missing target counts as a missing file, not an unreadable one, so no .bak is made.
    EXPECT_FALSE(fs::exists(dangling.dir / "launcher.json.bak"));
}

// ---------------------------------------------------------------------------------------------
// Store commands

TEST(StoreCommands, StoreGetAnswersTheWholeStore) {
    // The record is given at construction and no file is written, so store_get answers from
    // memory.
    App app(full_store());
    auto got = store_get(app.handle, *app.state);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, full_store());
    const std::string text = json::written([&](json::Writer& w) { write_store_shape(*got, w); });
    // The compact text must parse to the same JSON value as the pretty fixture, and it must have
    // no line breaks.
    EXPECT_EQ(json::parse(text).value(), json::parse(fixture("launcher.json")).value());
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(StoreCommands, FreshInstallation) {
    App app;
    // No file exists, so this loads the empty record that a first start sees.
    app.state->store.set(load_store(app.handle));
    const StoreShape s = store_get(app.handle, *app.state).value();
    EXPECT_EQ(s.settings.nickname, "");
    // Unlike the reader's defaults, a fresh installation starts with an empty backgroundId and
    // autoJoin false. Only the members normalize_settings repairs get defaults here.
    EXPECT_EQ(s.settings.backgroundId, "");
    EXPECT_EQ(s.settings.jvmArgs, "");
    EXPECT_FALSE(s.settings.autoJoin);
    EXPECT_EQ(s.settings.authUrl, "https://velkoran.net");
    EXPECT_EQ(s.settings.serverAddress, "play.velkoran.net");
    EXPECT_EQ(s.settings.scene, "heli");
    EXPECT_EQ(s.settings.resolutionW, 1920u);
    EXPECT_EQ(s.settings.memoryMb, default_memory_mb());
    EXPECT_EQ(s.lastVersion, "1.21.1");
    EXPECT_EQ(s.lastServer, "");
    EXPECT_EQ(s.skin, std::nullopt);
    EXPECT_TRUE(s.backgrounds.empty());
    EXPECT_EQ(s.auth, std::nullopt);
    // Loading and reading the store write nothing, so no file exists until the first change.
    EXPECT_FALSE(fs::exists(app.file));
}

TEST(StoreCommands, SetSettingsPatches) {
    // This theme has an unknown category member and no bgId. The expected theme drops category and
    // has bgId nullopt.
    const std::string theme =
        R"({"name":"N","author":"A","category":"dark","bg":"1","panel":"2","panel2":"3","line":"4","line2":"5","line3":"6","chip":"7","chipHover":"8","accent":"9","accentHover":"10","accentSoft":"11","cyan":"12"})";
    struct Case {
        std::string patch;
        void (*expect)(Settings&);  // applied to the settings before the patch
    };
    // A patch that is not an object, or has only unknown members, changes nothing. If any member
    // is refused, the whole patch is dropped, as the 2^32 case shows by losing its nickname too.
    // Accepted values then go through normalize_settings, and a repeated member takes its last
    // value.
    const std::vector<Case> cases = {
        {"{}", [](Settings&) {}},
        {"null", [](Settings&) {}},
        {"[1,2]", [](Settings&) {}},
        {"\"text\"", [](Settings&) {}},
        {"7", [](Settings&) {}},
        {R"({"unknown":1})", [](Settings&) {}},
        {R"({"memoryMb":0})", [](Settings& s) { s.memoryMb = default_memory_mb(); }},
        {R"({"memoryMb":4294967295})", [](Settings& s) { s.memoryMb = 4294967295u; }},
        {R"({"memoryMb":4294967296,"nickname":"dropped"})", [](Settings&) {}},
        {R"({"memoryMb":-1})", [](Settings&) {}},
        {R"({"memoryMb":1.5})", [](Settings&) {}},
        {R"({"memoryMb":"4096"})", [](Settings&) {}},
        {R"({"nickname":null})", [](Settings&) {}},
        {R"({"resolutionW":0})", [](Settings& s) { s.resolutionW = 1920; }},
        {R"({"serverAddress":"   "})", [](Settings& s) { s.serverAddress = "play.velkoran.net"; }},
        {R"({"authUrl":"https://other.example"})", [](Settings& s) { s.authUrl = "https://velkoran.net"; }},
        {R"({"scene":""})", [](Settings& s) { s.scene = "heli"; }},
        {R"({"backgroundId":""})", [](Settings& s) { s.backgroundId = ""; }},
        {R"({"gameDir":null})", [](Settings& s) { s.gameDir.reset(); }},
        {R"({"javaPath":"/usr/bin/java"})", [](Settings& s) { s.javaPath = "/usr/bin/java"; }},
        {R"({"userTheme":null})", [](Settings& s) { s.userTheme.reset(); }},
        {R"({"nickname":"a","nickname":"b"})", [](Settings& s) { s.nickname = "b"; }},
        {R"({"userTheme":)" + theme + "}",
         [](Settings& s) {
             UserTheme t{"N", "A", std::nullopt, "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"};
             s.userTheme = t;
         }},
        // A theme without a colour drops the whole patch, the nickname with it.
        {R"({"nickname":"x","userTheme":{"name":"N","author":"A"}})", [](Settings&) {}},
    };
    for (const auto& c : cases) {
        StoreShape start = full_store();
        App app(start);
        // Each case starts from full_store with no file on disk, so a file afterwards proves the
        // command saved.
        auto answer = store_set_settings(app.handle, *app.state, json::parse(c.patch, json::Positions::Drop).value());
        ASSERT_TRUE(answer) << c.patch;
        Settings expected = start.settings;
        c.expect(expected);
        EXPECT_EQ(*answer, expected) << c.patch;
        EXPECT_EQ(app.state->store.copy().settings, expected) << c.patch;
        // launcher.json is written in every case and equals the record.
        EXPECT_EQ(app.file_text(), store_file_text(app.state->store.copy())) << c.patch;
    }
}

TEST(StoreCommands, SetLastServerStoresTheTextUnchanged) {
    App app(full_store());
    // lastServer is stored exactly as given: an empty string is not replaced by a default, and
    // blanks are not trimmed.
    ASSERT_TRUE(app_set_last_server(app.handle, *app.state, ""));
    EXPECT_EQ(store_get(app.handle, *app.state)->lastServer, "");
    ASSERT_TRUE(app_set_last_server(app.handle, *app.state, " srv 2 "));
    EXPECT_EQ(app.state->store.copy().lastServer, " srv 2 ");
    EXPECT_EQ(load_store_file(app.file).lastServer, " srv 2 ");
}

TEST(StoreCommands, ChangeStoreSavesBeforeUnlocking) {
    App app(full_store());
    // App writes no file at start, so the file's absence inside the callback shows the save runs
    // only after the callback returns.
    change_store(app.handle, *app.state, [&](StoreShape& s) {
        s.lastVersion = "1.20.4";
        EXPECT_FALSE(fs::exists(app.file));  // written after the change, still under the lock
    });
    EXPECT_EQ(load_store_file(app.file).lastVersion, "1.20.4");
}

// ---------------------------------------------------------------------------------------------
// Bounds: whatever a command stores reads back at the next start

// A text of exactly `bytes` bytes: two-byte letters, and one ASCII letter when `bytes` is odd,
// so the bound is shown to count bytes, not characters.
std::string text_of(std::size_t bytes) {
    // For example, 5 bytes gives two letters of two bytes each and one x: five bytes but only
    // three characters. The loop stops once fewer than two bytes are left, so the text never
    // passes the requested size.
    std::string t;
    for (std::size_t i = 0; i + 2 <= bytes; i += 2) t += "ж";
    if (bytes % 2) t += 'x';
    return t;
}

TEST(StoreBounds, SettingsTextsAreTakenAtTheLimitAndRefusedOnePast) {
    // member of the patch, its text at `bytes` bytes, what the stored settings then hold
    struct Case {
        std::string member;
        std::function<json::Value(std::size_t bytes)> patch;
        std::function<std::string(const Settings&)> stored;
    };
    // Builds a patch that sets one top-level member to a text of the requested byte size.
    const auto simple = [](const std::string& key) {
        return [key](std::size_t bytes) {
            json::Value p = json::Value::object();
            p.set(key, text_of(bytes));
            return p;
        };
    };
    // authUrl must stay an allowed URL, or normalize_settings would replace it and the stored size
    // would not match. So the filler comes after the site base and is shortened by the base's
    // length.
    const std::string base = endpoints::site_base_url() + "/";
    const std::string colours = R"("bg":"1","panel":"2","panel2":"3","line":"4","line2":"5","line3":"6","chip":"7","chipHover":"8","accent":"9","accentHover":"10","accentSoft":"11")";
    const std::vector<Case> cases = {
        {"nickname", simple("nickname"), [](const Settings& s) { return s.nickname; }},
        {"authUrl",
         [&](std::size_t bytes) {
             json::Value p = json::Value::object();
             p.set("authUrl", base + text_of(bytes - base.size()));
             return p;
         },
         [](const Settings& s) { return s.authUrl; }},
        {"backgroundId", simple("backgroundId"), [](const Settings& s) { return s.backgroundId; }},
        {"scene", simple("scene"), [](const Settings& s) { return s.scene; }},
        {"javaPath", simple("javaPath"), [](const Settings& s) { return s.javaPath.value_or("<none>"); }},
        {"jvmArgs", simple("jvmArgs"), [](const Settings& s) { return s.jvmArgs; }},
        {"serverAddress", simple("serverAddress"), [](const Settings& s) { return s.serverAddress; }},
        {"gameDir", simple("gameDir"), [](const Settings& s) { return s.gameDir.value_or("<none>"); }},
        {"userTheme.cyan",
         [&](std::size_t bytes) {
             return json::parse(R"({"userTheme":{"name":"N","author":"A",)" + colours + R"(,"cyan":")" +
                                text_of(bytes) + "\"}}")
                 .value();
         },
         [](const Settings& s) { return s.userTheme ? s.userTheme->cyan : "<none>"; }},
        {"userTheme.bgId",
         [&](std::size_t bytes) {
             return json::parse(R"({"userTheme":{"name":"N","author":"A","bgId":")" + text_of(bytes) + "\"," +
                                colours + R"(,"cyan":"12"}})")
                 .value();
         },
         [](const Settings& s) { return s.userTheme ? s.userTheme->bgId.value_or("<none>") : "<none>"; }},
    };
    for (const auto& c : cases) {
        App app(full_store());
        ASSERT_TRUE(save_store(app.file, full_store()));
        const std::string before = app.file_text();

        // One byte past the limit is refused with text_too_long naming the member. Neither the
        // record nor the file takes any part of the patch.
        auto past = store_set_settings(app.handle, *app.state, c.patch(STORE_TEXT_LIMIT + 1));
        ASSERT_FALSE(past) << c.member;
        EXPECT_EQ(past.error(), "Слишком длинное поле `" + c.member + "`: больше 65536 байт");
        EXPECT_EQ(past.error(), text_too_long(c.member));
        EXPECT_EQ(app.state->store.copy(), full_store()) << c.member << ": nothing of the patch is kept";
        EXPECT_EQ(load_store_file(app.file), full_store()) << c.member;

        // Exactly the limit is accepted and stored at its full size, and the saved file reads back
        // as the same record.
        auto at = store_set_settings(app.handle, *app.state, c.patch(STORE_TEXT_LIMIT));
        ASSERT_TRUE(at) << c.member << ": " << at.error();
        EXPECT_EQ(c.stored(*at).size(), STORE_TEXT_LIMIT) << c.member;
        // The next start reads what was stored.
        EXPECT_EQ(load_store_file(app.file), app.state->store.copy()) << c.member;
        EXPECT_NE(app.file_text(), before) << c.member;
    }

    App app(full_store());
    // lastServer is measured under the member name "id". It is refused before anything is written:
    // the file still does not exist afterwards.
    auto past = app_set_last_server(app.handle, *app.state, text_of(STORE_TEXT_LIMIT + 1));
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), text_too_long("id"));
    EXPECT_FALSE(fs::exists(app.file));
    ASSERT_TRUE(app_set_last_server(app.handle, *app.state, text_of(STORE_TEXT_LIMIT)));
    EXPECT_EQ(load_store_file(app.file).lastServer, text_of(STORE_TEXT_LIMIT));
}

TEST(StoreBounds, ATextKeptFromAnEarlierFileNeverStopsAnotherChange) {
    // An earlier version stored texts of any length; such a store still loads and changes.
    StoreShape old = full_store();
    // These texts are several times the limit, as a store written without the bound could hold.
    old.settings.jvmArgs = std::string(STORE_TEXT_LIMIT * 4, 'j');
    old.settings.userTheme->name = std::string(STORE_TEXT_LIMIT * 2, 'n');
    App app(old);
    ASSERT_TRUE(save_store(app.file, old));
    app.state->store.set(load_store(app.handle));
    ASSERT_EQ(app.state->store.copy(), old);

    // The page sends back the whole settings it holds, long texts included.
    json::Value patch = json::parse(compact_settings(old.settings)).value();
    patch.set("memoryMb", 8192);
    auto answer = store_set_settings(app.handle, *app.state, patch);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->memoryMb, 8192u);
    EXPECT_EQ(answer->jvmArgs, old.settings.jvmArgs);

    // Only a text the patch changes is measured.
    auto longer = store_set_settings(app.handle, *app.state,
                                     json::parse(R"({"jvmArgs":")" + std::string(STORE_TEXT_LIMIT + 1, 'k') + "\"}").value());
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error(), text_too_long("jvmArgs"));
    EXPECT_EQ(load_store_file(app.file).settings.memoryMb, 8192u);
    EXPECT_EQ(load_store_file(app.file).settings.jvmArgs, old.settings.jvmArgs);
}

TEST(StoreBounds, AChangeThatWouldPassTheFileLimitIsNotMade) {
    // A store from a file the commands did not build: a list of backgrounds that takes the file
    // to exactly STORE_FILE_SIZE_LIMIT bytes.
    StoreShape big = full_store();
    // lastServer is set empty so that setting it to "x" later adds exactly one byte.
    big.lastServer = "";
    big.backgrounds.push_back({"u:big.png", "", "/big.png"});
    // The name is filled with single-byte characters that need no escaping, so each one adds one
    // byte to the file. Filling it with the limit minus the current size brings the text to
    // exactly the limit.
    big.backgrounds.back().name.assign(STORE_FILE_SIZE_LIMIT - store_file_text(big).size(), 'b');
    ASSERT_EQ(store_file_text(big).size(), STORE_FILE_SIZE_LIMIT);

    App app(big);
    ASSERT_TRUE(save_store(app.file, big));
    app.state->store.set(load_store(app.handle));
    ASSERT_EQ(app.state->store.copy(), big) << "a file of exactly the limit loads";

    // A change that keeps the file at the limit is made; one byte more is not.
    ASSERT_TRUE(app_set_last_server(app.handle, *app.state, ""));
    const std::string at_limit = app.file_text();
    // One more byte would pass the limit. The command is refused with kStoreTooLarge, and both the
    // record and the file stay as they were.
    auto past = app_set_last_server(app.handle, *app.state, "x");
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), kStoreTooLarge);
    EXPECT_EQ(app.state->store.copy(), big) << "the record stays as the file has it";
    EXPECT_TRUE(app.file_text() == at_limit);
    // Adding one byte to the nickname is refused the same way, through the settings command.
    auto settings = store_set_settings(app.handle, *app.state, json::parse(R"({"nickname":"Стив!"})").value());
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error(), kStoreTooLarge);
    EXPECT_EQ(app.state->store.copy(), big);

    // Shrinking it is always taken.
    ASSERT_TRUE(store_set_settings(app.handle, *app.state, json::parse(R"({"nickname":""})").value()));
    EXPECT_EQ(load_store_file(app.file), app.state->store.copy());

    // save_store itself never writes a text the next start would not read.
    StoreShape over = big;
    over.lastServer = "x";
    const std::string on_disk = app.file_text();
    // Called directly, save_store also refuses a text over the limit, giving the EFBIG message and
    // leaving the old file untouched.
    Status saved = save_store(app.file, over);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "File too large (os error 27)");
    EXPECT_TRUE(app.file_text() == on_disk);
}

// Every text a command takes, at the limit, with every byte written as "\u0001".
std::string longest(char c = '\x01') { return std::string(STORE_TEXT_LIMIT, c); }

// Every one of the theme's 15 members, bgId included, gets the same longest text.
UserTheme longest_theme(char c) {
    const std::string t = longest(c);
    return UserTheme{t, t, t, t, t, t, t, t, t, t, t, t, t, t, t};
}

TEST(StoreBounds, TheLargestStoreTheCommandsBuildReadsBackAfterARestartAndInASecondLauncher) {
    // Points the site's base URL at a local loopback server, so auth_login reaches it and authUrl
    // values built on its origin are allowed.
    test::ScopedEndpoints scope;
    test::LoopbackServer site;
    scope.values().site_base_url = site.origin();
    App app;
    app.state->store.set(load_store(app.handle));  // a fresh installation

    // The site's answer is input as well: the longest session the store takes.
    const std::string escaped = [] {
        std::string e;
        for (std::size_t i = 0; i < STORE_TEXT_LIMIT; ++i) e += "\\u0001";
        return e;
    }();
    site.route("POST", "/api/auth/login",
               test::Reply::json(R"({"ok":true,"token":")" + escaped + R"(","nick":")" + escaped + R"(","uuid":")" +
                                 escaped + "\"}"));
    auto signed_in = auth_login(app.handle, *app.state, "p", "secret");
    ASSERT_TRUE(signed_in);
    ASSERT_TRUE(signed_in->ok) << signed_in->error.value_or("");

    json::Value patch = json::Value::object();
    // Sets every plain text setting to the longest text. Each byte will be written as a six-byte
    // escape.
    for (const char* key : {"nickname", "backgroundId", "scene", "javaPath", "jvmArgs", "serverAddress", "gameDir"})
        patch.set(key, longest());
    const std::string base = site.origin() + "/";
    // Only the filler after the loopback origin is escaped, and the whole URL stays at the limit.
    patch.set("authUrl", base + std::string(STORE_TEXT_LIMIT - base.size(), '\x01'));
    ASSERT_TRUE(store_set_settings(app.handle, *app.state, patch));
    // After this the theme's bgId also ends up as the settings' backgroundId, which the second
    // launcher's check at the end relies on.
    ASSERT_TRUE(theme_set(app.handle, *app.state, longest_theme('\x01')));
    ASSERT_TRUE(app_set_last_server(app.handle, *app.state, longest()));
    ASSERT_TRUE(change_store(app.handle, *app.state, [](StoreShape& s) {
        s.skin = Skin{"default", "skin-18446744073709551615.png"};  // the longest choice skin_set makes
    }));

    const StoreShape built = app.state->store.copy();
    const std::uint64_t size = fs::file_size(app.file);
    // The bound counts 27 texts at the limit: 3 from auth, 7 plain settings, authUrl, 15 theme
    // members and lastServer, each byte written in six bytes. The plain base part of authUrl is
    // taken off the bound.
    EXPECT_GT(size, 27 * 6 * STORE_TEXT_LIMIT - 6 * base.size()) << "every text at its longest";
    EXPECT_LE(size, LARGEST_COMMAND_STORE);
    // Any store the commands can build fits under the file limit, so a restart can always read it.
    EXPECT_LE(LARGEST_COMMAND_STORE, STORE_FILE_SIZE_LIMIT);
    // The next start reads it all back.
    EXPECT_EQ(load_store(app.handle), built);

    // A second launcher in the same folder loads that store, changes the theme and the server
    // entry to other texts of the same length and saves; the first one's next start reads that.
    site.stop();
    const pid_t second = ::fork();
    ASSERT_GE(second, 0);
    // The child is a second launcher on the same folder. It loads, checks it sees the built store,
    // and saves the theme and lastServer with different texts of the same length. Its exit code
    // reports the result.
    if (second == 0) {
        FakeAppHandle other(app.dir.path());
        const auto state = std::make_shared<AppState>(load_store(other));
        other.set_state(state);
        const bool ok = state->store.copy() == built && theme_set(other, *state, longest_theme('\x02')) &&
                        app_set_last_server(other, *state, longest('\x02'));
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(second, &status, 0), second);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    StoreShape expected = built;
    expected.settings.userTheme = longest_theme('\x02');
    // The expected store has the new theme's bgId as backgroundId, the value the child's theme
    // change leaves in the settings.
    expected.settings.backgroundId = longest('\x02');
    expected.lastServer = longest('\x02');
    EXPECT_EQ(load_store(app.handle), expected);
    // No .bak appears, because every file written along the way was readable.
    EXPECT_FALSE(fs::exists(app.dir / "launcher.json.bak"));
}

}  // namespace
}  // namespace vk
