// Deck input end to end: a deck built from the core library pairs by PIN over
// real loopback TCP and sends sealed input records; the controller routes them
// to the real input router and injectors, which post into the simulated Mac's
// event tap. Input of an older session must reach nothing.
#include <atomic>

#include "PairingHarness.h"
#include "core/wire/InputMessages.h"
#include "core/wire/PointerMessages.h"
#include "host/input/HostInputServices.h"
#include "platform/sim/SimEventPoster.h"
#include "platform/sim/SimPower.h"
#include "support/EventPrinters.h"

namespace tavelo {
namespace {

using platform::CursorWarp;
using platform::EventType;
using platform::KeyboardEvent;
using platform::MouseEvent;
using platform::ScrollWheelEvent;
using test::pairing::connectAndHello;
using test::pairing::Deck;
using test::pairing::pairDeck;
using test::pairing::World;
using Event = platform::SimEventPoster::Event;

// One frame as the controller handed it to the input services.
struct RoutedFrame {
    FrameHeader header;
    Bytes payload;
    uint64_t session = 0;
};

// The real input services, watched from outside: counts the router's activity
// callbacks and keeps every frame the controller routed with its session.
class WatchedInputServices final : public InputServices {
public:
    explicit WatchedInputServices(std::shared_ptr<InputServices> inner) : inner_(std::move(inner)) {}

    void copySelection() override { inner_->copySelection(); }
    void pasteCurrentClipboard() override { inner_->pasteCurrentClipboard(); }
    void installClipboardAndPaste(const Clipboard& clipboard, std::function<void(bool)> completion) override {
        inner_->installClipboardAndPaste(clipboard, std::move(completion));
    }
    void captureCurrentClipboard(std::function<void(Clipboard)> completion) override {
        inner_->captureCurrentClipboard(std::move(completion));
    }
    void releaseAllKeys() override { inner_->releaseAllKeys(); }
    void updatePointerDisplay(uint32_t displayID) override { inner_->updatePointerDisplay(displayID); }
    void resetPointerSession() override { inner_->resetPointerSession(); }
    void releaseAllPointerInput() override { inner_->releaseAllPointerInput(); }
    void clearPointerMappingRect() override { inner_->clearPointerMappingRect(); }
    void createInputRouter(InputRouterCallbacks callbacks) override {
        callbacks.onActivity = [this, forward = std::move(callbacks.onActivity)] {
            ++activity;
            if (forward) forward();
        };
        inner_->createInputRouter(std::move(callbacks));
    }
    void setEscapeExitsFullscreen(bool enabled) override { inner_->setEscapeExitsFullscreen(enabled); }
    void beginInputSession(uint64_t generation) override { inner_->beginInputSession(generation); }
    void routeInput(const FrameHeader& header, ByteView payload, uint64_t session) override {
        {
            std::lock_guard guard(lock_);
            routed_.push_back(RoutedFrame{header, Bytes(payload.begin(), payload.end()), session});
        }
        inner_->routeInput(header, payload, session);
    }
    void holdReadingWhileInputWaits(const std::shared_ptr<MessageChannel>& channel) override {
        inner_->holdReadingWhileInputWaits(channel);
    }
    void endInputSession(bool waitUntilReleased) override { inner_->endInputSession(waitUntilReleased); }
    uint32_t lastAppliedPointerSeq() const override { return inner_->lastAppliedPointerSeq(); }

    std::vector<RoutedFrame> routed() const {
        std::lock_guard guard(lock_);
        return routed_;
    }

    std::atomic<int> activity{0};

private:
    std::shared_ptr<InputServices> inner_;
    mutable std::mutex lock_;
    std::vector<RoutedFrame> routed_;
};

// The real input factory with its services watched; the rest comes from `others`.
class WatchedInputFactory final : public HostServiceFactory {
public:
    WatchedInputFactory(HostInputEnvironment environment, std::shared_ptr<HostServiceFactory> others)
        : real_(std::move(environment), std::move(others)) {}
    std::shared_ptr<InputServices> makeInputServices() override {
        input = std::make_shared<WatchedInputServices>(real_.makeInputServices());
        return input;
    }
    std::shared_ptr<StreamingServices> makeStreamingServices() override { return real_.makeStreamingServices(); }
    std::shared_ptr<AudioServices> makeAudioServices() override { return real_.makeAudioServices(); }
    std::shared_ptr<FocusServices> makeFocusServices() override { return real_.makeFocusServices(); }
    std::shared_ptr<MicrophoneService> makeMicrophoneService(InputServices& keyboard) override {
        return real_.makeMicrophoneService(keyboard);
    }

