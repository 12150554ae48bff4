/*
 * Tests the account service against a site served on loopback: sign-in, registration, session
 * restore and sign-out, called both directly and as commands through the dispatcher's table, and
 * how the machine id is taken from files. The AccountsTest fixture points the store's authUrl at
 * the loopback server, keeps its data under a temporary folder, and in its destructor waits for
 * the requests queued behind commands. The tests check the exact bodies and headers the site
 * received and the reply text. They also check whether the store and launcher.json changed,
 * including that refusals and failures leave the session and nickname as they were.
 */
#include "services/accounts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "common/files.h"
#include "common/hash.h"
#include "fake_app_handle.h"
#include "loopback_world.h"
#include "no_wait.h"
#include "personal/skins.h"
#include "quiet_window.h"
#include "services/app_state.h"
#include "shell/dispatcher.h"
#include "waiting.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::FakeAppHandle;
using test::LoopbackServer;
using test::Reply;
using test::TempDir;
using test::eventually;

// Eight PNG signature bytes followed by 64 filler bytes: enough for a skin answer, and compared
// byte for byte with the saved skin file.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'p');

// The AuthResult as JSON text, in the same form the command layer replies with, so direct calls
// and commands compare alike.
std::string reply_text(const AuthResult& r) {
    return json::written([&](json::Writer& w) { write_auth_result(r, w); });
}

// The site on loopback, a launcher with its data and game folders in a temporary folder.
class AccountsTest : public ::testing::Test {
protected:
    // The nickname "Прежний" is set beforehand so the tests can show that refusals and sign-outs
    // leave it alone. The state is built in the body because the site's origin and the temporary
    // folder are members that already exist by then.
    AccountsTest() {
        StoreShape s;
        s.lastVersion = "1.21.1";
        s.settings.authUrl = site.origin();
        s.settings.gameDir = (dir / "game").string();
        s.settings.nickname = "Прежний";
        state = std::make_shared<AppState>(s);
        app.set_state(state);
    }

    // The requests queued behind a command (the sign-out, the skin fetch) would outlive the handle.
    ~AccountsTest() override { (void)settled(); }

    // Answers false if the queued site requests are still running after 20 seconds; the tests
    // assert on that.
    bool settled() { return wait_for_site_requests(*state, std::chrono::seconds(20)); }
    // A command as the page sends it: the reply text, or "error: " and its text.
    std::string call(const std::string& name, const std::string& args = "{}") {
        // dispatch_command answers nothing when no row has this name, and a command failure
        // becomes "error: " and its text.
        auto a = shell::dispatch_command(app, shell::CommandCall{name, args, window});
        return a ? (a->ok ? a->text : "error: " + a->text) : std::string("no such command");
    }

    StoreShape store() { return state->store.copy(); }
    // Puts a session straight into the store so restore and sign-out have one, with no sign-in
    // request to the site.
    void sign_in_stored(const std::string& token) {
        state->store.with([&](StoreShape& s) { s.auth = AuthState{token, "Stored", "stored-uuid"}; });
    }
    // The handle's data folder is dir itself, so the store is saved as dir/launcher.json.
    bool file_written() const { return fs::exists(dir / "launcher.json"); }

    // scope.values() is where a test changes endpoint values such as extra_ca_file for the current
    // test.
    test::ScopedEndpoints scope;
    LoopbackServer site;
    TempDir dir;
    FakeAppHandle app{dir.path()};
    test::QuietWindow window;
    std::shared_ptr<AppState> state;
};

