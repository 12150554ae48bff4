#include "shell/dispatcher.h"

#include <stdexcept>
#include <unordered_map>

#include "services/app_state.h"

namespace vk::shell {

AppState& CommandInputs::state() const {
    auto s = app_.state();
    if (!s) throw std::logic_error("state not managed");
    return *s;
}

ArgKey text_key(std::string key) {
    return {std::move(key), [](const json::Value& v) -> Result<std::any> {
                auto r = json::read_string(v);
                if (!r) return Err(r.error());
                return std::any(std::move(r).value());
            }};
}

ArgKey any_key(std::string key) {
    return {std::move(key), [](const json::Value& v) -> Result<std::any> { return std::any(v); }};
}

std::optional<CommandAnswer> dispatch_with(const std::vector<CommandRow>& table, AppHandle& app,
                                           const CommandCall& call) {
    const CommandRow* row = nullptr;
    for (const auto& r : table) {
        if (r.name == call.name) {
            row = &r;
            break;
        }
    }
    if (!row) return std::nullopt;

    CommandInputs inputs(app, call.window);
    if (!row->keys.empty()) {
        // Arguments arrive as a value built in memory: failures carry no position. A lone
        // surrogate or a value nested too deep is the fault of the one member that holds it,
        // reported by that member's reader, not a reason to lose the whole argument object.
        auto parsed = json::parse(call.args_json, json::Positions::Drop, json::Tolerance::Tolerant);
        const json::Value* args = parsed && parsed->is_object() ? &*parsed : nullptr;
        for (const auto& key : row->keys) {
            const json::Value* v = args ? args->find(key.key) : nullptr;
            std::string inner;
            if (!v) {
                inner = "command " + row->name + " missing required key " + key.key;
            } else if (auto read = key.read(*v)) {
                inputs.put(key.key, std::move(read).value());
                continue;
            } else {
                inner = read.error();
            }
            return CommandAnswer::error("invalid args `" + key.key + "` for command `" + row->name + "`: " + inner);
        }
    }
    try {
        auto reply = row->body(inputs);
        if (!reply) return CommandAnswer::error(reply.error());
        return CommandAnswer::value(std::move(reply).value());
    } catch (const std::exception& e) {
        return CommandAnswer::error(e.what());
    }
}

std::optional<CommandAnswer> dispatch_command(AppHandle& app, const CommandCall& call) {
    return dispatch_with(command_table(), app, call);
}

}  // namespace vk::shell
