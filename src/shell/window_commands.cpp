/*
 * Runs the shell's own commands. Each body acts on the window or application through CommandInputs
 * and answers with JSON text, most often the shared "null". window_rows binds each command name
 * and its argument keys to a body.
 */
#include "shell/window_commands.h"

#include "shell/app_config.h"

namespace vk::shell {

namespace {
const std::string kNull = "null";
}

Result<std::string> win_minimize(CommandInputs& in) {
    in.window().minimize();
    return kNull;
}

// One command toggles in both directions: it reads the current state first, so a maximized window
// is restored and any other window is maximized.
Result<std::string> win_maximize(CommandInputs& in) {
    if (in.window().is_maximized())
        in.window().unmaximize();
    else
        in.window().maximize();
    return kNull;
}

Result<std::string> win_close(CommandInputs& in) {
    in.window().request_close();
    return kNull;
}

Result<std::string> win_is_maximized(CommandInputs& in) {
    // The answer is a bare JSON boolean, not a quoted string.
    return std::string(in.window().is_maximized() ? "true" : "false");
}

Result<std::string> app_version(CommandInputs&) {
    // Writing through the JSON writer makes the version reach the page as a quoted JSON string.
    return json::written([](json::Writer& w) { w.value(kAppVersion); });
}

Result<std::string> app_open_external(CommandInputs& in) {
    const std::string& url = in.text("url");
    if (url.starts_with("https://")) in.app().open_external(url);
    return kNull;
}

}  // namespace vk::shell

namespace vk::shell {

std::vector<CommandRow> window_rows() {
    return {
        {"win_minimize", {}, win_minimize},
        {"win_maximize", {}, win_maximize},
        {"win_close", {}, win_close},
        {"win_is_maximized", {}, win_is_maximized},
        {"app_version", {}, app_version},
        {"app_open_external", {text_key("url")}, app_open_external},
    };
}

}  // namespace vk::shell