    std::shared_ptr<WatchedInputServices> input;

private:
    HostInputServiceFactory real_;
};

// A host whose input is real: a 1440×900 main display, the simulated Mac's
// event tap and power management; the other subsystems are recording fakes.
struct InputHost {
    InputHost()
        : world([this](World& w) {
              HostInputEnvironment env;
              env.scheduler = w.scheduler;
              env.poster = tap;
              env.mainDisplayID = 1;
              env.mainDisplayBounds = {0, 0, 1440, 900};
              factory = std::make_shared<WatchedInputFactory>(env, w.services);
              w.serviceFactory = factory;
              w.power = power;
          }) {
        world.start();
    }

    // Pairs a deck with `key` by PIN; its session is live when this returns.
    std::unique_ptr<Deck> pairedDeck(const IdentityKey& key) {
        auto deck = connectAndHello(world, "Studio iPad", key);
        EXPECT_TRUE(pairDeck(world, *deck, PairMode::pin, world.pin()));
        world.settle();
        return deck;
    }
    // Lets the remote-wake throttle lapse and forgets what was recorded so far.
    void freshStart() {
        world.advance(1.0);
        tap->clear();
        power->clearCalls();
        factory->input->activity = 0;
    }
    size_t remoteDeclarations() const {
        size_t n = 0;
        for (const auto& call : power->calls()) n += call.rfind("declare remote", 0) == 0 ? 1 : 0;
        return n;
    }
    bool waitForEvents(size_t count) {
        return world.pump([&] { return tap->events().size() >= count; });
    }

