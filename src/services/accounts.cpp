#include "services/accounts.h"

#include <chrono>
#include <thread>

#include "common/app_handle.h"
#include "common/files.h"
#include "common/hash.h"
#include "common/unicode.h"
#include "services/app_state.h"
#include "services/http.h"

namespace vk {

namespace {

constexpr std::string_view kLoginRefused = "Неверный ник или пароль.";
constexpr std::string_view kRegisterRefused = "Не удалось зарегистрироваться.";

std::string without_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

// A member of the answer object as text: a missing member or one of another kind is "".
std::string text_member(const json::Value& answer, std::string_view key) {
    const json::Value* v = answer.find(key);
    return (v && v->is_string()) ? v->as_string() : std::string();
}

bool answer_ok(const json::Value& answer) {
    if (!answer.is_object()) return false;
    const json::Value* ok = answer.find("ok");
    return ok && ok->is_bool() && ok->as_bool();
}

std::string stored_auth_url(AppState& state) {
    return state.store.with([](StoreShape& s) { return s.settings.authUrl; });
}

// A session whose texts the store would refuse is a bad answer: it is never stored, so what the
// site answers always reads back at the next start.
Status store_session(AppHandle& app, AppState& state, const AuthState& session) {
    if (!check_auth_state_texts(session)) return Err(std::string(kAuthBadAnswer));
    return change_store(app, state, [&](StoreShape& s) {
        s.auth = session;
        s.settings.nickname = session.nick;
    });
}

void forget_session(AppHandle& app, AppState& state) {
    change_store(app, state, [](StoreShape& s) { s.auth.reset(); });
}

// Sign-in and registration share everything but the path, the body and the default text.
AuthResult sign_in(AppHandle& app, AppState& state, std::string_view path, json::Value body,
                   std::string_view refused_text) {
    const std::string auth_url = stored_auth_url(state);
    auto answer = http_json(auth_url, path, sorted_compact_json(std::move(body)));
    if (!answer) return AuthResult{false, std::nullopt, answer.error()};
    if (answer_ok(*answer)) {
        AuthState session{text_member(*answer, "token"), text_member(*answer, "nick"), text_member(*answer, "uuid")};
        if (Status stored = store_session(app, state, session); !stored)
            return AuthResult{false, std::nullopt, stored.error()};
        return AuthResult{true, std::move(session), std::nullopt};
    }
    const json::Value* error = answer->is_object() ? answer->find("error") : nullptr;
    std::string text = (error && error->is_string()) ? error->as_string() : std::string(refused_text);
    return AuthResult{false, std::nullopt, std::move(text)};
}

}  // namespace

std::string account_api_url(std::string_view auth_url, std::string_view path) {
    return without_trailing_slashes(auth_url) + "/api/" + std::string(path);
}

std::string sorted_compact_json(json::Value object) {
    object.sort_members();
    return object.dump(false);
}

Result<json::Value> http_json(std::string_view auth_url, std::string_view path, std::string_view body) {
    auto client = http::Client::build(http::clients::site_api());
    if (!client) return Err(client.error());
    const http::Request request{"POST", account_api_url(auth_url, path), {{"Content-Type", "application/json"}},
                                std::string(body)};
    bool never_sent = false;
    auto response = client->send(request, never_sent);
    // Only a request that never reached the site is repeated: one it may have received (a
    // registration, a sign-out) must not be acted on twice.
    if (!response && never_sent) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        response = client->send(request, never_sent);
    }
    if (!response) return Err(std::string(kAuthUnreachable));
    if (response->body_error) return Err(std::string(kAuthBadAnswer));
    auto value = json::parse(response->body, json::Positions::Drop);
    if (!value) return Err(std::string(kAuthBadAnswer));
    return std::move(value).value();
}

std::string machine_hwid_from(const std::filesystem::path& primary, const std::filesystem::path& fallback) {
    // A machine id is 33 bytes; a FIFO or a huge file there is no machine id.
    constexpr std::uint64_t kMachineIdLimit = 4096;
    auto text = read_regular_text_file(primary, kMachineIdLimit);
    if (!text) text = read_regular_text_file(fallback, kMachineIdLimit);
    const std::string_view trimmed = text ? unicode::trim(*text) : std::string_view();
    if (trimmed.empty()) return "unknown";
    return hash::sha256_hex(trimmed);
}

std::string machine_hwid() { return machine_hwid_from("/etc/machine-id", "/var/lib/dbus/machine-id"); }

void write_auth_result(const AuthResult& r, json::Writer& w) {
    w.begin_object().member("ok", r.ok);
    if (r.auth) {
        w.key("auth");
        write_auth_state(r.auth, w);
    }
    if (r.error) w.member("error", *r.error);
    w.end_object();
}

Result<AuthResult> auth_login(AppHandle& app, AppState& state, const std::string& nick, const std::string& password) {
    json::Value body = json::Value::object();
    body.set("hwid", machine_hwid());
    body.set("nick", unicode::trim(nick));
    body.set("password", password);
    return sign_in(app, state, "auth/login", std::move(body), kLoginRefused);
}

Result<AuthResult> auth_register(AppHandle& app, AppState& state, const std::string& nick,
                                 const std::string& password) {
    json::Value body = json::Value::object();
    body.set("nick", unicode::trim(nick));
    body.set("password", password);
    return sign_in(app, state, "auth/register", std::move(body), kRegisterRefused);
}

Result<std::optional<AuthState>> auth_restore(AppHandle& app, AppState& state) {
    auto [auth_url, stored] =
        state.store.with([](StoreShape& s) { return std::make_pair(s.settings.authUrl, s.auth); });
    if (!stored) return std::optional<AuthState>();

    json::Value body = json::Value::object();
    body.set("token", stored->token);
    auto answer = http_json(auth_url, "auth/validate", sorted_compact_json(std::move(body)));
    // No answer from the site says nothing about the session: keep it for the next start.
    if (!answer) return std::optional<AuthState>();
    if (!answer_ok(*answer)) {
        forget_session(app, state);
        return std::optional<AuthState>();
    }
    AuthState session{stored->token, text_member(*answer, "nick"), text_member(*answer, "uuid")};
    // An answer that cannot be kept says nothing about the session, like one that is no JSON.
    if (!store_session(app, state, session)) return std::optional<AuthState>();
    return std::optional<AuthState>(std::move(session));
}

Result<std::optional<SiteSession>> auth_logout(AppHandle& app, AppState& state) {
    std::optional<SiteSession> ended;
    change_store(app, state, [&](StoreShape& s) {
        if (s.auth) ended = SiteSession{s.settings.authUrl, s.auth->token, s.auth->nick};
        s.auth.reset();
    });
    return ended;
}

void sign_out_at_site(std::string_view auth_url, std::string_view token) {
    json::Value body = json::Value::object();
    body.set("token", token);
    (void)http_json(auth_url, "auth/logout", sorted_compact_json(std::move(body)));
}

}  // namespace vk
