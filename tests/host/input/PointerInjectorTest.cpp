/*
 * Drives an injector with moves, buttons, scrolls and pinches and compares the cursor warps and
 * the mouse, wheel and gesture events it posts with written-out lists. The fixture puts it on a
 * 1440 by 900 display over a virtual scheduler, whose clock times double clicks and idle pinches,
 * so time passes only through advance(). Position, held buttons, click record, scroll residue and
 * open gestures carry over from call to call, which makes the order of calls within a test matter.
 * Many tests therefore clear the poster after their set-up, and the last two check how
 * releaseAll() and resetSession() end that state.
 */
#include "host/input/PointerInjector.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/runtime/VirtualScheduler.h"
#include "platform/sim/SimEventPoster.h"
#include "support/EventPrinters.h"
#include "support/RecordingDiagnosticSink.h"

namespace tavelo {
namespace {

using platform::CursorWarp;
using platform::EventType;
using platform::GestureEvent;
using platform::MouseEvent;
using platform::ScreenPoint;
using platform::ScrollWheelEvent;

// Event flags written out rather than taken from the key map.
constexpr uint64_t fCmdL = 0x100000 | 0x8, fShiftL = 0x20000 | 0x2, fCommand = 0x100000;

// The defaults describe a plain move: button 0, no flags and a click count of 0. Button events
// pass at least a count of 1.
MouseEvent mouse(EventType type, double x, double y, int64_t button = 0, uint64_t flags = 0, int64_t clicks = 0) {
    return {type, {x, y}, button, flags, clicks};
}

// A phase change travels as an event of its own with the wheel amounts left at their defaults.
// Gesture phase and momentum phase are separate fields, and the expected events set at most one of
// them.
ScrollWheelEvent phaseEvent(int64_t phase, int64_t momentum) {
    ScrollWheelEvent e;
    e.wheelCount = 2;
    e.isContinuous = 1;
    e.scrollCount = 2;
    e.phase = phase;
    e.momentumPhase = momentum;
    return e;
}

// Takes the vertical amount first, the reverse of scroll(x, y): wheel(1, 0) is one unit of y.
ScrollWheelEvent wheel(int32_t vertical, int32_t horizontal, int64_t phase = 0, int64_t momentum = 0) {
    ScrollWheelEvent e = phaseEvent(phase, momentum);
    e.wheel1 = vertical;
    e.wheel2 = horizontal;
    return e;
}

// The first two fields are the same for each pinch event. The expected lists use phase 1 to open a
// pinch, 2 for a step and 4 to end it; only steps carry a magnification.
GestureEvent magnifyEvent(int64_t phase, double magnification) { return {29, 8, phase, magnification}; }

class PointerInjectorTest : public ::testing::Test {
protected:
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<platform::SimEventPoster> tap = std::make_shared<platform::SimEventPoster>();
    std::shared_ptr<test::RecordingDiagnosticSink> log = std::make_shared<test::RecordingDiagnosticSink>();
    // Built from the three members above, which must stay declared before it. The log is optional:
    // other tests create injectors without one.
    std::shared_ptr<PointerInjector> pointer = PointerInjector::create(
        tap, scheduler->mainQueue(), scheduler->clock(), 1, PointerInjector::Rect{0, 0, 1440, 900}, log);