    std::shared_ptr<platform::SimEventPoster> tap = std::make_shared<platform::SimEventPoster>();
    std::shared_ptr<platform::SimPower> power = platform::SimPower::create();
    std::shared_ptr<WatchedInputFactory> factory;
    World world;
};

// Shift+A typed, a relative move, an absolute position, a left click and a
// scroll gesture's begin and end: one of each input record the deck sends.
constexpr size_t inputRecords = 8;
void sendInput(Deck& deck) {
    auto& channel = *deck.channel;
    channel.send(KeyEvent{KeyID::a, true, KeyModifiers::shiftLeft, 0});
    channel.send(KeyEvent{KeyID::a, false, KeyModifiers::shiftLeft, 0});
    channel.send(MoveDelta{1, 10, -20});
    channel.send(PointerPosition{2, 0.25f, 0.5f});
    channel.send(MouseButtonEvent{MouseButton::left, true, {}, 3});
    channel.send(MouseButtonEvent{MouseButton::left, false, {}, 4});
    channel.send(ScrollPhaseEvent{ScrollPhaseKind::began, 5, false});
    channel.send(ScrollPhaseEvent{ScrollPhaseKind::ended, 6, false});
}

// What the Mac receives for sendInput with the pointer starting at `start`.
std::vector<Event> expectedEvents(platform::ScreenPoint start) {
    const uint64_t shift = 0x20000 | 0x2;  // shift, and its left-hand device bit
    const platform::ScreenPoint at{360, 450};  // a quarter across, half down 1440×900
    return {
        KeyboardEvent{EventType::flagsChanged, 0x38, true, shift, 0},
        KeyboardEvent{EventType::keyDown, 0x00, true, shift, 0},
        KeyboardEvent{EventType::keyUp, 0x00, false, shift, 0},
        KeyboardEvent{EventType::flagsChanged, 0x38, false, 0, 0},
        MouseEvent{EventType::mouseMoved, {start.x + 10, start.y - 20}, 0, 0, 0},
        CursorWarp{at},
        MouseEvent{EventType::mouseMoved, at, 0, 0, 0},
        MouseEvent{EventType::leftMouseDown, at, 0, 0, 1},
        MouseEvent{EventType::leftMouseUp, at, 0, 0, 1},
        ScrollWheelEvent{2, 0, 0, 0, 1, 2, 1, 0},  // continuous, phase began
        ScrollWheelEvent{2, 0, 0, 0, 1, 2, 4, 0},  // continuous, phase ended
    };
}

TEST(HostDeckInput, SealedRecordsOfAPairedDeckReachTheMacExactlyAndInOrder) {
    InputHost host;
    auto deck = host.pairedDeck(IdentityKey::generate());
    ASSERT_EQ(host.world.controller->sessionGeneration(), 1u);
    host.freshStart();

    sendInput(*deck);
    const auto expected = expectedEvents({720, 450});  // the pointer starts at the display's centre
    ASSERT_TRUE(host.waitForEvents(expected.size()));
    host.world.settle();
    EXPECT_EQ(host.tap->events(), expected);
    EXPECT_EQ(host.world.controller->inputRouter().lastAppliedPointerSeq(), 2u);

    // Every record went through the router under this session and counted as
    // activity; the first declared remote user activity (waking the display),
    // the rest fell within the 0.75 s throttle.
    const auto routed = host.factory->input->routed();
    ASSERT_EQ(routed.size(), inputRecords);
    for (const auto& frame : routed) EXPECT_EQ(frame.session, 1u);
    EXPECT_EQ(host.factory->input->activity.load(), static_cast<int>(inputRecords));
    EXPECT_EQ(host.remoteDeclarations(), 1u);

    // Later input declares activity again once the throttle has lapsed.
    host.world.advance(0.8);
    deck->channel->send(MoveDelta{7, 1, 1});
    ASSERT_TRUE(host.waitForEvents(expected.size() + 1));
    EXPECT_EQ(host.tap->events().back(), Event(MouseEvent{EventType::mouseMoved, {361, 451}, 0, 0, 0}));
    EXPECT_EQ(host.remoteDeclarations(), 2u);
}

// The deck's connection drops and it reconnects and pairs again. What the old
// connection delivered late, and its sealed frames replayed on the new one,
// reach neither the Mac nor the activity callback; the new session's own
// records do.
TEST(HostDeckInput, InputOfAnOlderSessionReachesNothing) {
    InputHost host;
    const IdentityKey key = IdentityKey::generate();
    auto first = host.pairedDeck(key);
    ASSERT_EQ(host.world.controller->sessionGeneration(), 1u);
    sendInput(*first);
    ASSERT_TRUE(host.waitForEvents(expectedEvents({720, 450}).size()));
    host.world.settle();
    const auto oldRouted = host.factory->input->routed();
    ASSERT_EQ(oldRouted.size(), inputRecords);
    const auto sent = first->transport->sent();
    ASSERT_GE(sent.size(), inputRecords);
    const std::vector<Bytes> oldSealed(sent.end() - inputRecords, sent.end());

    first.reset();
    ASSERT_TRUE(host.world.pump([&] { return !host.world.controller->activeChannel(); }));
    host.world.settle();
    auto second = host.pairedDeck(key);
    ASSERT_EQ(host.world.controller->sessionGeneration(), 2u);
    host.freshStart();

    // The old channel's delivery thread took its handler just before the
    // session ended and hands its frames over only now, under generation 1.
    InputServices& input = host.world.controller->inputRouter();
    for (const auto& frame : oldRouted) input.routeInput(frame.header, ByteView(frame.payload), frame.session);
    host.world.settle();
    EXPECT_TRUE(host.tap->events().empty());
    EXPECT_EQ(host.factory->input->activity.load(), 0);
    EXPECT_EQ(host.remoteDeclarations(), 0u);
    EXPECT_EQ(input.lastAppliedPointerSeq(), 0u);

    // The same records from the current session are played, sequence numbers
    // and all: the filters started afresh with the session.
    sendInput(*second);
    const auto expected = expectedEvents({360, 450});  // where the first session left the pointer
    ASSERT_TRUE(host.waitForEvents(expected.size()));
    host.world.settle();
    EXPECT_EQ(host.tap->events(), expected);
    EXPECT_EQ(host.factory->input->activity.load(), static_cast<int>(inputRecords));
    EXPECT_EQ(host.remoteDeclarations(), 1u);
    EXPECT_EQ(input.lastAppliedPointerSeq(), 2u);

    // The first session's sealed frames written into the new connection: they
    // do not open under the new key, and the host drops the connection.
    host.freshStart();
    for (const auto& frame : oldSealed) second->transport->inject(frame);
    ASSERT_TRUE(host.world.pump([&] { return second->closed() && !host.world.controller->activeChannel(); }));
    host.world.settle();
    EXPECT_TRUE(host.tap->events().empty());
    EXPECT_EQ(host.factory->input->activity.load(), 0);
    EXPECT_EQ(host.remoteDeclarations(), 0u);
    EXPECT_EQ(host.world.logCount("[session] channel failed generation=2 error=decryption failed"), 1u);
}

}  // namespace
}  // namespace tavelo
