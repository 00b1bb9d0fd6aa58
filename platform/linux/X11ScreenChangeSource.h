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
// changed"; a `_NET_ACTIVE_WINDOW` of the root whose window belongs to another
// process (`_NET_WM_PID`) than the last one is an "application activated".
// Runs its own thread reading its own connection; stopped and joined when
// destroyed.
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
    X11ScreenChangeSource(xcb_connection_t* connection, uint32_t root, uint8_t firstEvent, int stopFd, int wakeFd,
                          Post post);
    void run();
    uint32_t atom(const char* name);
    // The process of the root's active window; 0 when none is known.
    int64_t activeProcess();

    xcb_connection_t* connection_;
    uint32_t root_;
    uint32_t activeWindowAtom_ = 0;
    uint32_t pidAtom_ = 0;
    int64_t lastActiveProcess_ = 0;
    uint8_t firstEvent_;
    int stopFd_;  // written to stop the thread
    int wakeFd_;  // read by the thread
    Post post_;
    std::thread thread_;
};

}  // namespace tavelo::platform
