#pragma once

#include <functional>
#include <memory>

#include "base/runtime/Scheduler.h"

namespace tavelo::platform {

// The request of a second launch to the running host: "show your main window".
class ShowWindowChannel {
public:
    class Listening {
    public:
        virtual ~Listening() = default;
    };
    virtual ~ShowWindowChannel() = default;
    // Calls `onShowWindow` on `queue` for every request until the result is destroyed;
    // nothing when the channel cannot listen.
    virtual std::unique_ptr<Listening> listen(std::shared_ptr<SerialQueue> queue, std::function<void()> onShowWindow) = 0;
    // Sends the request; false when no running host took it.
    virtual bool postShowWindow() = 0;
};

}  // namespace tavelo::platform
