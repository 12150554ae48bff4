/*
 * Tests the launcher's update service and the commands built on it. check_update fetches the
 * version description from the CDN and reports whether it is newer. install_update refuses while a
 * game runs, then checks the description, the download URL, the SHA-256 digest, the download size
 * and the digest match, in that order. When all checks pass, it writes the new program and a bash
 * script into a fresh private temp folder, starts the script and sets the app's exit code. The
 * UpdateTest fixture points the endpoints at loopback servers and keeps an old program file.
 * expect_untouched states what every failure must leave alone.
 */
#include "services/update.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "common/files.h"
#include "common/hash.h"
#include "fake_app_handle.h"
#include "loopback_world.h"
#include "quiet_window.h"
#include "services/app_state.h"
#include "shell/dispatcher.h"
#include "shell/update_commands.h"
#include "waiting.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using shell::install_update;
using shell::UpdateInstallSetup;
using test::FakeAppHandle;
using test::LoopbackServer;
using test::Reply;
using test::TempDir;
using test::eventually;

// Serialises an UpdateStatus the way the update_check command answers it.
std::string status_text(const UpdateStatus& s) {
    return json::written([&](json::Writer& w) { write_update_status(s, w); });
}

// Uses lstat, so a symlink's own mode is read. If the call fails, st stays zeroed and the result
// is 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
    return st.st_mode & 07777;
}

// Parts are compared as numbers from the left, with a missing part counting as zero, so "1.5"
// equals "1.5.0". A part that is not only ASCII digits, or that overflows 64 bits, is skipped. So
// "1..6" reads as 1.6 and is newer. "1.5.99999999999999999999" reads as 1.5 and is not newer.
// "18446744073709551616.9" reads as 9 and is newer.
TEST(UpdateVersions, NumbersComparedFromTheLeft) {
    struct Case {
        std::string remote;
        bool newer;
    };
    const std::vector<Case> cases = {
        {"1.5.4", false}, {"1.5.4.1", true}, {"1.6", true},         {"2", true},
        {"1.5.10", true}, {"1.5", false},    {"1.5.4-beta", false}, {"ver2.0", false},
        {"1.5.4.0", false}, {"1..6", true},  {"", false},           {"18446744073709551616.9", true},
        {"0.9.99", false}, {" 2.0", false},  {"1.5.5 ", false},
        // A part with a sign or digits of another script is no number; leading zeros are.
        {"+2", false}, {"-2", false}, {"1.5.+5", false}, {"1.5.-5", false},
        {"1.5.\xd9\xa5", false}, {"1.5.\xef\xbc\x95", false}, {"1.5.0000000000000000000000005", true},
        {"1.5.99999999999999999999", false}, {"1.5.18446744073709551615", true},
    };
    // Each remote version is judged against the fixed "1.5.4", not against the running version.
    for (const auto& c : cases) EXPECT_EQ(compare_versions(c.remote, "1.5.4") > 0, c.newer) << c.remote;
    EXPECT_EQ(compare_versions("1.5", "1.5.0"), 0);
    EXPECT_LT(compare_versions("1.4.99", "1.5"), 0);

    std::size_t pos = 0;
    std::vector<std::uint64_t> got;
    while (auto n = next_version_number("x.1..02.3b.18446744073709551615.4", pos)) got.push_back(*n);
    EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 2, 18446744073709551615ull, 4}));
}

// Letter case alone does not make digests differ. A 63-character pair never matches, and neither
// does a pair whose last letter differs.
TEST(UpdateVersions, HexEqualIgnoresOnlyLetterCase) {
    const std::string lower(64, 'a');
    EXPECT_TRUE(hex_equal_ignore_case(lower, std::string(64, 'A')));
    EXPECT_TRUE(hex_equal_ignore_case(lower, std::string(64, 'a') + "ff"));
    EXPECT_FALSE(hex_equal_ignore_case(lower, std::string(63, 'a')));
    EXPECT_FALSE(hex_equal_ignore_case(std::string(63, 'a'), std::string(63, 'a')));
    EXPECT_FALSE(hex_equal_ignore_case(lower, std::string(63, 'a') + "b"));
}

