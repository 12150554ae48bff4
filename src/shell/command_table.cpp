// The launcher's 42 commands, gathered from the rows each area keeps beside its bodies.
// A row names the command, the argument keys it reads (in reading order, each with its reader)
// and its body; adding a command is adding a row.
#include "shell/dispatcher.h"

namespace vk::shell {

CommandRow pending(std::string name, std::vector<ArgKey> keys) {
    CommandBody body = [name](CommandInputs&) -> Result<std::string> {
        return Err("command " + name + " is not available yet");
    };
    return {std::move(name), std::move(keys), std::move(body)};
}

const std::vector<CommandRow>& command_table() {
    static const std::vector<CommandRow> table = [] {
        std::vector<CommandRow> rows;
        for (auto area : {window_rows(), store_rows(), account_rows(), game_rows(), personal_rows()}) {
            for (auto& row : area) rows.push_back(std::move(row));
        }
        return rows;
    }();
    return table;
}

}  // namespace vk::shell
