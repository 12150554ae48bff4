#include "personal/skins.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/app_handle.h"
#include "common/base64.h"
#include "common/files.h"
#include "common/hash.h"
#include "common/json.h"
#include "common/unicode.h"
#include "personal/backgrounds.h"
#include "personal/default_skin.h"
#include "services/accounts.h"
#include "services/app_state.h"
#include "services/folders.h"
#include "services/http.h"
#include "services/store.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
constexpr std::string_view kSiteSkinFile = "site-skin.png";
constexpr std::string_view kGameSkinFile = "velkoran-skin.png";

std::string without_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

// Every byte but the unreserved characters as %XX, so a nick can never add a parameter.
std::string query_component(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        }
    }
    return out;
}

// "slim" in any letter case, exactly those four characters.
bool names_slim(const std::optional<std::string>& header) {
    return header && unicode::ascii_lower(*header) == "slim";
}

// A skin mod's configuration file as the launcher finds it.
struct SkinConfig {
    std::optional<json::Value> value;  // none: missing, or kept aside as .bak
    bool replaceable = true;           // false: a file that cannot be used could not be kept aside
};

// A configuration file that cannot be used is kept beside it as "{name}.bak" before it is
// replaced, as launcher.json is: a copy when its bytes can be read, else the file itself, moved
// unread. The file is read once.
SkinConfig read_skin_config(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(fs::status(file, ec))) return {};
    fs::path bak = file;
    bak += ".bak";
    auto bytes = read_regular_file(file, SKIN_CONFIG_SIZE_LIMIT);
    if (!bytes) return {std::nullopt, ::rename(file.c_str(), bak.c_str()) == 0};
    if (unicode::is_valid_utf8(*bytes)) {
        if (auto value = json::parse(*bytes, json::Positions::Drop)) return {std::move(value).value(), true};
    }
    return {std::nullopt, write_file_atomic(bak, *bytes, 0644).ok()};
}

}  // namespace

std::optional<fs::path> skins_dir(const AppHandle& app) {
    auto data = app.app_data_dir();
    if (!data) return std::nullopt;
    return *data / "skins";
}

bool is_skin_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::optional<std::string> read_skin_picture(const AppHandle& app, std::string_view name) {
    const std::optional<fs::path> dir = skins_dir(app);
    if (!dir || !is_skin_file_name(name)) return std::nullopt;
    auto bytes = read_regular_file(*dir / std::string(name), BACKGROUND_SIZE_LIMIT);
    if (!bytes) return std::nullopt;
    return std::move(bytes).value();
}

bool write_skin_config(const fs::path& file, json::Value value) {
    value.sort_members();
    const std::string text = value.dump(true);
    if (text.size() > SKIN_CONFIG_SIZE_LIMIT) return false;
    return write_file_keeping_mode(file, text).ok();
}

void apply_skin_to_game(AppHandle& app, std::string_view png, std::string_view model) {
    try {
        const fs::path base = current_game_dir(app);
        const fs::path quickskin = base / "quickskin" / "skins";
        if (!create_dir_all(quickskin)) return;
        const std::string hash = hash::sha1_hex(png);

        (void)write_file_keeping_mode(quickskin / kGameSkinFile, png);
        (void)create_dir_all(base / "vkskin-skins");
        (void)write_file_keeping_mode(base / "vkskin-skins" / kGameSkinFile, png);

        // The config folder belongs to the game; where it is missing, nothing is written there.
        const fs::path config = base / "config";
        SkinConfig client = read_skin_config(config / "quickskin-client.json");
        if (client.replaceable) {
            json::Value value = client.value ? std::move(*client.value) : json::Value::object();
            if (value.is_object()) {
                value.set("activeSkinHash", hash);
                value.set("activeModelType", model);
            }
            (void)write_skin_config(config / "quickskin-client.json", std::move(value));
        }

        SkinConfig prefs = read_skin_config(config / "skin-preferences.json");
        if (prefs.replaceable) {
            if (!prefs.value) {
                prefs.value = json::Value::object();
                prefs.value->set("preferences", json::Value::object());
            }
            json::Value* entries = prefs.value->is_object() ? prefs.value->find("preferences") : nullptr;
            if (entries && entries->is_object()) {
                json::Value entry = json::Value::object();
                entry.set("modelType", model);
                entries->set(hash, std::move(entry));
                (void)write_skin_config(config / "skin-preferences.json", std::move(*prefs.value));
            }
        }
    } catch (...) {
        // A skin that cannot be written leaves the game's files as they were.
    }
}

