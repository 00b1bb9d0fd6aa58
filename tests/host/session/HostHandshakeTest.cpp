// The handshake on its own, on the virtual scheduler, over real session slots
// and a real pairing responder: what a Hello starts or ends, and the stream
// requests a deck sends before it authenticates.
#include <gtest/gtest.h>

#include "base/runtime/VirtualScheduler.h"
#include "core/identity/IdentityStore.h"
#include "core/wire/AppMessages.h"
#include "core/wire/SessionMessages.h"
#include "core/wire/VideoMessages.h"
#include "host/session/HostHandshake.h"
#include "support/FakeTransport.h"
#include "support/TestEnvironment.h"

namespace tavelo {
namespace {

// Keeps the message texts in the order they arrive and leaves out the category.
struct LineSink : platform::DiagnosticSink {
    void record(std::string_view, std::string_view message) override { lines.emplace_back(message); }
    std::vector<std::string> lines;
};

// A plain struct and not a test fixture, so that a test can build a fresh one for each case in a
// loop. The hooks capture `this`, so an object must stay where it was built for as long as its
// handshake and responder live.
struct HandshakeAlone {
    test::TempDir dir;
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    platform::FixedDataFolder folder{dir.path()};
    std::shared_ptr<HostDiagnosticLog> diagnosticLog = HostDiagnosticLog::create(folder, *scheduler);
    std::shared_ptr<LineSink> log = std::make_shared<LineSink>();
    IdentityKey key = IdentityKey::generate();
    std::shared_ptr<HostSessionSlots> slots;
    std::shared_ptr<HostPairingResponder> responder;
    std::shared_ptr<HostHandshake> handshake;
    std::shared_ptr<HostPublishedState> published = std::make_shared<HostPublishedState>();
    std::vector<std::string> statuses;
    std::vector<std::string> events;

    // Built in order of need: the responder takes its hooks, and the handshake takes both the
    // slots and the responder. Hooks that matter to a test leave a trace in `events`, `statuses`
    // or `published`; the others do nothing.
    HandshakeAlone() {
        slots = HostSessionSlots::create(scheduler, log, nullptr, {[](uint64_t) {}, [](uint64_t) {}, [] {}});
        HostPairingResponder::Hooks responderHooks;
        responderHooks.identityKey = [this]() -> const IdentityKey& { return key; };
        responderHooks.publishPIN = [this](const std::string& pin) { published->pin = pin; };
        responderHooks.publishRelayCode = [this](const std::string& code) { published->relayCode = code; };
        responderHooks.publishPairedDevices = [](const std::vector<PairedDeviceRecord>&) {};
        responderHooks.secretsRotated = [] {};
        responder = HostPairingResponder::create(scheduler, std::make_shared<SeededRandomSource>(5),
                                                 std::make_shared<InMemoryIdentityStore>(key),
                                                 std::make_shared<PairedDeviceRegistry>(std::nullopt), diagnosticLog,
                                                 log, nullptr, std::move(responderHooks));
        // The publish hooks must be in place by now, since they copy the PIN and the relay code
        // into `published`, where the tests read them to build the expected status.
        responder->issueSecrets();

        HostHandshake::Hooks hooks;
        // Hands out the same object that the responder's hooks write to, but as const, so later
        // changes are seen and the handshake cannot make any.
        hooks.published = [this] { return std::shared_ptr<const HostPublishedState>(published); };
        hooks.setStatus = [this](std::string text) { statuses.push_back(std::move(text)); };
        hooks.hostFacts = [] { return HostHandshake::HostFacts{1, 4242, "Mac14,2"}; };
        hooks.deckAdopted = [this](ClientCapabilities caps) {
            events.push_back("adopted " + std::to_string(caps.rawValue));
        };
        hooks.activeChannelDropped = [this] { events.push_back("channel dropped"); };
        hooks.relayDeckTurnedAway = [this] { events.push_back("relay reopens"); };
        hooks.sealed = [](const Bytes&) {};
        hooks.authenticated = [] {};
        hooks.endSession = [](uint64_t, bool) {};
        hooks.clearPending = [](bool, bool) {};
        hooks.retire = [](const std::shared_ptr<MessageChannel>&) {};
        hooks.takeOver = [](const HostSessionSlots::Connection&, const std::string&) {};
        hooks.admitNextWaitingDeck = [](double) {};
        // Returning false declines the frame, so a live frame goes on to the hook below and shows
        // up in `events`.
        hooks.liveFrameOffMain = [](const FrameHeader&, ByteReader&, uint64_t, const std::shared_ptr<MessageChannel>&) {
            return false;
        };
        hooks.liveFrame = [this](const FrameHeader&, ByteReader&) { events.push_back("live"); };
        handshake = HostHandshake::create(scheduler, slots, responder, diagnosticLog, log, nullptr, std::move(hooks));
    }

