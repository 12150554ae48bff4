// The program as the end-to-end tests run it: the same shell and command table, plus a few
// commands only tests send (events from a worker thread, the game flag, the record of the
// commands the page sent and answers put in place of real handlers).
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "services/app_state.h"
#include "shell/app_main.h"
#include "shell/dispatcher.h"

namespace {

// What the page sent, in order, and answers a test put in place of the real handlers, so the
// page's own conversation can be checked and its views reached before every command exists.
// Commands run on the main thread only; the lock is for form's sake.
std::mutex g_mu;
std::vector<std::string> g_calls;
std::map<std::string, vk::shell::CommandAnswer> g_canned;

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
    if (call.name == "e2e_calls") {
        // The names of the commands the page sent so far; {"clear": true} also forgets them.
        auto args = nlohmann::json::parse(call.args_json, nullptr, false);
        std::lock_guard lock(g_mu);
        auto names = nlohmann::json(g_calls).dump();
        if (args.is_object() && args.value("clear", false)) g_calls.clear();
        return CommandAnswer::value(names);
    }
    if (call.name == "e2e_answer") {
        // {"cmd", "value"} answers cmd with value, {"cmd", "error"} rejects it with the text,
        // {"cmd"} alone gives it back to the real handler.
        auto args = nlohmann::json::parse(call.args_json, nullptr, false);
        if (!args.is_object() || !args.contains("cmd") || !args["cmd"].is_string())
            return CommandAnswer::error("e2e_answer needs cmd");
        std::lock_guard lock(g_mu);
        auto cmd = args["cmd"].get<std::string>();
        if (args.contains("value")) g_canned[cmd] = CommandAnswer::value(args["value"].dump());
        else if (args.contains("error") && args["error"].is_string())
            g_canned[cmd] = CommandAnswer::error(args["error"].get<std::string>());
        else g_canned.erase(cmd);
        return CommandAnswer::value("null");
    }
    {
        std::lock_guard lock(g_mu);
        g_calls.push_back(call.name);
        if (auto it = g_canned.find(call.name); it != g_canned.end()) return it->second;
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