std::string skin_upload_body(std::string_view token, std::string_view model,
                             const std::optional<std::string>& png_base64, bool reset) {
    json::Value body = json::Value::object();
    if (reset) {
        body.set("model", "classic");
        body.set("reset", true);
    } else {
        body.set("model", model == "slim" ? "slim" : "classic");
        if (png_base64) body.set("pngBase64", "data:image/png;base64," + *png_base64);
    }
    body.set("token", token);
    body.sort_members();
    return body.dump(false);
}

bool push_skin_to_site(std::string auth_url, std::string token, std::string model,
                       std::optional<std::string> png_base64, bool reset) {
    try {
        auto client = http::Client::build(http::clients::skin_upload());
        if (!client) return false;
        auto response = client->post(without_trailing_slashes(auth_url) + "/api/profile/skin",
                                     skin_upload_body(token, model, png_base64, reset),
                                     {{"Content-Type", "application/json"}});
        return response && response->success();
    } catch (...) {
        return false;
    }
}

std::string default_skin_picture(const AppHandle& app) {
    if (auto dir = skins_dir(app)) {
        auto bytes = read_regular_file(*dir / "default.png", BACKGROUND_SIZE_LIMIT);
        if (bytes) return std::move(bytes).value();
    }
    return std::string(DEFAULT_SKIN_PNG);
}

void clear_game_skin_hash(AppHandle& app) {
    try {
        const fs::path file = current_game_dir(app) / "config" / "quickskin-client.json";
        auto text = read_regular_text_file(file, SKIN_CONFIG_SIZE_LIMIT);
        if (!text) return;
        auto value = json::parse(*text, json::Positions::Drop);
        // Only an object has a hash to empty; any other value is not the mod's and stays as it is.
        if (!value || !value->is_object()) return;
        value->set("activeSkinHash", "");
        (void)write_skin_config(file, std::move(value).value());
    } catch (...) {
        // The game's settings are best effort.
    }
}

