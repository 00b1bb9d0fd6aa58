#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/EventPoster.h"

namespace tavelo::platform {

// A cursor warp as the simulated Mac records it.
struct CursorWarp {
    ScreenPoint point;
    bool operator==(const CursorWarp&) const = default;
};

// A key event carrying a Unicode string, as the simulated Mac records it.
struct UnicodeKeyEvent {
    std::u16string units;
    bool keyDown = false;
    bool operator==(const UnicodeKeyEvent&) const = default;
};

// The simulated Mac's event tap: keeps the posted events in posting order, all of
// them by default, or only the most recent `recordLimit` (a running host keeps a
// short tail, so a long session costs no memory). The cursor follows warps and
// posted mouse events; the private gesture fields are kept unless the test says
// this system drops them.
class SimEventPoster final : public EventPoster {
public:
    using Event = std::variant<KeyboardEvent, SystemDefinedEvent, MouseEvent, ScrollWheelEvent, GestureEvent, CursorWarp,
                               UnicodeKeyEvent>;
    static constexpr size_t unlimited = std::numeric_limits<size_t>::max();

    explicit SimEventPoster(size_t recordLimit = unlimited);

    void postKeyboardEvent(const KeyboardEvent& event) override;
    void postSystemDefinedEvent(const SystemDefinedEvent& event) override;
    void postUnicodeKeyEvent(const std::u16string& units, bool keyDown) override;
    void postMouseEvent(const MouseEvent& event) override;
    void warpCursor(ScreenPoint point) override;
    void postScrollWheelEvent(const ScrollWheelEvent& event) override;
    void postGestureEvent(const GestureEvent& event) override;
    std::optional<GestureEvent> gestureFieldsReadBack(const GestureEvent& written) override;
    std::optional<ScreenPoint> cursorLocation() override;
    double doubleClickInterval() const override;

    // The recorded events, oldest first.
    std::vector<Event> events() const;
    std::vector<KeyboardEvent> keyboardEvents() const;
    std::vector<SystemDefinedEvent> systemDefinedEvents() const;
    std::vector<UnicodeKeyEvent> unicodeKeyEvents() const;
    std::vector<MouseEvent> mouseEvents() const;
    std::vector<ScrollWheelEvent> scrollWheelEvents() const;
    std::vector<GestureEvent> gestureEvents() const;
    void clear();

    // Scripting the simulated system.
    void setKeepsGestureFields(bool keeps);
    void setCursorLocation(std::optional<ScreenPoint> location);
    void setDoubleClickInterval(double seconds);
    // How many times the gesture fields were probed.
    int gestureProbeCount() const;

    // Called after each event is recorded, outside the record's lock (tests use
    // it to widen race windows or to watch from another thread).
    void setOnPost(std::function<void()> onPost);

private:
    void record(Event event);
    template <typename T>
    std::vector<T> only() const;

    mutable std::mutex lock_;
    size_t recordLimit_;
    std::deque<Event> events_;
    std::function<void()> onPost_;
    bool keepsGestureFields_ = true;
    std::optional<ScreenPoint> cursor_;
    double doubleClickInterval_ = 0.5;
    int gestureProbes_ = 0;
};

}  // namespace tavelo::platform