    // A connection in the active slot, as admission leaves it.
    std::shared_ptr<test::FakeTransport> activate(bool isRelay) {
        auto transport = std::make_shared<test::FakeTransport>();
        auto channel = MessageChannel::create(transport, *scheduler);
        channel->start();
        // Each activation gets a generation of its own, taken before the channel enters the slot;
        // `deliver` reads both back from the slots, so its frames match the connection.
        slots->nextGeneration();
        slots->activate({channel, nullptr, nullptr, isRelay});
        return transport;
    }
    // Sends the message as a frame of the connection that is active right now, so `activate` has
    // to come first.
    template <class M>
    void deliver(const M& message) {
        deliverAs(message, slots->generation(), slots->activeChannel());
    }
    // As a frame that left its channel's thread under `generation`.
    template <class M>
    void deliverAs(const M& message, uint64_t generation, const std::shared_ptr<MessageChannel>& channel) {
        ByteWriter writer(64);
        message.encodePayload(writer);
        Bytes payload = writer.take();
        ByteReader reader(payload);
        // Channel and type come from the message class itself, so a test cannot pair a payload
        // with the wrong header.
        const FrameHeader header{M::channel, M::messageType, 0};
        // The off-main path is asked first, and only a frame it declines goes to `activeFrame`, so
        // no frame is handled by both.
        if (!handshake->activeFrameOffMain(header, reader, generation, channel))
            handshake->activeFrame(header, reader, generation, channel);
        // Finishes work the frame has queued, so the tests can check results straight after
        // delivering.
        scheduler->runUntilIdle();
    }
};

TEST(HostHandshakeAlone, EveryHelloIsAnsweredAndOnlyTheCurrentRevisionStartsPairing) {
    // `pairs` stands for two outcomes at once: the slot is in pairing and its channel is still
    // there. `events` lists the hook calls in the exact order expected.
    struct Case {
        const char* name;
        uint16_t revision;
        bool isRelay;
        bool pairs;
        std::vector<std::string> events;
    };
    // Taken from the handshake itself, so "current" and "older" keep their meaning when the
    // revision changes.
    const uint16_t current = HostHandshake::protocolRevision;
    const std::vector<Case> cases = {
        {"LAN, current", current, false, true, {"adopted 3"}},
        {"relay, current", current, true, true, {"adopted 3"}},
        {"LAN, older", static_cast<uint16_t>(current - 1), false, false, {"adopted 3", "channel dropped"}},
        {"relay, older",
         static_cast<uint16_t>(current - 1),
         true,
         false,
         {"adopted 3", "channel dropped", "relay reopens"}},
    };
    for (const auto& c : cases) {
        // A new object for each case, because a refused Hello drops the channel and leaves events
        // and statuses behind.
        HandshakeAlone t;
        auto transport = t.activate(c.isRelay);
        Hello hello;
        hello.protocolRevision = c.revision;
        hello.clientName = "Studio";
        hello.capabilities = 3;
        t.deliver(hello);
        // The reply goes out for an older revision too, even though the channel is dropped
        // afterwards.
        EXPECT_EQ(transport->reliableSent.size(), 1u) << c.name << ": the HelloAck";
        // The deck is adopted before its revision is judged, so "adopted 3" comes first even when
        // it is refused. The relay reopens only when the refused deck came over the relay.
        EXPECT_EQ(t.events, c.events) << c.name;
        EXPECT_EQ(t.handshake->deck().name, "Studio") << c.name;
        // The Hello leaves the model unset, so the default name takes its place.
        EXPECT_EQ(t.handshake->deck().model, HostHandshake::defaultDeckName) << c.name;
        EXPECT_EQ(t.slots->activeIsPairing(), c.pairs) << c.name;
        EXPECT_EQ(t.slots->activeChannel() != nullptr, c.pairs) << c.name;
        ASSERT_FALSE(t.statuses.empty()) << c.name;
        // A deck on the LAN is asked for the PIN and one on the relay for the relay code. A
        // mismatch replaces either text and names both revisions.
        std::string expected = "Pairing with Studio \u2014 enter " + t.published->pin + " on the iPad";
        if (c.isRelay)
            expected = "Pairing over internet with Studio \u2014 enter code " + t.published->relayCode + " on the iPad";
        if (!c.pairs)
            expected = "Protocol mismatch: Studio uses v" + std::to_string(c.revision) + ", this Host expects v" +
                       std::to_string(current) + ". Update both apps.";
        EXPECT_EQ(t.statuses.back(), expected) << c.name;
    }
}

// No Hello is sent and nothing is sealed, so the three requests are stored, not acted on. Each is
// kept apart from the others: superseding the bitrate and the keyframe leaves display 7 to be
// taken.
TEST(HostHandshakeAlone, RequestsBeforeAuthenticationAreKeptUntilTakenOrSupersededByALiveOne) {
    HandshakeAlone t;
    t.activate(false);
    t.deliver(BitrateHint{8000});
    t.deliver(SelectDisplay{7});
    t.deliver(RequestKeyframe{});
    EXPECT_EQ(t.handshake->keptRequests().bitrateHintKbps, 8000u);
    EXPECT_EQ(t.handshake->keptRequests().selectedDisplayID, 7u);
    EXPECT_TRUE(t.handshake->keptRequests().keyframeRequested);
    EXPECT_TRUE(t.events.empty()) << "nothing reaches the live session before authentication";

    t.handshake->supersedeKeptRequest(MessageType::bitrateHint);
    t.handshake->supersedeKeptRequest(MessageType::requestKeyframe);
    EXPECT_FALSE(t.handshake->keptRequests().bitrateHintKbps);
    EXPECT_FALSE(t.handshake->keptRequests().keyframeRequested);
    // Taking returns what is left and empties the store in one step, so the same request cannot be
    // applied twice.
    const PreAuthStreamState taken = t.handshake->takeKeptRequests();
    EXPECT_EQ(taken.selectedDisplayID, 7u);
    EXPECT_TRUE(t.handshake->keptRequests().isEmpty()) << "handed over once";
}

TEST(HostHandshakeAlone, ALiveFrameOfAnOlderGenerationOrAnotherChannelReachesNothing) {
    HandshakeAlone t;
    t.activate(false);
    // Sealing the slot is what makes frames live; without it, as in the test above, requests are
    // kept for later.
    t.slots->seal(std::make_shared<SessionCipher>(Bytes(32, 0x5A), false));
    // A second, working channel that never enters the slot, to show that a matching generation
    // alone is not enough.
    auto other = MessageChannel::create(std::make_shared<test::FakeTransport>(), *t.scheduler);
    struct Case {
        const char* name;
        uint64_t generation;
        std::shared_ptr<MessageChannel> channel;
        bool reaches;
    };
    // Both generation and channel must match the slot. A frame can leave its channel's thread and
    // be handled after the connection has changed, and must then not act on the new one.
    const uint64_t current = t.slots->generation();
    for (const auto& c : {Case{"current", current, t.slots->activeChannel(), true},
                          Case{"older generation", current - 1, t.slots->activeChannel(), false},
                          Case{"another channel", current, other, false}}) {
        SCOPED_TRACE(c.name);
        // All three cases share one handshake, so events of the case before would otherwise be
        // counted again.
        t.events.clear();
        // The requests that open applications and close windows.
        t.deliverAs(ActivateApp{501, "com.example.editor"}, c.generation, c.channel);
        t.deliverAs(WindowControl{WindowControlAction::close}, c.generation, c.channel);
        // Built from a count and a value: two "live" entries when the frames get through, an empty
        // list when they do not.
        EXPECT_EQ(t.events, std::vector<std::string>(c.reaches ? 2 : 0, "live"));
    }
    // Frames turned away are not put aside as early requests either.
    EXPECT_TRUE(t.handshake->keptRequests().isEmpty());
}

}  // namespace
}  // namespace tavelo
