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

// A session the site has just accepted brings the player's skin: the account's own change still
// short of the site at once, else the site's skin after the requests to the site made before it;
// the command answers without waiting for the site.
void fetch_skin_after_sign_in(CommandInputs& in, const std::optional<AuthState>& session) {
    if (!session) return;
    const std::string auth_url = in.state().store.with([](StoreShape& s) { return s.settings.authUrl; });
    const SiteSession signed_in{auth_url, session->token, session->nick};
    show_waiting_skin(in.app(), in.state(), signed_in);
    queue_skin_fetch(in.app(), in.state(), signed_in);
}

// The sign-in's reply; its skin fetch never changes it.
Result<std::string> signed_in_reply(CommandInputs& in, const Result<AuthResult>& r) {
    if (r && r->ok) fetch_skin_after_sign_in(in, r->auth);
    return auth_result_reply(r);
}

}  // namespace

Result<std::string> cmd_auth_login(CommandInputs& in) {
    return signed_in_reply(in, auth_login(in.app(), in.state(), in.text("nick"), in.text("password")));
}

Result<std::string> cmd_auth_register(CommandInputs& in) {
    return signed_in_reply(in, auth_register(in.app(), in.state(), in.text("nick"), in.text("password")));
}

Result<std::string> cmd_auth_restore(CommandInputs& in) {
    auto session = auth_restore(in.app(), in.state());
    if (!session) return Err(session.error());
    fetch_skin_after_sign_in(in, *session);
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
