#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/runtime/Scheduler.h"
#include "core/wire/InputMessages.h"
#include "core/wire/KeyID.h"
#include "host/input/GestureInjector.h"
#include "platform/DiagnosticSink.h"
#include "platform/EventPoster.h"

namespace tavelo {

// The host's one pointer: turns the deck's pointer input into mouse, scroll-wheel
// and magnify events. It keeps its own pointer position on one display and
// clamps every move to it, posts moves, drags and button transitions with click
// counts and modifier flags, continuous (trackpad-style) scrolling with scroll
// and momentum phases, and pinch gestures through the gesture injector, or as
// Command+scroll where the gesture fields do not work.
//
// Every operation holds one recursive lock for its whole duration and posts
// while holding it, so events are posted in the order of the calls.
class PointerInjector : public std::enable_shared_from_this<PointerInjector> {
public:
    using Point = platform::ScreenPoint;
    struct Rect {
        double x = 0;
        double y = 0;
        double width = 0;
        double height = 0;
        double maxX() const { return x + width; }
        double maxY() const { return y + height; }
        bool operator==(const Rect&) const = default;
    };

    // Scroll event fields.
    static constexpr int scrollIsContinuousField = 88;
    static constexpr int scrollCountField = 100;
    static constexpr int scrollPhaseField = 99;
    static constexpr int scrollMomentumPhaseField = 123;
    // Phase values of scrollPhaseField and scrollMomentumPhaseField.
    static constexpr int64_t phaseBegan = 1, phaseChanged = 2, phaseEnded = 4, phaseCancelled = 8, phaseMayBegin = 128;
    static constexpr int64_t momentumBegin = 1, momentumContinue = 2, momentumEnd = 3;

    static constexpr double doubleClickDistance = 6;
    static constexpr int maximumClickCount = 3;
    // Wheel steps per unit of magnification in the Command+scroll form.
    static constexpr double legacyMagnifyScale = 900;
    // An implicit pinch ends this long after its last step; after an explicit
    // begin from the deck, the deck's end is awaited this long.
    static constexpr double implicitMagnifyIdle = 0.24;
    static constexpr double explicitMagnifyIdle = 3.0;

    // displayID and bounds: the display the pointer starts on (the main
    // display); the pointer starts at its centre. mainQueue runs the magnify
    // idle timer; clock gives the uptime of clicks; log takes the gesture line.
    static std::shared_ptr<PointerInjector> create(std::shared_ptr<platform::EventPoster> poster,
                                                   std::shared_ptr<SerialQueue> mainQueue,
                                                   std::shared_ptr<const Clock> clock, uint32_t displayID, Rect bounds,
                                                   std::shared_ptr<platform::DiagnosticSink> log = nullptr);

    PointerInjector(const PointerInjector&) = delete;
    PointerInjector& operator=(const PointerInjector&) = delete;

    // Switches to another display; the position is clamped into it. Posts nothing.
    void updateDisplay(uint32_t displayID, Rect bounds);
    // The rectangle normalised positions map to; one less than a point wide or
    // high (or none) means the display bounds.
    void setMappingRect(std::optional<Rect> rect);

    // Absolute move to a global point: warps and posts a move, or posts a drag
    // (no warp) while the left button is held.
    void move(Point to);
    // Relative move in points: a drag while the left button is held, else a move.
    void move(double dx, double dy);
    // Normalised 0...1 position over the mapping rectangle (or the display).
    void moveNormalized(double x, double y);
    void button(MouseButton button, bool down, KeyModifiers modifiers);
    void scroll(double dx, double dy);
    void scrollPhase(ScrollPhaseKind phase, bool momentum);
    void magnify(double magnification);
    void beginMagnifyGesture();
    void endMagnify();
    // Lets go of everything held: gestures, scroll phases and buttons.
    void releaseAll();
    // Releases held buttons and clears all pointer state for the next session.
    void resetSession();

    Point position() const;
    uint32_t displayID() const;
    Rect bounds() const;
    std::optional<Rect> mappingRect() const;
    // The residues of continuous scrolling, (x, y).
    Point scrollResidue() const;

private:
    PointerInjector(std::shared_ptr<platform::EventPoster> poster, std::shared_ptr<SerialQueue> mainQueue,
                    std::shared_ptr<const Clock> clock, uint32_t displayID, Rect bounds,
                    std::shared_ptr<platform::DiagnosticSink> log);

    struct MouseClickState {
        int clickCount = 1;
        Point position;
    };

    // All below with stateLock_ held.
    Point clamp(Point point) const;
    void postMove();
    void postPhaseEvent(int64_t phase, int64_t momentumPhase);
    void resetResidues();
    GestureInjector& gestures();
    void armMagnifyIdleTimer();

    const std::shared_ptr<platform::EventPoster> poster_;
    const std::shared_ptr<SerialQueue> mainQueue_;
    const std::shared_ptr<const Clock> clock_;
    const std::shared_ptr<platform::DiagnosticSink> log_;

    mutable std::recursive_mutex stateLock_;
    uint32_t displayID_;
    Rect bounds_;
    std::optional<Rect> mappingRect_;
    Point position_;
    bool leftButtonDown_ = false;
    std::map<MouseButton, MouseClickState> activeMouseClickStates_;
    std::map<MouseButton, KeyModifiers> activeMouseModifiers_;
    std::optional<MouseButton> lastMouseUpButton_;
    double lastMouseUpTime_ = 0;
    Point lastMouseUpPosition_;
    int lastMouseUpClickState_ = 0;
    bool scrollGestureActive_ = false;
    bool scrollMomentumActive_ = false;
    double scrollResidueX_ = 0;
    double scrollResidueY_ = 0;
    std::unique_ptr<GestureInjector> gestures_;
    bool magnifyActive_ = false;
    bool magnifyPhasesAreExplicit_ = false;
    std::shared_ptr<WorkItem> magnifyIdleTimer_;
    uint64_t magnifyIdleSerial_ = 0;
};

}  // namespace tavelo
