// The launcher as the start-up benchmark runs it: the shipped program, which also prints the
// monotonic time of the page's first command to standard output.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "shell/app_main.h"
#include "shell/dispatcher.h"
#include "test_endpoints.h"

int main() {
    // The page checks for updates and the catalogue is synchronised at start-up: keep both on a
    // closed loopback port, so the benchmark never leaves the machine.
    auto& endpoints = vk::test::endpoint_values();
    endpoints.site_base_url = "https://127.0.0.1:1";
    endpoints.cdn_base_url = "https://127.0.0.1:1";
    std::atomic<bool> seen{false};
    int code = vk::shell::app_main([&seen](vk::AppHandle& app, const vk::shell::CommandCall& call) {
        if (!seen.exchange(true)) {
            timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            std::printf("FIRST_COMMAND %lld %s\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec,
                        call.name.c_str());
            std::fflush(stdout);
        }
        return vk::shell::dispatch_command(app, call);
    });
    _exit(code);
}
