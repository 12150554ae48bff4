#pragma once
// update_check and update_install: the update banner's question and the self-update itself,
// which downloads the new program, verifies it, hands it to a replace-and-restart script and
// ends the launcher.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "shell/dispatcher.h"

namespace vk {
class AppHandle;
struct AppState;
}  // namespace vk

namespace vk::shell {

// The step texts around an underlying failure's text.
std::string update_download_error(std::string_view http_text);  // "загрузка обновления: {}"
std::string update_write_error(std::string_view io_text);       // "запись обновления: {}"
std::string update_start_error(std::string_view io_text);       // "запуск обновления: {}"

inline constexpr std::string_view kUpdateWhileGameRuns = "Нельзя обновить лаунчер, пока запущена игра.";

// `text` as one word for bash: between single quotes, each ' written '\''. No character of it
// is then read by the shell.
std::string shell_quoted(std::string_view text);

// The replace-and-restart script: waits `sleep_seconds` (the launcher uses "2"), moves the new
// program over the running one, makes it executable, starts it detached with its output
// discarded and removes the update folder. Every path is quoted by shell_quoted.
std::string update_script_text(const std::filesystem::path& new_program, const std::filesystem::path& program,
                               const std::filesystem::path& folder, std::string_view sleep_seconds = "2");

// What an installation works with; the defaults are the running launcher's.
struct UpdateInstallSetup {
    std::optional<std::filesystem::path> program;    // the running program (/proc/self/exe)
    std::optional<std::filesystem::path> temp_root;  // TMPDIR when set, else /tmp
    std::string shell = "bash";                      // found through PATH
    std::string sleep_seconds = "2";
};

// update_install. Refuses while a game runs, then: check_update (its text), "обновлений нет",
// "Некорректный URL обновления: {}", the https refusal, the host refusal (the host must be
// SITE_DOMAIN or end with "." and SITE_DOMAIN), the SHA-256 refusal; update_write_error when the
// private update folder ("velkoran-update-…", mode 0700, in the temporary folder) cannot be
// made; streams exactly the URL it checked into that folder (the file-download limits, redirects
// only to https): the client's text, update_download_error, update_download_error("program
// larger than 268435456 bytes") for a body past that size, the client's text for a broken body,
// update_write_error when the new program cannot be written; "Целостность обновления нарушена
// (SHA-256 не совпал)"; the program's path (its system text); update_write_error when the
// program's folder is not writable; the system text when the script cannot be written;
// update_start_error when bash cannot be started. On a failure the private folder goes again.
// On success the script runs (not waited for) and the application is asked to exit with code 0.
Status install_update(AppHandle& app, AppState& state, const UpdateInstallSetup& setup = {});

Result<std::string> cmd_update_check(CommandInputs& in);
Result<std::string> cmd_update_install(CommandInputs& in);

}  // namespace vk::shell
