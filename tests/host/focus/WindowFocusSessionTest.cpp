// Window focus mode and app control behind the real session controller, on
// the simulated Mac, reached by a deck over loopback TCP.
#include <gtest/gtest.h>

#include "FakeFocusLayoutVideo.h"
#include "core/wire/AppMessages.h"
#include "host/focus/WindowFocusServiceFactory.h"
#include "host/session/HostTermination.h"
#include "host/session/PairingHarness.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimEventPoster.h"

namespace tavelo {
namespace {

using test::pairing::Deck;
using test::pairing::World;

constexpr int32_t editorPID = 501;

// Puts the focus services behind a real session controller. The setup callback builds the
// simulated desktop, the fake video and the factory from the world's own scheduler, log and
// services, and the factory must be in place before the world starts.
struct FocusSession {
    FocusSession()
        : world([this](World& w) {
              desktop = platform::SimDesktop::create(w.scheduler->mainQueue());
              desktop->addDisplay({1, {0, 0, 1920, 1080}, platform::DesktopRect{0, 0, 1920, 1055}});
              desktop->addApplication({editorPID, "Editor", "com.example.editor", "/Applications/Editor.app"});
              desktop->setFrontmost(editorPID);
              platform::SimDesktop::Window window;
              window.number = 7;
              window.frame = platform::DesktopRect{300, 200, 800, 600};
              editorWindow = desktop->addWindow(editorPID, window);
              video = std::make_shared<test::FakeFocusLayoutVideo>(w.scheduler->mainQueue(),
                                                                   FocusRect{0, 0, 1920, 1080});
              // One simulated desktop stands behind all the focus ports, so whatever the services
              // do to applications or windows ends up in a single trace that the tests can read.
              factory = std::make_shared<WindowFocusServiceFactory>(
                  FocusPlatform{desktop, desktop, desktop, desktop, desktop},
                  RunningAppPorts{desktop, desktop, nullptr, nullptr, nullptr}, w.scheduler, w.log, w.services);
              factory->useVideo(video);
              factory->usePoster(std::make_shared<platform::SimEventPoster>());
              w.serviceFactory = factory;
          }) {
        world.start();
    }
    // Both requests that act on the Mac.
    void sendBoth(Deck& deck) {
        // Sending does not wait for delivery. The caller has to settle, advance or pump the world
        // before it looks at the trace.
        deck.channel->send(ActivateApp{uint32_t(editorPID), "com.example.editor"});
        deck.channel->send(WindowControl{WindowControlAction::close});
    }

