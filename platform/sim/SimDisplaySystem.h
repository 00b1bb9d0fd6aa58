#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/DisplayConfig.h"
#include "platform/DisplayConfiguration.h"
#include "platform/Displays.h"
#include "platform/VirtualDisplayRuntime.h"

namespace tavelo::platform {

// The simulated Mac's displays with their modes, mirroring and arrangement,
// and the private virtual-display classes that add a display of their own.
// A display's bounds follow its mode (points); a display that mirrors another
// takes that one's bounds and is not listed as active. Scripting from any
// thread; the ports on the main thread.
class SimDisplaySystem final : public DisplayConfiguration,
                               public DisplayConfig,
                               public Displays,
                               public VirtualDisplayRuntime,
                               public std::enable_shared_from_this<SimDisplaySystem> {
public:
    struct Display {
        uint32_t id = 0;
        DesktopPoint origin;
        std::vector<DisplayMode> modes;
        DisplayMode current;
        std::optional<uint32_t> mirrorOf;
        std::string name;
    };

    static std::shared_ptr<SimDisplaySystem> create();

    // Scripting.
    void addDisplay(Display display);
    void removeDisplay(uint32_t id);
    void setMainDisplay(uint32_t id) { std::lock_guard g(lock_); main_ = id; }
    // Configurations are acknowledged but this display's mode never changes.
    void setIgnoresModeChanges(uint32_t id, bool ignores);
    // The next configuration fails with this code.
    void failNextConfiguration(int code);
    // The private classes: all present by default; remove a class or a selector.
    void removeClass(const std::string& className);
    void removeSelector(const std::string& className, const std::string& selector);
    void addSelector(const std::string& className, const std::string& selector);
    void setRejectsSettings(bool rejects);
    std::optional<Display> display(uint32_t id) const;
    struct Configuration {
        std::vector<ConfigurationStep> steps;
        ConfigureScope scope;
    };
    std::vector<Configuration> configurations() const;
    // What the last virtual display was described with (key, value).
    std::map<std::string, PrivateValue> lastDescriptor() const;
    int virtualDisplaysMade() const;

    // DisplayConfiguration
    std::vector<uint32_t> onlineDisplays() override;
    std::optional<DesktopRect> boundsOf(uint32_t displayID) override;
    DesktopRect bounds(uint32_t displayID) override;
    std::vector<DisplayMode> allModes(uint32_t displayID) override;
    std::optional<DisplayMode> activeMode(uint32_t displayID) override;
    std::optional<uint32_t> mirrorSource(uint32_t displayID) override;
    int configure(const std::vector<ConfigurationStep>& steps, ConfigureScope scope) override;
    // DisplayConfig
    DisplayModeReport currentMode(uint32_t displayID) override;
    // Displays
    std::optional<std::vector<uint32_t>> activeDisplayIDs() override;
    uint32_t mainDisplayID() override;
    std::vector<Screen> screens() override { return {}; }
    std::optional<std::string> displayName(uint32_t displayID) override;
    // VirtualDisplayRuntime
    bool hasClass(const std::string& className) override;
    bool instancesRespond(const std::string& className, const std::string& selector) override;
    std::shared_ptr<PrivateObject> make(const std::string& className) override;
    std::shared_ptr<PrivateObject> makeMode(const std::string& className, uint32_t width, uint32_t height,
                                            double refreshRate) override;
    std::shared_ptr<PrivateObject> makeDisplay(const std::string& className,
                                               const std::shared_ptr<PrivateObject>& descriptor) override;
    bool applySettings(const std::shared_ptr<PrivateObject>& display,
                       const std::shared_ptr<PrivateObject>& settings) override;

private:
    SimDisplaySystem();
    std::optional<DesktopRect> boundsLocked(uint32_t id) const;
    const Display* findLocked(uint32_t id) const;
    Display* findLocked(uint32_t id);

    mutable std::mutex lock_;
    std::vector<Display> displays_;
    uint32_t main_ = 1;
    std::set<uint32_t> ignoresModeChanges_;
    std::optional<int> nextFailure_;
    std::vector<Configuration> configurations_;
    std::map<std::string, std::set<std::string>> classes_;
    bool rejectsSettings_ = false;
    std::map<std::string, PrivateValue> lastDescriptor_;
    uint32_t nextVirtualID_ = 0x7000;
    int virtualDisplaysMade_ = 0;
};

}  // namespace tavelo::platform
