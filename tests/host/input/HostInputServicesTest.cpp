// The input services the session controller gets from the factory, driven only
// through the controller's interface: the real router and injectors posting
// into the simulated Mac's event tap.

#include "host/input/HostInputServices.h"

#include <gtest/gtest.h>

#include "base/runtime/VirtualScheduler.h"
#include "host/session/HostController.h"
#include "host/session/HostTermination.h"
#include "platform/sim/SimClipboard.h"
#include "platform/sim/SimEventPoster.h"
#include "platform/sim/SimPermissions.h"
#include "platform/sim/SimSettings.h"
#include "platform/sim/SimSystemInfo.h"
#include "platform/sim/SimWorkspaceEvents.h"
#include "support/EventPrinters.h"
#include "support/RecordingDiagnosticSink.h"
#include "support/RecordingHostServices.h"
#include "support/TestEnvironment.h"

namespace tavelo {
namespace {

using platform::CursorWarp;
using platform::EventType;
using platform::KeyboardEvent;
using platform::MouseEvent;
using platform::ScrollWheelEvent;
using Event = platform::SimEventPoster::Event;

// Counts the lines whose category matches exactly, so a test can check both that something was
// logged and that it was not logged twice.
size_t linesIn(const test::RecordingDiagnosticSink& log, const std::string& category) {
    size_t n = 0;
    for (const auto& line : log.lines()) n += line.category == category ? 1 : 0;
    return n;
}

// Wraps a record in a frame whose channel and type come from the message type itself, then hands
// it straight to the services. The session number travels beside the frame and not in it, so a
// test can send as an older session merely by passing another number.
template <typename M>
void send(InputServices& input, const M& message, uint64_t session) {
    // Kept as a named local because the view handed to routeInput must have live bytes behind it
    // for the whole call.
    const Bytes payload = encodedPayload(message);
    input.routeInput(FrameHeader{M::channel, M::messageType, 0}, ByteView(payload), session);
}

// Fixture around one input service factory. Queued work runs only when a test drives the virtual
// scheduler, so a check placed before runUntilIdle sees what was done synchronously.
class HostInputServicesTest : public ::testing::Test {
protected:
    // The members below are initialized before this body runs, so the environment can share them.
    // No pasteboard is set here, which makes texts go out as typed keys in tests that use this
    // factory.
    HostInputServicesTest() {
        HostInputEnvironment env;
        env.scheduler = scheduler;
        env.poster = tap;
        env.mainDisplayID = 1;
        env.mainDisplayBounds = {0, 0, 1440, 900};
        // Two displays side by side: the second starts at x 1440, where the first ends. Any other
        // id yields nothing, which is how a display that has gone away looks to the pointer.
        env.displayBounds = [](uint32_t id) -> std::optional<PointerInjector::Rect> {
            if (id == 1) return PointerInjector::Rect{0, 0, 1440, 900};
            if (id == 2) return PointerInjector::Rect{1440, 0, 800, 600};
            return std::nullopt;
        };
        env.log = log;
        // The recording factory sits behind the real one and logs the requests that are passed on
        // to it.
        factory = std::make_shared<HostInputServiceFactory>(env, std::make_shared<test::RecordingHostServiceFactory>(calls));
    }