// The nick is trimmed and the password kept as typed. The body's keys come in sorted order with
// hwid first. The answer's unknown "extra" key is dropped, and the reply lists token, nick and
// uuid. The session is kept both in memory and in launcher.json, and the nickname becomes the
// session's nick.
TEST_F(AccountsTest, LoginSendsSortedCompactBodyWithOnlyContentTypeAndStoresTheSession) {
    site.route("POST", "/api/auth/login",
               Reply::json(R"({"uuid":"u-1","ok":true,"nick":"Player","token":"tok","extra":1})"));
    // Trailing slashes of authUrl are dropped.
    state->store.with([&](StoreShape& s) { s.settings.authUrl = site.origin() + "//"; });

    // " \tPlayer \n" reaches the site as "Player", while " pass word " keeps its spaces.
    auto r = auth_login(app, *state, " \tPlayer \n", " pass word ");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(reply_text(*r), R"({"ok":true,"auth":{"token":"tok","nick":"Player","uuid":"u-1"}})");

    auto sent = site.requests_for("/api/auth/login");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body, R"({"hwid":")" + machine_hwid() + R"(","nick":"Player","password":" pass word "})");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(sent[0].header("User-Agent").has_value());

    const StoreShape s = store();
    EXPECT_EQ(s.auth, (AuthState{"tok", "Player", "u-1"}));
    EXPECT_EQ(s.settings.nickname, "Player");
    EXPECT_EQ(load_store_file(dir / "launcher.json").auth, s.auth);
}

TEST_F(AccountsTest, AStoredAddressWithBlanksAroundItStillReachesTheSite) {
    // A blank before the stored address does not keep the sign-in from the site.
    site.route("POST", "/api/auth/login", Reply::json(R"({"ok":true,"token":"t","nick":"P","uuid":"u"})"));
    state->store.with([&](StoreShape& st) { st.settings.authUrl = "  " + site.origin(); });
    auto r = auth_login(app, *state, "P", "secret");
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->ok) << r->error.value_or("");
    EXPECT_EQ(site.request_count("/api/auth/login"), 1u);
}

// Unlike login, the register body has no hwid. The Cyrillic nick is trimmed, and the quote in the
// password is escaped in the JSON.
TEST_F(AccountsTest, RegisterSendsNickAndPasswordOnly) {
    site.route("POST", "/api/auth/register", Reply::json(R"({"ok":true,"token":"t","uuid":"u"})"));
    auto r = auth_register(app, *state, "  Новичок ", "p\"w");
    ASSERT_TRUE(r.ok());
    // No nick in the answer: an empty nick is stored and becomes the nickname.
    EXPECT_EQ(reply_text(*r), R"({"ok":true,"auth":{"token":"t","nick":"","uuid":"u"}})");
    EXPECT_EQ(site.requests_for("/api/auth/register").at(0).body, R"({"nick":"Новичок","password":"p\"w"})");
    EXPECT_EQ(store().settings.nickname, "");
}

