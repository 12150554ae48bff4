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

namespace {

using Kind = SiteRequest::Kind;

std::pair<std::string, std::string> account_of(const SiteSession& session) {
    return {session.auth_url, session.nick};
}

// The request the worker sends next: the first in order, past the failed changes and the later
// changes of their sessions, which wait for a new try. Sign-outs and fetches never wait for them.
SiteRequest* next_ready(std::deque<SiteRequest>& waiting) {
    std::vector<const SiteSession*> held;
    for (SiteRequest& r : waiting) {
        if (r.sending) continue;
        if (r.is_change()) {
            const bool behind_failed =
                std::any_of(held.begin(), held.end(), [&](const SiteSession* s) { return *s == r.session; });
            if (r.failed || behind_failed) {
                held.push_back(&r.session);
                continue;
            }
        }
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

// Puts `next` behind the waiting requests so that sending them all leaves the site as the
// launcher is now, without a change that a later one of the same session makes moot. The
// change being sent is never touched.
void merge_change(std::deque<SiteRequest>& waiting, SiteRequest next) {
    retry_failed(waiting, &next.session);
    const auto same_session = [&](const SiteRequest& r) { return r.is_change() && r.session == next.session; };
    if (!next.model_only()) {
        // A picture or a reset says everything the site keeps for the account, also over a change
        // still waiting from an earlier session of it (one the site ended by itself).
        std::erase_if(waiting, [&](const SiteRequest& r) {
            return r.is_change() && account_of(r.session) == account_of(next.session) && !r.sending;
        });
    } else if (!waiting.empty() && same_session(waiting.back()) && !waiting.back().sending &&
               !waiting.back().reset) {
        // A waiting picture is sent with the new model; a waiting model is replaced.
        waiting.back().model = std::move(next.model);
        return;
    }
    // After a reset the site has the classic model: a new one must follow it.
    waiting.push_back(std::move(next));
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
            // Only taking the lock could throw. The request under way waits as failed, and the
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

// The change just sent: gone when the site took it; else it waits as failed, unless a later
// picture or reset of its session makes it moot.
void settle_change(SiteRequests& q, bool taken) {
    std::lock_guard lock(q.mu);
    const auto it = sending_one(q.waiting);
    if (it == q.waiting.end()) return;
    if (taken) {
        // The site now shows what the launcher does for this account, as far as this change goes.
        if (!it->model_only()) q.unsent.erase(account_of(it->session));
        q.waiting.erase(it);
        return;
    }
    const bool moot = std::any_of(std::next(it), q.waiting.end(), [&](const SiteRequest& r) {
        return r.is_change() && account_of(r.session) == account_of(it->session) && !r.model_only();
    });
    if (moot) {
        q.waiting.erase(it);
    } else {
        it->sending = false;
        it->failed = true;
    }
}

// After the sign-out the session's token opens nothing: its changes still waiting can never go.
void end_session(SiteRequests& q, const SiteSession& session) {
    std::lock_guard lock(q.mu);
    if (const auto it = sending_one(q.waiting); it != q.waiting.end()) q.waiting.erase(it);
    const auto dropped =
        std::erase_if(q.waiting, [&](const SiteRequest& r) { return r.is_change() && r.session == session; });
    if (dropped > 0) q.unsent.insert(account_of(session));
}

void finish_sending(SiteRequests& q) {
    std::lock_guard lock(q.mu);
    if (const auto it = sending_one(q.waiting); it != q.waiting.end()) q.waiting.erase(it);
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
                settle_change(q, push_skin_to_site(job.session.auth_url, job.session.token, job.model,
                                                   job.png_base64, job.reset));
                break;
            case Kind::sign_out:
                sign_out_at_site(job.session.auth_url, job.session.token);
                end_session(q, job.session);
                break;
            case Kind::skin_fetch:
                fetch_site_skin(*app, *state, job.session, job.previous_nick);
                finish_sending(q);
                break;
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

// Whether a skin fetched for `session` may become the launcher's: the session is still the
// stored one, and no change of its account made in this process is short of the site.
bool may_take_site_skin(AppState& state, const SiteSession& session) {
    const bool current = state.store.with([&](StoreShape& s) {
        return s.auth && s.auth->token == session.token && s.settings.authUrl == session.auth_url;
    });
    if (!current) return false;
    SiteRequests& q = state.site_requests;
    std::lock_guard lock(q.mu);
    const auto account = account_of(session);
    if (q.unsent.contains(account)) return false;
    return std::none_of(q.waiting.begin(), q.waiting.end(),
                        [&](const SiteRequest& r) { return r.is_change() && account_of(r.session) == account; });
}

}  // namespace

void queue_skin_change(AppHandle& app, AppState& state, SiteSession session, std::string model,
                       std::optional<std::string> png_base64, bool reset) {
    SiteRequest change;
    change.kind = Kind::skin_change;
    change.session = std::move(session);
    change.model = std::move(model);
    change.png_base64 = std::move(png_base64);
    change.reset = reset;
    with_queue(app, state, [&](std::deque<SiteRequest>& waiting) { merge_change(waiting, std::move(change)); });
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

void queue_skin_fetch(AppHandle& app, AppState& state, SiteSession session, std::string previous_nick) {
    with_queue(app, state, [&](std::deque<SiteRequest>& waiting) {
        retry_failed(waiting, nullptr);
        SiteRequest fetch;
        fetch.kind = Kind::skin_fetch;
        fetch.session = std::move(session);
        fetch.previous_nick = std::move(previous_nick);
        waiting.push_back(std::move(fetch));
    });
}

bool finish_site_requests(AppHandle& app, AppState& state, std::chrono::milliseconds limit) {
    with_queue(app, state, [](std::deque<SiteRequest>& waiting) { retry_failed(waiting, nullptr); });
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

void fetch_site_skin(AppHandle& app, AppState& state, const SiteSession& session, std::string_view previous_nick) {
    try {
        if (!may_take_site_skin(state, session)) return;
        auto client = http::Client::build(http::clients::skin_fetch());
        if (!client) return;
        auto response = client->get(without_trailing_slashes(session.auth_url) + "/api/profile/skin?nick=" +
                                    query_component(session.nick));
        if (!response) return;
        const std::string model = names_slim(response->header("x-skin-model")) ? "slim" : "default";
        const std::string& png = response->body;
        // Only a picture is taken: an error page or a JSON answer with status 200 changes nothing.
        const bool picture = response->success() && !response->body_error && png.size() > 23 &&
                             png.starts_with(kPngSignature) &&
                             // A larger one would be stored as the choice but never read back.
                             png.size() <= BACKGROUND_SIZE_LIMIT;
        // The previous player's picture is not this account's.
        const bool another_without_skin =
            response->status == 404 && !previous_nick.empty() && previous_nick != session.nick;
        if (!picture && !another_without_skin) return;

        std::lock_guard choice(state.site_requests.skin_choice);
        if (!may_take_site_skin(state, session)) return;
        if (picture) {
            if (auto dir = skins_dir(app)) {
                (void)create_dir_all(*dir);
                (void)write_file_keeping_mode(*dir / kSiteSkinFile, png);
            }
            apply_skin_to_game(app, png, model);
            change_store(app, state, [&](StoreShape& s) { s.skin = Skin{model, std::string(kSiteSkinFile)}; });
        } else {
            apply_skin_to_game(app, default_skin_picture(app), "default");
            change_store(app, state, [](StoreShape& s) { s.skin.reset(); });
        }
        app.emit(kSkinChangedEvent, "null");
    } catch (...) {
        // The sign-in stands whatever happens to its skin.
    }
}

}  // namespace vk
