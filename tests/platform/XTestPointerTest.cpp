// The pointer path from the deck's records to a real X server: a private Xvfb,
// the input router over a pointer injector posting through XTEST, the server's
// own pointer query for the position and a window of the test for the buttons.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime/VirtualScheduler.h"
#include "host/input/HostInputRouter.h"
#include "host/input/HostInputServices.h"
#include "platform/linux/XTestEventPoster.h"
#include "support/PrivateXvfb.h"
#include "support/RecordingDiagnosticSink.h"

// Last: Xlib's macros (None, Bool, Status...) clash with names in the headers above.
#include "platform/XlibTestWindow.h"

namespace tavelo::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds patience() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(test::patience));
}

struct SeenButton {
    bool press;
    unsigned button;
    int x, y;  // in the window
    unsigned state;
    bool operator==(const SeenButton&) const = default;
};

std::ostream& operator<<(std::ostream& os, const SeenButton& b) {
    return os << (b.press ? "press " : "release ") << b.button << " at (" << b.x << ", " << b.y << ") state "
              << b.state;
}

// A top-level window at (100, 50), 200 x 100, that records the button events it receives.
class ButtonWindow : public test::XlibTestWindow {
public:
    explicit ButtonWindow(const std::string& display)
        : XlibTestWindow(display, 100, 50, 200, 100, ButtonPressMask | ButtonReleaseMask) {}

    std::vector<SeenButton> collect(size_t count, std::chrono::milliseconds wait = patience()) {
        std::vector<SeenButton> seen;
        const auto deadline = Clock::now() + wait;
        while (seen.size() < count) {
            const auto event = nextEvent(deadline);
            if (!event) break;
            if (event->type != ButtonPress && event->type != ButtonRelease) continue;
            seen.push_back({event->type == ButtonPress, event->xbutton.button, event->xbutton.x, event->xbutton.y,
                            event->xbutton.state});
        }
        return seen;
    }

    // The pointer as the server reports it: root position and button mask.
    struct Pointer {
        int x = -1, y = -1;
        unsigned mask = 0;
    };
    // The pointer once it satisfies the predicate (the server takes the
    // injector's requests on another connection), or as it is after a minute.
    template <typename Predicate>
    Pointer queryUntil(Predicate predicate) {
        const auto deadline = Clock::now() + patience();
        Pointer pointer = query();
        while (!predicate(pointer) && Clock::now() < deadline) {
            poll(nullptr, 0, 5);
            pointer = query();
        }
        return pointer;
    }
    Pointer at(int x, int y) {
        return queryUntil([x, y](const Pointer& p) { return p.x == x && p.y == y; });
    }
    Pointer query() {
        Window root, child;
        int rootX = -1, rootY = -1, winX, winY;
        unsigned mask = 0;
        XQueryPointer(display(), DefaultRootWindow(display()), &root, &child, &rootX, &rootY, &winX, &winY, &mask);
        return {rootX, rootY, mask};
    }
};

// Text is not part of these checks.
class NoText final : public HostInputRouter::TextInjection {
public:
    Route textRoute(const std::string&) override { return Route::type; }
    void typeText(const std::string&) override {}
    void pasteText(const std::string&) override {}
};

class XTestPointerTest : public test::XvfbWindowTest<ButtonWindow> {
protected:
    void SetUp() override {
        XvfbWindowTest::SetUp();
        if (HasFatalFailure()) return;
        poster = XTestEventPoster::open(server->display(), log);
        ASSERT_TRUE(poster);
        keyboard = KeyboardInjector::create(poster, scheduler->mainQueue(), scheduler->clock());
        pointer = PointerInjector::create(poster, scheduler->mainQueue(), scheduler->clock(), 1,
                                          PointerInjector::Rect{0, 0, 640, 480}, log);
        router = HostInputRouter::create(pointer, keyboard, std::make_shared<NoText>(), *scheduler);
        router->beginSession(1);
        scheduler->runUntilIdle();
    }

