// The launcher as the start-up benchmark runs it: the shipped program, which also prints the
// monotonic time of the page's first command to standard output. With VELKORAN_TRACE_COMMANDS
// set it also prints every command's arrival and answer times, for profiling the start-up.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "shell/app_main.h"
#include "shell/dispatcher.h"
#include "test_endpoints.h"

namespace {

long long now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int main() {
    // The page checks for updates and the catalogue is synchronised at start-up: keep both on a
    // closed loopback port, so the benchmark never leaves the machine.
    auto& endpoints = vk::test::endpoint_values();
    endpoints.site_base_url = "https://127.0.0.1:1";
    endpoints.cdn_base_url = "https://127.0.0.1:1";
    const bool trace = std::getenv("VELKORAN_TRACE_COMMANDS") != nullptr;
    std::atomic<bool> seen{false};
    int code = vk::shell::app_main([&seen, trace](vk::AppHandle& app, const vk::shell::CommandCall& call) {
        long long arrived = now_ns();
        if (!seen.exchange(true)) {
            std::printf("FIRST_COMMAND %lld %s\n", arrived, call.name.c_str());
            std::fflush(stdout);
        }
        auto answer = vk::shell::dispatch_command(app, call);
        if (trace) {
            std::printf("COMMAND %lld %s answered after %.1f ms\n", arrived, call.name.c_str(),
                        (now_ns() - arrived) / 1e6);
            std::fflush(stdout);
        }
        return answer;
    });
    _exit(code);
}
