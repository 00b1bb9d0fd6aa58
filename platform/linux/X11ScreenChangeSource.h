#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/WorkspaceEvents.h"

struct xcb_connection_t;

namespace tavelo::platform {

// The screen configuration of an X11 display as workspace notifications: every
// RandR screen, CRTC, output or monitor change is a "screen parameters
// changed". Runs its own thread reading its own connection; stopped and joined
// when destroyed.
class X11ScreenChangeSource {
public:
    using Post = std::function<void(WorkspaceEvent)>;
    // `displayName` empty: the display named by $DISPLAY. Null when it cannot
    // be opened or has no RandR.
    static std::unique_ptr<X11ScreenChangeSource> open(const std::string& displayName, Post post);
    ~X11ScreenChangeSource();
    X11ScreenChangeSource(const X11ScreenChangeSource&) = delete;
    X11ScreenChangeSource& operator=(const X11ScreenChangeSource&) = delete;

private:
    X11ScreenChangeSource(xcb_connection_t* connection, uint8_t firstEvent, int stopFd, int wakeFd, Post post);
    void run();

    xcb_connection_t* connection_;
    uint8_t firstEvent_;
    int stopFd_;  // written to stop the thread
    int wakeFd_;  // read by the thread
    Post post_;
    std::thread thread_;
};

}  // namespace tavelo::platform
