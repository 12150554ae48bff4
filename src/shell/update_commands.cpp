#include "shell/update_commands.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/app_handle.h"
#include "common/child_process.h"
#include "common/endpoints.h"
#include "common/files.h"
#include "common/unicode.h"
#include "common/url.h"
#include "services/app_state.h"
#include "services/http.h"
#include "services/update.h"

namespace vk::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoUpdate = "обновлений нет";
constexpr std::string_view kBadUrl = "Некорректный URL обновления: ";
constexpr std::string_view kNotHttps = "Обновление отклонено: небезопасный протокол загрузки (требуется HTTPS)";
constexpr std::string_view kUntrustedHost = "Обновление отклонено: недоверенный хост обновления (";
constexpr std::string_view kBadDigest = "Обновление отклонено: отсутствует или некорректна контрольная сумма SHA-256";
constexpr std::string_view kDigestMismatch = "Целостность обновления нарушена (SHA-256 не совпал)";
// Far above any build of the launcher; only a body that never ends reaches it.
constexpr std::uint64_t kUpdateSizeLimit = 268'435'456;

// The community's domain itself or a name under it; "evil" + domain is neither.
bool trusted_update_host(std::string_view host) {
    const std::string domain = unicode::ascii_lower(endpoints::site_domain());
    if (domain.empty()) return false;
    if (host == domain) return true;
    return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool is_hex_digest(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

fs::path system_temp_dir() {
    const char* tmp = std::getenv("TMPDIR");
    return (tmp && *tmp) ? fs::path(tmp) : fs::path("/tmp");
}

// A new file that must not exist yet and is never reached through a link.
Status write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return Err(errno_text(errno));
    int err = write_all(fd, bytes) ? 0 : errno;
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return Err(errno_text(err));
    return {};
}

// The new program, fetched into `dest` and checked against its SHA-256.
Status download_new_program(const http::Client& client, const std::string& url, const fs::path& dest,
                            std::string_view expected_sha256) {
    auto fetched = stream_to_new_file(client, url, dest, 0644, kUpdateSizeLimit, false);
    if (!fetched) return Err(update_download_error(fetched.error()));
    if (fetched->too_large)
        return Err(update_download_error("program larger than " + std::to_string(kUpdateSizeLimit) + " bytes"));
    if (fetched->answer.body_error) return Err(*fetched->answer.body_error);
    if (fetched->file_error) return Err(update_write_error(*fetched->file_error));
    if (!hex_equal_ignore_case(fetched->sha256, expected_sha256)) return Err(std::string(kDigestMismatch));
    return {};
}

// Removes the update folder again when the installation stops before the script takes it over.
struct FolderCleanup {
    fs::path folder;
    bool keep = false;
    ~FolderCleanup() {
        if (keep || folder.empty()) return;
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

}  // namespace

std::string update_download_error(std::string_view http_text) {
    return "загрузка обновления: " + std::string(http_text);
}
std::string update_write_error(std::string_view io_text) { return "запись обновления: " + std::string(io_text); }
std::string update_start_error(std::string_view io_text) { return "запуск обновления: " + std::string(io_text); }

std::string shell_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

std::string update_script_text(const fs::path& new_program, const fs::path& program, const fs::path& folder,
                               std::string_view sleep_seconds) {
    const std::string prog = shell_quoted(program.native());
    std::string s = "#!/bin/bash\n";
    s += "sleep " + std::string(sleep_seconds) + "\n";
    s += "mv -f " + shell_quoted(new_program.native()) + " " + prog + "\n";
    s += "chmod +x " + prog + "\n";
    s += "nohup " + prog + " >/dev/null 2>&1 &\n";
    s += "rm -rf " + shell_quoted(folder.native()) + "\n";
    return s;
}

Status install_update(AppHandle& app, AppState& state, const UpdateInstallSetup& setup) {
    if (state.game_running.copy()) return Err(std::string(kUpdateWhileGameRuns));

    auto status = check_update();
    if (!status) return Err(status.error());
    if (!status->available || !status->info) return Err(std::string(kNoUpdate));
    const UpdateInfo& info = *status->info;

    auto parsed = url::parse(info.url);
    if (!parsed) return Err(std::string(kBadUrl) + parsed.error());
    if (parsed->scheme != "https") return Err(std::string(kNotHttps));
    const std::string host = parsed->host.value_or("");
    if (!trusted_update_host(host)) return Err(std::string(kUntrustedHost) + host + ")");
    const std::string expected(unicode::trim(info.sha256));
    if (!is_hex_digest(expected)) return Err(std::string(kBadDigest));

    // A private folder of a fresh name: nobody else can have placed files or links in it.
    std::string pattern = (setup.temp_root.value_or(system_temp_dir()) / "velkoran-update-XXXXXX").native();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) return Err(update_write_error(errno_text(errno)));
    FolderCleanup cleanup{fs::path(name.data())};
    const fs::path folder = cleanup.folder;
    const fs::path new_program = folder / "velkoran-launcher.new";
    const fs::path script = folder / "velkoran-update.sh";

    // The address fetched is the one whose host was checked, as the parser wrote it out. The
    // program streams into its file while it is hashed, so it is never held in memory, and a
    // body that does not end is stopped at the size limit.
    auto client = http::Client::build(http::clients::update_download());
    if (!client) return Err(client.error());
    if (auto w = download_new_program(*client, parsed->href, new_program, expected); !w) return Err(w.error());

    fs::path program;
    if (setup.program) {
        program = *setup.program;
    } else {
        std::error_code ec;
        program = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return Err(io_error_text(ec));
    }
    // The script replaces the program from outside; a folder it cannot write in would leave the
    // player with no launcher running and the old one in place.
    fs::path program_dir = program.parent_path();
    if (program_dir.empty()) program_dir = ".";
    if (::faccessat(AT_FDCWD, program_dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return Err(update_write_error(errno_text(errno)));

    if (auto w = write_new_file(script, update_script_text(new_program, program, folder, setup.sleep_seconds), 0755);
        !w)
        return Err(w.error());
    (void)::chmod(script.c_str(), 0755);

    // The script outlives the launcher, which ends right after: it is not waited for, and it
    // keeps the launcher's standard streams.
    SpawnSpec restart;
    restart.argv = {setup.shell, script.native()};
    restart.pipe_output = false;
    if (auto started = spawn_process(restart); !started) return Err(update_start_error(started.error()));
    cleanup.keep = true;  // the script removes it once the program is in place

    app.exit(0);
    return {};
}

Result<std::string> cmd_update_check(CommandInputs&) {
    auto status = check_update();
    if (!status) return Err(status.error());
    return json::written([&](json::Writer& w) { write_update_status(*status, w); });
}

Result<std::string> cmd_update_install(CommandInputs& in) {
    if (auto s = install_update(in.app(), in.state()); !s) return Err(s.error());
    return std::string("null");
}

}  // namespace vk::shell