namespace {

using Kind = SiteRequest::Kind;

SkinAccount account_of(const SiteSession& session) { return {session.auth_url, session.nick}; }

// The request the worker sends next: the first in order that is not being sent and is no change
// the site did not take (those wait for a new try). Sign-outs and fetches never wait for them.
SiteRequest* next_ready(std::deque<SiteRequest>& waiting) {
    for (SiteRequest& r : waiting) {
        if (r.sending || (r.is_change() && r.failed)) continue;
        return &r;
    }
    return nullptr;
}

std::deque<SiteRequest>::iterator sending_one(std::deque<SiteRequest>& waiting) {
    return std::find_if(waiting.begin(), waiting.end(), [](const SiteRequest& r) { return r.sending; });
}

// Failed changes (of `session`, or of every session) go out again at the next turn.
void retry_failed(std::deque<SiteRequest>& waiting, const SiteSession* session) {
    for (SiteRequest& r : waiting)
        if (r.is_change() && (!session || r.session == *session)) r.failed = false;
}

bool ending(AppState& state) {
    std::lock_guard lock(state.site_requests.mu);
    return state.site_requests.ending;
}

// Whether `session` is still the stored one, in a launcher that is not ending.
bool session_current(AppState& state, const SiteSession& session) {
    if (ending(state)) return false;
    return state.store.with([&](StoreShape& s) {
        return s.auth && s.auth->token == session.token && s.settings.authUrl == session.auth_url &&
               s.auth->nick == session.nick;
    });
}

// What one try at sending a change ended with.
enum class Outcome {
    taken,       // the site took all of it
    refused,     // the site took none of it (a refusal, or no answer)
    reset_only,  // the reset went, the model after it did not
    unsendable,  // its picture can no longer be read: there is nothing to send
};

Outcome send_change(const AppHandle& app, const SiteSession& session, const SkinChange& change) {
    const auto push = [&](const std::string& model, std::optional<std::string> png_base64, bool reset) {
        return push_skin_to_site(session.auth_url, session.token, model, std::move(png_base64), reset);
    };
    switch (change.kind) {
        case SkinChange::Kind::picture: {
            auto png = change.file ? read_skin_picture(app, *change.file) : std::nullopt;
            if (!png) return Outcome::unsendable;
            return push(change.model, base64::encode(*png), false) ? Outcome::taken : Outcome::refused;
        }
        case SkinChange::Kind::reset:
            if (!push("classic", std::nullopt, true)) return Outcome::refused;
            // After a reset the site has the classic model: a model chosen since must follow it.
            if (change.model == "classic") return Outcome::taken;
            return push(change.model, std::nullopt, false) ? Outcome::taken : Outcome::reset_only;
        case SkinChange::Kind::model: break;
    }
    return push(change.model, std::nullopt, false) ? Outcome::taken : Outcome::refused;
}

// What a try left for the account in the record.
struct Settled {
    bool tried = false;     // a change was waiting and went
    Outcome outcome = Outcome::refused;
    bool waiting = false;   // a change of the account is still short of the site
    bool resend = false;    // a newer change the site had took second place: it must go again
};

// The session a change of `session`'s account goes out under: its own, except in an ending
// launcher, whose sessions the next launcher on this folder may have ended and replaced: there,
// the account's session that launcher.json holds now, when it holds one of that account.
SiteSession sending_session(AppHandle& app, AppState& state, const SiteSession& session) {
    if (!ending(state)) return session;
    const std::optional<std::filesystem::path> file = launcher_json_path(app);
    if (!file) return session;
    const std::optional<StoreShape> stored = read_store_file(*file);
    if (stored && stored->auth && stored->auth->nick == session.nick && stored->settings.authUrl == session.auth_url)
        return SiteSession{session.auth_url, stored->auth->token, session.nick};
    return session;
}

// Sends the account's change still short of the site, and writes what came of it into the record.
// A newer change recorded meanwhile (by this process or another) stays waiting.
Settled send_waiting_change(AppHandle& app, AppState& state, const SiteSession& ticket) {
    const SiteSession session = sending_session(app, state, ticket);
    const SkinAccount account = account_of(session);
    std::optional<SkinChange> sent;
    (void)change_skin_record(app, [&](SkinRecord& r) {
        SkinChange* w = r.find(account);
        if (!w || w->taken) return false;
        sent = *w;
        w->sending = true;
        return true;
    });
    Settled out;
    if (!sent) return out;
    out.tried = true;
    out.outcome = send_change(app, session, *sent);
    (void)change_skin_record(app, [&](SkinRecord& r) {
        bool changed = false;
        if (SkinChange* e = r.find(account)) {
            const bool same = e->same_as(*sent);
            const bool newer = e->newer_than(*sent);
            switch (out.outcome) {
                case Outcome::unsendable:
                    if (same) {
                        e->drop();
                        changed = true;
                    }
                    break;
                case Outcome::taken:
                case Outcome::reset_only:
                    if (same) {
                        e->sending = false;
                        if (e->again) {
                            // An older change may have landed after this one: this one goes again.
                            e->again = false;
                            out.resend = true;
                        } else if (out.outcome == Outcome::taken) {
                            e->taken = true;
                        } else {
                            e->kind = SkinChange::Kind::model;
                        }
                        changed = true;
                    } else if (newer && e->taken) {
                        // The older change reached the site after the newer one: send that again.
                        e->taken = false;
                        out.resend = true;
                        changed = true;
                    } else if (newer && e->sending) {
                        // The newer one is on its way from another launcher and may have landed
                        // first: it goes again once its answer comes.
                        e->again = true;
                        changed = true;
                    }
                    break;
                case Outcome::refused:
                    // It still waits, or a newer change that says at least as much does.
                    if (same && e->sending) {
                        e->sending = false;
                        changed = true;
                    }
                    break;
            }
        }
        out.waiting = r.waiting(account) != nullptr;
        return changed;
    });
    return out;
}

void run_site_requests(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<AppState>& state);

// Starts the worker when something can go and none runs. Called with the queue's lock held.
void start_worker(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
    SiteRequests& q = state->site_requests;
    if (q.worker || !next_ready(q.waiting)) return;
    std::thread([app, state] {
        SiteRequests& queue = state->site_requests;
        try {
            run_site_requests(app, state);
        } catch (...) {
            // Only taking a lock could throw. The request under way waits as failed, and the
            // mark is cleared so that the next request starts a new worker.
            try {
                std::lock_guard again(queue.mu);
                for (SiteRequest& r : queue.waiting) {
                    if (r.sending && r.is_change()) r.failed = true;
                    r.sending = false;
                }
                queue.worker = false;
                queue.idle.notify_all();
            } catch (...) {
            }
        }
    }).detach();
    q.worker = true;
}

SiteRequest change_request(SiteSession session) {
    SiteRequest change;
    change.kind = Kind::skin_change;
    change.session = std::move(session);
    return change;
}

// The change request just sent: done when nothing of its account waits any more; else it waits as
// failed, unless a later request of its account will send the change anyway.
void settle_change_request(SiteRequests& q, const Settled& settled) {
    std::lock_guard lock(q.mu);
    const auto it = sending_one(q.waiting);
    if (it == q.waiting.end()) return;
    const SiteSession session = it->session;
    const bool later = std::any_of(std::next(it), q.waiting.end(), [&](const SiteRequest& r) {
        return r.is_change() && account_of(r.session) == account_of(session);
    });
    const bool done = !settled.tried || settled.outcome == Outcome::taken || settled.outcome == Outcome::unsendable;
    if (done || !settled.waiting || later) {
        q.waiting.erase(it);
    } else {
        it->sending = false;
        it->failed = true;
    }
    if (settled.resend && !later) q.waiting.push_back(change_request(session));
}

// After the sign-out the session's token opens nothing: its change requests still waiting can
// never go. The changes themselves stay in the record for the account's next session.
void end_session(SiteRequests& q, const SiteSession& session) {
    std::lock_guard lock(q.mu);
    if (const auto it = sending_one(q.waiting); it != q.waiting.end()) q.waiting.erase(it);
    std::erase_if(q.waiting, [&](const SiteRequest& r) { return r.is_change() && r.session == session; });
}

void finish_sending(SiteRequests& q, const std::optional<SiteRequest>& then = std::nullopt) {
    std::lock_guard lock(q.mu);
    if (const auto it = sending_one(q.waiting); it != q.waiting.end()) q.waiting.erase(it);
    if (then) q.waiting.push_back(*then);
}

void run_site_requests(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<AppState>& state) {
    SiteRequests& q = state->site_requests;
    for (;;) {
        SiteRequest job;
        {
            std::lock_guard lock(q.mu);
            SiteRequest* next = next_ready(q.waiting);
            if (!next) {
                q.worker = false;
                q.idle.notify_all();
                return;
            }
            next->sending = true;
            job = *next;
        }
        switch (job.kind) {
            case Kind::skin_change:
                settle_change_request(q, send_waiting_change(*app, *state, job.session));
                break;
            case Kind::sign_out:
                sign_out_at_site(job.session.auth_url, job.session.token);
                end_session(q, job.session);
                break;
            case Kind::skin_fetch: {
                Settled settled;
                // A change left from an earlier session or another process goes first, under the
                // account's session now; one of this session had its try already.
                if (!job.change_before && session_current(*state, job.session))
                    settled = send_waiting_change(*app, *state, job.session);
                fetch_site_skin(*app, *state, job.session);
                finish_sending(q, settled.resend ? std::optional(change_request(job.session)) : std::nullopt);
                break;
            }
        }
    }
}

// The worker's shares: the state as registered when `state` is it, else a borrowed one, like the
// handle, which the shell keeps for the whole process.
std::pair<std::shared_ptr<AppHandle>, std::shared_ptr<AppState>> worker_shares(AppHandle& app, AppState& state) {
    std::shared_ptr<AppState> owner = app.state();
    if (owner.get() != &state) owner = std::shared_ptr<AppState>(std::shared_ptr<AppState>(), &state);
    return {std::shared_ptr<AppHandle>(std::shared_ptr<AppHandle>(), &app), std::move(owner)};
}

// Runs `change` on the queue under its lock, then starts the worker if needed.
template <class Change>
void with_queue(AppHandle& app, AppState& state, Change change) {
    try {
        auto [handle, owner] = worker_shares(app, state);
        std::lock_guard lock(state.site_requests.mu);
        change(state.site_requests.waiting);
        start_worker(std::move(handle), std::move(owner));
    } catch (...) {
        // No lock or no thread: what was queued waits for the next request's worker.
    }
}

}  // namespace

