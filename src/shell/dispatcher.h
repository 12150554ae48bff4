#pragma once
// The page's commands: one table of the launcher's 42 commands, each with the argument keys it
// reads (in order, each with its reader) and its body. The dispatcher checks the arguments
// against the row before the body runs, so a body only ever sees well-formed inputs.
#include <any>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "shell/shell.h"

namespace vk {
struct AppState;
}

namespace vk::shell {

// The inputs of one command: the shell's (application, window) and the keyed arguments as
// their readers made them.
class CommandInputs {
public:
    CommandInputs(AppHandle& app, WindowOps& window) : app_(app), window_(window) {}

    AppHandle& app() const { return app_; }
    WindowOps& window() const { return window_; }
    // The registered application state; start-up registers it before any command arrives.
    AppState& state() const;

    const std::string& text(std::string_view key) const { return get<std::string>(key); }
    template <class T>
    const T& get(std::string_view key) const {
        return std::any_cast<const T&>(args_.at(std::string(key)));
    }
    void put(std::string key, std::any value) { args_[std::move(key)] = std::move(value); }

private:
    AppHandle& app_;
    WindowOps& window_;
    std::map<std::string, std::any> args_;
};

// Reads one argument's value; the error text becomes the inner text of "invalid args …".
using ArgReader = std::function<Result<std::any>(const json::Value&)>;

struct ArgKey {
    std::string key;
    ArgReader read;
};

// A command's body answers the reply as JSON text, or an error text.
using CommandBody = std::function<Result<std::string>(CommandInputs&)>;

struct CommandRow {
    std::string name;
    std::vector<ArgKey> keys;
    CommandBody body;
};

// Readers for the argument kinds of the table.
ArgKey text_key(std::string key);
ArgKey any_key(std::string key);
template <class F>
ArgKey record_key(std::string key, F read) {
    return {std::move(key), [read](const json::Value& v) -> Result<std::any> {
                auto r = read(v);
                if (!r) return Err(r.error());
                return std::any(std::move(r).value());
            }};
}

// A row for a command whose area is not in this build yet: its arguments are still checked,
// then it refuses with a text that names it.
CommandRow pending(std::string name, std::vector<ArgKey> keys = {});

// The rows of each area, each kept beside its command bodies.
std::vector<CommandRow> window_rows();    // window_commands.cpp
std::vector<CommandRow> store_rows();     // store_commands.cpp
std::vector<CommandRow> account_rows();   // account_commands.cpp
std::vector<CommandRow> game_rows();      // game_commands.cpp
std::vector<CommandRow> personal_rows();  // personal_commands.cpp

// The whole table: every area's rows, built once.
const std::vector<CommandRow>& command_table();

// Checks and runs one command against a table; nullopt for a name outside it.
std::optional<CommandAnswer> dispatch_with(const std::vector<CommandRow>& table, AppHandle& app,
                                           const CommandCall& call);

// The launcher's command handler: dispatch_with(command_table(), …).
std::optional<CommandAnswer> dispatch_command(AppHandle& app, const CommandCall& call);

}  // namespace vk::shell
