#include "host/input/HostMainRunLoop.h"

namespace tavelo {

HostMainRunLoop::HostMainRunLoop(std::shared_ptr<SerialQueue> mainQueue) : mainQueue_(std::move(mainQueue)) {}

void HostMainRunLoop::perform(std::function<void()> block) const {
    // Plain queued work on the main queue is serviced by every kind of main-loop
    // iteration (default, modal and tracking alike) and wakes an idle loop.
    mainQueue_->async(std::move(block));
}

}  // namespace tavelo
