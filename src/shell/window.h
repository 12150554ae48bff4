#pragma once
// What the command layer needs of a window: the operations of the page's own window buttons.
namespace vk::shell {

class WindowOps {
public:
    virtual ~WindowOps() = default;
    virtual void minimize() = 0;
    virtual void maximize() = 0;
    virtual void unmaximize() = 0;
    virtual bool is_maximized() = 0;
    // Queues the same close request the window manager's close raises; the close guard
    // decides on it later, on the event loop.
    virtual void request_close() = 0;
};

// A window event as the close guard sees it.
class CloseRequest {
public:
    virtual ~CloseRequest() = default;
    virtual void prevent() = 0;
};

}  // namespace vk::shell
