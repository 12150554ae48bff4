#include "shell/dispatcher.h"

#include <gtest/gtest.h>

#include <set>

#include "fake_app_handle.h"
#include "services/app_state.h"

namespace vk::shell {
namespace {

struct FakeWindow : WindowOps {
    void minimize() override { log.push_back("minimize"); }
    void maximize() override {
        log.push_back("maximize");
        maximized = true;
    }
    void unmaximize() override {
        log.push_back("unmaximize");
        maximized = false;
    }
    bool is_maximized() override { return maximized; }
    void request_close() override { log.push_back("close"); }
    bool maximized = false;
    std::vector<std::string> log;
};

class Dispatch : public ::testing::Test {
protected:
    std::optional<CommandAnswer> call(const std::string& name, const std::string& args = "{}") {
        CommandCall c{name, args, window};
        return dispatch_command(app, c);
    }
    std::string error_of(const std::string& name, const std::string& args) {
        auto a = call(name, args);
        EXPECT_TRUE(a && !a->ok) << name << " " << args;
        return a ? a->text : "";
    }
    FakeWindow window;
    test::FakeAppHandle app{"/nonexistent", std::make_shared<AppState>(StoreShape{})};
};

TEST_F(Dispatch, TheTableHoldsTheFortyTwoCommandsOnce) {
    std::set<std::string> names;
    for (const auto& row : command_table()) names.insert(row.name);
    EXPECT_EQ(command_table().size(), 42u);
    EXPECT_EQ(names.size(), 42u);
}

TEST_F(Dispatch, NamesMatchExactlyOrAreLeftToTheShell) {
    EXPECT_TRUE(call("app_version"));
    for (const char* name : {"App_version", "app_version ", "app_versio", "", "APP_VERSION"}) {
        EXPECT_FALSE(call(name)) << '"' << name << '"';
    }
}

TEST_F(Dispatch, ArgumentFailuresNameKeyCommandAndCause) {
    struct Case {
        const char* command;
        const char* args;
        const char* error;
    } cases[] = {
        {"workshop_like", "{}",
         "invalid args `id` for command `workshop_like`: command workshop_like missing required key id"},
        {"workshop_like", R"({"id":null})",
         "invalid args `id` for command `workshop_like`: invalid type: null, expected a string"},
        {"workshop_like", R"({"id":5})",
         "invalid args `id` for command `workshop_like`: invalid type: integer `5`, expected a string"},
        {"workshop_like", R"({"id":[1]})",
         "invalid args `id` for command `workshop_like`: invalid type: sequence, expected a string"},
        {"workshop_like", R"([1])",
         "invalid args `id` for command `workshop_like`: command workshop_like missing required key id"},
        {"workshop_like", "7",
         "invalid args `id` for command `workshop_like`: command workshop_like missing required key id"},
        {"auth_login", "{}",
         "invalid args `nick` for command `auth_login`: command auth_login missing required key nick"},
        {"auth_login", R"({"nick":"Steve"})",
         "invalid args `password` for command `auth_login`: command auth_login missing required key password"},
        {"app_migrate_game_dir", R"({"dst":"/x"})",
         "invalid args `src` for command `app_migrate_game_dir`: command app_migrate_game_dir missing required key src"},
        {"app_open_external", R"({"url":true})",
         "invalid args `url` for command `app_open_external`: invalid type: boolean `true`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.error) << c.command << " " << c.args;
}

TEST_F(Dispatch, EveryKeyedCommandRefusesAMissingFirstKey) {
    for (const auto& row : command_table()) {
        if (row.keys.empty()) continue;
        EXPECT_EQ(error_of(row.name, "{}"), "invalid args `" + row.keys[0].key + "` for command `" + row.name +
                                                "`: command " + row.name + " missing required key " +
                                                row.keys[0].key);
    }
}

TEST_F(Dispatch, CommandsWithoutKeysIgnoreTheirArgumentValue) {
    for (const char* args : {"{}", "[1,2]", "42", R"({"extra":1})", "null"}) {
        auto a = call("app_version", args);
        ASSERT_TRUE(a);
        EXPECT_TRUE(a->ok);
        EXPECT_EQ(a->text, "\"1.5.4\"");
    }
}

TEST_F(Dispatch, WindowCommandsActOnTheCallingWindow) {
    EXPECT_EQ(call("win_is_maximized")->text, "false");
    EXPECT_EQ(call("win_maximize")->text, "null");
    EXPECT_EQ(call("win_is_maximized")->text, "true");
    EXPECT_EQ(call("win_maximize")->text, "null");
    EXPECT_EQ(call("win_minimize")->text, "null");
    EXPECT_EQ(call("win_close")->text, "null");
    EXPECT_EQ(window.log, (std::vector<std::string>{"maximize", "unmaximize", "minimize", "close"}));
}

TEST_F(Dispatch, OnlyHttpsAddressesReachTheOpener) {
    for (const char* url : {"https://velkoran.net/", "http://velkoran.net/", "HTTPS://velkoran.net/", "https:/x",
                            "/home/player", "", "https://"}) {
        auto a = call("app_open_external", std::string(R"({"url":)") + json::Value(url).dump() + "}");
        ASSERT_TRUE(a && a->ok);
        EXPECT_EQ(a->text, "null");
    }
    EXPECT_EQ(app.opened, (std::vector<std::string>{"https://velkoran.net/", "https://"}));
}

}  // namespace
}  // namespace vk::shell
