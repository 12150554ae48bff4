#pragma once
// The one application state shared by command handlers, the close guard and worker threads.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "services/site_requests.h"
#include "services/store.h"

namespace vk {

// A value behind its own mutex. A holder whose work throws while it holds the lock marks the
// lock poisoned; readers that care (the close guard) can then tell the value is not to be trusted.
template <class T>
class Guarded {
public:
    explicit Guarded(T initial = T{}) : value_(std::move(initial)) {}

    // Runs `fn(value)` under the lock and answers what it answers.
    template <class Fn>
    auto with(Fn&& fn) -> decltype(fn(std::declval<T&>())) {
        std::lock_guard<std::mutex> hold(mutex_);
        try {
            return fn(value_);
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

    // A copy of the value, or nullopt when an earlier holder failed while holding the lock.
    std::optional<T> read_unless_poisoned() {
        std::lock_guard<std::mutex> hold(mutex_);
        if (poisoned_) return std::nullopt;
        return value_;
    }

    T copy() {
        std::lock_guard<std::mutex> hold(mutex_);
        return value_;
    }

    void set(T v) {
        std::lock_guard<std::mutex> hold(mutex_);
        value_ = std::move(v);
    }

    bool poisoned() {
        std::lock_guard<std::mutex> hold(mutex_);
        return poisoned_;
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_;
};

struct AppState {
    explicit AppState(StoreShape s) : store(std::move(s)), game_running(false), launch_preparing(false) {}
    Guarded<StoreShape> store;
    Guarded<bool> game_running;
    // A launch thread is still preparing a game (until its pipeline has ended). Two pipelines
    // working on one game folder at once would tear each other's downloads and instance apart.
    // Both flags speak for this launcher only; the game folder's lock (services/game_folder.h)
    // speaks for every launcher on that folder.
    Guarded<bool> launch_preparing;
    // The folder that was in use before the last pick. A pick stores the new folder before the
    // page asks to move the game there, so the move's source is this one, not the folder now in use.
    Guarded<std::optional<std::filesystem::path>> previous_game_dir;
    // Skin changes, sign-outs and skin fetches waiting to reach the community site in order.
    SiteRequests site_requests;
};

}  // namespace vk