    // Press and release happen at the same virtual time and place, so the time between two clicks
    // is exactly what a test advances.
    void click(MouseButton button = MouseButton::left) {
        pointer->button(button, true, {});
        pointer->button(button, false, {});
    }
};

TEST_F(PointerInjectorTest, StartsAtTheCentreOfItsDisplay) {
    EXPECT_EQ(pointer->position(), (ScreenPoint{720, 450}));
    EXPECT_TRUE(tap->events().empty());
}

// Positions are held between the near edge and one point inside the far edge, so x = 2000 becomes
// 1439 and y = -5 becomes 0. Fractions are first limited to 0..1 and then spread over the mapping
// rectangle: 1.2 counts as 1 and gives 100 + 400 = 500, while 0.25 gives 100 + 0.25 * 300 = 175. A
// rectangle less than a point wide or high is ignored in favour of the whole display.
TEST_F(PointerInjectorTest, AbsoluteAndNormalisedMovesLandInsideTheDisplay) {
    using Rect = PointerInjector::Rect;
    const struct Case {
        const char* name;
        std::optional<Rect> mapping;
        bool normalised;
        double x, y;
        ScreenPoint expected;
    } cases[] = {
        {"far corner beyond the display", std::nullopt, false, 2000, -5, {1439, 0}},
        {"exactly the far edge is one point inside", std::nullopt, false, 1440, 900, {1439, 899}},
        {"normalised over the mapping rectangle", Rect{100, 100, 400, 300}, true, 1.2, -1, {500, 100}},
        {"normalised inside the mapping rectangle", Rect{100, 100, 400, 300}, true, 0.5, 0.25, {300, 175}},
        {"normalised without a mapping rectangle", std::nullopt, true, 1.2, -1, {1439, 0}},
        {"a half-point-wide rectangle is ignored", Rect{100, 100, 0.5, 300}, true, 0.5, 0.5, {720, 450}},
        {"a half-point-high rectangle is ignored", Rect{100, 100, 400, 0.5}, true, 0, 0, {0, 0}},
        {"a mapping rectangle beyond the display still clamps to it", Rect{1000, 800, 1000, 500}, true, 1, 1,
         {1439, 899}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tap->clear();
        // Set for each case, even to nothing, because the injector is shared and would otherwise
        // keep the rectangle of the case before.
        pointer->setMappingRect(c.mapping);
        if (c.normalised) {
            pointer->moveNormalized(c.x, c.y);
        } else {
            pointer->move(ScreenPoint{c.x, c.y});
        }
        const auto events = tap->events();
        // An absolute move with no button held posts a warp and then a mouse-moved event, both at
        // the clamped point.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(std::get<CursorWarp>(events[0]).point, c.expected);
        EXPECT_EQ(std::get<MouseEvent>(events[1]), mouse(EventType::mouseMoved, c.expected.x, c.expected.y));
        EXPECT_EQ(pointer->position(), c.expected);
    }
}

// One bad coordinate discards the whole move, so the valid 3, 0.5 and 1 have no effect either.
// Infinity is not treated as a far edge, and a NaN must not reach the stored position, where it
// would spoil each later relative move.
TEST_F(PointerInjectorTest, NonFiniteMovesAreIgnored) {
    pointer->move(std::nan(""), 3);
    pointer->moveNormalized(INFINITY, 0.5);
    pointer->move(ScreenPoint{NAN, 1});
    EXPECT_TRUE(tap->events().empty());
    EXPECT_EQ(pointer->position(), (ScreenPoint{720, 450}));
}

TEST_F(PointerInjectorTest, DisplayChangeClampsWithoutPosting) {
    pointer->move(ScreenPoint{1400, 800});
    tap->clear();
    // The new display spans x from 1440 and y up to 768, so (1400, 800) is pulled to (1440, 767).
    // Only the stored position changes; the cursor follows with the next move.
    pointer->updateDisplay(2, {1440, 0, 1024, 768});
    EXPECT_TRUE(tap->events().empty());
    EXPECT_EQ(pointer->displayID(), 2u);
    EXPECT_EQ(pointer->position(), (ScreenPoint{1440, 767}));
}

TEST_F(PointerInjectorTest, DragWithTheLeftButtonCarriesTheDownsModifiers) {
    pointer->move(ScreenPoint{100, 100});
    tap->clear();
    // The modifiers given here are remembered for the button. The drags and the release repeat
    // them, although the release itself passes none.
    pointer->button(MouseButton::left, true, KeyModifiers::shiftLeft);
    pointer->move(5, 0);
    // Fractions of a point are kept: 100 - 3.5 is posted as 96.5.
    pointer->move(0, -3.5);
    pointer->move(ScreenPoint{300, 300});  // absolute while held: a drag, no warp
    pointer->button(MouseButton::left, false, {});
    // With the button up again this is a plain move, with no flags and a click count of 0. A
    // relative move posts no warp, unlike an absolute one.
    pointer->move(1, 1);
    const std::vector<platform::SimEventPoster::Event> expected{
        mouse(EventType::leftMouseDown, 100, 100, 0, fShiftL, 1),
        mouse(EventType::leftMouseDragged, 105, 100, 0, fShiftL, 1),
        mouse(EventType::leftMouseDragged, 105, 96.5, 0, fShiftL, 1),
        mouse(EventType::leftMouseDragged, 300, 300, 0, fShiftL, 1),
        mouse(EventType::leftMouseUp, 300, 300, 0, fShiftL, 1),
        mouse(EventType::mouseMoved, 301, 301),
    };
    EXPECT_EQ(tap->events(), expected);
}

// A click continues the count, up to three, when it uses the same button, comes soon enough and
// lies near enough. A wait of 0.49 seconds counts and 0.51 does not; 5 points away, as in (3, 4),
// counts and 7 does not. The steps share one injector, so each expected count depends on the rows
// above it.
TEST_F(PointerInjectorTest, ClickCountsFollowTimeDistanceAndButton) {
    pointer->move(ScreenPoint{200, 200});
    const struct Step {
        const char* name;
        double waitBefore;
        ScreenPoint at;
        MouseButton button;
        int64_t expectedClicks;
    } steps[] = {
        {"first click", 0, {200, 200}, MouseButton::left, 1},
        {"double", 0.1, {203, 204}, MouseButton::left, 2},    // 5 points from the first down
        {"triple", 0.1, {200, 200}, MouseButton::left, 3},
        {"a fourth stays at three", 0.1, {200, 200}, MouseButton::left, 3},
        {"seven points away starts again", 0.1, {207, 200}, MouseButton::left, 1},
        {"another button starts again", 0.1, {207, 200}, MouseButton::right, 1},
        {"after the right release the left starts again", 0.1, {207, 200}, MouseButton::left, 1},
        {"within the interval", 0.49, {207, 200}, MouseButton::left, 2},
        {"beyond the interval", 0.51, {207, 200}, MouseButton::left, 1},
        {"middle doubles too", 0.0, {207, 200}, MouseButton::middle, 1},
        {"middle double", 0.2, {207, 200}, MouseButton::middle, 2},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        scheduler->advance(step.waitBefore);
        pointer->move(step.at);
        // The move has posted a mouse-moved event, which must go so that just the press and
        // release remain.
        tap->clear();
        click(step.button);
        const auto events = tap->mouseEvents();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].clickState, step.expectedClicks);
        // The release repeats the count of its press.
        EXPECT_EQ(events[1].clickState, step.expectedClicks);
    }
}

// Left, right and middle carry button numbers 0, 1 and 2, and the middle button uses the "other"
// event types. A release without a press is still posted, with a click count of 1.
TEST_F(PointerInjectorTest, ButtonTypesNumbersAndModifiers) {
    pointer->button(MouseButton::right, true, KeyModifiers::commandLeft);
    pointer->button(MouseButton::right, false, KeyModifiers::shiftLeft);  // the down's modifiers win
    pointer->button(MouseButton::middle, true, {});
    pointer->button(MouseButton::middle, false, {});
    pointer->button(MouseButton::left, false, KeyModifiers::shiftLeft);  // never pressed: the up's own
    const std::vector<MouseEvent> expected{
        mouse(EventType::rightMouseDown, 720, 450, 1, fCmdL, 1),
        mouse(EventType::rightMouseUp, 720, 450, 1, fCmdL, 1),
        mouse(EventType::otherMouseDown, 720, 450, 2, 0, 1),
        mouse(EventType::otherMouseUp, 720, 450, 2, 0, 1),
        mouse(EventType::leftMouseUp, 720, 450, 0, fShiftL, 1),
    };
    EXPECT_EQ(tap->mouseEvents(), expected);
}

TEST_F(PointerInjectorTest, ContinuousScrollKeepsItsResidues) {
    pointer->scroll(0.4, 0.4);
    EXPECT_TRUE(tap->events().empty());
    // The sums are now 0.8 and 1.1. Only whole units are posted, so y sends 1 and keeps 0.1, while
    // x sends 0 and keeps 0.8 for later.
    pointer->scroll(0.4, 0.7);
    ASSERT_EQ(tap->scrollWheelEvents(), std::vector<ScrollWheelEvent>{wheel(1, 0)});
    EXPECT_NEAR(pointer->scrollResidue().x, 0.8, 1e-9);
    EXPECT_NEAR(pointer->scrollResidue().y, 0.1, 1e-9);

    auto other = PointerInjector::create(tap, scheduler->mainQueue(), scheduler->clock(), 1, {0, 0, 1440, 900});
    tap->clear();
    // Amounts are cut towards zero: -1.5 posts -1 and keeps -0.5, where rounding down would have
    // posted -2.
    other->scroll(-1.5, 0);
    ASSERT_EQ(tap->scrollWheelEvents(), std::vector<ScrollWheelEvent>{wheel(0, -1)});
    EXPECT_NEAR(other->scrollResidue().x, -0.5, 1e-9);

    tap->clear();
    // A NaN on one axis drops the scroll on both, so the 5 is not posted. It must not enter the
    // residue either, or the next scroll would be spoiled.
    other->scroll(NAN, 5);
    other->scroll(1e12, -1e12);  // held at the ends of the 32-bit wheel
    ASSERT_EQ(tap->scrollWheelEvents(), std::vector<ScrollWheelEvent>{wheel(INT32_MIN, INT32_MAX)});
}

// Gesture and momentum exclude each other: beginning one while the other is open posts the end of
// the open one first. Scrolls in an open gesture or momentum carry 2 in the matching phase field,
// even right after its begin, and 0 outside.
TEST_F(PointerInjectorTest, ScrollPhasesAndMomentum) {
    using P = ScrollPhaseKind;
    const struct Case {
        const char* name;
        std::vector<std::pair<P, bool>> phases;  // (phase, momentum); a scroll of (0, 2.5) after each
        std::vector<ScrollWheelEvent> expected;
    } cases[] = {
        {"a gesture: began, changed, ended",
         {{P::began, false}, {P::changed, false}, {P::ended, false}},
         {phaseEvent(1, 0), wheel(2, 0, 2), phaseEvent(2, 0), wheel(3, 0, 2), phaseEvent(4, 0), wheel(2, 0)}},
        {"momentum began while a gesture is open ends the gesture first",
         {{P::began, false}, {P::began, true}, {P::changed, true}, {P::ended, true}},
         {phaseEvent(1, 0), wheel(2, 0, 2), phaseEvent(4, 0), phaseEvent(0, 1), wheel(2, 0, 0, 2), phaseEvent(0, 2),
          wheel(3, 0, 0, 2), phaseEvent(0, 3), wheel(2, 0)}},
        {"gesture began during momentum ends the momentum first",
         {{P::began, true}, {P::began, false}},
         {phaseEvent(0, 1), wheel(2, 0, 0, 2), phaseEvent(0, 3), phaseEvent(1, 0), wheel(2, 0, 2)}},
        {"may-begin and cancel; momentum end without momentum posts nothing",
         {{P::mayBegin, false}, {P::cancelled, false}, {P::ended, true}, {P::mayBegin, true}},
         {phaseEvent(128, 0), wheel(2, 0), phaseEvent(8, 0), wheel(2, 0), wheel(3, 0), wheel(2, 0)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = PointerInjector::create(tap, scheduler->mainQueue(), scheduler->clock(), 1, {0, 0, 1440, 900});
        tap->clear();
        for (const auto& [phase, momentum] : c.phases) {
            fresh->scrollPhase(phase, momentum);
            // The 2.5 also reveals the residue. In one run the wheel shows 2, then 0.5 + 2.5 = 3.
            // After a switch between gesture and momentum, or after a cancel, it shows 2 again
            // because the leftover 0.5 has been dropped.
            fresh->scroll(0, 2.5);
        }
        EXPECT_EQ(tap->scrollWheelEvents(), c.expected);
    }
}

// The first step opens the pinch with an event of its own and then posts its magnification, so
// three steps give four events. Each step restarts the idle timer, which is why the pinch survives
// 0.2 seconds of steps and ends 0.24 seconds after the last.
TEST_F(PointerInjectorTest, AnImplicitPinchEndsAQuarterSecondAfterItsLastStep) {
    pointer->magnify(0.1);
    scheduler->advance(0.1);
    pointer->magnify(0.1);
    scheduler->advance(0.1);
    pointer->magnify(0.1);
    scheduler->advance(0.239);
    EXPECT_EQ(tap->gestureEvents().size(), 4u);
    scheduler->advance(0.001);
    const std::vector<GestureEvent> expected{magnifyEvent(1, 0), magnifyEvent(2, 0.1), magnifyEvent(2, 0.1),
                                             magnifyEvent(2, 0.1), magnifyEvent(4, 0)};
    EXPECT_EQ(tap->gestureEvents(), expected);
    // Whether gesture fields work is checked once, not at each step.
    EXPECT_EQ(tap->gestureProbeCount(), 1);
    EXPECT_TRUE(log->lines().empty());
}

TEST_F(PointerInjectorTest, AfterAnExplicitBeginThePinchWaitsThreeSecondsForTheDecksEnd) {
    pointer->beginMagnifyGesture();
    pointer->magnify(-0.05);
    scheduler->advance(2.9);
    EXPECT_EQ(tap->gestureEvents(), (std::vector<GestureEvent>{magnifyEvent(1, 0), magnifyEvent(2, -0.05)}));
    pointer->endMagnify();
    pointer->endMagnify();  // nothing open any more
    // Goes past the three-second limit to show that the timer was cancelled by the explicit end
    // and posts no second one.
    scheduler->advance(5);
    EXPECT_EQ(tap->gestureEvents().size(), 3u);
    EXPECT_EQ(tap->gestureEvents().back(), magnifyEvent(4, 0));

    // The explicit delay lasts until the session is reset.
    pointer->resetSession();
    tap->clear();
    pointer->magnify(0.2);
    // After the reset a pinch without an explicit begin ends after the short delay again.
    scheduler->advance(0.24);
    EXPECT_EQ(tap->gestureEvents(), (std::vector<GestureEvent>{magnifyEvent(1, 0), magnifyEvent(2, 0.2),
                                                               magnifyEvent(4, 0)}));
}

TEST_F(PointerInjectorTest, WithoutGestureFieldsAPinchIsCommandScroll) {
    // Has to come before the first pinch, because the probe runs once and its answer is kept.
    tap->setKeepsGestureFields(false);
    // The scroll amount is the magnification times 900: 0.01 gives 9 and 0.5 gives 450. 0.0005
    // gives 0.45 and so 0, which is still posted, unlike a scroll of less than one unit. 1e9 is
    // held at the largest 32-bit value.
    const struct Case {
        double magnification;
        int32_t steps;
    } cases[] = {{0.01, 9}, {-0.0005, 0}, {0.0005, 0}, {-0.01, -9}, {0.5, 450}, {1e9, INT32_MAX}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.magnification);
        tap->clear();
        pointer->magnify(c.magnification);
        ScrollWheelEvent expected;
        expected.wheelCount = 1;
        expected.wheel1 = c.steps;
        expected.flags = fCommand;
        EXPECT_EQ(tap->events(), std::vector<platform::SimEventPoster::Event>{expected});
    }
    pointer->beginMagnifyGesture();
    pointer->endMagnify();
    scheduler->advance(5);
    EXPECT_TRUE(tap->gestureEvents().empty());
    EXPECT_EQ(tap->gestureProbeCount(), 1);
    // All the pinches above share a single log line.
    ASSERT_EQ(log->lines().size(), 1u);
    EXPECT_EQ(log->lines()[0].category, "gesture");
    EXPECT_EQ(log->lines()[0].message,
              "Private magnify fields unavailable on this macOS — falling back to ⌘+scroll zoom.");
}

// The order is fixed: pinch, scroll, then the buttons, left before right. The open scroll is
// cancelled with 8 rather than ended with 4. Each button goes up at the dragged position, (10 + 5,
// 20 + 5), with the modifiers of its own press.
TEST_F(PointerInjectorTest, ReleaseAllLetsGoOfEverythingHeld) {
    pointer->move(ScreenPoint{10, 20});
    pointer->button(MouseButton::left, true, KeyModifiers::commandLeft);
    pointer->button(MouseButton::right, true, {});
    pointer->scrollPhase(ScrollPhaseKind::began, false);
    pointer->magnify(0.1);
    pointer->move(5, 5);
    tap->clear();
    pointer->releaseAll();
    const std::vector<platform::SimEventPoster::Event> expected{
        magnifyEvent(4, 0),
        phaseEvent(8, 0),
        mouse(EventType::leftMouseUp, 15, 25, 0, fCmdL, 1),
        mouse(EventType::rightMouseUp, 15, 25, 1, 0, 1),
    };
    EXPECT_EQ(tap->events(), expected);
    tap->clear();
    pointer->releaseAll();
    pointer->move(1, 0);  // no longer a drag
    EXPECT_EQ(tap->events(), std::vector<platform::SimEventPoster::Event>{mouse(EventType::mouseMoved, 16, 25)});
    scheduler->advance(1);  // the cancelled idle timer posts nothing
    EXPECT_EQ(tap->gestureEvents().size(), 0u);
}

// Here the button release comes before the end of the scroll, the other way round from
// releaseAll(). The two left clicks leave a double-click record for the last check, while the
// middle button stays held throughout.
TEST_F(PointerInjectorTest, ResetSessionReleasesButtonsAndTakesTheCursorsLocation) {
    pointer->button(MouseButton::middle, true, KeyModifiers::shiftLeft);
    click();
    click();
    pointer->scrollPhase(ScrollPhaseKind::began, true);
    tap->clear();
    pointer->resetSession();
    const std::vector<platform::SimEventPoster::Event> expected{
        mouse(EventType::otherMouseUp, 720, 450, 2, fShiftL, 1),
        phaseEvent(0, 3),
    };
    EXPECT_EQ(tap->events(), expected);
    // The position is taken from the cursor, clamped to the display.
    tap->clear();
    tap->setCursorLocation(ScreenPoint{5000, 12});
    // No button or scroll is open any more, so this call posts nothing and only adopts the
    // cursor's location: x = 5000 is clamped to 1439 and y = 12 is kept.
    pointer->resetSession();
    EXPECT_TRUE(tap->events().empty());
    EXPECT_EQ(pointer->position(), (ScreenPoint{1439, 12}));
    tap->setCursorLocation(std::nullopt);  // unreadable: the position stays
    pointer->resetSession();
    EXPECT_EQ(pointer->position(), (ScreenPoint{1439, 12}));
    // The double-click record is gone: the next click is a single one.
    tap->clear();
    // Returns to where the two earlier clicks were made. No virtual time has passed since then, so
    // with the record still in place this click would count as the third.
    pointer->move(ScreenPoint{720, 450});
    click();
    EXPECT_EQ(tap->mouseEvents().back().clickState, 1);
}

}  // namespace
}  // namespace tavelo
