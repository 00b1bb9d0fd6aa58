#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/Beeper.h"

struct xcb_connection_t;

namespace tavelo::platform {

// The X display's bell as the alert sound.
class X11Bell final : public Beeper {
public:
    // `displayName` empty: the display named by $DISPLAY. Null when it cannot be opened.
    static std::shared_ptr<X11Bell> open(const std::string& displayName);
    ~X11Bell() override;
    X11Bell(const X11Bell&) = delete;
    X11Bell& operator=(const X11Bell&) = delete;
    void beep() override;

private:
    explicit X11Bell(xcb_connection_t* connection) : connection_(connection) {}
    std::mutex lock_;
    xcb_connection_t* connection_;
};

}  // namespace tavelo::platform
