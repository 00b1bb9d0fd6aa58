#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavelo::platform {

// Types of the Mac's low-level events that the host posts.
enum class EventType : uint32_t {
    leftMouseDown = 1,
    leftMouseUp = 2,
    rightMouseDown = 3,
    rightMouseUp = 4,
    mouseMoved = 5,
    leftMouseDragged = 6,
    keyDown = 10,
    keyUp = 11,
    flagsChanged = 12,
    systemDefined = 14,
    scrollWheel = 22,
    otherMouseDown = 25,
    otherMouseUp = 26,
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

// A point in global display coordinates (points; origin at the top left of the
// main display, y growing downwards).
struct ScreenPoint {
    double x = 0;
    double y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

// One mouse event: a move, a left drag or a button transition at a global
// position. `button` is the platform's button number (0 left, 1 right, 2 the
// middle or another button); `clickState` the click count of a button event.
struct MouseEvent {
    EventType type = EventType::mouseMoved;
    ScreenPoint position;
    int64_t button = 0;
    uint64_t flags = 0;
    int64_t clickState = 0;
    bool operator==(const MouseEvent&) const = default;
};

// One scroll-wheel event in pixel units. Wheel 1 is vertical, wheel 2 horizontal.
// The integer fields are the platform's scroll fields; 0 means the field is not
// set (continuous 88, scroll count 100, phase 99, momentum phase 123).
struct ScrollWheelEvent {
    int wheelCount = 2;
    int32_t wheel1 = 0;
    int32_t wheel2 = 0;
    uint64_t flags = 0;
    int64_t isContinuous = 0;
    int64_t scrollCount = 0;
    int64_t phase = 0;
    int64_t momentumPhase = 0;
    bool operator==(const ScrollWheelEvent&) const = default;
};

// The private gesture fields of an event: event type (field 55), HID subtype
// (110), phase (132) and magnification (113, floating point).
struct GestureEvent {
    int64_t type = 0;
    int64_t hidSubtype = 0;
    int64_t phase = 0;
    double magnification = 0;
    bool operator==(const GestureEvent&) const = default;
};

// The modifier of the system's own copy and paste shortcuts: Command on the
// Mac; X toolkits copy and paste CLIPBOARD with Control.
enum class ShortcutModifier { command, control };

// Where synthetic input enters the system: keyboard, mouse, scroll and gesture
// events go to the HID event tap, system-defined events to the session event tap.
// Posting never reports an error: an event the system cannot take is dropped.
// The pointer calls have defaults for a poster without a pointer: events are
// dropped, no cursor location is known and no gesture field is kept.
class EventPoster {
public:
    virtual ~EventPoster() = default;
    virtual void postKeyboardEvent(const KeyboardEvent& event) = 0;
    virtual void postSystemDefinedEvent(const SystemDefinedEvent& event) = 0;
    // A keyboard event of key code 0 and flags 0 that carries a Unicode string
    // (UTF-16 units) instead of a key: the key-down types the string. Dropped by
    // a poster that cannot type text.
    virtual void postUnicodeKeyEvent(const std::u16string& units, bool keyDown) {
        (void)units;
        (void)keyDown;
    }
    // Whether this whole text (UTF-16 units) can be typed exactly as Unicode
    // key events; a text that cannot is better pasted. Yes where key events
    // carry their string.
    virtual bool canTypeText(const std::u16string& units) {
        (void)units;
        return true;
    }
    // Announces a whole text before its runs are posted as Unicode key events,
    // so that a poster typing on a keyboard map readies every key the text
    // needs at once. Nothing to do where key events carry their string.
    virtual void prepareText(const std::u16string& units) { (void)units; }

    virtual void postMouseEvent(const MouseEvent& event) { (void)event; }
    // Moves the cursor without an event.
    virtual void warpCursor(ScreenPoint point) { (void)point; }
    virtual void postScrollWheelEvent(const ScrollWheelEvent& event) { (void)event; }
    virtual void postGestureEvent(const GestureEvent& event) { (void)event; }
    // Creates an empty event, writes the gesture fields into it and reads them
    // back, without posting it. Empty when no event can be created; fields the
    // system does not keep read back as 0.
    virtual std::optional<GestureEvent> gestureFieldsReadBack(const GestureEvent& written) {
        (void)written;
        return GestureEvent{};
    }
    // The cursor's current location; empty when it cannot be read.
    virtual std::optional<ScreenPoint> cursorLocation() { return std::nullopt; }
    // The user's double-click interval, seconds.
    virtual double doubleClickInterval() const { return 0.5; }
    virtual ShortcutModifier clipboardShortcutModifier() const { return ShortcutModifier::command; }
};

}  // namespace tavelo::platform
