/*
 * Records posted input events in order instead of sending them anywhere, and plays back scripted
 * answers for cursor position, double-click interval and gesture support. The post methods all end
 * in record, which stores the event up to a limit and then calls the onPost callback. Mouse events
 * and warps also move the simulated cursor first. One lock guards the shared state, and the
 * callback runs outside it.
 */
#include "platform/sim/SimEventPoster.h"

namespace tavelo::platform {

SimEventPoster::SimEventPoster(size_t recordLimit) : recordLimit_(recordLimit) {}

void SimEventPoster::postKeyboardEvent(const KeyboardEvent& event) { record(event); }

void SimEventPoster::postSystemDefinedEvent(const SystemDefinedEvent& event) { record(event); }

void SimEventPoster::postUnicodeKeyEvent(const std::u16string& units, bool keyDown) {
    record(UnicodeKeyEvent{units, keyDown});
}

// The cursor is updated before recording, so an onPost callback already sees the new position. The
// inner block releases the lock because record takes it again.
void SimEventPoster::postMouseEvent(const MouseEvent& event) {
    {
        std::lock_guard guard(lock_);
        cursor_ = event.position;
    }
    record(event);
}

void SimEventPoster::warpCursor(ScreenPoint point) {
    {
        std::lock_guard guard(lock_);
        cursor_ = point;
    }
    record(CursorWarp{point});
}

void SimEventPoster::postScrollWheelEvent(const ScrollWheelEvent& event) { record(event); }

void SimEventPoster::postGestureEvent(const GestureEvent& event) { record(event); }

// Counts each probe, whatever the answer. When fields aren't kept, the result is a default event
// rather than an empty optional, so the caller has to compare it with what was written.
std::optional<GestureEvent> SimEventPoster::gestureFieldsReadBack(const GestureEvent& written) {
    std::lock_guard guard(lock_);
    ++gestureProbes_;
    if (keepsGestureFields_) return written;
    return GestureEvent{};
}

std::optional<ScreenPoint> SimEventPoster::cursorLocation() {
    std::lock_guard guard(lock_);
    return cursor_;
}

double SimEventPoster::doubleClickInterval() const {
    std::lock_guard guard(lock_);
    return doubleClickInterval_;
}

void SimEventPoster::record(Event event) {
    std::function<void()> onPost;
    {
        std::lock_guard guard(lock_);
        // A limit of 0 stores nothing, but the callback still runs.
        if (recordLimit_ == 0) {
            events_.clear();
        } else {
            // Drop the oldest event to make room: with a limit of 3, a fourth post leaves the
            // second, third and fourth.
            if (events_.size() >= recordLimit_) events_.pop_front();
            events_.push_back(std::move(event));
        }
        onPost = onPost_;
    }
    // Called on a copy after the lock is released, so the callback can read events() or replace
    // itself through setOnPost without deadlocking.
    if (onPost) onPost();
}

std::vector<SimEventPoster::Event> SimEventPoster::events() const {
    std::lock_guard guard(lock_);
    return {events_.begin(), events_.end()};
}

// Picks out the events of one type, keeping their posting order.
template <typename T>
std::vector<T> SimEventPoster::only() const {
    std::lock_guard guard(lock_);
    std::vector<T> out;
    for (const auto& event : events_) {
        if (const auto* match = std::get_if<T>(&event)) out.push_back(*match);
    }
    return out;
}

std::vector<KeyboardEvent> SimEventPoster::keyboardEvents() const { return only<KeyboardEvent>(); }
std::vector<SystemDefinedEvent> SimEventPoster::systemDefinedEvents() const { return only<SystemDefinedEvent>(); }
std::vector<UnicodeKeyEvent> SimEventPoster::unicodeKeyEvents() const { return only<UnicodeKeyEvent>(); }
std::vector<MouseEvent> SimEventPoster::mouseEvents() const { return only<MouseEvent>(); }
std::vector<ScrollWheelEvent> SimEventPoster::scrollWheelEvents() const { return only<ScrollWheelEvent>(); }
std::vector<GestureEvent> SimEventPoster::gestureEvents() const { return only<GestureEvent>(); }

// Forgets the events only; cursor, probe count and callback stay as they are.
void SimEventPoster::clear() {
    std::lock_guard guard(lock_);
    events_.clear();
}

void SimEventPoster::setKeepsGestureFields(bool keeps) {
    std::lock_guard guard(lock_);
    keepsGestureFields_ = keeps;
}

// Moves the cursor without recording an event or calling onPost; an empty value makes
// cursorLocation report none.
void SimEventPoster::setCursorLocation(std::optional<ScreenPoint> location) {
    std::lock_guard guard(lock_);
    cursor_ = location;
}

void SimEventPoster::setDoubleClickInterval(double seconds) {
    std::lock_guard guard(lock_);
    doubleClickInterval_ = seconds;
}

int SimEventPoster::gestureProbeCount() const {
    std::lock_guard guard(lock_);
    return gestureProbes_;
}

void SimEventPoster::setOnPost(std::function<void()> onPost) {
    std::lock_guard guard(lock_);
    onPost_ = std::move(onPost);
}

}  // namespace tavelo::platform
