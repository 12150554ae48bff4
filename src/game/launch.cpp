#include "game/launch.h"

#include <thread>
#include <utility>

#include "common/files.h"
#include "common/unicode.h"
#include "game/client.h"
#include "game/instance.h"
#include "game/java.h"
#include "game/neoforge.h"
#include "services/accounts.h"
#include "services/app_state.h"
#include "services/download.h"
#include "services/folders.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

LaunchResult refused(std::string_view text) { return {false, std::string(text)}; }

std::string token_body(const std::string& token) {
    return json::written([&](json::Writer& w) { w.begin_object().member("token", token).end_object(); });
}

bool answer_ok(const json::Value& answer) {
    const json::Value* ok = answer.is_object() ? answer.find("ok") : nullptr;
    return ok && ok->is_bool() && ok->as_bool();
}

std::string text_member(const json::Value& answer, std::string_view key) {
    const json::Value* v = answer.find(key);
    return v && v->is_string() ? v->as_string() : std::string();
}

// One argument in the quoted form of a Java argument file: inside double quotes a backslash
// escapes the next character, and \n \r \t \f stand for those control characters.
std::string argfile_quoted(std::string_view arg) {
    std::string out = "\"";
    for (char c : arg) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\f': out += "\\f"; break;
            default: out += c;
        }
    }
    out += "\"\n";
    return out;
}

}  // namespace

void write_launch_result(const LaunchResult& r, json::Writer& w) {
    w.begin_object().member("ok", r.ok);
    if (!r.ok && r.error) w.member("error", *r.error);
    w.end_object();
}

LaunchSteps default_launch_steps() {
    LaunchSteps s;
    s.ensure_java = [](AppHandle& app, const fs::path& game_dir) { return ensure_java(app, game_dir); };
    s.ensure_client = [](AppHandle& app, const fs::path& game_dir, std::string_view id) {
        return ensure_client(app, game_dir, id);
    };
    s.ensure_neoforge = [](AppHandle& app, const fs::path& game_dir, const fs::path& java) {
        return ensure_neoforge(app, game_dir, java);
    };
    s.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return s;
}

LaunchResult game_launch(std::shared_ptr<AppHandle> app, AppState& state, LaunchSteps steps) {
    // The launch thread finds the state through the handle and releases it there.
    const std::shared_ptr<AppState> shared = app->state();
    if (state.game_running.copy()) return refused(kGameAlreadyRunning);
    if (shared && shared->launch_preparing.copy()) return refused(kGameAlreadyRunning);
    // Another launcher prepares a launch or its game runs in this folder. Only looked at here, so
    // a refusal for want of a session creates nothing.
    const fs::path game_dir = current_game_dir(*app);
    if (game_folder_locked(game_dir)) return refused(kGameAlreadyRunning);

    const Settings settings = state.store.with([](StoreShape& s) { return clone_settings(s.settings); });
    const std::optional<std::string> token = state.store.with([](StoreShape& s) -> std::optional<std::string> {
        if (!s.auth) return std::nullopt;
        return s.auth->token;
    });
    if (!token) return refused(kSignInFirst);
    const std::string last_version = state.store.with([](StoreShape& s) { return s.lastVersion; });

    if (shared && !shared->launch_preparing.with([](bool& preparing) { return !std::exchange(preparing, true); }))
        return refused(kGameAlreadyRunning);
    // Taken at once: another launcher that pressed play since the look above wins.
    std::optional<GameFolderLock> folder_lock = lock_game_folder(game_dir);
    if (!folder_lock) {
        if (shared) shared->launch_preparing.set(false);
        return refused(kGameAlreadyRunning);
    }
    LaunchRequest request{app, *token, settings.authUrl, game_dir, last_version, settings, std::move(*folder_lock)};
    try {
        std::thread(run_launch_thread, std::move(request), std::move(steps)).detach();
    } catch (const std::exception& e) {
        if (shared) shared->launch_preparing.set(false);
        return refused(e.what());
    }
    return {true, std::nullopt};
}

void run_launch_thread(LaunchRequest request, LaunchSteps steps) {
    const std::shared_ptr<AppHandle> app = request.app;
    const std::shared_ptr<AppState> state = app->state();
    Status outcome;
    try {
        outcome = run_launch(request, steps);
    } catch (const std::exception& e) {
        outcome = Err(e.what());
    } catch (...) {
        outcome = Err("unknown error");
    }
    // A spawned game holds the folder's lock on its own; without one, the folder is free again.
    // Dropped before the flag, so that the next press, in any launcher, finds the folder free.
    request.folder_lock = GameFolderLock();
    // The next press of the play button is accepted from here on.
    if (state) state->launch_preparing.set(false);
    if (outcome) return;
    try {
        if (state) state->game_running.set(false);
        emit_game_state(*app, "idle");
        emit_game_error(*app, outcome.error());
    } catch (...) {
    }
}

