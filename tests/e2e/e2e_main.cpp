// The program as the end-to-end tests run it: the same shell and command table, plus a few
// commands only tests send (events from a worker thread, the game flag, the record of the
// commands the page sent and answers put in place of real handlers).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "services/app_state.h"
#include "shell/app_main.h"
#include "shell/dispatcher.h"
#include "test_endpoints.h"

namespace {

// What the page sent, in order, and answers a test put in place of the real handlers, so the
// page's own conversation can be checked and its views reached before every command exists.
// Commands run on the main thread only; the lock is for form's sake.
std::mutex g_mu;
std::vector<std::string> g_calls;
std::vector<std::string> g_call_args;  // the argument object's JSON text of each call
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
    if (call.name == "e2e_exit") {
        // Ends the program as an installed update does: by the shell's exit, the window still open.
        app.exit(0);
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
        // {"args": true} gives [name, argument object] pairs instead of names.
        auto args = nlohmann::json::parse(call.args_json, nullptr, false);
        std::lock_guard lock(g_mu);
        std::string names;
        if (args.is_object() && args.value("args", false)) {
            auto pairs = nlohmann::json::array();
            for (std::size_t i = 0; i < g_calls.size(); ++i) {
                auto value = nlohmann::json::parse(g_call_args[i], nullptr, false);
                pairs.push_back({g_calls[i], value.is_discarded() ? nlohmann::json() : value});
            }
            names = pairs.dump();
        } else {
            names = nlohmann::json(g_calls).dump();
        }
        if (args.is_object() && args.value("clear", false)) {
            g_calls.clear();
            g_call_args.clear();
        }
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
        g_call_args.push_back(call.args_json);
        if (auto it = g_canned.find(call.name); it != g_canned.end()) return it->second;
    }
    return vk::shell::dispatch_command(app, call);
}

// The site, the CDN and the official services of a run come from the environment, so a test can
// point them at its loopback servers. Without them each is a closed loopback port: what the page
// starts on its own (the update check at boot) then fails at once instead of leaving the machine.
void endpoints_from_environment() {
    auto from_env = [](const char* name, std::string fallback) {
        const char* value = std::getenv(name);
        return (value && *value) ? std::string(value) : fallback;
    };
    const std::string closed = "https://127.0.0.1:1";
    vk::test::EndpointValues& v = vk::test::endpoint_values();
    v.site_base_url = from_env("VELKORAN_E2E_SITE_BASE_URL", closed);
    v.cdn_base_url = from_env("VELKORAN_E2E_CDN_BASE_URL", closed);
    v.site_domain = from_env("VELKORAN_E2E_SITE_DOMAIN", v.site_domain);
    // The official services, each under a path of its own on one origin, as the loopback world
    // serves them.
    const std::string official = from_env("VELKORAN_E2E_OFFICIAL_BASE_URL", closed);
    v.mojang_meta_origin = official + "/mojang-meta";
    v.piston_meta_origin = official + "/piston-meta";
    v.piston_data_origin = official + "/piston-data";
    v.mojang_libs_origin = official + "/mojang-libs";
    v.asset_objects_origin = official + "/assets";
    v.neoforge_maven_origin = official + "/neoforge";
    v.adoptium_api_origin = official + "/adoptium";
    v.extra_ca_file = from_env("VELKORAN_E2E_EXTRA_CA_FILE", v.extra_ca_file);
}

}  // namespace

int main() {
    endpoints_from_environment();
    int code = vk::shell::app_main(test_commands);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}
