#pragma once
// The requests to the community site that must reach it in the order the player caused them:
// skin changes, the sign-out after the changes made before it, and the skin fetch after a
// sign-in. Plain state kept in AppState; personal/skins.h sends the requests, one at a time,
// from one worker thread.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace vk {

// A session at the site as the launcher held it when a request was made.
struct SiteSession {
    std::string auth_url;  // Settings.authUrl as stored
    std::string token;
    std::string nick;
    bool operator==(const SiteSession&) const = default;
};

struct SiteRequest {
    enum class Kind { skin_change, sign_out, skin_fetch };
    Kind kind = Kind::skin_change;
    SiteSession session;  // a request goes out under its own session's token, never another's

    // skin_change: the upload's model, picture (the Base64 text) and reset mark.
    std::string model;
    std::optional<std::string> png_base64;
    bool reset = false;
    // skin_change: the site did not take it; it waits for the next change of its session, the
    // session's sign-out, the next skin fetch or the launcher's end, and holds back the later
    // changes of its session until then.
    bool failed = false;
    bool sending = false;  // the worker is sending it now; merges leave it alone

    // skin_fetch: the nick of the account signed in before this sign-in ("" when unknown).
    std::string previous_nick;

    bool is_change() const { return kind == Kind::skin_change; }
    bool model_only() const { return is_change() && !reset && !png_base64; }
};

struct SiteRequests {
    std::mutex mu;
    std::condition_variable idle;  // notified when the worker stops
    std::deque<SiteRequest> waiting;
    bool worker = false;  // a worker thread is running
    // Accounts ({auth_url, nick}) with a change that ended with its session before the site took
    // it; until a later picture or reset of theirs reaches the site, their fetched skin never
    // replaces the launcher's.
    std::set<std::pair<std::string, std::string>> unsent;

    // Held by each change of the skin choice (the skin commands, a fetched skin) from its check to
    // its last write, so a fetched skin never lands between a change and its queued upload.
    std::mutex skin_choice;
};

}  // namespace vk