    // The controller's side: make the services, the router with counting
    // callbacks, and begin a session.
    std::shared_ptr<InputServices> makeWithRouter() {
        // Callers begin the session themselves, with the number their test needs. The callbacks
        // hold a raw pointer to the fixture, so they may run only while the test object lives.
        auto input = factory->makeInputServices();
        InputRouterCallbacks callbacks;
        callbacks.onActivity = [this] { ++activity; };
        callbacks.onTextInput = [this] { ++textInputs; };
        callbacks.onFirstInput = [this] { ++firstInputs; };
        // Returning true claims the Escape as consumed, so an offered key must not reach the tap.
        callbacks.escapeInterceptor = [this](const KeyEvent&) {
            ++escapesOffered;
            return true;
        };
        input->createInputRouter(std::move(callbacks));
        return input;
    }

    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<platform::SimEventPoster> tap = std::make_shared<platform::SimEventPoster>();
    std::shared_ptr<test::RecordingDiagnosticSink> log = std::make_shared<test::RecordingDiagnosticSink>();
    std::shared_ptr<test::CallLog> calls = std::make_shared<test::CallLog>();
    std::shared_ptr<HostInputServiceFactory> factory;
    // Counts of router callbacks. A test that wants to look at a later phase alone sets them back
    // to zero itself.
    int activity = 0, textInputs = 0, firstInputs = 0, escapesOffered = 0;
};

// Input services are built by this factory, while the four other kinds of request must arrive at
// the second factory, in call order.
TEST_F(HostInputServicesTest, FactoryMakesRealInputAndLeavesTheRestToTheOtherFactory) {
    auto input = factory->makeInputServices();
    ASSERT_TRUE(std::dynamic_pointer_cast<HostInputServices>(input));
    EXPECT_EQ(factory->input(), input);
    // The pointer starts at the centre of the main display.
    EXPECT_EQ(factory->input()->pointer()->displayID(), 1u);
    // 1440 / 2 = 720 and 900 / 2 = 450.
    EXPECT_EQ(factory->input()->pointer()->position(), (platform::ScreenPoint{720, 450}));
    // Checked before the other makers run, so it shows that making input services did not consult
    // the second factory.
    EXPECT_TRUE(calls->calls().empty());

    factory->makeStreamingServices();
    factory->makeAudioServices();
    factory->makeFocusServices();
    factory->makeMicrophoneService(*input);
    EXPECT_EQ(calls->calls(), (std::vector<std::string>{"factory.streaming", "factory.audio", "factory.focus",
                                                        "factory.microphone"}));
    EXPECT_TRUE(tap->events().empty()) << "building posts nothing";
}

// Sends eight records across keyboard, pointer, button and scroll and compares the complete event
// list, so an extra, missing or reordered event fails.
TEST_F(HostInputServicesTest, DeckRecordsReachTheMacExactlyAndInOrder) {
    auto input = makeWithRouter();
    input->beginInputSession(3);
    scheduler->runUntilIdle();

    const KeyModifiers shift = KeyModifiers::shiftLeft;
    // The key carries shift as a modifier although no shift key was sent. The Mac must still see
    // shift go down before the letter and come up after it, which turns two records into four
    // events.
    send(*input, KeyEvent{KeyID::a, true, shift, 0}, 3);
    send(*input, KeyEvent{KeyID::a, false, shift, 0}, 3);
    // A relative move from the centre: 720 + 10 = 730 and 450 - 20 = 430.
    send(*input, MoveDelta{1, 10, -20}, 3);
    // Fractions of the main display: 0.25 * 1440 = 360 and 0.5 * 900 = 450. An absolute position
    // warps the cursor and then posts a move to the same point, so it gives two events.
    send(*input, PointerPosition{2, 0.25f, 0.5f}, 3);
    send(*input, MouseButtonEvent{MouseButton::left, true, {}, 3}, 3);
    send(*input, MouseButtonEvent{MouseButton::left, false, {}, 4}, 3);
    send(*input, ScrollPhaseEvent{ScrollPhaseKind::began, 5, false}, 3);
    send(*input, ScrollPhaseEvent{ScrollPhaseKind::ended, 6, false}, 3);
    scheduler->runUntilIdle();

    // The general shift flag joined with the bit for the left key, 0x20002 in all. The final
    // flagsChanged carries 0, since nothing is held by then.
    const uint64_t shiftFlags = 0x20000 | 0x2;
    const std::vector<Event> expected{
        KeyboardEvent{EventType::flagsChanged, 0x38, true, shiftFlags, 0},
        KeyboardEvent{EventType::keyDown, 0x00, true, shiftFlags, 0},
        KeyboardEvent{EventType::keyUp, 0x00, false, shiftFlags, 0},
        KeyboardEvent{EventType::flagsChanged, 0x38, false, 0, 0},
        MouseEvent{EventType::mouseMoved, {730, 430}, 0, 0, 0},
        CursorWarp{{360, 450}},
        MouseEvent{EventType::mouseMoved, {360, 450}, 0, 0, 0},
        MouseEvent{EventType::leftMouseDown, {360, 450}, 0, 0, 1},
        MouseEvent{EventType::leftMouseUp, {360, 450}, 0, 0, 1},
        ScrollWheelEvent{2, 0, 0, 0, 1, 2, 1, 0},
        ScrollWheelEvent{2, 0, 0, 0, 1, 2, 4, 0},
    };
    // The two scroll phases differ in a single value of the posted wheel events, 1 for began and 4
    // for ended.
    EXPECT_EQ(tap->events(), expected);
    // One count per record, not per posted event: eight records gave eleven events. The
    // first-input callback fires once however many follow.
    EXPECT_EQ(activity, 8);
    EXPECT_EQ(firstInputs, 1);
    EXPECT_EQ(textInputs, 0);
    // Only the move and the absolute position advance this number. The buttons and scroll phases
    // numbered 3 to 6 leave it at 2.
    EXPECT_EQ(input->lastAppliedPointerSeq(), 2u);
}

// A record counts only if its session number is that of the session now running; stale ones must
// neither post events nor trigger callbacks.
TEST_F(HostInputServicesTest, RecordsOfAnOlderSessionDoNothing) {
    auto input = makeWithRouter();
    input->beginInputSession(2);
    scheduler->runUntilIdle();
    send(*input, MouseButtonEvent{MouseButton::left, true, {}, 1}, 2);  // held when the session ends
    scheduler->runUntilIdle();
    // The next session begins with no idle run in between, as in a quick reconnect. The run after
    // it settles both steps.
    input->endInputSession(false);
    input->beginInputSession(3);
    scheduler->runUntilIdle();
    // Drops the press and whatever ending session 2 posted, so that later checks see the effect of
    // the stale records alone.
    tap->clear();
    activity = 0;
    firstInputs = 0;

    // The deck of the previous session is still sending.
    send(*input, KeyEvent{KeyID::a, true, {}, 0}, 2);
    send(*input, MoveDelta{2, 10, 10}, 2);
    send(*input, PointerPosition{3, 0.5f, 0.5f}, 2);
    // A late button-up for the press made in session 2. Letting it through would post a release
    // into a session that never pressed the button.
    send(*input, MouseButtonEvent{MouseButton::left, false, {}, 4}, 2);
    send(*input, ScrollPhaseEvent{ScrollPhaseKind::began, 5, false}, 2);
    send(*input, TextInput{"hello"}, 2);
    scheduler->runUntilIdle();
    EXPECT_TRUE(tap->events().empty());
    EXPECT_EQ(activity, 0);
    EXPECT_EQ(firstInputs, 0);
    EXPECT_EQ(textInputs, 0);
    // Session 3 has applied no movement of its own, and the stale numbers 2 and 3 must not leak
    // into it.
    EXPECT_EQ(input->lastAppliedPointerSeq(), 0u);

    // After the end, nothing of the ended session counts either.
    input->endInputSession(true);
    // The number matches the session begun last, yet the record is dropped because that session
    // has ended.
    send(*input, KeyEvent{KeyID::a, true, {}, 0}, 3);
    scheduler->runUntilIdle();
    EXPECT_TRUE(tap->events().empty());
    EXPECT_EQ(activity, 0);
}

// Without this release a lost connection would leave shift and the right button stuck down on the
// Mac.
TEST_F(HostInputServicesTest, EndingTheSessionReleasesWhatTheDeckHolds) {
    auto input = makeWithRouter();
    input->beginInputSession(1);
    scheduler->runUntilIdle();
    send(*input, KeyEvent{KeyID::shiftLeft, true, KeyModifiers::shiftLeft, 0}, 1);
    send(*input, MouseButtonEvent{MouseButton::right, true, {}, 1}, 1);
    scheduler->runUntilIdle();
    // Removes the presses, leaving only the releases to compare.
    tap->clear();

    input->endInputSession(true);  // returns after the release ran
    // The button comes up first, at the unmoved centre, and then shift, whose event carries no
    // flags. There is no idle run before the comparison because the call above has to finish the
    // release itself.
    const std::vector<Event> expected{
        MouseEvent{EventType::rightMouseUp, {720, 450}, 1, 0, 1},
        KeyboardEvent{EventType::flagsChanged, 0x38, false, 0, 0},
    };
    EXPECT_EQ(tap->events(), expected);
}

// The same key pair is sent with the mode off and then on; an interceptor being installed is not
// enough to divert Escape.
TEST_F(HostInputServicesTest, EscapeGoesToTheInterceptorOnlyInWindowFocusMode) {
    auto input = makeWithRouter();
    input->beginInputSession(1);
    scheduler->runUntilIdle();
    send(*input, KeyEvent{KeyID::escape, true, {}, 0}, 1);
    send(*input, KeyEvent{KeyID::escape, false, {}, 0}, 1);
    scheduler->runUntilIdle();
    EXPECT_EQ(escapesOffered, 0);
    EXPECT_EQ(tap->keyboardEvents().size(), 2u);

    input->setEscapeExitsFullscreen(true);
    tap->clear();
    send(*input, KeyEvent{KeyID::escape, true, {}, 0}, 1);
    send(*input, KeyEvent{KeyID::escape, false, {}, 0}, 1);
    scheduler->runUntilIdle();
    // One offer for two records: the key-down is offered and consumed, and its key-up is swallowed
    // without asking again. A lone key-up on the Mac would have no matching press.
    EXPECT_EQ(escapesOffered, 1);
    EXPECT_TRUE(tap->events().empty()) << "the consumed Escape and its key-up never reach the Mac";
}

// Covers the calls that act on the injectors directly instead of arriving as records.
TEST_F(HostInputServicesTest, PointerCallsReachTheInjector) {
    auto input = makeWithRouter();
    auto pointer = factory->input()->pointer();
    input->updatePointerDisplay(2);
    EXPECT_EQ(pointer->displayID(), 2u);
    EXPECT_EQ(pointer->bounds(), (PointerInjector::Rect{1440, 0, 800, 600}));
    // An id without bounds keeps the previous display and leaves one line in the log.
    input->updatePointerDisplay(9);  // gone: the pointer stays
    EXPECT_EQ(pointer->displayID(), 2u);
    EXPECT_EQ(linesIn(*log, "input"), 1u);

    pointer->setMappingRect(PointerInjector::Rect{1500, 100, 100, 100});
    // Afterwards the optional is empty, so the mapping is absent and not merely an empty
    // rectangle.
    input->clearPointerMappingRect();
    EXPECT_FALSE(pointer->mappingRect());

    input->beginInputSession(1);
    scheduler->runUntilIdle();
    send(*input, MouseButtonEvent{MouseButton::left, true, {}, 1}, 1);
    scheduler->runUntilIdle();
    tap->clear();
    // No idle run follows here or after releaseAllKeys below: both must have posted their releases
    // by the time they return.
    input->releaseAllPointerInput();
    ASSERT_EQ(tap->mouseEvents().size(), 1u);
    EXPECT_EQ(tap->mouseEvents()[0].type, EventType::leftMouseUp);

    send(*input, KeyEvent{KeyID::b, true, {}, 0}, 1);
    scheduler->runUntilIdle();
    tap->clear();
    input->releaseAllKeys();
    EXPECT_EQ(tap->keyboardEvents(), (std::vector<KeyboardEvent>{{EventType::keyUp, 0x0B, false, 0, 0}}));
}

// With no pasteboard, text falls back to typing, and each clipboard request still answers its
// caller without posting any keys.
TEST_F(HostInputServicesTest, WithoutAPasteboardTextsAreTypedAndTheClipboardFailsCleanly) {
    auto input = makeWithRouter();
    input->beginInputSession(1);
    scheduler->runUntilIdle();
    send(*input, TextInput{"hello"}, 1);
    send(*input, TextInput{"two\nlines"}, 1);
    scheduler->runUntilIdle();
    // Counts text records, so the two-line text adds one.
    EXPECT_EQ(textInputs, 2);
    const auto typed = tap->unicodeKeyEvents();
    // Three pieces of text, each with a key-down and a key-up, make six events. The line break
    // splits the second text and is not itself among the unicode events.
    ASSERT_EQ(typed.size(), 6u);
    EXPECT_EQ(typed[0], (platform::UnicodeKeyEvent{u"hello", true}));
    EXPECT_EQ(typed[2], (platform::UnicodeKeyEvent{u"two", true}));
    EXPECT_EQ(typed[4], (platform::UnicodeKeyEvent{u"lines", true}));
    tap->clear();

    // Optionals tell "not called yet" apart from "called with a failure": unset before the idle
    // run, false after it.
    std::optional<bool> installed;
    std::optional<Clipboard> captured;
    input->installClipboardAndPaste(Clipboard{1, std::string(ClipboardPolicy::textMIME), {'x'}},
                                    [&](bool ok) { installed = ok; });
    input->captureCurrentClipboard([&](Clipboard c) { captured = c; });
    input->copySelection();
    input->pasteCurrentClipboard();
    EXPECT_FALSE(installed) << "completions run later, on the main queue";
    scheduler->runUntilIdle();
    EXPECT_EQ(installed, false);
    ASSERT_TRUE(captured);
    // A failed capture still delivers a clipboard, marked by the error MIME type and carrying a
    // message for the user as its payload.
    EXPECT_EQ(captured->mime, ClipboardPolicy::errorMIME);
    EXPECT_EQ(std::string(captured->payload.begin(), captured->payload.end()),
              "电脑剪贴板里没有可复制的文本、图片或文件");
    EXPECT_TRUE(tap->events().empty());
    // Four clipboard requests were made, but the absence is reported a single time.
    EXPECT_EQ(linesIn(*log, "input"), 1u) << "logged once";
}

// Builds the services directly from an environment with a pasteboard, without the factory, and
// with empty router callbacks, which the router has to tolerate.
TEST_F(HostInputServicesTest, WithAPasteboardTheDecksTextIsPastedAndTheClipboardAnswers) {
    auto pasteboard = std::make_shared<platform::SimClipboard>();
    HostInputEnvironment env;
    env.scheduler = scheduler;
    env.poster = tap;
    env.pasteboard = pasteboard;
    auto input = HostInputServices::create(env);
    input->createInputRouter({});
    input->beginInputSession(1);
    scheduler->runUntilIdle();
    send(*input, TextInput{"a\nb"}, 1);
    scheduler->runUntilIdle();
    // The text is on the pasteboard whole, line break included, and nothing was typed. The earlier
    // contents have not been put back at this point.
    ASSERT_EQ(pasteboard->items().size(), 1u);
    EXPECT_EQ(pasteboard->items()[0].at(platform::PasteboardType::string), (std::vector<uint8_t>{'a', '\n', 'b'}));
    EXPECT_TRUE(tap->unicodeKeyEvents().empty());
    // Moves virtual time past the delayed restore. The pasteboard was empty before the paste, so
    // restoring it means empty again.
    scheduler->advance(0.6);
    EXPECT_TRUE(pasteboard->items().empty()) << "the empty pasteboard is back";

    // Content that did not come from the deck, so the capture must return the Mac's own text, byte
    // for byte.
    pasteboard->setByUser({{{platform::PasteboardType::string, {'m', 'a', 'c'}}}});
    std::optional<Clipboard> captured;
    input->captureCurrentClipboard([&](Clipboard c) { captured = c; });
    scheduler->runUntilIdle();
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->mime, ClipboardPolicy::textMIME);
    EXPECT_EQ(captured->payload, (Bytes{'m', 'a', 'c'}));
}

// Begin, route and end must all work with no router present, and the waiting form of end must
// still return.
TEST_F(HostInputServicesTest, FramesBeforeTheRouterExistsAreDropped) {
    auto input = factory->makeInputServices();
    input->beginInputSession(1);
    send(*input, KeyEvent{KeyID::a, true, {}, 0}, 1);
    input->endInputSession(true);
    scheduler->runUntilIdle();
    EXPECT_TRUE(tap->events().empty());
    EXPECT_EQ(input->lastAppliedPointerSeq(), 0u);
}

// The controller over these services: its router callbacks reach the real
// router, and the host's termination ends the router's session and waits for
// the release of what the deck held.
TEST_F(HostInputServicesTest, ControllerCallbacksAndTerminationReachTheRealRouter) {
    // Declared first so that it is destroyed last, after the environment and the log that use the
    // folder.
    test::TempDir dir;
    auto dataFolder = std::make_shared<platform::FixedDataFolder>(dir.path());
    auto permissions = std::make_shared<platform::SimPermissions>();
    // Needed for the warning below: input that arrives while Accessibility is off is what the
    // status text reports.
    permissions->setAccessibilityTrusted(false);
    HostEnvironment env;
    env.scheduler = scheduler;
    env.random = std::make_shared<SeededRandomSource>(1);
    env.dataFolder = dataFolder;
    env.settings = std::make_shared<platform::SimSettings>();
    env.systemInfo = std::make_shared<platform::SimSystemInfo>();
    env.permissions = permissions;
    env.workspace = platform::SimWorkspaceEvents::create();
    env.diagnosticLog = HostDiagnosticLog::create(*dataFolder, *scheduler);
    // The fixture's factory supplies the controller, so the tap and the input services can be
    // observed from here.
    env.services = factory;
    auto controller = HostController::create(env);
    controller->start();
    scheduler->runUntilIdle();

    InputServices& input = controller->inputRouter();
    EXPECT_EQ(&input, factory->input().get());
    input.beginInputSession(1);
    scheduler->runUntilIdle();
    // Sent without a key-up, so b is both the first input that changes the status and the key
    // still held at termination.
    send(input, KeyEvent{KeyID::b, true, {}, 0}, 1);
    scheduler->runUntilIdle();
    EXPECT_EQ(controller->snapshot()->statusText,
              "Warning: Input is arriving but Accessibility is OFF \u2014 enable TaveloHost in System Settings "
              "\u25B8 Privacy & Security \u25B8 Accessibility (no relaunch needed).");

    tap->clear();
    // The key-up is checked with no idle run in between, because termination must not finish while
    // a key is still down on the Mac.
    runHostTerminationSteps(*controller);
    EXPECT_EQ(tap->keyboardEvents(), (std::vector<KeyboardEvent>{{EventType::keyUp, 0x0B, false, 0, 0}}));
    // Work still queued runs after the controller is gone and has to cope with that.
    controller.reset();
    scheduler->runUntilIdle();
}

}  // namespace
}  // namespace tavelo