    void TearDown() override {
        if (router) router->endSession(true);
    }

    template <typename M>
    void deliver(const M& message) {
        const Bytes payload = encodedPayload(message);
        router->route(FrameHeader{M::channel, M::messageType, 0}, ByteReader(ByteView(payload)), 1);
        scheduler->runUntilIdle();
    }

    std::shared_ptr<test::RecordingDiagnosticSink> log = std::make_shared<test::RecordingDiagnosticSink>();
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<XTestEventPoster> poster;
    std::shared_ptr<KeyboardInjector> keyboard;
    std::shared_ptr<PointerInjector> pointer;
    std::shared_ptr<HostInputRouter> router;
};

TEST_F(XTestPointerTest, DeckMoveAndClickLandWhereTheDeckPointed) {
    deliver(PointerPosition{1, 0.25f, 0.25f});  // (160, 120) on 640 x 480
    deliver(MouseButtonEvent{MouseButton::left, true, {}, 2});
    deliver(MouseButtonEvent{MouseButton::left, false, {}, 3});
    const auto first = window->at(160, 120);
    EXPECT_EQ(first.x, 160);
    EXPECT_EQ(first.y, 120);
    EXPECT_EQ(window->collect(2), (std::vector<SeenButton>{{true, 1, 60, 70, 0}, {false, 1, 60, 70, Button1Mask}}));

    deliver(MoveDelta{4, 10.6f, -5});
    deliver(MouseButtonEvent{MouseButton::right, true, {}, 5});
    deliver(MouseButtonEvent{MouseButton::right, false, {}, 6});
    deliver(MouseButtonEvent{MouseButton::middle, true, {}, 7});
    deliver(MouseButtonEvent{MouseButton::middle, false, {}, 8});
    const auto second = window->at(170, 115);
    EXPECT_EQ(second.x, 170);
    EXPECT_EQ(second.y, 115);
    EXPECT_EQ(window->collect(4), (std::vector<SeenButton>{{true, 3, 70, 65, 0},
                                                           {false, 3, 70, 65, Button3Mask},
                                                           {true, 2, 70, 65, 0},
                                                           {false, 2, 70, 65, Button2Mask}}));
    EXPECT_EQ(router->lastAppliedPointerSeq(), 4u);

    // Beyond the display's edge the pointer stops on its last pixel.
    deliver(MoveDelta{9, 5000, 5000});
    const auto edge = window->at(639, 479);
    EXPECT_EQ(edge.x, 639);
    EXPECT_EQ(edge.y, 479);
}

TEST_F(XTestPointerTest, ScrollingBecomesWheelStepsWithResidues) {
    deliver(PointerPosition{1, 0.3f, 0.2f});  // (192, 96): inside the window
    deliver(ScrollPhaseEvent{ScrollPhaseKind::began, 2, false});
    deliver(ScrollDelta{3, 0, 40});    // 2 steps up, 8 pixels kept
    deliver(ScrollDelta{4, 0, 8});     // 16: one more
    deliver(ScrollDelta{5, -20, 0});   // one step right, -4 kept
    deliver(ScrollDelta{6, 5, -16});   // one step down; horizontal 1 short of a step
    deliver(ScrollPhaseEvent{ScrollPhaseKind::ended, 7, false});
    deliver(ScrollDelta{8, 0, 15});    // the residue was dropped: still short
    std::vector<unsigned> buttons;
    for (const auto& seen : window->collect(10)) {
        if (seen.press) buttons.push_back(seen.button);
    }
    EXPECT_EQ(buttons, (std::vector<unsigned>{4, 4, 4, 7, 5}));
    EXPECT_TRUE(window->collect(1, std::chrono::milliseconds(200)).empty());
}