bool record_skin_change(AppHandle& app, const std::optional<SiteSession>& session,
                        const SkinChange& change, bool holds) {
    return change_skin_record(app, [&](SkinRecord& r) {
        if (session) {
            const SkinAccount account = account_of(*session);
            r.record_change(account, change);
            if (holds) r.hold(account);
        } else if (holds) {
            r.hold(std::nullopt);
        }
        return true;
    });
}

void queue_skin_change(AppHandle& app, AppState& state, SiteSession session) {
    with_queue(app, state, [&](std::deque<SiteRequest>& waiting) {
        // A request of this session still waiting sends the newest change when its turn comes.
        for (SiteRequest& r : waiting) {
            if (r.is_change() && !r.sending && r.session == session) {
                r.failed = false;
                return;
            }
        }
        waiting.push_back(change_request(std::move(session)));
    });
}

void queue_sign_out(AppHandle& app, AppState& state, SiteSession session) {
    with_queue(app, state, [&](std::deque<SiteRequest>& waiting) {
        retry_failed(waiting, &session);
        SiteRequest sign_out;
        sign_out.kind = Kind::sign_out;
        sign_out.session = std::move(session);
        waiting.push_back(std::move(sign_out));
    });
}

void queue_skin_fetch(AppHandle& app, AppState& state, SiteSession session) {
    with_queue(app, state, [&](std::deque<SiteRequest>& waiting) {
        retry_failed(waiting, nullptr);
        SiteRequest fetch;
        fetch.kind = Kind::skin_fetch;
        fetch.change_before = std::any_of(waiting.begin(), waiting.end(), [&](const SiteRequest& r) {
            return r.is_change() && r.session == session;
        });
        fetch.session = std::move(session);
        waiting.push_back(std::move(fetch));
    });
}

