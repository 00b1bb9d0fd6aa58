#pragma once

#include <atomic>

#include "platform/ControlCenterOpener.h"

namespace tavelo::platform {

// The simulated Mac's Control Center: opens when told it may, counts the tries.
class SimControlCenterOpener final : public ControlCenterOpener {
public:
    void setOpens(bool opens) { opens_ = opens; }
    int attempts() const { return attempts_; }
    bool open() override {
        ++attempts_;
        return opens_;
    }

private:
    std::atomic<bool> opens_{true};
    std::atomic<int> attempts_{0};
};

}  // namespace tavelo::platform
