#pragma once
// The requests to the community site that must reach it in the order the player caused them:
// skin changes, the sign-out after the changes made before it, and the skin fetch after a
// sign-in. Plain state kept in AppState; personal/skins.h sends the requests, one at a time,
// from one worker thread. What a skin change sends lives on disk, in the skin record.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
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

    // skin_change: sends the account's change that the site has not taken yet, as the skin record
    // (personal/skin_accounts.h) holds it when the request's turn comes. When the site did not
    // take it, the request waits for the next change of its session, the session's sign-out, the
    // next skin fetch or the launcher's end.
    bool failed = false;
    bool sending = false;  // the worker is sending it now

    // skin_fetch: a change of the same session was queued before the fetch, so the change still
    // waiting has had its try in this round.
    bool change_before = false;

    bool is_change() const { return kind == Kind::skin_change; }
};

struct SiteRequests {
    std::mutex mu;
    std::condition_variable idle;  // notified when the worker stops
    std::deque<SiteRequest> waiting;
    bool worker = false;  // a worker thread is running
    // The launcher is ending: its window is gone and the next launcher may already run on the same
    // folders, so only the changes still go out; no skin is fetched or shown any more.
    bool ending = false;

    // Held by each change of the skin choice (the skin commands, a fetched skin, a waiting change
    // shown again) from its check to its last write, so a fetched skin never lands between a
    // change and its record. Other launcher processes are kept out by the skin record's lock.
    std::mutex skin_choice;
};

}  // namespace vk
