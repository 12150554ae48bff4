/*
 * A fake community site served by a loopback server for tests. The constructor routes the account,
 * session, skin and state endpoints to member handlers, and the setters (open_session, keep_skin,
 * script_uploads, open_gate, fail_fetches, release) shape how those handlers answer. Handlers and
 * setters share the session map, skin map, upload script and log under one mutex. Most requests
 * add a line to the log, which tests read through log() or /site/state. An upload takes the next
 * scripted answer and may block until another thread opens a named gate.
 */
#include "community_site.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "common/base64.h"
#include "common/hash.h"
#include "common/json.h"
#include "common/url.h"

namespace vk::test {

namespace {

// A pngBase64 value must start with this prefix; without it the stored picture becomes an empty
// piece.
constexpr std::string_view kDataPrefix = "data:image/png;base64,";

std::string text_of(const json::Value& body, std::string_view key) {
    const json::Value* v = body.find(key);
    // A missing key or a non-string value gives "", so a request without a nick or token continues
    // with empty text.
    return v && v->is_string() ? v->as_string() : std::string();
}

json::Value body_of(const LoggedRequest& r) {
    auto v = json::parse(r.body, json::Positions::Drop);
    // A body that is not a JSON object becomes an empty object, so handlers never fail on parsing
    // and every lookup in it yields "".
    return v && v->is_object() ? std::move(v).value() : json::Value::object();
}

Reply answer(json::Value v, int status = 200) { return Reply::json(v.dump(false), status); }

json::Value refusal() {
    json::Value v = json::Value::object();
    v.set("ok", false);
    return v;
}

// "nick=" of a query, its %XX escapes decoded.
std::string nick_of(const std::string& query) {
    // substr(5) skips "nick=", so "nick=A%20B" gives "A B". Any other query, including one where
    // nick is not the first parameter, gives "".
    return query.starts_with("nick=") ? url::percent_decode(std::string_view(query).substr(5)) : std::string();
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ShownSkin& s) {
    // Prints the first 16 characters of the picture's base64 followed by an ellipsis, or
    // "<default>" when there is no picture, then the model.
    return out << (s.picture ? s.picture->substr(0, 16) + "…" : "<default>") << "/" << s.model;
}

// The 8-byte PNG signature followed by forty copies of the letter. Because the last byte is the
// letter, label(letter_picture('A')) gives "A".
std::string letter_picture(char letter) { return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, letter); }

CommunitySite::CommunitySite(LoopbackServer::Scheme scheme, std::uint16_t port) : server_(scheme, port) {
    server_.route("POST", "/api/auth/login", [this](const LoggedRequest& r) { return account_call(r, "login"); });
    server_.route("POST", "/api/auth/register", [this](const LoggedRequest& r) { return account_call(r, "register"); });
    server_.route("POST", "/api/auth/validate", [this](const LoggedRequest& r) { return validate(r); });
    server_.route("POST", "/api/auth/logout", [this](const LoggedRequest& r) { return sign_out(r); });
    server_.route("POST", "/api/profile/skin", [this](const LoggedRequest& r) { return upload(r); });
    server_.route("GET", "/api/profile/skin", [this](const LoggedRequest& r) { return fetch(r); });
    server_.route("GET", "/site/state", [this](const LoggedRequest&) { return Reply::json(state_json()); });
}

void CommunitySite::open_session(const std::string& token, const std::string& nick) {
    std::lock_guard hold(mu_);
    live_[token] = nick;
}

void CommunitySite::expire_session(const std::string& token) {
    std::lock_guard hold(mu_);
    live_.erase(token);
}

void CommunitySite::keep_skin(const std::string& nick, ShownSkin skin) {
    std::lock_guard hold(mu_);
    skins_[nick] = std::move(skin);
}

ShownSkin CommunitySite::skin(const std::string& nick) {
    std::lock_guard hold(mu_);
    auto it = skins_.find(nick);
    // An unknown nick gives a default ShownSkin with no picture.
    return it == skins_.end() ? ShownSkin{} : it->second;
}

void CommunitySite::script_uploads(std::vector<UploadAnswer> answers) {
    std::lock_guard hold(mu_);
    // Replaces any answers still queued. Uploads consume them from the front, one per upload that
    // has a live session; a 401 refusal does not consume one.
    script_ = std::move(answers);
}

// An opened gate stays in open_gates_, so a later upload gated on the same name passes at once.
// The waiting uploads are woken after the lock is released.
void CommunitySite::open_gate(const std::string& gate) {
    {
        std::lock_guard hold(mu_);
        open_gates_.push_back(gate);
        log_.push_back("open " + gate);
    }
    gates_changed_.notify_all();
}

void CommunitySite::fail_fetches(int count) {
    std::lock_guard hold(mu_);
    // The next `count` fetches are answered with 500, each one lowering the count.
    failing_fetches_ = count;
}

void CommunitySite::release() {
    {
        std::lock_guard hold(mu_);
        // The flag is set before the server is released, so any upload handled afterwards answers
        // at once instead of being held.
        released_ = true;
        log_.push_back("release");
    }
    server_.release();
}

std::vector<std::string> CommunitySite::log() {
    std::lock_guard hold(mu_);
    return log_;
}

std::string CommunitySite::label(const std::string& png) {
    // A picture whose last byte is a letter is labelled by that letter; any other picture gets "#"
    // and the first 8 hex digits of its SHA-1.
    if (!png.empty() && std::isalpha(static_cast<unsigned char>(png.back()))) return std::string(1, png.back());
    return "#" + hash::sha1_hex(png).substr(0, 8);
}

std::string CommunitySite::state_json() {
    std::lock_guard hold(mu_);
    json::Value state = json::Value::object();
    json::Value log = json::Value::array();
    for (const auto& line : log_) log.push_back(line);
    state.set("log", std::move(log));
    json::Value skins = json::Value::object();
    for (const auto& [nick, skin] : skins_) {
        json::Value s = json::Value::object();
        // The picture is kept as base64 text and written as null when absent.
        s.set("picture", skin.picture ? json::Value(*skin.picture) : json::Value(nullptr));
        s.set("model", skin.model);
        skins.set(nick, std::move(s));
    }
    state.set("skins", std::move(skins));
    return state.dump(false);
}

// Login and register accept any nick and open a new session. Tokens are numbered across both kinds
// (tok-1, tok-2, …), and the uuid is derived from the nick.
Reply CommunitySite::account_call(const LoggedRequest& r, const std::string& kind) {
    const std::string nick = text_of(body_of(r), "nick");
    std::lock_guard hold(mu_);
    const std::string token = "tok-" + std::to_string(++sessions_opened_);
    live_[token] = nick;
    log_.push_back(kind + " " + nick + " " + token);
    json::Value v = json::Value::object();
    v.set("ok", true);
    v.set("token", token);
    v.set("nick", nick);
    v.set("uuid", "uuid-" + nick);
    return answer(std::move(v));
}

Reply CommunitySite::validate(const LoggedRequest& r) {
    const std::string token = text_of(body_of(r), "token");
    std::lock_guard hold(mu_);
    auto it = live_.find(token);
    log_.push_back("validate " + token + (it == live_.end() ? " refused" : ""));
    // An unknown token is refused with status 200 and ok false; the log line ends in " refused".
    if (it == live_.end()) return answer(refusal());
    json::Value v = json::Value::object();
    v.set("ok", true);
    v.set("nick", it->second);
    v.set("uuid", "uuid-" + it->second);
    return answer(std::move(v));
}

Reply CommunitySite::sign_out(const LoggedRequest& r) {
    const std::string token = text_of(body_of(r), "token");
    std::lock_guard hold(mu_);
    // Answers ok even for a token that was never live.
    live_.erase(token);
    log_.push_back("sign-out " + token);
    json::Value v = json::Value::object();
    v.set("ok", true);
    return answer(std::move(v));
}

Reply CommunitySite::upload(const LoggedRequest& r) {
    const json::Value body = body_of(r);
    const std::string token = text_of(body, "token");
    const std::string model = text_of(body, "model");
    ShownSkin after;
    std::string what;
    // The body is classified before the lock is taken: any "reset" key wins, then a pngBase64
    // picture; otherwise only the model changes.
    if (body.find("reset")) {
        what = "reset";
    } else if (const json::Value* png = body.find("pngBase64"); png && png->is_string()) {
        const std::string piece =
            png->as_string().starts_with(kDataPrefix) ? png->as_string().substr(kDataPrefix.size()) : std::string();
        const auto bytes = base64::decode(piece);
        after.picture = piece;
        after.model = model;
        what = (bytes ? label(*bytes) : std::string("?")) + "/" + model;
    } else {
        what = "model " + model;
    }

    // A unique_lock is used because the gated path waits on the condition variable while holding
    // it.
    std::unique_lock hold(mu_);
    std::string& line = log_.emplace_back("upload " + token + " " + what);
    const auto session = live_.find(token);
    // The attempt is logged before the session check, so refused uploads also appear in the log.
    if (session == live_.end()) {
        line += " refused 401";
        return answer(refusal(), 401);
    }
    // With an empty script, every upload is taken.
    UploadAnswer how = UploadAnswer::taken();
    if (!script_.empty()) {
        how = script_.front();
        script_.erase(script_.begin());
    }
    if (how.kind == UploadAnswer::Kind::refused) {
        line += " refused " + std::to_string(how.status);
        return answer(refusal(), how.status);
    }
    if (how.kind == UploadAnswer::Kind::held_refused) {
        if (released_) {
            line += " refused " + std::to_string(how.status);
            return answer(refusal(), how.status);
        }
        line += " held refused " + std::to_string(how.status);
        return Reply::held(answer(refusal(), how.status));
    }
    if (how.kind == UploadAnswer::Kind::closed) {
        line += " closed";
        return Reply::closed_before_answer();
    }
    const std::string nick = session->second;
    // A model-only upload keeps the stored picture. A reset or picture upload replaces the whole
    // skin, and a reset leaves no picture.
    const auto land = [&] {
        ShownSkin& kept = skins_[nick];
        if (what.starts_with("model ")) {
            kept.model = model;
        } else {
            kept = after;
        }
    };
    if (how.kind == UploadAnswer::Kind::gated) {
        line += " gated " + how.gate;
        const std::size_t at = log_.size() - 1;
        // lands_at_open decides whether fetches see the new skin while the upload waits. After 30
        // seconds the upload goes on even if the gate never opened.
        if (!how.lands_at_open) land();
        const auto opened = [&] {
            return std::find(open_gates_.begin(), open_gates_.end(), how.gate) != open_gates_.end();
        };
        gates_changed_.wait_for(hold, std::chrono::seconds(30), opened);
        if (how.lands_at_open) land();
        // log_[at] is read by index because other requests append to log_ during the wait and can
        // move its elements. Example: "upload tok-1 A/slim gated g1" becomes "upload tok-1 A/slim
        // answered".
        log_.push_back(log_[at].substr(0, log_[at].find(" gated ")) + " answered");
    } else {
        land();
    }
    json::Value v = json::Value::object();
    v.set("ok", true);
    // Only the held kind is held, and only until release.
    if (how.kind == UploadAnswer::Kind::held && !released_) {
        line += " held";
        return Reply::held(answer(std::move(v)));
    }
    return answer(std::move(v));
}

Reply CommunitySite::fetch(const LoggedRequest& r) {
    const std::string nick = nick_of(r.query);
    std::lock_guard hold(mu_);
    if (failing_fetches_ > 0) {
        --failing_fetches_;
        log_.push_back("fetch " + nick + " refused 500");
        return Reply::status_only(500);
    }
    log_.push_back("fetch " + nick);
    auto it = skins_.find(nick);
    // A nick with no picture, such as after a reset, gets 404.
    if (it == skins_.end() || !it->second.picture) return Reply::status_only(404);
    auto bytes = base64::decode(*it->second.picture);
    // Base64 that does not decode gives an empty body; the model is sent in X-Skin-Model.
    Reply png = Reply::ok(bytes ? *bytes : std::string(), "image/png");
    png.headers.push_back({"X-Skin-Model", it->second.model});
    return png;
}

}  // namespace vk::test
