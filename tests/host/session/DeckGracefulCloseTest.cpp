// A deck that sends a burst of input and requests in one write and closes
// its connection normally, while the host holds its reading: the whole
// controller on the virtual clock with the real input line, reached over
// loopback TCP or through the in-process relay.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <vector>

#include "core/wire/ClipboardMessages.h"
#include "core/wire/HostNoticeMessages.h"
#include "core/wire/InputMessages.h"
#include "host/input/HostInputServices.h"
#include "host/session/SessionWorld.h"
#include "platform/sim/SimEventPoster.h"
#include "support/RecordingDiagnosticSink.h"

namespace tavelo {
namespace {

using test::SessionDeck;
using test::SessionWorld;

// Types into a string.
class RecordingText final : public HostInputRouter::TextInjection {
public:
    Route textRoute(const std::string&) override { return Route::type; }
    void typeText(const std::string& text) override { arrived += text; }
    void pasteText(const std::string& text) override { arrived += text; }

    std::string arrived;  // on the router's queue
};

// The input router's queue, held still while `busy`: the input line fills
// and the host holds the deck's reading, as behind typing far slower than
// the deck sends. Work posted meanwhile runs, in order, once it is let go.
class BusyInputQueue final : public SerialQueue {
public:
    explicit BusyInputQueue(std::shared_ptr<SerialQueue> inner) : inner_(std::move(inner)) {}
    const std::string& label() const override { return inner_->label(); }
    void async(std::function<void()> work) override {
        if (busy) {
            waiting_.push_back(std::move(work));
        } else {
            inner_->async(std::move(work));
        }
    }
    std::shared_ptr<WorkItem> asyncAfter(double seconds, std::function<void()> work) override {
        return inner_->asyncAfter(seconds, [this, work = std::move(work)]() mutable { async(std::move(work)); });
    }
    void sync(std::function<void()> work) override { inner_->sync(std::move(work)); }
    bool isCurrent() const override { return inner_->isCurrent(); }
    void letGo() {
        busy = false;
        for (auto& work : std::exchange(waiting_, {})) inner_->async(std::move(work));
    }

