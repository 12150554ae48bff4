// The program as the end-to-end tests run it: the same shell and command table, plus a few
// commands only tests send (events from a worker thread, the game flag), so the page's event
// path can be driven without a game.
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "services/app_state.h"
#include "shell/app_main.h"
#include "shell/dispatcher.h"

namespace {

std::optional<vk::shell::CommandAnswer> test_commands(vk::AppHandle& app, const vk::shell::CommandCall& call) {
    using vk::shell::CommandAnswer;
    if (call.name == "e2e_emit") {
        // {"events": [[name, payload], …]} emitted in order from one worker thread.
        auto args = nlohmann::json::parse(call.args_json, nullptr, false);
        if (!args.is_object() || !args.contains("events")) return CommandAnswer::error("e2e_emit needs events");
        std::vector<std::pair<std::string, std::string>> events;
        for (const auto& e : args["events"]) events.emplace_back(e[0].get<std::string>(), e[1].dump());
        std::shared_ptr<vk::AppHandle> handle(&app, [](vk::AppHandle*) {});  // the shell outlives the test
        std::thread([handle, events] {
            for (const auto& [name, payload] : events) handle->emit(name, payload);
        }).detach();
        return CommandAnswer::value("null");
    }
    if (call.name == "e2e_set_game_running") {
        auto args = nlohmann::json::parse(call.args_json, nullptr, false);
        bool running = args.is_object() && args.value("running", false);
        if (auto state = app.state()) state->game_running.set(running);
        return CommandAnswer::value("null");
    }
    return vk::shell::dispatch_command(app, call);
}

}  // namespace

int main() {
    int code = vk::shell::app_main(test_commands);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}
