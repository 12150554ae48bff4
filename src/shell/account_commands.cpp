// Command rows of the account and self-update area, and the account commands' bodies:
// argument plumbing and reply writing around the account service (services/accounts.h), and
// the requests to the site queued behind the skin changes (personal/skins.h).
#include "shell/account_commands.h"

#include "personal/skins.h"
#include "services/accounts.h"
#include "services/app_state.h"
#include "shell/update_commands.h"

namespace vk::shell {

namespace {

// AuthResult: "ok", then "auth" only with a session, then "error" only with a reason.
Result<std::string> auth_result_reply(const Result<AuthResult>& r) {
    if (!r) return Err(r.error());
    return json::written([&](json::Writer& w) { write_auth_result(*r, w); });
}

// The account whose skin the launcher holds: the nick of the last session.
std::string last_nick(CommandInputs& in) {
    return in.state().store.with([](StoreShape& s) { return s.settings.nickname; });
}

// A session the site has just accepted brings the player's skin from the site, after the
// requests to the site made before it; the command answers without waiting for it.
void fetch_skin_after_sign_in(CommandInputs& in, const std::optional<AuthState>& session, std::string previous_nick) {
    if (!session) return;
    const std::string auth_url = in.state().store.with([](StoreShape& s) { return s.settings.authUrl; });
    queue_skin_fetch(in.app(), in.state(), SiteSession{auth_url, session->token, session->nick},
                     std::move(previous_nick));
}

// The sign-in's reply; its skin fetch never changes it.
Result<std::string> signed_in_reply(CommandInputs& in, const Result<AuthResult>& r, std::string previous_nick) {
    if (r && r->ok) fetch_skin_after_sign_in(in, r->auth, std::move(previous_nick));
    return auth_result_reply(r);
}

}  // namespace

Result<std::string> cmd_auth_login(CommandInputs& in) {
    std::string previous = last_nick(in);
    return signed_in_reply(in, auth_login(in.app(), in.state(), in.text("nick"), in.text("password")),
                           std::move(previous));
}

Result<std::string> cmd_auth_register(CommandInputs& in) {
    std::string previous = last_nick(in);
    return signed_in_reply(in, auth_register(in.app(), in.state(), in.text("nick"), in.text("password")),
                           std::move(previous));
}

Result<std::string> cmd_auth_restore(CommandInputs& in) {
    std::string previous = last_nick(in);
    auto session = auth_restore(in.app(), in.state());
    if (!session) return Err(session.error());
    fetch_skin_after_sign_in(in, *session, std::move(previous));
    return json::written([&](json::Writer& w) { write_auth_state(*session, w); });
}

// The page shows the sign-in view at once; the site hears of the sign-out after the skin
// changes made in the session, which need its token.
Result<std::string> cmd_auth_logout(CommandInputs& in) {
    auto ended = auth_logout(in.app(), in.state());
    if (!ended) return Err(ended.error());
    if (*ended) queue_sign_out(in.app(), in.state(), std::move(**ended));
    return std::string("null");
}

std::vector<CommandRow> account_rows() {
    return {
        {"auth_login", {text_key("nick"), text_key("password")}, cmd_auth_login},
        {"auth_register", {text_key("nick"), text_key("password")}, cmd_auth_register},
        {"auth_restore", {}, cmd_auth_restore},
        {"auth_logout", {}, cmd_auth_logout},
        {"update_check", {}, cmd_update_check},
        {"update_install", {}, cmd_update_install},
    };
}

}  // namespace vk::shell