    bool busy = false;

private:
    std::shared_ptr<SerialQueue> inner_;
    std::vector<std::function<void()>> waiting_;
};

// The virtual scheduler, with the input router's queue a BusyInputQueue.
class InputQueueScheduler final : public Scheduler {
public:
    explicit InputQueueScheduler(std::shared_ptr<Scheduler> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<SerialQueue> makeQueue(std::string label) override {
        if (label != HostInputRouter::queueLabel) return inner_->makeQueue(std::move(label));
        input = std::make_shared<BusyInputQueue>(inner_->makeQueue(std::move(label)));
        return input;
    }
    std::shared_ptr<SerialQueue> mainQueue() override { return inner_->mainQueue(); }
    std::shared_ptr<const Clock> clock() const override { return inner_->clock(); }

    std::shared_ptr<BusyInputQueue> input;

private:
    std::shared_ptr<Scheduler> inner_;
};

struct Burst {
    Bytes bytes;
    std::string text;          // every character of its texts, in order
    size_t taps = 0;
    size_t actions = 0;
};

// Texts of 16,000 characters, 130 taps, a text of 2,000
// characters and 10 deck actions, sealed as the deck's channel seals them.
Burst makeBurst(SessionCipher& cipher) {
    Burst burst;
    auto add = [&]<WireMessage M>(const M& message) {
        const Bytes frame = Framing::encodeReliableRaw(
            M::channel, M::messageType, FrameFlags::encrypted,
            cipher.seal(encodedPayload(message), SessionCipher::Stream::reliable));
        burst.bytes.insert(burst.bytes.end(), frame.begin(), frame.end());
    };
    auto text = [&](size_t characters, size_t seed) {
        std::string t;
        for (size_t i = 0; i < characters; ++i) t += static_cast<char>('a' + (i + seed) % 26);
        burst.text += t;
        add(TextInput{t});
    };
    for (size_t i = 0; i < 16; ++i) text(1000, i);
    for (uint32_t i = 0; i < 130; ++i) {
        add(MouseButtonEvent{MouseButton::left, true, {}, 2 * i});
        add(MouseButtonEvent{MouseButton::left, false, {}, 2 * i + 1});
        ++burst.taps;
    }
    text(2000, 7);
    for (uint32_t i = 0; i < 10; ++i) {
        add(DeckAction{HostNoticeAction::openHostSettings, 900 + i});
        ++burst.actions;
    }
    return burst;
}

enum class Route { lan, relay };

struct GracefulClose : ::testing::TestWithParam<Route> {};

// The input line is full and the host holds the deck's reading when the
// deck closes; everything it sent before its close takes effect: the texts in
// order, the taps, the deck actions. On the LAN the session ends with the
// close and the line plays within the ended session's grace; over the relay,
// whose word that the deck left comes behind its messages, the session ends
// once the line has taken them.
TEST_P(GracefulClose, EverythingADeckSentBeforeItClosedTakesEffect) {
    auto text = std::make_shared<RecordingText>();
    auto tap = std::make_shared<platform::SimEventPoster>();
    std::shared_ptr<InputQueueScheduler> inputScheduler;
    SessionWorld world(nullptr, 7, VirtualScheduler::defaultStartWallTime(), [&](HostEnvironment& env) {
        inputScheduler = std::make_shared<InputQueueScheduler>(env.scheduler);
        HostInputEnvironment input;
        input.scheduler = inputScheduler;
        input.poster = tap;
        input.text = text;
        input.log = std::make_shared<test::RecordingDiagnosticSink>();
        env.services = std::make_shared<HostInputServiceFactory>(input, env.services);
    });
    world.start();
    auto deck = GetParam() == Route::lan ? SessionDeck::lan(world) : SessionDeck::relay(world);
    ASSERT_TRUE(world.pump([&] { return deck->ready() && world.controller->activeChannel(); }));
    deck->hello(15, "Closing");
    ASSERT_TRUE(world.pump([&] { return world.controller->pairingInProgress(); }));
    deck->pair(GetParam() == Route::lan ? world.pin() : PairingCrypto::normalizePairingCode(world.code()));
    ASSERT_TRUE(world.pump([&] { return world.controller->snapshot()->connectedDevice == "Closing"; }));
    size_t actions = 0;
    world.controller->notices().setOpenHostSettingsHandler([&](std::optional<HostNoticeCode>) { ++actions; });
    const size_t eventsBefore = tap->mouseEvents().size();

    ASSERT_TRUE(inputScheduler->input) << "no input router";
    inputScheduler->input->busy = true;
    const Burst burst = makeBurst(*deck->channel->cipher());
    if (GetParam() == Route::lan) {
        // One write on the deck's socket, then its FIN.
        auto transport = std::dynamic_pointer_cast<NWConnectionTransport>(deck->transport);
        const int fd = transport->connection()->nativeHandle();
        size_t written = 0;
        ASSERT_TRUE(world.pump([&] {
            const ssize_t n = ::send(fd, burst.bytes.data() + written, burst.bytes.size() - written,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) written += static_cast<size_t>(n);
            return written == burst.bytes.size();
        }));
        world.settle();
        ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    } else {
        // One message through the relay, then the relay's word that the deck left.
        deck->transport->sendReliable(burst.bytes);
        world.settle();
        deck->transport->stop();
    }
    world.settle();
    for (int look = 0; look < 3; ++look) world.advance(NWConnectionTransport::peerEndLookInterval);
    if (GetParam() == Route::lan) {
        EXPECT_FALSE(world.controller->activeChannel()) << "the deck's close was not seen";
    }
    // The input queue goes on within the ended session's grace.
    inputScheduler->input->letGo();
    world.settle();
    world.advance(0.2);
    EXPECT_FALSE(world.controller->activeChannel());

    EXPECT_EQ(text->arrived.size(), burst.text.size());
    EXPECT_TRUE(text->arrived == burst.text) << "the texts arrived out of order";
    size_t downs = 0;
    size_t ups = 0;
    const auto events = tap->mouseEvents();
    for (size_t i = eventsBefore; i < events.size(); ++i) {
        downs += events[i].type == platform::EventType::leftMouseDown;
        ups += events[i].type == platform::EventType::leftMouseUp;
    }
    EXPECT_EQ(downs, burst.taps);
    EXPECT_EQ(ups, burst.taps);
    EXPECT_EQ(actions, burst.actions);
}

INSTANTIATE_TEST_SUITE_P(LanAndRelay, GracefulClose, ::testing::Values(Route::lan, Route::relay),
                         [](const ::testing::TestParamInfo<Route>& route) {
                             return std::string(route.param == Route::lan ? "Lan" : "Relay");
                         });

}  // namespace
}  // namespace tavelo
