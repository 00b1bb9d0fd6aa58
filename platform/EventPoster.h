#pragma once

#include <cstdint>

namespace tavelo::platform {

// Types of the Mac's low-level events that the host posts.
enum class EventType : uint32_t {
    keyDown = 10,
    keyUp = 11,
    flagsChanged = 12,
    systemDefined = 14,
};

// One keyboard event as the host creates it: a virtual key code of the ANSI
// layout, created as a key-down or key-up; a modifier key's event is then turned
// into a flags-changed event and keeps the direction it was created with.
struct KeyboardEvent {
    EventType type = EventType::keyDown;
    uint16_t keyCode = 0;
    bool keyDown = false;
    uint64_t flags = 0;       // the event's modifier flags
    int64_t autorepeat = 0;   // the keyboard auto-repeat field: 1 for an autorepeat press
    bool operator==(const KeyboardEvent&) const = default;
};

// One system-defined event (media and brightness keys) at location (0, 0), window
// number 0 and without a graphics context.
struct SystemDefinedEvent {
    uint64_t modifierFlags = 0;
    double timestamp = 0;  // system uptime, seconds
    int16_t subtype = 0;
    int64_t data1 = 0;
    int64_t data2 = 0;
    bool operator==(const SystemDefinedEvent&) const = default;
};

// Where synthetic input enters the system: keyboard events go to the HID event
// tap, system-defined events to the session event tap. Posting never reports an
// error: an event the system cannot take is dropped.
class EventPoster {
public:
    virtual ~EventPoster() = default;
    virtual void postKeyboardEvent(const KeyboardEvent& event) = 0;
    virtual void postSystemDefinedEvent(const SystemDefinedEvent& event) = 0;
};

}  // namespace tavelo::platform