// The CDN on plain loopback HTTP, the update files on loopback HTTPS under the test CA, the
// site's domain "127.0.0.1" so that loopback download addresses are trusted.
class UpdateTest : public ::testing::Test {
protected:
    UpdateTest() {
        scope.values().cdn_base_url = cdn.origin();
        scope.values().site_domain = "127.0.0.1";
        scope.values().extra_ca_file = test::test_ca_file().string();
        state = std::make_shared<AppState>(StoreShape{});
        app.set_state(state);
        fs::create_directories(dir / "app");
        fs::create_directories(dir / "tmp");
        EXPECT_TRUE(write_file_atomic(program, "old program", 0755).ok());
    }

    // Serves the given text as the update description at the path that check_update requests.
    void describe(const std::string& json_text) { cdn.route("GET", "/launcher/version.json", Reply::json(json_text)); }
    // The default version, 1.6.0, is newer than the running one in these tests; the notes and the
    // digest are passed through as given.
    void offer(const std::string& url, const std::string& sha256, const std::string& version = "1.6.0") {
        json::Value v = json::Value::object();
        v.set("version", version);
        v.set("url", url);
        v.set("notes", "Новое");
        v.set("sha256", sha256);
        describe(v.dump());
    }
    // sleep_seconds "0" makes the script skip the two-second wait that the default script has. The
    // shell is left at its default, bash.
    UpdateInstallSetup setup() const {
        UpdateInstallSetup s;
        s.program = program;
        s.temp_root = dir / "tmp";
        s.sleep_seconds = "0";
        return s;
    }
    Status install() { return install_update(app, *state, setup()); }
    // A failed installation leaves everything as it was.
    void expect_untouched() {
        EXPECT_FALSE(app.exit_code.has_value());
        EXPECT_EQ(read_file(program).value(), "old program");
        EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    }

    // Members are built in declaration order: `program` and `app` use `dir`, so `dir` must be
    // declared before them.
    test::ScopedEndpoints scope;
    LoopbackServer cdn;
    LoopbackServer files{LoopbackServer::Scheme::https};
    TempDir dir;
    fs::path program = dir / "app" / "velkoran-launcher";
    FakeAppHandle app{dir / "data"};
    std::shared_ptr<AppState> state;
};

// An unknown member, "extra", is ignored, and missing notes and sha256 come back as empty texts.
// The request is a single GET without a User-Agent header.
TEST_F(UpdateTest, CheckReadsTheDescription) {
    const std::string now(kAppVersion);
    describe(R"({"version":")" + now + R"(","url":"https://cdn.example/l","extra":[1]})");
    auto same = check_update();
    ASSERT_TRUE(same.ok()) << same.error();
    EXPECT_EQ(status_text(*same), R"({"available":false,"current":")" + now + R"(","info":{"version":")" + now +
                                      R"(","url":"https://cdn.example/l","notes":"","sha256":""}})");
    auto sent = cdn.requests_for("/launcher/version.json");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_FALSE(sent[0].header("User-Agent").has_value());

    // Members can come in any order. Version 1.5.10 is reported as available.
    describe(R"({"sha256":"AB","notes":"Исправления","url":"u","version":"1.5.10"})");
    auto newer = check_update();
    ASSERT_TRUE(newer.ok()) << newer.error();
    EXPECT_EQ(status_text(*newer),
              R"({"available":true,"current":")" + now +
                  R"(","info":{"version":"1.5.10","url":"u","notes":"Исправления","sha256":"AB"}})");
}

// A null notes value, a numeric version, a missing url, a duplicate key, a non-object or an HTML
// page all give the same decoding text. HTTP errors name the status. A body with no end is cut at
// 64 MiB.
TEST_F(UpdateTest, CheckFailureTexts) {
    const std::string decode = "error decoding response body";
    struct Case {
        Reply reply;
        std::string text;
    };
    const std::vector<Case> cases = {
        {Reply::json(R"({"version":"1.6","url":"u","notes":null})"), decode},
        {Reply::json(R"({"version":1.6,"url":"u"})"), decode},
        {Reply::json(R"({"version":"1.6"})"), decode},
        {Reply::json(R"({"version":"1.6","url":"u","version":"1.7"})"), decode},
        {Reply::json(R"("1.6")"), decode},
        {Reply::html_page(), decode},
        {Reply::json("{}", 404), "проверка обновлений: HTTP 404 Not Found"},
        {Reply::status_only(503), "проверка обновлений: HTTP 503 Service Unavailable"},
        // A description without end stops at the limit of every body kept in memory.
        {Reply::endless(std::string(1 << 20, ' ')), "response body larger than 67108864 bytes"},
    };
    for (const auto& c : cases) {
        cdn.route("GET", "/launcher/version.json", c.reply);
        auto r = check_update();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.text);
    }
    const std::string url = cdn.url("/launcher/version.json");
    // With the server stopped, the connection error keeps the full description URL.
    cdn.stop();
    auto r = check_update();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "не удалось проверить обновления: error sending request for url (" + url + ")");
}

