#pragma once
// The desktop shell as the program assembles it: services, the setup step, the window-event
// hook and the command handler, then one window built from the application configuration.
// The GTK/WebKit implementation lives in gtk_shell.cpp; nothing here names the toolkit.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/app_handle.h"
#include "common/result.h"
#include "shell/app_config.h"
#include "shell/window.h"

namespace vk::shell {

// One command from the page.
struct CommandCall {
    std::string name;
    std::string args_json;  // the argument object as the page sent it
    WindowOps& window;      // the window that holds the sending page
};

// The answer of a command: a JSON value (ok) or an error text that rejects the page's call.
struct CommandAnswer {
    bool ok = true;
    std::string text;
    static CommandAnswer value(std::string json) { return {true, std::move(json)}; }
    static CommandAnswer error(std::string message) { return {false, std::move(message)}; }
};

// nullopt: the name is no command of ours; the shell answers "Command {} not found".
using CommandHandler = std::function<std::optional<CommandAnswer>(AppHandle&, const CommandCall&)>;
using StateRegistrar = std::function<void(std::shared_ptr<AppState>)>;
using SetupHook = std::function<void(AppHandle&, const StateRegistrar&)>;
using WindowEventHook = std::function<void(const AppHandle&, CloseRequest&)>;

class ShellApp {
public:
    virtual ~ShellApp() = default;
    // Runs the event loop until the window closes or exit is asked; answers the exit code.
    virtual int run() = 0;
    virtual std::shared_ptr<AppHandle> handle() = 0;
};

class ShellBuilder {
public:
    ShellBuilder& add_opener_service();  // "shell": links with target _blank go to the desktop
    ShellBuilder& add_dialog_service();  // "dialog": the page's alert and confirm
    ShellBuilder& setup(SetupHook hook);
    ShellBuilder& on_window_event(WindowEventHook hook);
    ShellBuilder& invoke_handler(CommandHandler handler);

    // Opens the display and creates the window; fails when that is impossible.
    Result<std::unique_ptr<ShellApp>> build(AppContext context);

private:
    bool opener_ = false;
    bool dialog_ = false;
    SetupHook setup_;
    std::vector<WindowEventHook> window_hooks_;
    CommandHandler handler_;
};

// The pattern a URL from the page must match before the opener hands it on.
bool opener_pattern_allows(std::string_view url);

}  // namespace vk::shell