TEST_F(XTestPointerTest, APinchZoomsWithControlAndTheWheelAndIsLoggedOnce) {
    deliver(PointerPosition{1, 0.3f, 0.2f});
    deliver(MagnifyDelta{2, 0.04f});   // 36 wheel pixels: 2 steps, 4 kept
    deliver(MagnifyDelta{3, -0.04f});  // -36 + 4: 2 steps out
    const auto seen = window->collect(8);
    ASSERT_EQ(seen.size(), 8u);
    EXPECT_EQ(seen[0], (SeenButton{true, 4, 92, 46, ControlMask}));
    EXPECT_EQ(seen[4], (SeenButton{true, 5, 92, 46, ControlMask}));
    size_t gestureLines = 0;
    for (const auto& line : log->lines()) {
        if (line.category == "gesture") ++gestureLines;
    }
    EXPECT_EQ(gestureLines, 1u);
    EXPECT_TRUE(log->contains("falling back to ⌘+scroll zoom"));
    // Control is up again.
    EXPECT_EQ(window->queryUntil([](const ButtonWindow::Pointer& p) { return (p.mask & ControlMask) == 0; }).mask &
                  ControlMask,
              0u);
}

TEST_F(XTestPointerTest, SessionEndReleasesAHeldButtonAndResetTakesTheServersPointer) {
    deliver(PointerPosition{1, 0.25f, 0.25f});
    deliver(MouseButtonEvent{MouseButton::left, true, {}, 2});
    deliver(MoveDelta{3, 4, 4});
    const auto held = [](const ButtonWindow::Pointer& p) { return (p.mask & Button1Mask) != 0; };
    EXPECT_TRUE(held(window->queryUntil(held)));
    router->endSession(true);
    EXPECT_FALSE(held(window->queryUntil([&](const ButtonWindow::Pointer& p) { return !held(p); })));

    XWarpPointer(window->display(), 0, DefaultRootWindow(window->display()), 0, 0, 0, 0, 300, 200);
    XSync(window->display(), False);
    pointer->resetSession();
    EXPECT_EQ(pointer->position(), (ScreenPoint{300, 200}));
}

// The same path as the session controller takes it: the input services the
// factory builds over the X poster, fed only through the controller's interface.
TEST_F(XTestPointerTest, TheControllersInputServicesDriveTheDisplay) {
    HostInputEnvironment env;
    env.scheduler = scheduler;
    env.poster = poster;
    env.mainDisplayID = 1;
    env.mainDisplayBounds = {0, 0, 640, 480};
    env.log = log;
    auto input = HostInputServiceFactory(env, nullptr).makeInputServices();
    input->createInputRouter({});
    input->beginInputSession(4);
    scheduler->runUntilIdle();
    const auto send = [&](const auto& message, uint64_t session) {
        using M = std::decay_t<decltype(message)>;
        const Bytes payload = encodedPayload(message);
        input->routeInput(FrameHeader{M::channel, M::messageType, 0}, ByteView(payload), session);
        scheduler->runUntilIdle();
    };
    send(PointerPosition{1, 0.5f, 0.375f}, 4);  // (320, 180): the window spans x 100...300
    send(MoveDelta{2, -100, -80}, 4);           // (220, 100): inside it
    send(MouseButtonEvent{MouseButton::left, true, {}, 3}, 4);
    send(MouseButtonEvent{MouseButton::left, false, {}, 4}, 4);
    send(PointerPosition{5, 0.9f, 0.9f}, 3);  // an older session's: nowhere
    const auto moved = window->at(220, 100);
    EXPECT_EQ(moved.x, 220);
    EXPECT_EQ(moved.y, 100);
    EXPECT_EQ(window->collect(2), (std::vector<SeenButton>{{true, 1, 120, 50, 0}, {false, 1, 120, 50, Button1Mask}}));
    EXPECT_EQ(input->lastAppliedPointerSeq(), 2u);
    input->endInputSession(true);
}

}  // namespace
}  // namespace tavelo::platform
