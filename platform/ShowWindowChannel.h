#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/runtime/Scheduler.h"

namespace tavelo::platform {

// The request of a second launch to the running host: "show your main window",
// either by the host itself or in the second launch's own terminal (a viewer).
class ShowWindowChannel {
public:
    class Listening {
    public:
        virtual ~Listening() = default;
    };

    // The connection of one viewer of the same user: bytes both ways, read and
    // written on a thread of its own. Destroying it closes the connection at once.
    class ViewerLink {
    public:
        // Unsent bytes beyond this close the link: a viewer that stopped reading is dropped.
        static constexpr size_t maxPendingBytes = 8u << 20;

        virtual ~ViewerLink() = default;
        // Starts reading: `onBytes` with what arrives, then `onClosed` once when the
        // viewer goes, a read or write fails or too much waits unsent; both on the
        // listening queue, never after the link is destroyed.
        virtual void start(std::function<void(std::vector<uint8_t>)> onBytes, std::function<void()> onClosed) = 0;
        // Queues bytes for the viewer.
        virtual void send(std::vector<uint8_t> bytes) = 0;
        // Sends what is queued, then closes (and reports `onClosed`); later sends are dropped.
        virtual void finish() = 0;
    };

    virtual ~ShowWindowChannel() = default;
    // Calls `onShowWindow` on `queue` for every request and `onViewer` for every
    // viewer, until the result is destroyed; nothing when the channel cannot
    // listen. Without `onViewer` a viewer's request counts as a show-window request.
    virtual std::unique_ptr<Listening> listen(std::shared_ptr<SerialQueue> queue, std::function<void()> onShowWindow,
                                              std::function<void(std::unique_ptr<ViewerLink>)> onViewer = {}) = 0;
    // Sends the request; false when no running host took it.
    virtual bool postShowWindow() = 0;
};

}  // namespace tavelo::platform
