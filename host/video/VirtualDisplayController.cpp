/*
 * Creates a macOS virtual display through CoreGraphics classes that are looked up by name at run
 * time, and holds at most one. Creation drops the earlier display, checks that the needed classes
 * and selectors exist, builds a descriptor, one mode and the settings, then makes the display,
 * applies the settings and reads back its id. The members are filled in only after the last check,
 * so a failure on the way leaves the controller without a display.
 */
#include "host/video/VirtualDisplayController.h"

#include <initializer_list>
#include <limits>
#include <utility>

namespace tavelo {

namespace {

constexpr const char* descriptorClass = "CGVirtualDisplayDescriptor";
constexpr const char* settingsClass = "CGVirtualDisplaySettings";
constexpr const char* modeClass = "CGVirtualDisplayMode";
constexpr const char* displayClass = "CGVirtualDisplay";

}  // namespace

const char* VirtualDisplayController::Failure::name(Kind kind) {
    switch (kind) {
    case Kind::unsupported: return "unsupported";
    case Kind::rejected: return "rejected";
    case Kind::settingsRejected: return "settingsRejected";
    }
    return "unsupported";
}

VirtualDisplayController::VirtualDisplayController(uint32_t serialNumber,
                                                   std::shared_ptr<platform::VirtualDisplayRuntime> runtime)
    : serialNumber_(serialNumber), runtime_(std::move(runtime)) {}

bool VirtualDisplayController::isSupported() {
    // The answer is kept, a negative one too, so the classes are probed once per controller.
    if (!supported_) supported_ = computeSupported();
    return *supported_;
}

bool VirtualDisplayController::computeSupported() {
    if (!runtime_) return false;
    auto& r = *runtime_;
    for (const char* c : {descriptorClass, settingsClass, modeClass, displayClass}) {
        if (!r.hasClass(c)) return false;
    }
    auto all = [&r](const char* c, std::initializer_list<const char*> selectors) {
        for (const char* s : selectors) {
            if (!r.instancesRespond(c, s)) return false;
        }
        return true;
    };
    // Either spelling of the serial number setter is enough, since create picks the one the
    // descriptor answers to. The queue setter is not required here because create skips it when
    // absent.
    return all(descriptorClass,
               {"setName:", "setMaxPixelsWide:", "setMaxPixelsHigh:", "setSizeInMillimeters:", "setVendorID:",
                "setProductID:"}) &&
           (r.instancesRespond(descriptorClass, "setSerialNum:") ||
            r.instancesRespond(descriptorClass, "setSerialNumber:")) &&
           all(settingsClass, {"setHiDPI:", "setModes:"}) &&
           all(modeClass, {"initWithWidth:height:refreshRate:"}) &&
           all(displayClass, {"initWithDescriptor:", "applySettings:", "displayID"});
}

void VirtualDisplayController::clear() {
    active_.reset();
    display_.reset();
}

uint32_t VirtualDisplayController::create(const VirtualDisplayGeometry::Plan& plan, const std::string& name) {
    // Runs before any check, so a call that fails has still given up the previous display.
    clear();
    if (!isSupported()) throw Failure(Failure::Kind::unsupported);
    // Sizes beyond 32 bits cannot be described to the system.
    constexpr int64_t largest = std::numeric_limits<uint32_t>::max();
    // Guards the 32-bit casts below: a width of 4,294,967,296 would otherwise reach the mode as 0,
    // and a negative one as a huge number.
    if (plan.pixelWidth < 0 || plan.pixelHeight < 0 || plan.pixelWidth > largest || plan.pixelHeight > largest) {
        throw Failure(Failure::Kind::rejected);
    }
    auto& r = *runtime_;
    auto descriptor = r.make(descriptorClass);
    if (!descriptor) throw Failure(Failure::Kind::unsupported);
    descriptor->setValue("name", name);
    descriptor->setValue("maxPixelsWide", uint64_t(plan.pixelWidth));
    descriptor->setValue("maxPixelsHigh", uint64_t(plan.pixelHeight));
    descriptor->setValue("sizeInMillimeters",
                         platform::SizeValue{millimetres(plan.pixelWidth), millimetres(plan.pixelHeight)});
    descriptor->setValue("vendorID", uint64_t(vendorID));
    descriptor->setValue("productID", uint64_t(productID));
    descriptor->setValue(descriptor->responds("setSerialNum:") ? "serialNum" : "serialNumber", uint64_t(serialNumber_));
    if (descriptor->responds("setQueue:")) descriptor->setValue("queue", platform::MainQueueValue{});

    auto mode = r.makeMode(modeClass, uint32_t(plan.pixelWidth), uint32_t(plan.pixelHeight), refreshRate);
    if (!mode) throw Failure(Failure::Kind::unsupported);
    auto settings = r.make(settingsClass);
    if (!settings) throw Failure(Failure::Kind::unsupported);
    settings->setValue("hiDPI", uint64_t(1));
    // The single mode has the same size as the descriptor's maximum, so the display offers no
    // other resolution.
    settings->setValue("modes", std::vector<std::shared_ptr<platform::PrivateObject>>{mode});

    auto display = r.makeDisplay(displayClass, descriptor);
    if (!display) throw Failure(Failure::Kind::rejected);
    // Up to this point only the local pointer refers to the display here, so a throw leaves
    // nothing behind in the members.
    if (!r.applySettings(display, settings)) throw Failure(Failure::Kind::settingsRejected);
    const auto id = display->value("displayID");
    const uint64_t* number = id ? std::get_if<uint64_t>(&*id) : nullptr;
    // A missing value, one of another type, or one that does not fit 32 bits counts as a
    // rejection. So does 0, which is CoreGraphics' null display id.
    if (!number || *number == 0 || *number > largest) throw Failure(Failure::Kind::rejected);
    display_ = std::move(display);
    active_ = ActiveDisplay{uint32_t(*number), plan, name};
    return uint32_t(*number);
}

}  // namespace tavelo
