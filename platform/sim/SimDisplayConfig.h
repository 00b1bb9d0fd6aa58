#pragma once

#include <map>
#include <mutex>

#include "platform/DisplayConfig.h"

namespace tavelo::platform {

// The simulated Mac's display modes: each display has a size and, in a scaled
// mode, a larger backing resolution.
class SimDisplayConfig final : public DisplayConfig {
public:
    // A display in an unscaled mode (backing equals its size).
    void setDisplay(uint32_t displayID, int width, int height) { setScaledDisplay(displayID, width, height, width, height); }
    // A display laid out at width x height whose mode is backed by backingWidth x backingHeight pixels.
    void setScaledDisplay(uint32_t displayID, int width, int height, int backingWidth, int backingHeight) {
        std::lock_guard guard(lock_);
        modes_[displayID] = {width, height, backingWidth, backingHeight};
    }
    void removeDisplay(uint32_t displayID) {
        std::lock_guard guard(lock_);
        modes_.erase(displayID);
    }
    DisplayModeReport currentMode(uint32_t displayID) override {
        std::lock_guard guard(lock_);
        const auto it = modes_.find(displayID);
        return it == modes_.end() ? DisplayModeReport{} : it->second;
    }

private:
    std::mutex lock_;
    std::map<uint32_t, DisplayModeReport> modes_;
};

}  // namespace tavelo::platform