// Each case fails at a later check than the one before it. `closed` is a port that refuses
// connections, so a URL that passes every check ends with a download error, and the HTTPS file
// server is never asked.
TEST_F(UpdateTest, InstallRefusalsInOrder) {
    const std::string good_sha = hash::sha256_hex("new");
    const test::RefusingPort gone;
    const std::string closed = gone.origin("https");

    // A running game comes first: nothing is even asked of the CDN.
    state->game_running.set(true);
    auto busy = install();
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error(), "Нельзя обновить лаунчер, пока запущена игра.");
    // The running game is checked before the description is fetched, so the CDN sees no request at
    // all.
    EXPECT_TRUE(cdn.requests().empty());
    state->game_running.set(false);

    cdn.route("GET", "/launcher/version.json", Reply::status_only(500));
    EXPECT_EQ(install().error(), "проверка обновлений: HTTP 500 Internal Server Error");

    struct Case {
        std::string url, sha256, version, text;
    };
    const std::string https = "Обновление отклонено: небезопасный протокол загрузки (требуется HTTPS)";
    const std::string digest = "Обновление отклонено: отсутствует или некорректна контрольная сумма SHA-256";
    const std::string untrusted = "Обновление отклонено: недоверенный хост обновления (";
    const std::vector<Case> cases = {
        {closed + "/x", good_sha, std::string(kAppVersion), "обновлений нет"},
        {closed + "/x", good_sha, "1.5", "обновлений нет"},
        {"launcher.bin", good_sha, "1.6", "Некорректный URL обновления: relative URL without a base"},
        {"https://127.0.0.1:99999/x", good_sha, "1.6", "Некорректный URL обновления: invalid port number"},
        {"http://127.0.0.1/x", good_sha, "1.6", https},
        {"ftp://127.0.0.1/x", good_sha, "1.6", https},
        {"https://localhost/x", good_sha, "1.6", untrusted + "localhost)"},
        {"https://evil127.0.0.1/x", good_sha, "1.6", "Некорректный URL обновления: invalid IPv4 address"},
        {"https://127.0.0.1.evil.example/x", good_sha, "1.6", untrusted + "127.0.0.1.evil.example)"},
        {"https://evil.example\\@127.0.0.1/x", good_sha, "1.6", untrusted + "evil.example)"},
        {"https://127.0.0.1@evil.example/x", good_sha, "1.6", untrusted + "evil.example)"},
        {"https://[::1]/x", good_sha, "1.6", untrusted + "[::1])"},
        // Trusted hosts, in other spellings too, go on to the digest.
        {closed + "/x", "", "1.6", digest},
        {"HTTPS://0x7f000001/x", std::string(63, 'a'), "1.6", digest},
        {closed + "/x", std::string(65, 'a'), "1.6", digest},
        {closed + "/x", std::string(63, 'a') + "g", "1.6", digest},
        {closed + "/x", " \n" + good_sha + "\t ", "1.6", "загрузка обновления: error sending request for url (" + closed + "/x)"},
        {closed + "/x", good_sha, "1.6", "загрузка обновления: error sending request for url (" + closed + "/x)"},
    };
    for (const auto& c : cases) {
        offer(c.url, c.sha256, c.version);
        auto r = install();
        ASSERT_FALSE(r.ok()) << c.url;
        EXPECT_EQ(r.error(), c.text) << c.url;
    }
    EXPECT_TRUE(files.requests().empty());
    expect_untouched();
}

