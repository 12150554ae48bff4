#pragma once
// The community site's account API and the four account commands: sign-in, registration,
// restoring the stored session at start-up and signing out. The shell's account commands queue
// the fetch of the player's skin after a successful sign-in, registration or restore, and the
// site's sign-out after the skin changes made before it (personal/skins.h).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "services/site_requests.h"
#include "services/store.h"

namespace vk {

class AppHandle;
struct AppState;

// The failure texts of the account API client.
inline constexpr std::string_view kAuthUnreachable = "Сервер авторизации недоступен. Проверьте интернет или антивирус.";
inline constexpr std::string_view kAuthBadAnswer = "Некорректный ответ сервера.";

// `auth_url` without its trailing "/" characters, then "/api/", then `path`.
std::string account_api_url(std::string_view auth_url, std::string_view path);

// POSTs `body` (compact JSON) with only "Content-Type: application/json" to the account API and
// answers the answer's JSON value, whatever its HTTP status. 15 s per request, 10 s to connect.
// A request that could not be sent at all (no connection) is sent once more after 500 ms; one
// the site may have received is never repeated. Failures: the client's text when no client can
// be built, kAuthUnreachable when no answer came, kAuthBadAnswer when the answer is not JSON.
Result<json::Value> http_json(std::string_view auth_url, std::string_view path, std::string_view body);

// The compact JSON text of `object` with the members of every object in byte order of their
// names: the form of every request body the launcher builds itself.
std::string sorted_compact_json(json::Value object);

// The machine identifier sent with a sign-in: the trimmed content of the first file that reads
// as UTF-8 text (/etc/machine-id, then /var/lib/dbus/machine-id), as the SHA-256 of its bytes in
// lower-case hexadecimal; "unknown" when that text is empty or neither file reads. An existing
// but blank first file gives "unknown" without a look at the second. A file that is no regular
// file or holds more than 4096 bytes does not read (it is never waited on).
std::string machine_hwid();
std::string machine_hwid_from(const std::filesystem::path& primary, const std::filesystem::path& fallback);

// The answer of a sign-in or registration: `auth` only on success, `error` only on failure.
struct AuthResult {
    bool ok = false;
    std::optional<AuthState> auth;
    std::optional<std::string> error;
    bool operator==(const AuthResult&) const = default;
};

// {"ok":…} then "auth" when present, then "error" when present; absent members are left out.
void write_auth_result(const AuthResult& r, json::Writer& w);

// auth_login: "auth/login" with {hwid, nick trimmed, password as entered}. Every failure is an
// answer with ok false: the client's text, kAuthUnreachable, kAuthBadAnswer (also for a
// token, nick or uuid longer than STORE_TEXT_LIMIT, which is not stored), the site's own
// `error` text, or "Неверный ник или пароль.". A success stores the session and the nick as
// Settings.nickname. Never fails as a command.
Result<AuthResult> auth_login(AppHandle& app, AppState& state, const std::string& nick, const std::string& password);

// auth_register: "auth/register" with {nick trimmed, password}; as auth_login, with the default
// failure text "Не удалось зарегистрироваться.".
Result<AuthResult> auth_register(AppHandle& app, AppState& state, const std::string& nick, const std::string& password);

// auth_restore: without a stored session answers none and sends nothing. Otherwise asks
// "auth/validate" with the stored token: an answer with ok true keeps the token, takes nick and
// uuid from the answer and stores them; an answer that is not ok removes the stored session.
// When the site cannot be reached, answers no JSON or a nick or uuid longer than
// STORE_TEXT_LIMIT, the stored session stays (the player is not signed out for being offline)
// and the answer is none.
Result<std::optional<AuthState>> auth_restore(AppHandle& app, AppState& state);

// auth_logout: removes the stored session and rewrites launcher.json (also without a session);
// Settings.nickname stays. Answers the session it removed, for the caller to end at the site
// (sign_out_at_site) after the requests made in it; none when no session was stored.
Result<std::optional<SiteSession>> auth_logout(AppHandle& app, AppState& state);

// Tells the site that the session of `token` ends: "auth/logout" with {token}; the answer and
// any failure are ignored. Blocking.
void sign_out_at_site(std::string_view auth_url, std::string_view token);

}  // namespace vk