// Refusals come back as ok:false, never as a failed call. None of them stores a session, changes
// the nickname or writes launcher.json.
TEST_F(AccountsTest, RefusalsAnswerOkFalseWithTheSiteTextOrTheDefault) {
    struct Case {
        Reply reply;
        std::string login_error, register_error;
    };
    const std::string wrong = "Неверный ник или пароль.";
    const std::string not_registered = "Не удалось зарегистрироваться.";
    // Only a JSON boolean true counts as accepted: the string "true", the number 1, a missing ok
    // and an array all give each call's default text. A string error is passed on even when empty,
    // even with status 500, while a number error gives the default. An HTML page, cut-off JSON and
    // a connection closed mid-body give the bad-answer text.
    const std::vector<Case> cases = {
        {Reply::json(R"({"ok":false,"error":"Аккаунт заблокирован"})"), "Аккаунт заблокирован", "Аккаунт заблокирован"},
        {Reply::json(R"({"ok":"true","token":"t"})"), wrong, not_registered},
        {Reply::json(R"({"ok":1,"token":"t"})"), wrong, not_registered},
        {Reply::json(R"({"token":"t"})"), wrong, not_registered},
        {Reply::json(R"({"ok":false,"error":""})"), "", ""},
        {Reply::json(R"({"ok":false,"error":5})"), wrong, not_registered},
        {Reply::json(R"([true])"), wrong, not_registered},
        {Reply::json(R"({"ok":false,"error":"Ник занят"})", 500), "Ник занят", "Ник занят"},
        {Reply::html_page(), "Некорректный ответ сервера.", "Некорректный ответ сервера."},
        {Reply::json("{\"ok\":true", 200), "Некорректный ответ сервера.", "Некорректный ответ сервера."},
        {Reply::closed_in_body(R"({"ok":true,"token":"t","nick":"n","uuid":"u"})", 5), "Некорректный ответ сервера.",
         "Некорректный ответ сервера."},
    };
    // Both paths get the same answer, so one case checks login's and register's default texts side
    // by side.
    for (const auto& c : cases) {
        site.route("POST", "/api/auth/login", c.reply);
        site.route("POST", "/api/auth/register", c.reply);
        auto login = auth_login(app, *state, "P", "x");
        auto reg = auth_register(app, *state, "P", "x");
        ASSERT_TRUE(login.ok() && reg.ok());
        EXPECT_EQ(reply_text(*login), json::written([&](json::Writer& w) {
                      w.begin_object().member("ok", false).member("error", c.login_error).end_object();
                  }));
        EXPECT_EQ(reg->error, c.register_error);
        EXPECT_FALSE(reg->auth.has_value());
    }
    EXPECT_FALSE(store().auth.has_value());
    EXPECT_EQ(store().settings.nickname, "Прежний");
    EXPECT_FALSE(file_written());
}

// The connection closes after the site reads the request. One request and one accepted connection
// show the client does not resend a request that may already have taken effect.
TEST_F(AccountsTest, RequestReceivedByTheSiteIsNeverSentTwice) {
    site.route("POST", "/api/auth/register", Reply::closed_before_answer());
    auto r = auth_register(app, *state, "P", "secret");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->error, "Сервер авторизации недоступен. Проверьте интернет или антивирус.");
    EXPECT_EQ(site.request_count("/api/auth/register"), 1u);
    EXPECT_EQ(site.connections_accepted(), 1u);
}

TEST_F(AccountsTest, RequestThatNeverLeftIsSentOnceMore) {
    // A TLS site whose certificate is not trusted: the connection fails before a byte of the
    // request goes out, so the client tries a second time.
    LoopbackServer tls_site(LoopbackServer::Scheme::https);
    // With no extra CA the loopback certificate is not trusted. The handshake fails before any
    // request bytes go out, and two accepted connections with no request logged show exactly one
    // retry.
    scope.values().extra_ca_file = "";
    auto r = http_json(tls_site.origin(), "auth/login", "{}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Сервер авторизации недоступен. Проверьте интернет или антивирус.");
    EXPECT_EQ(tls_site.connections_accepted(), 2u);
    EXPECT_TRUE(tls_site.requests().empty());

    // With the certificate trusted the same site answers on the first try.
    scope.values().extra_ca_file = test::test_ca_file().string();
    // Accepted connections go from 2 to 3: one try. The path "auth/login" lands on /api/auth/login
    // even with a trailing slash on the origin.
    tls_site.route("POST", "/api/auth/login", Reply::json(R"({"ok":false})"));
    // With a trailing slash on the origin, the path "auth/login" still lands on the
    // /api/auth/login route.
    auto ok = http_json(tls_site.origin() + "/", "auth/login", "{}");
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->dump(), R"({"ok":false})");
    EXPECT_EQ(tls_site.connections_accepted(), 3u);
}

TEST_F(AccountsTest, ClientThatCannotBeBuiltGivesItsText) {
    // A CA file that does not exist stops the client from being built. The sign-in then answers
    // ok:false with "builder error" and the site sees no request.
    scope.values().extra_ca_file = "/nonexistent/ca.pem";
    auto r = auth_login(app, *state, "P", "x");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(reply_text(*r), R"({"ok":false,"error":"builder error"})");
    EXPECT_TRUE(site.requests().empty());
}

