/*
 * Turns pointer calls into events by updating one tracked position plus button, scroll and pinch
 * state, then posting through the event poster. Absolute, relative and normalised moves all end in
 * postMove, which chooses a drag or a plain move from the left-button flag that button() sets. A
 * press leaves its click count and modifiers in two maps, which the drag or release that follows
 * reads back. Operations call one another while holding the lock, as moveNormalized does with
 * move, so the mutex has to be recursive. The magnify idle timer takes the same lock before it
 * ends a pinch.
 */
#include "host/input/PointerInjector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "host/input/KeyMap.h"

namespace tavelo {

namespace {

using platform::EventType;

// The value is held in range before the cast, because casting an out-of-range double to int32_t is
// undefined behaviour. Infinity ends at a limit, but NaN would pass through std::clamp, so callers
// reject non-finite input first.
int32_t clampToInt32(double value) {
    constexpr double lo = std::numeric_limits<int32_t>::min();
    constexpr double hi = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(std::clamp(value, lo, hi));
}

struct ButtonTypes {
    EventType down;
    EventType up;
    int64_t number;
};

ButtonTypes typesOf(MouseButton button) {
    switch (button) {
        case MouseButton::left:
            return {EventType::leftMouseDown, EventType::leftMouseUp, 0};
        case MouseButton::right:
            return {EventType::rightMouseDown, EventType::rightMouseUp, 1};
        case MouseButton::middle:
            break;
    }
    return {EventType::otherMouseDown, EventType::otherMouseUp, 2};
}

}  // namespace

std::shared_ptr<PointerInjector> PointerInjector::create(std::shared_ptr<platform::EventPoster> poster,
                                                         std::shared_ptr<SerialQueue> mainQueue,
                                                         std::shared_ptr<const Clock> clock, uint32_t displayID,
                                                         Rect bounds, std::shared_ptr<platform::DiagnosticSink> log) {
    return std::shared_ptr<PointerInjector>(new PointerInjector(std::move(poster), std::move(mainQueue),
                                                                std::move(clock), displayID, bounds, std::move(log)));
}

PointerInjector::PointerInjector(std::shared_ptr<platform::EventPoster> poster, std::shared_ptr<SerialQueue> mainQueue,
                                 std::shared_ptr<const Clock> clock, uint32_t displayID, Rect bounds,
                                 std::shared_ptr<platform::DiagnosticSink> log)
    : poster_(std::move(poster)),
      mainQueue_(std::move(mainQueue)),
      clock_(std::move(clock)),
      log_(std::move(log)),
      displayID_(displayID),
      bounds_(bounds),
      position_{bounds.x + bounds.width / 2, bounds.y + bounds.height / 2} {}

PointerInjector::Point PointerInjector::clamp(Point point) const {
    // The far edge itself is outside the display: the last point is one before it.
    const double maxX = std::max(bounds_.x, bounds_.maxX() - 1);
    // With x 0 and width 1920 the largest x is 1919. For a display under one point in size the far
    // limit would fall below the origin; std::max raises it again, because std::clamp needs its
    // low bound not above its high one.
    const double maxY = std::max(bounds_.y, bounds_.maxY() - 1);
    return {std::clamp(point.x, bounds_.x, maxX), std::clamp(point.y, bounds_.y, maxY)};
}

void PointerInjector::updateDisplay(uint32_t displayID, Rect bounds) {
    std::lock_guard guard(stateLock_);
    displayID_ = displayID;
    bounds_ = bounds;
    position_ = clamp(position_);
}

void PointerInjector::setMappingRect(std::optional<Rect> rect) {
    std::lock_guard guard(stateLock_);
    if (rect && rect->width >= 1 && rect->height >= 1) {
        mappingRect_ = rect;
    } else {
        mappingRect_.reset();
    }
}

void PointerInjector::move(Point to) {
    std::lock_guard guard(stateLock_);
    // NaN would pass through clamp() and stick in position_, since later relative moves add to it.
    if (!std::isfinite(to.x) || !std::isfinite(to.y)) return;
    position_ = clamp(to);
    if (!leftButtonDown_) poster_->warpCursor(position_);
    postMove();
}

void PointerInjector::move(double dx, double dy) {
    std::lock_guard guard(stateLock_);
    // A non-finite delta would leave the position without a value.
    if (!std::isfinite(dx) || !std::isfinite(dy)) return;
    // The delta adds to the tracked position, and what clamping cuts off is lost: at x 1919 on a
    // 1920-wide display starting at 0, +50 and then -10 gives 1909.
    position_ = clamp({position_.x + dx, position_.y + dy});
    postMove();
}

// Expects position_ to be updated already. Only the left button makes a drag; with just the right
// or middle button held the event is a plain mouseMoved.
void PointerInjector::postMove() {
    platform::MouseEvent event;
    event.position = position_;
    if (leftButtonDown_) {
        event.type = EventType::leftMouseDragged;
        // The modifiers come from the press, so a drag keeps the flags it started with.
        const auto modifiers = activeMouseModifiers_.find(MouseButton::left);
        event.flags = modifiers == activeMouseModifiers_.end() ? 0 : KeyMap::flags(modifiers->second);
        event.clickState = 1;
    } else {
        event.type = EventType::mouseMoved;
    }
    poster_->postMouseEvent(event);
}

void PointerInjector::moveNormalized(double x, double y) {
    std::lock_guard guard(stateLock_);
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    const Rect area = mappingRect_.value_or(bounds_);
    x = std::clamp(x, 0.0, 1.0);
    y = std::clamp(y, 0.0, 1.0);
    // Example: x 0.25 on an area at x 100 and 800 wide gives 300. Input 1.0 gives the far edge,
    // 900, which move() pulls back if it lies outside the display.
    move(Point{area.x + x * area.width, area.y + y * area.height});
}

void PointerInjector::button(MouseButton button, bool down, KeyModifiers modifiers) {
    std::lock_guard guard(stateLock_);
    const ButtonTypes types = typesOf(button);
    if (button == MouseButton::left) leftButtonDown_ = down;

    int clickCount = 1;
    const double now = clock_->uptime();
    if (down) {
        // A press continues the click chain if it uses the same button, comes within the
        // double-click interval after the last release and lies within 6 points of the stored
        // position. Quick clicks in place count 1, 2, 3, and a fourth stays at 3.
        if (lastMouseUpButton_ == button && now - lastMouseUpTime_ <= poster_->doubleClickInterval() &&
            std::hypot(position_.x - lastMouseUpPosition_.x, position_.y - lastMouseUpPosition_.y) <=
                doubleClickDistance) {
            clickCount = std::min(lastMouseUpClickState_ + 1, maximumClickCount);
        }
        activeMouseClickStates_[button] = {clickCount, position_};
        activeMouseModifiers_[button] = modifiers;
    } else {
        // A release with no remembered press falls back to the current position, a count of 1 and
        // the caller's modifiers.
        Point downPosition = position_;
        if (auto entry = activeMouseClickStates_.find(button); entry != activeMouseClickStates_.end()) {
            clickCount = entry->second.clickCount;
            downPosition = entry->second.position;
            activeMouseClickStates_.erase(entry);
        }
        lastMouseUpButton_ = button;
        lastMouseUpTime_ = now;
        // This holds where the button went down, not where it came up, so after a drag the next
        // press is measured from the drag's start.
        lastMouseUpPosition_ = downPosition;
        lastMouseUpClickState_ = clickCount;
        if (auto remembered = activeMouseModifiers_.find(button); remembered != activeMouseModifiers_.end()) {
            modifiers = remembered->second;
            activeMouseModifiers_.erase(remembered);
        }
    }

    platform::MouseEvent event;
    event.type = down ? types.down : types.up;
    event.position = position_;
    event.button = types.number;
    event.flags = KeyMap::flags(modifiers);
    event.clickState = clickCount;
    poster_->postMouseEvent(event);
}

void PointerInjector::resetResidues() {
    scrollResidueX_ = 0;
    scrollResidueY_ = 0;
}

void PointerInjector::scroll(double dx, double dy) {
    std::lock_guard guard(stateLock_);
    if (!std::isfinite(dx) || !std::isfinite(dy)) return;
    scrollResidueX_ += dx;
    scrollResidueY_ += dy;
    // The wheel fields take whole steps, so the fraction waits for the next call: two calls with
    // 0.6 post nothing, then 1, and leave about 0.2. trunc rounds toward zero, so -1.5 posts -1
    // and leaves -0.5.
    const double wholeX = std::trunc(scrollResidueX_);
    const double wholeY = std::trunc(scrollResidueY_);
    scrollResidueX_ -= wholeX;
    scrollResidueY_ -= wholeY;
    if (wholeX == 0 && wholeY == 0) return;

    platform::ScrollWheelEvent event;
    event.wheelCount = 2;
    event.wheel1 = clampToInt32(wholeY);
    event.wheel2 = clampToInt32(wholeX);
    event.isContinuous = 1;
    event.scrollCount = 2;
    // Momentum wins when both flags are set; with neither, no phase is assigned to the event.
    if (scrollMomentumActive_) {
        event.momentumPhase = momentumContinue;
    } else if (scrollGestureActive_) {
        event.phase = phaseChanged;
    }
    poster_->postScrollWheelEvent(event);
}

void PointerInjector::postPhaseEvent(int64_t phase, int64_t momentumPhase) {
    platform::ScrollWheelEvent event;
    event.wheelCount = 2;
    event.isContinuous = 1;
    event.scrollCount = 2;
    event.phase = phase;
    event.momentumPhase = momentumPhase;
    poster_->postScrollWheelEvent(event);
}

// Maintains the two flags that scroll() reads to tag its events. Residues are dropped where a
// gesture or momentum begins or ends, so a leftover fraction cannot leak into the next one.
void PointerInjector::scrollPhase(ScrollPhaseKind phase, bool momentum) {
    std::lock_guard guard(stateLock_);
    if (momentum) {
        switch (phase) {
            case ScrollPhaseKind::began:
                // A gesture still open is closed first, so its end is posted before the momentum
                // begins.
                if (scrollGestureActive_) {
                    postPhaseEvent(phaseEnded, 0);
                    scrollGestureActive_ = false;
                }
                scrollMomentumActive_ = true;
                resetResidues();
                postPhaseEvent(0, momentumBegin);
                break;
            case ScrollPhaseKind::changed:
                scrollMomentumActive_ = true;
                postPhaseEvent(0, momentumContinue);
                break;
            case ScrollPhaseKind::ended:
            case ScrollPhaseKind::cancelled:
                // The gesture cases below call this one without checking for momentum; the flag
                // keeps them from posting a stray momentum end.
                if (scrollMomentumActive_) {
                    resetResidues();
                    postPhaseEvent(0, momentumEnd);
                    scrollMomentumActive_ = false;
                }
                break;
            case ScrollPhaseKind::mayBegin:
                break;
        }
        return;
    }

    const auto endMomentum = [this] { scrollPhase(ScrollPhaseKind::ended, true); };
    switch (phase) {
        case ScrollPhaseKind::began:
            endMomentum();
            resetResidues();
            postPhaseEvent(phaseBegan, 0);
            scrollGestureActive_ = true;
            break;
        case ScrollPhaseKind::changed:
            endMomentum();
            postPhaseEvent(phaseChanged, 0);
            scrollGestureActive_ = true;
            break;
        case ScrollPhaseKind::ended:
            resetResidues();
            scrollGestureActive_ = false;
            postPhaseEvent(phaseEnded, 0);
            break;
        case ScrollPhaseKind::cancelled:
            resetResidues();
            scrollGestureActive_ = false;
            postPhaseEvent(phaseCancelled, 0);
            break;
        case ScrollPhaseKind::mayBegin:
            endMomentum();
            postPhaseEvent(phaseMayBegin, 0);
            break;
    }
}

GestureInjector& PointerInjector::gestures() {
    if (!gestures_) gestures_ = std::make_unique<GestureInjector>(poster_, log_);
    return *gestures_;
}

void PointerInjector::magnify(double magnification) {
    std::lock_guard guard(stateLock_);
    if (!std::isfinite(magnification)) return;
    if (gestures().isAvailable()) {
        // A pinch without an explicit begin opens itself: the first step posts began and then
        // changed, and the idle timer supplies the end if endMagnify() is not called sooner.
        if (!magnifyActive_) {
            magnifyActive_ = true;
            gestures_->postMagnify(GestureInjector::Phase::began, 0);
        }
        gestures_->postMagnify(GestureInjector::Phase::changed, magnification);
        armMagnifyIdleTimer();
        return;
    }
    // Command+scroll zoom; a step count beyond the wheel's 32-bit range is held at its end.
    platform::ScrollWheelEvent event;
    event.wheelCount = 1;
    event.wheel1 = clampToInt32(std::round(magnification * legacyMagnifyScale));
    event.flags = KeyMap::flagCommand;
    poster_->postScrollWheelEvent(event);
}

void PointerInjector::beginMagnifyGesture() {
    std::lock_guard guard(stateLock_);
    // Set even when gesture events are unavailable, and kept until resetSession(), so later
    // pinches also get the longer idle time.
    magnifyPhasesAreExplicit_ = true;
    if (!gestures().isAvailable()) return;
    if (!magnifyActive_) {
        magnifyActive_ = true;
        gestures_->postMagnify(GestureInjector::Phase::began, 0);
    }
    armMagnifyIdleTimer();
}

void PointerInjector::armMagnifyIdleTimer() {
    if (magnifyIdleTimer_) magnifyIdleTimer_->cancel();
    // The serial catches a callback that cancel() came too late to stop: it holds an older number
    // and gives up. endMagnify() leaves the serial alone but clears the timer, which is why the
    // callback checks both.
    const uint64_t serial = ++magnifyIdleSerial_;
    const double delay = magnifyPhasesAreExplicit_ ? explicitMagnifyIdle : implicitMagnifyIdle;
    magnifyIdleTimer_ = mainQueue_->asyncAfter(delay, [weak = weak_from_this(), serial] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard guard(self->stateLock_);
        // A timer that fired while a newer step re-armed it has been replaced.
        if (serial != self->magnifyIdleSerial_ || !self->magnifyIdleTimer_) return;
        self->endMagnify();
    });
}

