#pragma once

#include <map>
#include <mutex>

#include "platform/Beeper.h"
#include "platform/DisplayPanel.h"

namespace tavelo::platform {

// The simulated Mac's display-panel manager: scripted per display; a display
// without a script is unknown to it.
class SimDisplayPanel final : public DisplayPanel {
public:
    void setDisplay(uint32_t displayID, PanelDisplay display) {
        std::lock_guard g(lock_);
        displays_[displayID] = std::move(display);
    }
    std::optional<PanelDisplay> display(uint32_t displayID) override {
        std::lock_guard g(lock_);
        const auto it = displays_.find(displayID);
        if (it == displays_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::mutex lock_;
    std::map<uint32_t, PanelDisplay> displays_;
};

// The simulated Mac's alert sound: counted.
class SimBeeper final : public Beeper {
public:
    void beep() override {
        std::lock_guard g(lock_);
        ++beeps_;
    }
    int beeps() const {
        std::lock_guard g(lock_);
        return beeps_;
    }

private:
    mutable std::mutex lock_;
    int beeps_ = 0;
};

}  // namespace tavelo::platform