// machine_hwid_from hashes the trimmed text of the first file it can use with SHA-256, or answers
// "unknown". A missing file, text that is not UTF-8 (the 0xE9 byte) or a FIFO passes to the second
// file, but a blank first file does not.
TEST(MachineId, FirstReadableFileTrimmedAndHashed) {
    TempDir dir;
    auto write = [&](const std::string& name, const std::string& text) {
        ASSERT_TRUE(write_file_atomic(dir / name, text).ok());
    };
    write("id", " 0123abcd\n");
    write("dbus", "fallback-id\n");
    write("blank", " \n\t");
    write("latin1", "caf\xe9");
    // 4097 bytes, one past 4096; this file is not taken as the id.
    write("huge", std::string(4097, 'a'));
    // Nothing ever opens the FIFO for writing, so a plain blocking open or read of it would hang.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const fs::path none = dir / "missing";

    EXPECT_EQ(machine_hwid_from(dir / "id", dir / "dbus"), hash::sha256_hex("0123abcd"));
    EXPECT_EQ(machine_hwid_from(none, dir / "dbus"), hash::sha256_hex("fallback-id"));
    EXPECT_EQ(machine_hwid_from(dir / "latin1", dir / "dbus"), hash::sha256_hex("fallback-id"));
    // Neither is read: the FIFO not waited on, the long file not taken.
    std::string from_fifo, from_huge;
    // If either call waits on the FIFO past the limit, the helper opens the FIFO for writing to
    // free it, and the assertion fails instead of the test hanging.
    ASSERT_TRUE(test::ends_without_waiting(
        [&] {
            from_fifo = machine_hwid_from(dir / "fifo", dir / "dbus");
            from_huge = machine_hwid_from(dir / "huge", dir / "fifo");
        },
        {dir / "fifo"}));
    EXPECT_EQ(from_fifo, hash::sha256_hex("fallback-id"));
    EXPECT_EQ(from_huge, "unknown");
    // A blank first file does not lead to the second.
    EXPECT_EQ(machine_hwid_from(dir / "blank", dir / "dbus"), "unknown");
    EXPECT_EQ(machine_hwid_from(none, none), "unknown");
    EXPECT_EQ(machine_hwid_from(none, dir / "blank"), "unknown");
    // On the machine running the test: a 64-character SHA-256 hex digest, or "unknown".
    EXPECT_EQ(machine_hwid().size() == 64 || machine_hwid() == "unknown", true);
}

// Without a stored session, restore answers none at once: no request and no file.
TEST_F(AccountsTest, RestoreWithoutSessionSendsNothing) {
    auto r = auth_restore(app, *state);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    EXPECT_TRUE(site.requests().empty());
    EXPECT_FALSE(file_written());
}

// The stored token is kept even though the site sends "other". The nick comes from the site, and
// the uuid, sent as the number 7, is stored as an empty string. The updated session is saved to
// launcher.json.
TEST_F(AccountsTest, RestoreKeepsTheTokenAndTakesNickAndUuidFromTheSite) {
    sign_in_stored("stored-token");
    site.route("POST", "/api/auth/validate", Reply::json(R"({"ok":true,"nick":"Renamed","uuid":7,"token":"other"})"));
    auto r = auth_restore(app, *state);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, (AuthState{"stored-token", "Renamed", ""}));
    EXPECT_EQ(site.requests_for("/api/auth/validate").at(0).body, R"({"token":"stored-token"})");
    EXPECT_EQ(store().auth, **r);
    EXPECT_EQ(store().settings.nickname, "Renamed");
    EXPECT_TRUE(file_written());
}

