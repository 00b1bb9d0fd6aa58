#pragma once

#include <memory>

#include "base/runtime/Scheduler.h"
#include "base/runtime/WorkItemSlot.h"
#include "host/audio/MicVoiceInputPorts.h"

namespace tavelo {

// The voice-input wake-up: one pending block on the main queue at a time of
// the microphone clock (the scheduler's uptime).
class MainQueueWakeScheduler final : public MicWakeScheduling {
public:
    MainQueueWakeScheduler(std::shared_ptr<SerialQueue> mainQueue, std::shared_ptr<const Clock> clock)
        : mainQueue_(std::move(mainQueue)), clock_(std::move(clock)) {}
    ~MainQueueWakeScheduler() override { slot_.cancel(); }

    void wake(double at, std::function<void()> block) override {
        slot_.schedule(*mainQueue_, std::max(0.0, at - clock_->uptime()), std::move(block));
    }
    void cancel() override { slot_.cancel(); }

private:
    std::shared_ptr<SerialQueue> mainQueue_;
    std::shared_ptr<const Clock> clock_;
    WorkItemSlot slot_;
};

}  // namespace tavelo