bool finish_site_requests(AppHandle& app, AppState& state, std::chrono::milliseconds limit) {
    with_queue(app, state, [&](std::deque<SiteRequest>& waiting) {
        state.site_requests.ending = true;
        retry_failed(waiting, nullptr);
        std::erase_if(waiting, [](const SiteRequest& r) { return r.kind == Kind::skin_fetch && !r.sending; });
    });
    return wait_for_site_requests(state, limit);
}

bool wait_for_site_requests(AppState& state, std::chrono::milliseconds limit) {
    try {
        SiteRequests& q = state.site_requests;
        std::unique_lock lock(q.mu);
        return q.idle.wait_for(lock, limit, [&] { return !q.worker; });
    } catch (...) {
        return false;
    }
}

void show_waiting_skin(AppHandle& app, AppState& state, const SiteSession& session) {
    try {
        const SkinAccount account = account_of(session);
        {
            // Looking creates nothing where no change waits.
            if (!read_skin_record(app).waiting_choice(account)) return;
        }
        std::lock_guard choice(state.site_requests.skin_choice);
        if (!session_current(state, session)) return;
        bool changed = false;
        (void)change_skin_record(app, [&](SkinRecord& r) {
            const SkinChange* w = r.waiting_choice(account);
            if (!w) return false;
            const std::optional<Skin> shown = w->shown();
            const std::optional<Skin> stored = state.store.with([](StoreShape& s) { return s.skin; });
            if (r.holder == account && stored == shown) return false;
            if (w->kind == SkinChange::Kind::picture) {
                auto png = w->file ? read_skin_picture(app, *w->file) : std::nullopt;
                if (!png) {
                    // Its picture is gone: nothing of it can be shown or sent any more.
                    if (SkinChange* gone = r.find(account)) gone->drop();
                    return true;
                }
                apply_skin_to_game(app, *png, w->model);
            } else {
                // The game's copies of another account's picture give way to the default one.
                if (r.holder != account)
                    apply_skin_to_game(app, default_skin_picture(app), shown ? shown->model : "default");
                clear_game_skin_hash(app);
            }
            change_store(app, state, [&](StoreShape& s) { s.skin = shown; });
            r.hold(account);
            changed = true;
            return true;
        });
        if (changed) app.emit(kSkinChangedEvent, "null");
    } catch (...) {
        // The sign-in stands whatever happens to its skin.
    }
}