    std::shared_ptr<platform::SimDesktop> desktop;
    platform::AXElement editorWindow;
    std::shared_ptr<test::FakeFocusLayoutVideo> video;
    std::shared_ptr<WindowFocusServiceFactory> factory;
    // Declared last because its constructor receives the callback that assigns the members above:
    // they are constructed before it and destroyed after it.
    World world;
};

TEST(WindowFocusSession, ActivationAndWindowControlsActOnlyForTheAuthenticatedCurrentChannel) {
    FocusSession s;
    auto deck = std::make_unique<Deck>(s.world);
    // The controller already has an active channel here, before any Hello. Being the active
    // channel is thus not enough to act on the Mac, which the first send checks.
    ASSERT_TRUE(s.world.pump([&] { return deck->ready() && s.world.controller->activeChannel() != nullptr; }));
    s.sendBoth(*deck);  // before Hello
    deck->hello("Deck");
    ASSERT_TRUE(s.world.pump([&] { return deck->helloAcked && s.world.controller->pairingInProgress(); }));
    s.sendBoth(*deck);  // while pairing
    s.world.settle();
    EXPECT_TRUE(s.desktop->trace().empty());

    ASSERT_TRUE(test::pairing::pairDeck(s.world, *deck, PairMode::pin, s.world.pin()));
    // Pairing has succeeded by now, so requests kept from before it would have two seconds to show
    // up in the trace.
    s.world.advance(2.0);
    // Nothing was held for later.
    EXPECT_TRUE(s.desktop->trace().empty());

    deck->channel->send(ActivateApp{uint32_t(editorPID), "com.example.editor"});
    // Delivery over TCP takes an unknown number of steps, so the test pumps until the entry
    // appears instead of checking once.
    ASSERT_TRUE(s.world.pump([&] {
        const auto trace = s.desktop->trace();
        return std::find(trace.begin(), trace.end(), "activate 501") != trace.end();
    }));
    deck->channel->send(WindowControl{WindowControlAction::close});
    ASSERT_TRUE(s.world.pump([&] {
        for (const auto& entry : s.desktop->trace()) {
            if (entry.find("AXPress AXCloseButton") != std::string::npos) return true;
        }
        return false;
    }));
}

TEST(WindowFocusSession, AfterTheSessionEndedANewDeckBeforePairingMovesNothing) {
    FocusSession s;
    auto first = test::pairing::connectAndHello(s.world, "First");
    ASSERT_TRUE(test::pairing::pairDeck(s.world, *first, PairMode::pin, s.world.pin()));
    first->channel->send(WindowFocusMode{true, 1024, 768, WindowFocusClientOrientation::landscape});
    ASSERT_TRUE(s.world.pump([&] { return s.factory->focus()->windowFocusModeEnabled(); }));
    s.world.advance(3);
    first->channel->stop();
    ASSERT_TRUE(s.world.pump([&] { return !s.world.controller->snapshot()->connectedDevice; }));
    // The session's end reset window focus.
    EXPECT_EQ(s.factory->focus()->state().windowFocusMode, WindowFocusState::defaultMode());
    EXPECT_TRUE(s.factory->focus()->state().savedFocusedWindowFrames.empty());
    s.world.advance(1);
    // The first session's layout and its undoing are in the trace too. They are given a second to
    // finish and then dropped, so that an empty trace below speaks for the second deck alone.
    s.desktop->clearTrace();

    auto second = std::make_unique<Deck>(s.world);
    // The second deck becomes the active channel but sends no Hello, so its requests arrive
    // unauthenticated.
    ASSERT_TRUE(s.world.pump([&] { return second->ready() && s.world.controller->activeChannel() != nullptr; }));
    s.sendBoth(*second);
    s.world.advance(1);
    EXPECT_TRUE(s.desktop->trace().empty());
}

TEST(WindowFocusSession, QuittingWithTheModeOnPutsTheWindowBackAndNothingMovesItAgain) {
    FocusSession s;
    auto deck = test::pairing::connectAndHello(s.world, "Deck");
    ASSERT_TRUE(test::pairing::pairDeck(s.world, *deck, PairMode::pin, s.world.pin()));
    deck->channel->send(WindowFocusMode{true, 1024, 768, WindowFocusClientOrientation::landscape});
    ASSERT_TRUE(s.world.pump([&] { return s.factory->focus()->windowFocusModeEnabled(); }));
    s.world.advance(3);
    // Shows that the mode moved the window away from 300, 200, 800x600; without this the restored
    // frame after the quit would prove nothing.
    ASSERT_NE(*s.desktop->windowState(s.editorWindow)->frame, (platform::DesktopRect{300, 200, 800, 600}));
    // A run is queued when the quit comes (the application came to the front).
    s.factory->focus()->applicationActivated({editorPID, "Editor", "com.example.editor", "/Applications/Editor.app"});

    // The world is not advanced between these steps and the checks, so the window must be back by
    // the time they return: a quitting process gets no later turn of the scheduler.
    runHostTerminationSteps(*s.world.controller);
    EXPECT_EQ(*s.desktop->windowState(s.editorWindow)->frame, (platform::DesktopRect{300, 200, 800, 600}));
    const auto& state = s.factory->focus()->state();
    EXPECT_EQ(state.windowFocusMode, WindowFocusState::defaultMode());
    EXPECT_TRUE(state.savedFocusedWindowFrames.empty());
    EXPECT_FALSE(state.windowFocusTimer);
    // Neither the queued run nor a timer lays it out again before the exit.
    s.world.advance(3);
    EXPECT_EQ(*s.desktop->windowState(s.editorWindow)->frame, (platform::DesktopRect{300, 200, 800, 600}));
}

TEST(WindowFocusSession, ATakeoverResetsFocusAndTheReplacedDeckCanNoLongerAct) {
    FocusSession s;
    auto alpha = test::pairing::connectAndHello(s.world, "Alpha");
    ASSERT_TRUE(test::pairing::pairDeck(s.world, *alpha, PairMode::pin, s.world.pin()));
    alpha->channel->send(WindowFocusMode{true, 1024, 768, WindowFocusClientOrientation::landscape});
    ASSERT_TRUE(s.world.pump([&] { return s.factory->focus()->windowFocusModeEnabled(); }));
    s.world.advance(3);
    // A reference to the live state, so the checks after the takeover read the new values. The two
    // generations below are copied, because they serve as the values from before it.
    const auto& state = s.factory->focus()->state();
    ASSERT_FALSE(state.savedFocusedWindowFrames.empty());
    const uint64_t alphaGeneration = s.world.controller->sessionGeneration();
    const uint64_t focusGeneration = state.windowFocusGeneration;

    // Alpha falls silent; Beta connects, pairs and replaces it.
    s.world.advance(7);
    auto beta = std::make_unique<Deck>(s.world);
    // Beta waits as the pending channel, since Alpha still holds the session although it has gone
    // silent.
    ASSERT_TRUE(s.world.pump([&] { return beta->ready() && s.world.controller->pendingChannel() != nullptr; }));
    beta->hello("Beta");
    ASSERT_TRUE(s.world.pump([&] { return beta->helloAcked; }));
    // This just starts the pairing. The takeover is complete when the snapshot names Beta as the
    // connected device, which the next step waits for.
    beta->beginPairing(PairMode::pin, s.world.pin());
    ASSERT_TRUE(s.world.pump([&] { return s.world.controller->snapshot()->connectedDevice == "Beta"; }));
    EXPECT_EQ(s.world.controller->sessionGeneration(), alphaGeneration + 1);
    EXPECT_EQ(state.windowFocusMode, WindowFocusState::defaultMode());
    EXPECT_GT(state.windowFocusGeneration, focusGeneration);
    EXPECT_TRUE(state.savedFocusedWindowFrames.empty());
    EXPECT_FALSE(state.windowFocusTimer);
    const auto window = s.desktop->windowState(s.editorWindow);
    ASSERT_TRUE(window);
    // The table of saved frames is empty and the window is back at its first frame. A reset that
    // merely cleared the table would leave the window where the layout had put it.
    EXPECT_EQ(*window->frame, (platform::DesktopRect{300, 200, 800, 600}));

    // What the replaced deck still sends, of its older generation, acts on nothing.
    s.world.advance(1);
    // Removes the entries of the layout and the takeover, so that anything found afterwards would
    // come from Alpha's late requests.
    s.desktop->clearTrace();
    s.sendBoth(*alpha);
    s.world.advance(1);
    EXPECT_TRUE(s.desktop->trace().empty());
    // The current deck's do.
    beta->channel->send(WindowControl{WindowControlAction::close});
    // Beta's close button press shows that requests still reach the desktop, so the empty trace
    // above means Alpha was refused and not that the path was dead.
    ASSERT_TRUE(s.world.pump([&] {
        for (const auto& entry : s.desktop->trace()) {
            if (entry.find("AXPress AXCloseButton") != std::string::npos) return true;
        }
        return false;
    }));
}

}  // namespace
}  // namespace tavelo
