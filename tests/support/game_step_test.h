#pragma once
// The world of a game installation step's tests: the CDN and the official servers on loopback
// with the endpoints pointed at them, an application whose store names the site
// "https://velkoran.test", and the path of a game folder below a temporary root (not created).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "fake_app_handle.h"
#include "loopback_world.h"
#include "services/app_state.h"

namespace vk::test {

class GameStepTest : public ::testing::Test {
protected:
    void SetUp() override {
        endpoints_.point_at(cdn, official);
        StoreShape store;
        store.settings.authUrl = "https://velkoran.test";
        state = std::make_shared<AppState>(store);
        app = std::make_unique<FakeAppHandle>(data.path(), state);
        game = root.path() / "game";
    }

    LoopbackServer cdn, official;
    TempDir data, root;
    std::shared_ptr<AppState> state;
    std::unique_ptr<FakeAppHandle> app;
    std::filesystem::path game;

private:
    ScopedEndpoints endpoints_;
};

}  // namespace vk::test
