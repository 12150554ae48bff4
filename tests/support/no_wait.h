#pragma once
// Runs code that must never wait on a FIFO, so that a regression fails the test instead of
// hanging it.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

namespace vk::test {

// Runs `body` on a thread and answers whether it ended within `limit`. When it has not, each
// FIFO in `fifos` is opened for writing and closed again, over and over until `body` ends:
// that releases a reader waiting in open() or read() on one, so the body ends anyway and the
// test reports the wait rather than hanging.
inline bool ends_without_waiting(const std::function<void()>& body, const std::vector<std::filesystem::path>& fifos,
                                 std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        body();
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool in_time = done;
    while (!done) {
        for (const auto& fifo : fifos) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    worker.join();
    return in_time;
}

}  // namespace vk::test