// Only an explicit refusal removes the session. An unreachable site or an answer that is not JSON
// answers none but keeps the session for the next start.
TEST_F(AccountsTest, RestoreRemovesTheSessionOnlyWhenTheSiteRefusesIt) {
    sign_in_stored("t");
    // The site cannot be reached: the session stays for the next start, the answer is none.
    test::RefusingPort gone;
    state->store.with([&](StoreShape& s) { s.settings.authUrl = gone.origin(); });
    auto offline = auth_restore(app, *state);
    ASSERT_TRUE(offline.ok());
    EXPECT_FALSE(offline->has_value());
    EXPECT_TRUE(store().auth.has_value());

    // An answer that is no JSON (a proxy's error page) does not sign the player out either.
    state->store.with([&](StoreShape& s) { s.settings.authUrl = site.origin(); });
    site.route("POST", "/api/auth/validate", Reply::html_page());
    EXPECT_FALSE(auth_restore(app, *state)->has_value());
    EXPECT_TRUE(store().auth.has_value());
    EXPECT_FALSE(file_written());

    // The site's answer that the session is not valid removes it; the nickname stays.
    site.route("POST", "/api/auth/validate", Reply::json(R"({"ok":false,"error":"expired"})", 401));
    // An ok:false with status 401 clears the session in memory and in the file but leaves the
    // nickname.
    EXPECT_FALSE(auth_restore(app, *state)->has_value());
    EXPECT_FALSE(store().auth.has_value());
    EXPECT_EQ(store().settings.nickname, "Прежний");
    EXPECT_FALSE(load_store_file(dir / "launcher.json").auth.has_value());
}

// A token, nick or uuid longer than STORE_TEXT_LIMIT makes login and register answer the
// bad-answer text and store nothing. At exactly the limit the session is kept and reads back from
// launcher.json.
TEST_F(AccountsTest, ASessionTooLongForTheStoreIsRefusedAsABadAnswerAndNothingIsStored) {
    const std::string longest(STORE_TEXT_LIMIT, 'q'), past(STORE_TEXT_LIMIT + 1, 'q');
    const auto answer = [](const std::string& token, const std::string& nick, const std::string& uuid) {
        return Reply::json(R"({"ok":true,"token":")" + token + R"(","nick":")" + nick + R"(","uuid":")" + uuid + "\"}");
    };
    const std::vector<Reply> refused = {answer(past, "P", "u"), answer("t", past, "u"), answer("t", "P", past)};
    for (const auto& reply : refused) {
        for (const char* path : {"/api/auth/login", "/api/auth/register"}) {
            site.route("POST", path, reply);
            auto r = std::string(path) == "/api/auth/login" ? auth_login(app, *state, "P", "pw")
                                                             : auth_register(app, *state, "P", "pw");
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(reply_text(*r), R"({"ok":false,"error":"Некорректный ответ сервера."})") << path;
        }
    }
    EXPECT_FALSE(store().auth.has_value());
    EXPECT_EQ(store().settings.nickname, "Прежний");
    EXPECT_FALSE(file_written());

    // At the limit the session is stored and read back at the next start.
    site.route("POST", "/api/auth/login", answer(longest, longest, longest));
    ASSERT_TRUE(auth_login(app, *state, "P", "pw")->ok);
    EXPECT_EQ(load_store_file(dir / "launcher.json").auth, (AuthState{longest, longest, longest}));

    // A restore answered with a nick or uuid the store would refuse keeps the stored session.
    for (const auto& reply : {answer("x", past, "u"), answer("x", "P", past)}) {
        // Restore ignores the token "x" and keeps the stored one. A nick or uuid one past the
        // limit leaves the stored session untouched in memory and in the file.
        site.route("POST", "/api/auth/validate", reply);
        auto r = auth_restore(app, *state);
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(r->has_value());
        EXPECT_EQ(store().auth, (AuthState{longest, longest, longest}));
        EXPECT_EQ(load_store_file(dir / "launcher.json").auth, store().auth);
    }
}