Status run_launch(const LaunchRequest& request, const LaunchSteps& steps) {
    AppHandle& app = *request.app;
    const std::string body = token_body(request.token);

    auto validated = http_json(request.authUrl, "auth/validate", body);
    if (!validated || !answer_ok(*validated)) return Err(std::string(kSessionExpired));

    auto launch = http_json(request.authUrl, "auth/launch", body);
    if (!launch) return Err(launch.error());
    if (!answer_ok(*launch)) return Err(std::string(kLaunchRefused));
    const AuthState session{request.token, text_member(*launch, "nick"), text_member(*launch, "uuid")};

    emit_progress(app, "Проверка Java", 0, 5, 0);
    auto java = steps.ensure_java(app, request.game_dir);
    if (!java) return Err(java.error());
    emit_progress(app, "Java готова", 1, 5, 0);
    steps.pause(std::chrono::milliseconds(200));

    emit_progress(app, "Проверка клиента", 1, 5, 0);
    if (auto client = steps.ensure_client(app, request.game_dir, request.lastVersion); !client)
        return Err(client.error());
    emit_progress(app, "Клиент готов", 2, 5, 0);
    steps.pause(std::chrono::milliseconds(200));

    emit_progress(app, "Проверка NeoForge", 2, 5, 0);
    auto neoforge = steps.ensure_neoforge(app, request.game_dir, *java);
    if (!neoforge) return Err(neoforge.error());
    emit_progress(app, "NeoForge готов", 3, 5, 0);
    steps.pause(std::chrono::milliseconds(200));

    const GameLayout layout = game_layout(request.game_dir, *neoforge);
    emit_progress(app, "Подготовка запуска", 3, 5, 0);
    auto prepared = prepare_instance(layout, *java, request.settings, session);
    if (!prepared) return Err(prepared.error());

    emit_progress(app, "Запуск игры", 4, 5, 0);
    steps.pause(std::chrono::milliseconds(300));

    if (auto state = app.state()) state->game_running.set(true);
    emit_game_state(app, "running");
    (void)emit_game_progress(app, ProgressPayload{"done", std::nullopt, 1, 1, 0});

    return spawn_game(request.app, prepared->command, session, steps.timings, std::move(prepared->natives),
                      request.folder_lock.fd());
}

Status spawn_game(std::shared_ptr<AppHandle> app, const LaunchCommand& command, const AuthState& session,
                  GameThreadTimings timings, NativesFolder natives, int folder_lock_fd) {
    SpawnSpec spawn_spec;
    spawn_spec.argv = command.argv;
    spawn_spec.work_dir = command.work_dir;
    // A relative program path would be looked up from the instance folder once the child has
    // changed into it; a bare name is still found through PATH.
    if (!spawn_spec.argv.empty() && spawn_spec.argv[0].find('/') != std::string::npos && fs::path(spawn_spec.argv[0]).is_relative())
        spawn_spec.argv[0] = fs::absolute(spawn_spec.argv[0]).string();
    spawn_spec.extra_env = {{"VELKORAN_AUTH_TOKEN", session.token},
                      {"VELKORAN_AUTH_NICK", session.nick},
                      {"VELKORAN_AUTH_UUID", session.uuid}};

    // The token property goes into an argument file only the player can read; the command line of
    // a process is visible to every user of the machine.
    std::optional<fs::path> argfile;
    for (std::size_t i = 1; i < spawn_spec.argv.size(); ++i) {
        std::string& arg = spawn_spec.argv[i];
        if (arg.rfind(kSessionTokenProperty, 0) != 0) continue;
        const fs::path file = fs::absolute(command.work_dir / ".velkoran-session.args");
        if (auto written = write_file_atomic(file, argfile_quoted(arg), 0600); !written) return Err(written.error());
        argfile = file;
        arg = "@" + file.string();
        break;
    }

    if (natives.lock_fd() >= 0) spawn_spec.inherited_fds.push_back(natives.lock_fd());
    // The game folder stays in use for every launcher while the game runs, also should this
    // launcher close or be killed first.
    if (folder_lock_fd >= 0) spawn_spec.inherited_fds.push_back(folder_lock_fd);

    auto child = spawn_process(spawn_spec);
    if (!child) {
        std::error_code ec;
        if (argfile) fs::remove(*argfile, ec);
        return Err(child.error());
    }
    // The game holds the natives folder's lock from here on, also should the launcher close first.
    std::optional<fs::path> fallback;
    if (natives.fallback()) fallback = natives.path();
    natives.hand_over();
    watch_game(std::move(app), command.work_dir, *child, timings, [argfile, fallback] {
        std::error_code ec;
        if (argfile) fs::remove(*argfile, ec);
        if (fallback) remove_unused_natives_folder(*fallback);
    });
    return {};
}

Result<std::optional<std::string>> app_pick_java(AppHandle& app) {
    auto pick = app.pick_file(FileFilter{"java.exe", {"exe"}});
    if (!pick || !pick->path) return std::optional<std::string>();
    const std::string text = pick->path->string();
    if (!unicode::is_valid_utf8(text)) return std::optional<std::string>();
    return std::optional<std::string>(text);
}

}  // namespace vk