void fetch_site_skin(AppHandle& app, AppState& state, const SiteSession& session) {
    try {
        if (!session_current(state, session)) return;
        const SkinAccount account = account_of(session);
        // The player's own change stands over the site's older skin.
        show_waiting_skin(app, state, session);
        const SkinRecord record = read_skin_record(app);
        if (record.waiting_choice(account)) return;
        auto client = http::Client::build(http::clients::skin_fetch());
        if (!client) return;
        auto response = client->get(without_trailing_slashes(session.auth_url) + "/api/profile/skin?nick=" +
                                    query_component(session.nick));
        if (!response) return;
        const std::string& png = response->body;
        // Only a picture is taken: an error page or a JSON answer with status 200 changes nothing.
        const bool picture = response->success() && !response->body_error && png.size() > 23 &&
                             png.starts_with(kPngSignature) &&
                             // A larger one would be stored as the choice but never read back.
                             png.size() <= BACKGROUND_SIZE_LIMIT;
        // No skin at the site changes only another account's picture.
        if (!picture && (response->status != 404 || !record.holder || *record.holder == account)) return;
        const std::string site_model = names_slim(response->header("x-skin-model")) ? "slim" : "default";

        std::lock_guard choice(state.site_requests.skin_choice);
        if (!session_current(state, session)) return;
        bool changed = false;
        (void)change_skin_record(app, [&](SkinRecord& r) {
            // A change made while the answer was on its way stands.
            if (r.waiting_choice(account)) return false;
            const SkinChange* w = r.waiting(account);
            // A model the site has not taken yet is the player's.
            const std::optional<std::string> own_model = w ? std::optional(w->model) : std::nullopt;
            // Without a picture at the site, the account's last model change is its model.
            std::optional<std::string> recorded_model = own_model;
            if (const SkinChange* last = r.find(account);
                last && (last->kind == SkinChange::Kind::model ||
                         (last->kind == SkinChange::Kind::reset && last->model != "classic")))
                recorded_model = last->model;
            if (picture) {
                const std::string model = own_model.value_or(site_model);
                if (auto dir = skins_dir(app)) {
                    (void)create_dir_all(*dir);
                    (void)write_file_keeping_mode(*dir / kSiteSkinFile, png);
                }
                apply_skin_to_game(app, png, model);
                change_store(app, state, [&](StoreShape& s) { s.skin = Skin{model, std::string(kSiteSkinFile)}; });
            } else {
                // No skin at the site: another account's picture is not this one's. A picture of
                // this account, or of nobody's (chosen signed out, or from before the record),
                // stays.
                if (!r.holder || *r.holder == account) return false;
                apply_skin_to_game(app, default_skin_picture(app), recorded_model.value_or("default"));
                change_store(app, state, [&](StoreShape& s) {
                    if (recorded_model) s.skin = Skin{*recorded_model, std::nullopt};
                    else s.skin.reset();
                });
            }
            r.hold(account);
            changed = true;
            return true;
        });
        if (changed) app.emit(kSkinChangedEvent, "null");
    } catch (...) {
        // The sign-in stands whatever happens to its skin.
    }
}

}  // namespace vk
