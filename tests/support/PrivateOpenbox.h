#pragma once

#include <sys/types.h>

#include <xcb/xcb.h>

#include <string>

#include "support/TestEnvironment.h"

namespace tavelo::test {

// Debian's openbox managing one private X display, with its home and XDG
// folders in a folder of its own. Ready once `_NET_SUPPORTING_WM_CHECK` on the
// root names a window and a probe window gets framed; stopped by PID (before
// the display's server goes).
class PrivateOpenbox {
public:
    explicit PrivateOpenbox(const std::string& display);
    ~PrivateOpenbox();
    PrivateOpenbox(const PrivateOpenbox&) = delete;
    PrivateOpenbox& operator=(const PrivateOpenbox&) = delete;

    // False when it did not start or manage a window within 20 s.
    bool ready() const { return ready_; }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
    xcb_connection_t* probeConnection_ = nullptr;
};

}  // namespace tavelo::test