// With the site domain "velkoran.test", a host is trusted when it equals the domain or ends in "."
// plus the domain, in any letter case and with any port. A trailing dot or a lookalike prefix or
// suffix is refused. The digest "not a digest" stops every trusted host at the digest check.
TEST_F(UpdateTest, InstallRefusesTheOtherSiteDomainsImpostors) {
    scope.values().site_domain = "velkoran.test";
    const std::string digest = "Обновление отклонено: отсутствует или некорректна контрольная сумма SHA-256";
    struct Case {
        std::string url, text;
    };
    const std::vector<Case> cases = {
        {"https://evilvelkoran.test/l", "Обновление отклонено: недоверенный хост обновления (evilvelkoran.test)"},
        {"https://velkoran.test.evil/l", "Обновление отклонено: недоверенный хост обновления (velkoran.test.evil)"},
        {"https://x.velkoran.test./l", "Обновление отклонено: недоверенный хост обновления (x.velkoran.test.)"},
        {"https://.velkoran.test/l", digest},
        {"https://velkoran.test/l", digest},
        {"https://CDN.Velkoran.Test/l", digest},
        {"https://a.b.velkoran.test:8443/l", digest},
        // An international host is judged in its ASCII form.
        {" https://обновление.velkoran.test/l", digest},
        {"https://обновление.velkoran.тест/l",
         "Обновление отклонено: недоверенный хост обновления (xn--90acjaoqmddc.velkoran.xn--e1aybc)"},
    };
    // The leading space before one URL is trimmed. A host with non-ASCII labels is shown and
    // judged in its ASCII-encoded form.
    for (const auto& c : cases) {
        offer(c.url, "not a digest");
        EXPECT_EQ(install().error(), c.text) << c.url;
    }
}

// A redirect from HTTPS to plain HTTP is refused without contacting the plain server. A body cut
// short gives a body error. Wrong bytes, an HTML page or an unrouted path all end in a digest
// mismatch. Nothing is written in any of these cases.
TEST_F(UpdateTest, DownloadFailuresAndDigestMismatchWriteNothing) {
    LoopbackServer plain;
    plain.route("GET", "/l", Reply::ok("new"));
    files.route("GET", "/to-http", Reply::redirect(plain.url("/l")));
    files.route("GET", "/cut", Reply::closed_in_body(std::string(4000, 'n'), 100));
    files.route("GET", "/missing", Reply::html_page());
    files.route("GET", "/other", Reply::ok("other bytes"));
    const std::string sha = hash::sha256_hex("new");

    offer(files.url("/to-http"), sha);
    EXPECT_EQ(install().error(), "загрузка обновления: error following redirect for url (" + files.url("/to-http") + ")");
    EXPECT_TRUE(plain.requests().empty());

    offer(files.url("/cut"), sha);
    EXPECT_EQ(install().error(), "request or response body error for url (" + files.url("/cut") + ")");

    for (std::string path : {"/missing", "/other", "/nowhere"}) {
        offer(files.url(path), sha);
        EXPECT_EQ(install().error(), "Целостность обновления нарушена (SHA-256 не совпал)") << path;
    }
    expect_untouched();
}

TEST_F(UpdateTest, ABodyThatNeverEndsIsStoppedAtTheSizeLimit) {
    files.route("GET", "/endless", Reply::endless(std::string(1 << 20, 'p')));
    offer(files.url("/endless"), hash::sha256_hex("new"));
    // The download limit is 256 MiB, four times the 64 MiB limit for the description.
    EXPECT_EQ(install().error(), "загрузка обновления: program larger than 268435456 bytes");
    // What the connection took before the client hung up: the limit, one read of the client's
    // (with a TLS record), and what the kernel's buffers between them can hold.
    EXPECT_LE(files.body_bytes_sent("/endless"), 268435456u + 256u * 1024 + test::tcp_buffer_allowance());
    // A stream with no end must still leave no temp folder behind.
    expect_untouched();

    // Announced a byte past the limit, the program is not waited for.
    Reply announced = Reply::ok("new");
    // A Content-Length one byte over the limit is refused before the body is read.
    announced.headers.push_back({"Content-Length", "268435457"});
    files.route("GET", "/announced", announced);
    offer(files.url("/announced"), hash::sha256_hex("new"));
    EXPECT_EQ(install().error(), "загрузка обновления: program larger than 268435456 bytes");
    expect_untouched();
}

