#pragma once
// The back end's one door to the desktop shell. Services, game and personalisation code
// receive this handle and never see the window toolkit; tests hand them a fake.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk {

struct AppState;  // defined with the store (services/app_state.h)

// One named extension filter of a file dialog ("Velkoran Style" → {"vkstyle"}).
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the leading dot
};

// What the user chose in a file or folder dialog. `path` is empty when the choice is not a
// local file (a remote location of the file chooser); `uri` then says what it was.
struct DialogPick {
    std::optional<std::filesystem::path> path;
    std::string uri;
};

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // The user data directory joined with the application identifier; nullopt when neither
    // XDG_DATA_HOME, HOME nor the user database tell where that is.
    virtual std::optional<std::filesystem::path> app_data_dir() const = 0;

    // The registered application state; null before start-up registered it.
    virtual std::shared_ptr<AppState> state() const = 0;

    // Sends an event to the page. Callable from any thread; events reach the page in the
    // order they were emitted. `payload_json` is one JSON value as text.
    virtual void emit(std::string_view event, std::string payload_json) = 0;

    // Modal native dialogs, shown from inside a command handler. nullopt: cancelled.
    virtual std::optional<DialogPick> pick_file(const FileFilter& filter) = 0;
    virtual std::optional<DialogPick> pick_folder() = 0;
    virtual std::optional<DialogPick> save_file(const FileFilter& filter, std::string_view proposed_name) = 0;

    // Hands a URL or a folder path to the desktop's default handler; false when that failed.
    virtual bool open_external(std::string_view url_or_path) = 0;

    // Ends the process with `code` once the current command has answered.
    virtual void exit(int code) = 0;
};

}  // namespace vk
