#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "personal/skins.h"
#include "services/app_state.h"
#include "shell/app_config.h"
#include "shell/app_main.h"
#include "shell/close_guard.h"
#include "shell/setup.h"

extern "C" const unsigned char vk_window_icon_rgba[];

namespace vk::shell {

namespace {

// How long the process stays after its window to let waiting requests reach the site.
constexpr std::chrono::seconds kSiteRequestsAtExit{10};

int fail_start(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    return 101;
}

struct ContextJob {
    std::optional<AppContext> context;
    std::string error;
};

void* build_context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->context = build_app_context(frontend_assets(), vk_window_icon_rgba);
    } catch (const std::exception& e) {
        job->error = e.what();
    }
    return nullptr;
}

}  // namespace

int app_main(CommandHandler handler) {
    ShellBuilder builder;
    builder.add_opener_service()
        .add_dialog_service()
        .setup(setup_app)
        .on_window_event(window_close_guard)
        .invoke_handler(std::move(handler));

    // The configuration is built on a thread with an 8 MiB stack, then joined.
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, build_context_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return fail_start(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_join(thread, nullptr);
    if (!job.context) return fail_start("failed to create the generated application configuration: " + job.error);

    auto app = builder.build(std::move(*job.context));
    if (!app) return fail_start("error while running the Velkoran Launcher application: " + app.error());
    // The shell is never destroyed: worker threads (a launch, the game's watchers) may still
    // hold its handle while the process ends.
    ShellApp* shell = std::move(*app).release();
    const int code = shell->run();
    // Skin changes and a sign-out still waiting for the site go out before the process ends,
    // under their own sessions, for a while: the window is already gone.
    if (auto handle = shell->handle()) {
        if (auto state = handle->state()) finish_site_requests(*handle, *state, kSiteRequestsAtExit);
    }
    return code;
}

}  // namespace vk::shell