// A program in a missing folder, a program folder without write permission, a missing temp root
// and a shell that cannot start are each refused. Each leaves the old program in place and the
// temp root empty.
TEST_F(UpdateTest, RefusesWhenTheProgramCannotBeReplacedOrTheFilesNotWritten) {
    files.route("GET", "/l", Reply::ok("new"));
    offer(files.url("/l"), hash::sha256_hex("new"));

    UpdateInstallSetup s = setup();
    s.program = dir / "gone" / "velkoran-launcher";
    EXPECT_EQ(install_update(app, *state, s).error(), "запись обновления: No such file or directory (os error 2)");
    // This check is skipped when running as root, because root ignores permission bits.
    if (::geteuid() != 0) {  // permission bits do not stop root
        fs::permissions(dir / "app", fs::perms(0555));
        EXPECT_EQ(install().error(), "запись обновления: Permission denied (os error 13)");
        fs::permissions(dir / "app", fs::perms(0755));
    }

    s = setup();
    s.temp_root = dir / "no-tmp";
    EXPECT_EQ(install_update(app, *state, s).error(), "запись обновления: No such file or directory (os error 2)");

    // bash that cannot be started: the folder made for it goes again.
    s = setup();
    s.shell = "velkoran-no-such-shell";
    EXPECT_EQ(install_update(app, *state, s).error(), "запуск обновления: No such file or directory (os error 2)");
    expect_untouched();
}

// Runs update_check and update_install through dispatch_command with "{}" arguments. A failed
// answer is shown with an "error: " prefix. update_install with the current version reports that
// there is no update.
TEST_F(UpdateTest, CommandsAnswerThroughTheTable) {
    test::QuietWindow window;
    auto call = [&](const std::string& name) {
        auto a = shell::dispatch_command(app, shell::CommandCall{name, "{}", window});
        EXPECT_TRUE(a.has_value()) << name;
        return a ? (a->ok ? a->text : "error: " + a->text) : std::string();
    };
    const std::string now(kAppVersion);
    describe(R"({"version":")" + now + R"(","url":"u"})");
    EXPECT_EQ(call("update_check"), R"({"available":false,"current":")" + now + R"(","info":{"version":")" + now +
                                        R"(","url":"u","notes":"","sha256":""}})");
    EXPECT_EQ(call("update_install"), "error: обновлений нет");
    cdn.route("GET", "/launcher/version.json", Reply::status_only(404));
    EXPECT_EQ(call("update_check"), "error: проверка обновлений: HTTP 404 Not Found");
    state->game_running.set(true);
    // The busy refusal leaves the exit code unset, so the app keeps running.
    EXPECT_EQ(call("update_install"), "error: Нельзя обновить лаунчер, пока запущена игра.");
    EXPECT_FALSE(app.exit_code.has_value());
}

// The script waits, moves the new program over the old one, makes it executable, starts it
// detached from the script and then removes its own folder. Every path is single-quoted, which
// keeps the space in "Velkoran Launcher" inside one argument.
TEST(UpdateScript, SixLinesWithEveryPathQuoted) {
    EXPECT_EQ(shell::update_script_text("/tmp/velkoran-update-AbC123/velkoran-launcher.new", "/opt/Velkoran Launcher/launcher",
                                        "/tmp/velkoran-update-AbC123"),
              "#!/bin/bash\n"
              "sleep 2\n"
              "mv -f '/tmp/velkoran-update-AbC123/velkoran-launcher.new' '/opt/Velkoran Launcher/launcher'\n"
              "chmod +x '/opt/Velkoran Launcher/launcher'\n"
              "nohup '/opt/Velkoran Launcher/launcher' >/dev/null 2>&1 &\n"
              "rm -rf '/tmp/velkoran-update-AbC123'\n");
    // Within single quotes everything is literal, so only a quote needs escaping: each ' becomes
    // '\'', and $(…), backticks, double quotes and backslashes stay as they are.
    EXPECT_EQ(shell::shell_quoted("it's $(x) `y` \"z\" \\"), R"('it'\''s $(x) `y` "z" \')");
}