void PointerInjector::endMagnify() {
    std::lock_guard guard(stateLock_);
    if (magnifyIdleTimer_) {
        magnifyIdleTimer_->cancel();
        magnifyIdleTimer_.reset();
    }
    if (magnifyActive_) {
        magnifyActive_ = false;
        gestures().postMagnify(GestureInjector::Phase::ended, 0);
    }
}

void PointerInjector::releaseAll() {
    std::lock_guard guard(stateLock_);
    endMagnify();
    if (scrollMomentumActive_) {
        postPhaseEvent(0, momentumEnd);
        scrollMomentumActive_ = false;
    }
    if (scrollGestureActive_) {
        postPhaseEvent(phaseCancelled, 0);
        scrollGestureActive_ = false;
    }
    resetResidues();

    // Gathers the buttons to release; try_emplace adds the left one only if it is missing, so it
    // is not released twice.
    std::map<MouseButton, KeyModifiers> held = activeMouseModifiers_;
    if (leftButtonDown_) held.try_emplace(MouseButton::left, KeyModifiers{});
    for (const auto& [button, modifiers] : held) {
        const auto state = activeMouseClickStates_.find(button);
        platform::MouseEvent event;
        event.type = typesOf(button).up;
        event.position = position_;
        event.button = typesOf(button).number;
        event.flags = KeyMap::flags(modifiers);
        event.clickState = state == activeMouseClickStates_.end() ? 1 : state->second.clickCount;
        poster_->postMouseEvent(event);
    }
    leftButtonDown_ = false;
    activeMouseClickStates_.clear();
    activeMouseModifiers_.clear();
    lastMouseUpButton_.reset();
    lastMouseUpTime_ = 0;
    lastMouseUpPosition_ = {};
    lastMouseUpClickState_ = 0;
}

