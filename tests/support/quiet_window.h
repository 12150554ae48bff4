#pragma once
// A window for command-layer tests that send commands through the dispatcher: every window
// operation does nothing and the window is never maximised.
#include "shell/dispatcher.h"

namespace vk::test {

struct QuietWindow : shell::WindowOps {
    void minimize() override {}
    void maximize() override {}
    void unmaximize() override {}
    bool is_maximized() override { return false; }
    void request_close() override {}
};

}  // namespace vk::test
