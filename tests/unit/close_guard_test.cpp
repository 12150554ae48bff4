/*
 * Checks that window_close_guard calls prevent() on a close request only while the app state's
 * game_running flag is set. It lets the window close when that flag is poisoned or when the app
 * handle has no state at all.
 */
#include "shell/close_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fake_app_handle.h"
#include "services/app_state.h"

namespace vk::shell {
namespace {

// Records whether the guard refused the close.
struct RecordingClose : CloseRequest {
    void prevent() override { prevented = true; }
    bool prevented = false;
};

TEST(CloseGuard, RefusesTheCloseOnlyWhileTheGameRuns) {
    auto state = std::make_shared<AppState>(StoreShape{});
    test::FakeAppHandle app("/nonexistent", state);

    RecordingClose idle;
    window_close_guard(app, idle);
    EXPECT_FALSE(idle.prevented);

    state->game_running.set(true);
    RecordingClose running;
    window_close_guard(app, running);
    EXPECT_TRUE(running.prevented);

    state->game_running.set(false);
    RecordingClose after;
    window_close_guard(app, after);
    EXPECT_FALSE(after.prevented);
}

TEST(CloseGuard, APoisonedGameFlagLetsTheWindowClose) {
    auto state = std::make_shared<AppState>(StoreShape{});
    state->game_running.set(true);
    // The throwing callback leaves the flag poisoned while it still holds true.
    EXPECT_THROW(state->game_running.with([](bool&) -> int { throw std::runtime_error("holder failed"); }),
                 std::runtime_error);
    ASSERT_TRUE(state->game_running.poisoned());
    test::FakeAppHandle app("/nonexistent", state);
    RecordingClose request;
    window_close_guard(app, request);
    EXPECT_FALSE(request.prevented);
}

TEST(CloseGuard, NoStateYetNeverRefuses) {
    // Built without an AppState.
    test::FakeAppHandle app("/nonexistent");
    RecordingClose request;
    window_close_guard(app, request);
    EXPECT_FALSE(request.prevented);
}

}  // namespace
}  // namespace vk::shell
