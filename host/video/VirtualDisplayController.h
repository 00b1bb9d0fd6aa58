#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/VirtualDisplayRuntime.h"

namespace tavelo {

namespace VirtualDisplayGeometry {
// The pixel size of a display to make.
struct Plan {
    int64_t pixelWidth = 0;
    int64_t pixelHeight = 0;
    bool operator==(const Plan&) const = default;
};
}  // namespace VirtualDisplayGeometry

// Makes one virtual monitor through the system's private virtual-display
// classes, looked up by name at run time, and keeps it for as long as it holds
// the display object; letting the object go removes the monitor. Without the
// classes (any system but the Mac) it makes nothing and says `unsupported`.
// Main thread.
class VirtualDisplayController {
public:
    static constexpr uint32_t vendorID = 0x544C;
    static constexpr uint32_t productID = 0x4950;
    static constexpr double pixelsPerInch = 264;
    static constexpr double refreshRate = 60;

    struct ActiveDisplay {
        uint32_t displayID = 0;
        VirtualDisplayGeometry::Plan plan;
        std::string name;
        bool operator==(const ActiveDisplay&) const = default;
    };

    class Failure : public std::runtime_error {
    public:
        enum class Kind { unsupported, rejected, settingsRejected };
        explicit Failure(Kind kind) : std::runtime_error(name(kind)), kind_(kind) {}
        Kind kind() const { return kind_; }
        static const char* name(Kind kind);

    private:
        Kind kind_;
    };

    // `runtime` none: no private classes exist.
    VirtualDisplayController(uint32_t serialNumber, std::shared_ptr<platform::VirtualDisplayRuntime> runtime);
    VirtualDisplayController(const VirtualDisplayController&) = delete;
    VirtualDisplayController& operator=(const VirtualDisplayController&) = delete;

    // True when every class and member the display needs exists (asked once).
    bool isSupported();
    // Makes the display (the previous one disappears first) and returns its id.
    uint32_t create(const VirtualDisplayGeometry::Plan& plan, const std::string& name);
    // Lets the display go; it disappears.
    void clear();

    uint32_t serialNumber() const { return serialNumber_; }
    const std::optional<ActiveDisplay>& active() const { return active_; }
    bool holdsDisplay() const { return display_ != nullptr; }
    // The physical size of a 264 pixels-per-inch panel of that many pixels.
    static double millimetres(int64_t pixels) { return double(pixels) / pixelsPerInch * 25.4; }

private:
    bool computeSupported();

    uint32_t serialNumber_;
    std::shared_ptr<platform::VirtualDisplayRuntime> runtime_;
    std::optional<bool> supported_;
    std::shared_ptr<platform::PrivateObject> display_;
    std::optional<ActiveDisplay> active_;
};

}  // namespace tavelo