// Sign-out answers null, and the session is gone before the site is told of it; the site's 500
// changes nothing. The second half shows that without a session no request is sent, yet
// launcher.json is written again.
TEST_F(AccountsTest, LogoutTellsTheSiteAndAlwaysForgetsTheSession) {
    sign_in_stored("bye");
    site.route("POST", "/api/auth/logout", Reply::status_only(500));
    EXPECT_EQ(call("auth_logout"), "null");
    // Checked before settled(), so the session is cleared without waiting for the sign-out request
    // to finish.
    EXPECT_FALSE(store().auth.has_value()) << "forgotten before the site hears of it";
    EXPECT_EQ(store().settings.nickname, "Прежний");
    EXPECT_FALSE(load_store_file(dir / "launcher.json").auth.has_value());
    ASSERT_TRUE(settled());
    auto sent = site.requests_for("/api/auth/logout");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"token":"bye"})");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");

    // Without a session nothing is sent, and launcher.json is still rewritten.
    fs::remove(dir / "launcher.json");
    // Only the request log is emptied; the routes set earlier stay.
    site.clear_log();
    EXPECT_EQ(call("auth_logout"), "null");
    ASSERT_TRUE(settled());
    EXPECT_TRUE(site.requests().empty());
    EXPECT_TRUE(file_written());
}

// Sign-out and skin fetches run behind the commands, so every reply comes back while the site
// holds those answers. The fetches queue behind the sign-out: none reaches the site until release.
TEST_F(AccountsTest, TheCommandsAnswerWithoutWaitingForTheSiteBehindThem) {
    // The site holds every answer to the sign-out and the skin fetch until the end.
    site.route("POST", "/api/auth/logout", Reply::held(Reply::json(R"({"ok":true})")));
    site.route("GET", "/api/profile/skin", Reply::held(Reply::ok(kPng, "image/png")));
    site.route("POST", "/api/auth/login", Reply::json(R"({"ok":true,"token":"t2","nick":"N","uuid":"u"})"));
    site.route("POST", "/api/auth/validate", Reply::json(R"({"ok":true,"nick":"N","uuid":"u"})"));

    sign_in_stored("t1");
    EXPECT_EQ(call("auth_logout"), "null");
    EXPECT_EQ(call("auth_login", R"({"nick":"N","password":"p"})"),
              R"({"ok":true,"auth":{"token":"t2","nick":"N","uuid":"u"}})");
    EXPECT_EQ(call("auth_restore"), R"({"token":"t2","nick":"N","uuid":"u"})");
    EXPECT_TRUE(eventually([&] { return site.request_count("/api/auth/logout") == 1; }));
    EXPECT_EQ(site.request_count("/api/profile/skin"), 0u) << "the fetch waits for the sign-out before it";
    EXPECT_EQ(store().skin, std::nullopt);

    site.release();
    ASSERT_TRUE(settled());
    // Two fetches, one after the login and one after the restore. With no X-Skin-Model header the
    // model is "default", and the file is named site-skin.png.
    EXPECT_EQ(site.request_count("/api/profile/skin"), 2u);
    EXPECT_EQ(store().skin, (Skin{"default", "site-skin.png"}));
}

