#pragma once

#include <functional>
#include <memory>

#include "base/runtime/Scheduler.h"

namespace tavelo {

// Runs blocks on the main thread whatever the main loop is doing: also while a
// modal panel or alert is up or a menu is tracked, so that input and session
// traffic keep flowing. Keeps no state beyond the main queue it posts to.
class HostMainRunLoop {
public:
    explicit HostMainRunLoop(std::shared_ptr<SerialQueue> mainQueue);

    // Schedules the block on the main thread and returns at once, from any thread.
    // Always asynchronous: a call made on the main thread never runs the block
    // before it returns. Blocks run one at a time, exactly once each, in the
    // order they were scheduled; they cannot be cancelled, so a block that may
    // become void carries its own check.
    void perform(std::function<void()> block) const;

private:
    std::shared_ptr<SerialQueue> mainQueue_;
};

}  // namespace tavelo