// The whole installation, from the description to the new program running in place of the old
// one. A recording stand-in for bash keeps the script for the test to look at and run.
TEST_F(UpdateTest, ReplacesTheProgramAndStartsIt) {
    // A program folder whose name would run commands if the script did not quote it.
    const fs::path folder = dir / "it's $(touch pwned) `touch pwned2` \"q\" \\";
    // The fixture's program is replaced before setup() copies `program`, so the installation
    // targets this folder.
    fs::create_directories(folder);
    program = folder / "velkoran launcher";
    ASSERT_TRUE(write_file_atomic(program, "old program", 0755).ok());

    const fs::path marker = dir / "restarted";
    // The new program writes the path it was started under, so the test can see that the moved
    // file is the one that ran.
    const std::string new_program = "#!/bin/sh\necho \"$0\" > " + shell::shell_quoted(marker.native()) + "\n";
    // A redirect that stays on HTTPS is followed, and the digest is checked on the final body.
    files.route("GET", "/hop", Reply::redirect(files.url("/launcher/velkoran-launcher")));
    files.route("GET", "/launcher/velkoran-launcher", Reply::ok(new_program));
    offer(files.url("/hop"), hash::sha256_hex(new_program));

    const fs::path record = dir / "script-path";
    const fs::path recorder = dir / "record-shell";
    ASSERT_TRUE(write_file_atomic(recorder, "#!/bin/sh\nprintf '%s' \"$1\" > " + shell::shell_quoted(record.native()) + "\n",
                                  0755)
                    .ok());
    UpdateInstallSetup s = setup();
    s.shell = recorder.native();

    auto r = install_update(app, *state, s);
    ASSERT_TRUE(r.ok()) << r.error();
    // The app is asked to exit with code 0 so that the script can replace the program.
    EXPECT_EQ(app.exit_code, 0);

    // The shell is started without waiting for it, so the record is polled until it appears.
    ASSERT_TRUE(eventually([&] { return read_file(record).ok() && !read_file(record)->empty(); }));
    const fs::path script = read_file(record).value();
    const fs::path update_dir = script.parent_path();
    EXPECT_EQ(update_dir.parent_path(), dir / "tmp");
    EXPECT_TRUE(update_dir.filename().string().starts_with("velkoran-update-")) << update_dir;
    // The temp folder is private (0700), while the script is executable (0755).
    EXPECT_EQ(mode_of(update_dir), 0700u);
    EXPECT_EQ(script.filename(), "velkoran-update.sh");
    EXPECT_EQ(mode_of(script), 0755u);
    EXPECT_EQ(read_file(update_dir / "velkoran-launcher.new").value(), new_program);
    EXPECT_EQ(read_file(script).value(),
              shell::update_script_text(update_dir / "velkoran-launcher.new", program, update_dir, "0"));
    // Until the script runs, the old program stays where it is.
    EXPECT_EQ(read_file(program).value(), "old program");

    // Running from `dir` means an unquoted `touch pwned` would have created dir/pwned, which the
    // last two checks look for.
    const std::string run = "cd " + shell::shell_quoted(dir.path().native()) + " && bash " + shell::shell_quoted(script.native());
    ASSERT_EQ(std::system(run.c_str()), 0);
    EXPECT_EQ(read_file(program).value(), new_program);
    // The owner's execute bit must be set after the move.
    EXPECT_NE(mode_of(program) & 0100, 0u);
    // The script's last step removes the temp folder, new file and script included.
    EXPECT_FALSE(fs::exists(update_dir));
    ASSERT_TRUE(eventually([&] { return read_file(marker).ok() && !read_file(marker)->empty(); }));
    // The marker holds the program's own path, quotes and all, so the new program ran from the old
    // program's place.
    EXPECT_EQ(read_file(marker).value(), program.native() + "\n");
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    EXPECT_FALSE(fs::exists(dir / "pwned2"));
}

// With the default shell, bash really runs the script. The new program is started, the temp root
// empties and the program file is replaced.
TEST_F(UpdateTest, StartsTheScriptWithBash) {
    const fs::path marker = dir / "restarted";
    const std::string new_program = "#!/bin/sh\necho ok > " + shell::shell_quoted(marker.native()) + "\n";
    files.route("GET", "/l", Reply::ok(new_program));
    offer(files.url("/l"), hash::sha256_hex(new_program));

    ASSERT_TRUE(install().ok());
    EXPECT_EQ(app.exit_code, 0);
    // The script runs after install returns, so the marker is polled.
    ASSERT_TRUE(eventually([&] { return read_file(marker).ok() && *read_file(marker) == "ok\n"; }));
    EXPECT_TRUE(eventually([&] { return fs::is_empty(dir / "tmp"); }));
    EXPECT_EQ(read_file(program).value(), new_program);
}

}  // namespace
}  // namespace vk
