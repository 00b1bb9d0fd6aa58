/*
 * Feeds key events to an injector and compares, in full and in order, what it posts to a simulated
 * poster. The fixture builds the injector over a virtual scheduler that supplies both its main
 * queue and its clock, so work handed to the main thread stays pending until a test runs the
 * scheduler. The tests follow handle() into keyboard events, system-defined events or queued work,
 * and releaseAll() into the releases of whatever is still held. The last test uses real threads
 * instead, to check that the events of one call stay next to each other.
 */
#include "host/input/KeyboardInjector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/VirtualScheduler.h"
#include "platform/sim/SimEventPoster.h"

namespace tavelo {
namespace {

using platform::EventType;
using platform::KeyboardEvent;
using platform::SystemDefinedEvent;

// Mac virtual key codes and flags, written out rather than taken from the key map.
constexpr uint16_t kA = 0x00, kB = 0x0B, kC = 0x08, kZ = 0x06, kEscape = 0x35, kArrowLeft = 0x7B;
constexpr uint16_t kShiftLeft = 0x38, kCommandLeft = 0x37, kCommandRight = 0x36;
// Each sided modifier combines a bit for the kind of key with a bit for the side. fCmdL and fCmdR
// share 0x100000 and differ only in 0x8 against 0x10, so an injector that mixed up the sides would
// fail the comparison.
constexpr uint64_t fShiftL = 0x20000 | 0x2, fCmdL = 0x100000 | 0x8, fCmdR = 0x100000 | 0x10, fArrow = 0xA00000,
                   fAlpha = 0x10000;

// A first press has repeat 0; further presses of a key that is still held are expected with 1.
KeyboardEvent down(uint16_t code, uint64_t flags, int64_t repeat = 0) {
    return {EventType::keyDown, code, true, flags, repeat};
}
KeyboardEvent up(uint16_t code, uint64_t flags) { return {EventType::keyUp, code, false, flags, 0}; }
// The flags are those in force after the change: a press already includes its own modifier, and
// the release of the last one held carries 0.
KeyboardEvent modifier(uint16_t code, bool isDown, uint64_t flags) {
    return {EventType::flagsChanged, code, isDown, flags, 0};
}

KeyEvent key(KeyID id, bool isDown, KeyModifiers modifiers = {}) { return KeyEvent{id, isDown, modifiers, 0}; }

std::string describe(const std::vector<KeyboardEvent>& events) {
    std::string out;
    for (const auto& e : events) {
        char line[96];
        // The casts make the arguments match %llX and %lld whatever type the platform uses for
        // 64-bit integers. With a 16-bit code the longest line is 88 characters plus the
        // terminator, so 96 bytes hold it.
        std::snprintf(line, sizeof line, "type %u code 0x%X down %d flags 0x%llX repeat %lld\n",
                      static_cast<unsigned>(e.type), e.keyCode, e.keyDown ? 1 : 0,
                      static_cast<unsigned long long>(e.flags), static_cast<long long>(e.autorepeat));
        out += line;
    }
    return out;
}

class KeyboardInjectorTest : public ::testing::Test {
protected:
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<platform::SimEventPoster> tap = std::make_shared<platform::SimEventPoster>();
    // Members are initialised in declaration order, so the scheduler and the tap have to stay
    // above the injector built from them.
    std::shared_ptr<KeyboardInjector> injector =
        KeyboardInjector::create(tap, scheduler->mainQueue(), scheduler->clock());
};

// A modifier goes down before the first key that needs it and comes up after the last such key.
// With a (shift) and c (command) both held, events carry 0x20002 | 0x100008 = 0x12000A. Releasing
// a lets go of shift alone, so the flags fall to 0x100008 while c is still down.
TEST_F(KeyboardInjectorTest, KeyScenariosPostExactlyTheseEvents) {
    const KeyModifiers shiftL = KeyModifiers::shiftLeft, cmdL = KeyModifiers::commandLeft;
    const struct Scenario {
        const char* name;
        std::vector<KeyEvent> input;
        std::vector<KeyboardEvent> expected;
    } scenarios[] = {
        {"shift+a down and up",
         {key(KeyID::a, true, shiftL), key(KeyID::a, false, shiftL)},
         {modifier(kShiftLeft, true, fShiftL), down(kA, fShiftL), up(kA, fShiftL), modifier(kShiftLeft, false, 0)}},
        {"arrow without modifiers carries the extra flags both ways",
         {key(KeyID::arrowLeft, true), key(KeyID::arrowLeft, false)},
         {down(kArrowLeft, fArrow), up(kArrowLeft, fArrow)}},
        {"arrow with left shift: extra flags on the key, not on the shift",
         {key(KeyID::arrowLeft, true, shiftL), key(KeyID::arrowLeft, false, shiftL)},
         {modifier(kShiftLeft, true, fShiftL), down(kArrowLeft, fArrow | fShiftL), up(kArrowLeft, fArrow | fShiftL),
          modifier(kShiftLeft, false, 0)}},
        {"a second press of a held key is a repeat",
         {key(KeyID::a, true), key(KeyID::a, true), key(KeyID::a, true), key(KeyID::a, false)},
         {down(kA, 0), down(kA, 0, 1), down(kA, 0, 1), up(kA, 0)}},
        {"key-up of a key never pressed keeps the injected modifiers",
         {key(KeyID::shiftLeft, true), key(KeyID::b, false)},
         {modifier(kShiftLeft, true, fShiftL), up(kB, fShiftL)}},
        {"two held keys with different implicit modifiers",
         {key(KeyID::a, true, shiftL), key(KeyID::c, true, cmdL), key(KeyID::a, false, shiftL),
          key(KeyID::c, false, cmdL)},
         {modifier(kShiftLeft, true, fShiftL), down(kA, fShiftL), modifier(kCommandLeft, true, fCmdL | fShiftL),
          down(kC, fCmdL | fShiftL), up(kA, fCmdL | fShiftL), modifier(kShiftLeft, false, fCmdL), up(kC, fCmdL),
          modifier(kCommandLeft, false, 0)}},
        {"two held keys needing the same modifier: it stays until the last is released",
         {key(KeyID::a, true, shiftL), key(KeyID::b, true, shiftL), key(KeyID::a, false, shiftL),
          key(KeyID::b, false, shiftL)},
         {modifier(kShiftLeft, true, fShiftL), down(kA, fShiftL), down(kB, fShiftL), up(kA, fShiftL),
          up(kB, fShiftL), modifier(kShiftLeft, false, 0)}},
        {"the deck's own modifier key posts only flags-changed events",
         {key(KeyID::commandRight, true), key(KeyID::commandRight, false)},
         {modifier(kCommandRight, true, fCmdR), modifier(kCommandRight, false, 0)}},
        {"caps lock in the modifiers travels as a flag and presses nothing",
         {key(KeyID::a, true, KeyModifiers::capsLock), key(KeyID::a, false, KeyModifiers::capsLock)},
         {down(kA, fAlpha), up(kA, fAlpha)}},
    };
    for (const auto& s : scenarios) {
        // Each scenario gets its own poster and injector, because a key or modifier left held by
        // one would change the flags and repeats of the next.
        auto freshTap = std::make_shared<platform::SimEventPoster>();
        auto fresh = KeyboardInjector::create(freshTap, scheduler->mainQueue(), scheduler->clock());
        for (const auto& event : s.input) fresh->handle(event);
        // Comparing whole lists makes a missing, extra or swapped event fail, not just a wrong
        // one.
        EXPECT_EQ(freshTap->keyboardEvents(), s.expected)
            << s.name << "\nposted:\n" << describe(freshTap->keyboardEvents()) << "expected:\n" << describe(s.expected);
        EXPECT_TRUE(freshTap->systemDefinedEvents().empty()) << s.name;
    }
}

// Press and release differ in 0xA against 0xB, both in the first field and in the data word. The
// data bits from 16 up vary with the key: 0 for volumeUp, 0x3 for brightnessDown, 0x11 for
// mediaNext. A release is posted even without an earlier press, as mediaNext shows.
TEST_F(KeyboardInjectorTest, SystemKeysPostSystemDefinedEvents) {
    // Moving the clock off its start proves that the 12.5 in each event is read from the injected
    // clock.
    scheduler->advance(12.5);
    injector->handle(key(KeyID::volumeUp, true));
    injector->handle(key(KeyID::volumeUp, false));
    injector->handle(key(KeyID::brightnessDown, true));
    injector->handle(key(KeyID::mediaNext, false));
    const std::vector<SystemDefinedEvent> expected{
        {0xA00, 12.5, 8, 0x0A00, -1},
        {0xB00, 12.5, 8, 0x0B00, -1},
        {0xA00, 12.5, 8, 0x30A00, -1},
        {0xB00, 12.5, 8, 0x110B00, -1},
    };
    EXPECT_EQ(tap->systemDefinedEvents(), expected);
    EXPECT_TRUE(tap->keyboardEvents().empty());
}

TEST_F(KeyboardInjectorTest, SystemKeysWithoutAKeyTypePostNothing) {
    for (KeyID id : {KeyID::spotlight, KeyID::eject, KeyID::voiceInput, KeyID::missionControl, KeyID::dictation,
                     KeyID::doNotDisturb}) {
        injector->handle(key(id, true));
        injector->handle(key(id, false));
    }
    // Running the queue as well catches an event that was merely deferred to the main thread.
    scheduler->runUntilIdle();
    EXPECT_TRUE(tap->events().empty());
}

TEST_F(KeyboardInjectorTest, SystemKeysLeaveTheModifierStateAlone) {
    injector->handle(key(KeyID::volumeDown, true, KeyModifiers::shiftLeft));
    EXPECT_TRUE(tap->keyboardEvents().empty());
    // Had the volume key recorded its left shift as held, this call would post a shift release.
    injector->releaseAll();
    EXPECT_TRUE(tap->keyboardEvents().empty());
}

TEST_F(KeyboardInjectorTest, CapsLockAndInputSourceToggleAreNeverPostedAsKeys) {
    EXPECT_TRUE(KeyboardInjector::needsMainThread(key(KeyID::capsLock, true)));
    EXPECT_TRUE(KeyboardInjector::needsMainThread(key(KeyID::inputSourceToggle, false)));
    EXPECT_FALSE(KeyboardInjector::needsMainThread(key(KeyID::escape, true)));
    EXPECT_FALSE(KeyboardInjector::needsMainThread(key(KeyID::volumeUp, true)));
    injector->handle(key(KeyID::capsLock, true));
    injector->handle(key(KeyID::inputSourceToggle, true));
    // handle() only queues one task per key here, so nothing may be posted before the scheduler
    // runs.
    EXPECT_EQ(scheduler->pendingCount(), 2u) << "both go to the main thread";
    EXPECT_TRUE(tap->events().empty());
    scheduler->runUntilIdle();
    // Without input sources each key-down falls back to Control+Space.
    const std::vector<KeyboardEvent> controlSpace{
        modifier(0x3B, true, 0x40000 | 0x1), down(0x31, 0x40000 | 0x1), up(0x31, 0x40000 | 0x1),
        modifier(0x3B, false, 0)};
    // Two key-downs give two complete groups of four events, one after the other, eight in all.
    std::vector<KeyboardEvent> twice = controlSpace;
    twice.insert(twice.end(), controlSpace.begin(), controlSpace.end());
    EXPECT_EQ(tap->keyboardEvents(), twice) << describe(tap->keyboardEvents());
}

// The keys are pressed as z, escape, a but released as a, z, escape, so press order plays no part
// for them. Modifiers do follow it, backwards: command went down first and shift joined with z, so
// shift comes up first and leaves only command in the flags.
TEST_F(KeyboardInjectorTest, ReleaseAllLetsGoOfKeysInKeyOrderThenModifiersInReverse) {
    injector->handle(key(KeyID::commandLeft, true));
    injector->handle(key(KeyID::z, true, KeyModifiers::shiftLeft | KeyModifiers::commandLeft));
    injector->handle(key(KeyID::escape, true));
    injector->handle(key(KeyID::a, true, KeyModifiers::capsLock));
    // Drops the press events, so that the comparison below covers the releases alone.
    tap->clear();
    const uint64_t generation = injector->clipboardSessionGeneration();

    injector->releaseAll();

    // Both modifiers are still down while the keys go up, so each key-up carries 0x12000A, and a
    // adds 0x10000 to make 0x13000A.
    const uint64_t held = fCmdL | fShiftL;
    const std::vector<KeyboardEvent> expected{
        up(kA, held | fAlpha),  // a keeps its remembered caps-lock bit
        up(kZ, held),
        up(kEscape, held),
        modifier(kShiftLeft, false, fCmdL),
        modifier(kCommandLeft, false, 0),
    };
    EXPECT_EQ(tap->keyboardEvents(), expected) << describe(tap->keyboardEvents());
    EXPECT_EQ(injector->clipboardSessionGeneration(), generation + 1);

    tap->clear();
    // Flags of 0 and a list with nothing but the key-down show that no modifier, caps-lock bit or
    // held key survived the release.
    injector->handle(key(KeyID::b, true));
    EXPECT_EQ(tap->keyboardEvents(), std::vector<KeyboardEvent>{down(kB, 0)}) << "the state starts empty again";
}

TEST_F(KeyboardInjectorTest, ReleaseAllWithNothingHeldPostsNothingButAbandonsClipboardWork) {
    injector->releaseAll();
    injector->releaseAll();
    scheduler->runUntilIdle();
    EXPECT_TRUE(tap->events().empty());
    // Each call raises the generation by one even when no key is held, so work started under an
    // earlier number can be recognised as stale.
    EXPECT_EQ(injector->clipboardSessionGeneration(), 2u);
}

TEST_F(KeyboardInjectorTest, PendingMainThreadWorkOfAGoneInjectorDoesNothing) {
    injector->setOnRelease([] {});  // as the clipboard bridge installs it
    injector->handle(key(KeyID::capsLock, true));
    injector->releaseAll();  // off the main thread: its main-thread part is queued
    // Drops the fixture's reference while both tasks are still waiting in the queue.
    injector.reset();
    // Both tasks still run and are counted, but they must cope with the injector being gone. With
    // a live one the caps-lock task would post Control+Space.
    EXPECT_EQ(scheduler->runUntilIdle(), 2u);
    EXPECT_TRUE(tap->events().empty());
}

// Two callers on real threads: the modifier press and key press of one call, or
// the key release and modifier release, must reach the Mac back to back.
TEST(KeyboardInjectorThreadsTest, EachCallersStepsStayTogether) {
    auto scheduler = VirtualScheduler::create();
    auto tap = std::make_shared<platform::SimEventPoster>();
    auto injector = KeyboardInjector::create(tap, scheduler->mainQueue(), scheduler->clock());
    // Yielding on each post invites the other thread in between two steps of one call, where a
    // missing lock would show.
    tap->setOnPost([] { std::this_thread::yield(); });

    constexpr int rounds = 300;
    std::atomic<int> ready{0};
    auto typist = [&](KeyID id, KeyModifiers modifiers) {
        ready.fetch_add(1);
        // Spins until both threads have arrived, so that their loops overlap instead of running
        // one after the other.
        while (ready.load() < 2) {
        }
        for (int i = 0; i < rounds; ++i) {
            injector->handle(key(id, true, modifiers));
            injector->handle(key(id, false, modifiers));
        }
    };
    // The threads share neither key nor modifier. A shared modifier could already be held by the
    // other thread, and a call would then post one event instead of two.
    std::thread first(typist, KeyID::a, KeyModifiers::shiftLeft);
    std::thread second(typist, KeyID::c, KeyModifiers::commandLeft);
    // Both threads use locals by reference, so they must finish before the recording is read and
    // the test returns.
    first.join();
    second.join();

    const auto events = tap->keyboardEvents();
    // A round is two calls of two events for each of two threads, so 300 rounds give 2400 events.
    ASSERT_EQ(events.size(), static_cast<size_t>(rounds) * 8);
    // Describes two events that must be adjacent. Flags are left out because they depend on
    // whether the other thread's modifier happens to be down at that moment.
    struct Pair {
        EventType firstType;
        uint16_t firstCode;
        bool firstDown;
        EventType secondType;
        uint16_t secondCode;
        bool secondDown;
    };
    const Pair pairs[] = {
        {EventType::flagsChanged, kShiftLeft, true, EventType::keyDown, kA, true},
        {EventType::keyUp, kA, false, EventType::flagsChanged, kShiftLeft, false},
        {EventType::flagsChanged, kCommandLeft, true, EventType::keyDown, kC, true},
        {EventType::keyUp, kC, false, EventType::flagsChanged, kCommandLeft, false},
    };
    // Walks the recording two events at a time. Since a group is exactly two events long, index i
    // must be the start of a group; anything else means that another call cut in.
    size_t i = 0;
    while (i < events.size()) {
        bool matched = false;
        for (const auto& p : pairs) {
            if (events[i].type == p.firstType && events[i].keyCode == p.firstCode && events[i].keyDown == p.firstDown) {
                ASSERT_LT(i + 1, events.size());
                ASSERT_EQ(events[i + 1].type, p.secondType) << "at " << i;
                ASSERT_EQ(events[i + 1].keyCode, p.secondCode) << "at " << i;
                ASSERT_EQ(events[i + 1].keyDown, p.secondDown) << "at " << i;
                matched = true;
                break;
            }
        }
        ASSERT_TRUE(matched) << "step at " << i << " belongs to no caller's group\n" << describe(events);
        i += 2;
    }
    // Everything was released: both modifiers are up at the end.
    injector->releaseAll();
    // The earlier list is a copy, so an equal size means that releaseAll() found nothing left to
    // release.
    EXPECT_EQ(tap->keyboardEvents().size(), events.size());
}

}  // namespace
}  // namespace tavelo