// A refused sign-in, registration or restore fetches no skin. An accepted one fetches the skin of
// the nick in the site's answer once, takes the model from X-Skin-Model and saves the PNG under
// dir/skins.
TEST_F(AccountsTest, CommandsThatSignInFetchThePlayersSkinFromTheSite) {
    const std::string session = R"({"ok":true,"token":"t","nick":"Ник & Co","uuid":"u"})";
    Reply skin = Reply::ok(kPng, "image/png");
    skin.headers.push_back({"X-Skin-Model", "slim"});
    site.route("GET", "/api/profile/skin", skin);

    struct Case {
        std::string command, args, path;
    };
    const std::vector<Case> cases = {
        {"auth_login", R"({"nick":"x","password":"y"})", "/api/auth/login"},
        {"auth_register", R"({"nick":"x","password":"y"})", "/api/auth/register"},
        {"auth_restore", "{}", "/api/auth/validate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Refused: nothing is fetched.
        sign_in_stored("t");
        state->store.with([](StoreShape& s) { s.skin.reset(); });
        site.clear_log();
        site.route("POST", c.path, Reply::json(R"({"ok":false})"));
        EXPECT_FALSE(call(c.command, c.args).starts_with("error"));
        ASSERT_TRUE(settled());
        EXPECT_EQ(site.request_count("/api/profile/skin"), 0u);
        EXPECT_EQ(store().skin, std::nullopt);

        // Accepted: the skin of the nick the site answered is fetched and stored.
        sign_in_stored("t");
        site.route("POST", c.path, Reply::json(session));
        EXPECT_NE(call(c.command, c.args).find(R"("nick":"Ник & Co")"), std::string::npos);
        ASSERT_TRUE(settled());
        auto fetched = site.requests_for("/api/profile/skin");
        ASSERT_EQ(fetched.size(), 1u);
        // The nick is sent as percent-encoded UTF-8: each Cyrillic letter becomes two %XX bytes,
        // the space %20 and "&" %26.
        EXPECT_EQ(fetched[0].query, "nick=%D0%9D%D0%B8%D0%BA%20%26%20Co");
        EXPECT_EQ(store().skin, (Skin{"slim", "site-skin.png"}));
        EXPECT_EQ(read_file(dir / "skins" / "site-skin.png").value(), kPng);
    }

    // A failed skin fetch never changes the sign-in's answer.
    site.route("POST", "/api/auth/login", Reply::json(session));
    // The skin fetch fails, but the sign-in reply stays exactly as it would be without it.
    site.route("GET", "/api/profile/skin", Reply::closed_before_answer());
    EXPECT_EQ(call("auth_login", R"({"nick":"x","password":"y"})"),
              R"({"ok":true,"auth":{"token":"t","nick":"Ник & Co","uuid":"u"}})");
}

// route_sequence hands out its answers in order, one per request: the first login is refused with
// the site's text and its quotes kept escaped, and the second succeeds. The register arguments,
// given in another key order, still parse. The first restore keeps token t with the site's nick
// and uuid, the second is refused and answers null. A nick that is not a string fails in the
// dispatcher with its argument error text.
TEST_F(AccountsTest, CommandsAnswerThroughTheTable) {
    site.route_sequence("POST", "/api/auth/login",
                        {Reply::json(R"({"ok":false,"error":"Нет \"такого\""})"),
                         Reply::json(R"({"ok":true,"token":"t","nick":"N","uuid":"u"})")});
    site.route_sequence("POST", "/api/auth/validate",
                        {Reply::json(R"({"ok":true,"nick":"N2","uuid":"u2"})"), Reply::json(R"({"ok":false})")});
    site.route("POST", "/api/auth/register", Reply::json(R"({"ok":false})"));

    EXPECT_EQ(call("auth_login", R"({"nick":"N","password":"p"})"), R"({"ok":false,"error":"Нет \"такого\""})");
    EXPECT_EQ(call("auth_login", R"({"nick":"N","password":"p"})"), R"({"ok":true,"auth":{"token":"t","nick":"N","uuid":"u"}})");
    EXPECT_EQ(call("auth_register", R"({"password":"p","nick":"N"})"), R"({"ok":false,"error":"Не удалось зарегистрироваться."})");
    EXPECT_EQ(call("auth_restore"), R"({"token":"t","nick":"N2","uuid":"u2"})");
    EXPECT_EQ(call("auth_restore"), "null");
    EXPECT_EQ(call("auth_logout"), "null");
    EXPECT_EQ(call("auth_login", R"({"nick":1,"password":"p"})"),
              "error: invalid args `nick` for command `auth_login`: invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace vk