void PointerInjector::resetSession() {
    std::lock_guard guard(stateLock_);
    // button() erases from activeMouseClickStates_, so the held buttons are copied out first;
    // looping over the map itself would leave an invalid iterator.
    std::vector<MouseButton> held;
    for (const auto& entry : activeMouseClickStates_) held.push_back(entry.first);
    for (MouseButton b : held) button(b, false, KeyModifiers{});
    activeMouseClickStates_.clear();
    activeMouseModifiers_.clear();
    leftButtonDown_ = false;
    if (scrollMomentumActive_) scrollPhase(ScrollPhaseKind::cancelled, true);
    if (scrollGestureActive_) scrollPhase(ScrollPhaseKind::cancelled, false);
    resetResidues();
    endMagnify();
    magnifyPhasesAreExplicit_ = false;
    // The releases above have just filled these fields, so they are cleared after the loop;
    // otherwise the next session's first press could count as a double click.
    lastMouseUpButton_.reset();
    lastMouseUpTime_ = 0;
    lastMouseUpPosition_ = {};
    lastMouseUpClickState_ = 0;
    // Done last so that the releases above still carry the old position. When no cursor location
    // is reported, the tracked one stays.
    if (const auto location = poster_->cursorLocation()) position_ = clamp(*location);
}

PointerInjector::Point PointerInjector::position() const {
    std::lock_guard guard(stateLock_);
    return position_;
}

uint32_t PointerInjector::displayID() const {
    std::lock_guard guard(stateLock_);
    return displayID_;
}

PointerInjector::Rect PointerInjector::bounds() const {
    std::lock_guard guard(stateLock_);
    return bounds_;
}

std::optional<PointerInjector::Rect> PointerInjector::mappingRect() const {
    std::lock_guard guard(stateLock_);
    return mappingRect_;
}

PointerInjector::Point PointerInjector::scrollResidue() const {
    std::lock_guard guard(stateLock_);
    return {scrollResidueX_, scrollResidueY_};
}

}  // namespace tavelo
