#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/FrontmostApplication.h"

struct xcb_connection_t;

namespace tavelo::platform {

// The frontmost application of an X display: the class name in WM_CLASS of the
// window the window manager names active (_NET_ACTIVE_WINDOW on the root).
// Without a window manager that names one, there is none. Thread-safe.
class X11FrontmostApplication final : public FrontmostApplication {
public:
    // Empty when the display does not open.
    static std::shared_ptr<X11FrontmostApplication> open(const std::string& displayName);
    std::optional<std::string> identifier() override;

private:
    struct ConnectionCloser {
        void operator()(xcb_connection_t* connection) const;
    };
    explicit X11FrontmostApplication(std::unique_ptr<xcb_connection_t, ConnectionCloser> connection);

    std::mutex lock_;
    std::unique_ptr<xcb_connection_t, ConnectionCloser> connection_;
    uint32_t root_ = 0;
    uint32_t activeAtom_ = 0;
};

}  // namespace tavelo::platform
