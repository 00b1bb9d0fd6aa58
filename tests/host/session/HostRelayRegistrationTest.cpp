// The relay registration and the relay datagram lane on the virtual clock:
// every WebSocket the host opens is a scripted socket (FakeRelay), relay decks
// are core-library decks bridged to it, LAN decks use loopback TCP.
#include <gtest/gtest.h>

#include <chrono>

#include "core/relay/RelayHelloSigning.h"
#include "host/session/HostRelayRegistration.h"
#include "host/shell/MainWindowModel.h"
#include "tests/host/session/SessionWorld.h"

namespace tavelo {
namespace {

using test::SessionDeck;
using test::SessionWorld;
using Json = nlohmann::json;

uint64_t unixSeconds(WallTime t) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// The gaps between the host's registrations while each one fails at once.
std::vector<double> failingRegistrationGaps(SessionWorld& world, int count) {
    // Each round drops the newest registration and steps the clock until the host opens another.
    // The bound of 400 steps of 0.1 s is 40 s, more than the longest jittered delay of 30 * 1.2 =
    // 36 s.
    for (int i = 0; i < count; ++i) {
        const size_t opened = world.fakeRelay->sockets.size();
        world.fakeRelay->last()->dropConnection();
        world.settle();
        for (int step = 0; step < 400 && world.fakeRelay->sockets.size() == opened; ++step) world.advance(0.1);
    }
    std::vector<double> gaps;
    const auto& at = world.fakeRelay->openedAt;
    // Takes the last count openings, each measured from the one before, so one registration must
    // be open before the first round. With count 6 and seven openings, i runs from 1 to 6. A gap
    // covers the life of the dropped registration as well as the delay.
    for (size_t i = at.size() - static_cast<size_t>(count); i < at.size(); ++i) gaps.push_back(at[i] - at[i - 1]);
    return gaps;
}

// Allows 20 percent jitter either way: a base of 3 s accepts 2.4 to 3.7 s, a base of 30 s accepts
// 24 to 36.1 s. The 1e-9 absorbs floating-point error in the summed steps.
void expectNear(const std::vector<double>& gaps, const std::vector<double>& bases) {
    ASSERT_EQ(gaps.size(), bases.size());
    for (size_t i = 0; i < gaps.size(); ++i) {
        // The virtual clock is stepped by 0.1 s while waiting.
        EXPECT_GE(gaps[i], bases[i] * 0.8 - 1e-9) << i;
        EXPECT_LE(gaps[i], bases[i] * 1.2 + 0.1 + 1e-9) << i;
    }
}

// The registration on its own: the hooks stand in for the controller.
struct RelayAlone {
    test::TempDir dir;
    // Members are initialized in the order they are declared: relay needs scheduler, and log needs
    // folder and scheduler, so these lines cannot be reordered freely.
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<test::FakeRelay> relay = std::make_shared<test::FakeRelay>(scheduler);
    std::shared_ptr<platform::FixedDataFolder> folder = std::make_shared<platform::FixedDataFolder>(dir.path());
    std::shared_ptr<HostDiagnosticLog> log = HostDiagnosticLog::create(*folder, *scheduler);
    IdentityKey key = IdentityKey::generate();
    bool started = true;
    std::vector<bool> online;
    std::vector<std::shared_ptr<MessageChannel>> joined;
    std::shared_ptr<HostRelayRegistration> part;

    RelayAlone() {
        // The hooks capture this, so a RelayAlone must stay where it was built; after a copy or a
        // move the hooks would still point to the first object.
        HostRelayRegistration::Hooks hooks;
        hooks.started = [this] { return started; };
        hooks.identityKey = [this]() -> const IdentityKey& { return key; };
        hooks.publishOnline = [this](bool value) { online.push_back(value); };
        hooks.publishRegistered = [](bool) {};
        hooks.peerJoined = [this](std::shared_ptr<MessageChannel> channel, std::shared_ptr<RelayTransport>) {
            joined.push_back(std::move(channel));
        };
        hooks.setStatus = [](std::string) {};
        hooks.sessionTransport = [] { return std::shared_ptr<RelayTransport>(); };
        hooks.laneLost = [] {};
        part = HostRelayRegistration::create(scheduler, std::make_shared<SeededRandomSource>(5), relay,
                                             scheduler->makeQueue("udp"), log, log, nullptr, std::move(hooks));
    }
    // Drops the open registration and waits for the next one; the gap in seconds.
    double failAndWait() {
        const size_t opened = relay->sockets.size();
        relay->last()->dropConnection();
        scheduler->runUntilIdle();
        for (int step = 0; step < 400 && relay->sockets.size() == opened; ++step) scheduler->advance(0.1);
        // openedAt[opened - 1] is the registration just dropped, so one must be open before the
        // call. If none follows within 40 s, back() is that same entry and the gap is 0, which
        // fails the caller's lower bound.
        return relay->openedAt.back() - relay->openedAt[opened - 1];
    }
};

TEST(HostRelayRegistrationAlone, BacksOffFromThreeSecondsToTheCap) {
    RelayAlone r;
    r.part->start();
    r.scheduler->runUntilIdle();
    ASSERT_EQ(r.relay->sockets.size(), 1u);
    ASSERT_TRUE(r.part->channel());

    // Each failure doubles the 3 s base; the fifth would be 48 s and is held at 30 s.
    const std::vector<double> bases = {3, 6, 12, 24, 30, 30};
    for (size_t i = 0; i < bases.size(); ++i) {
        const double gap = r.failAndWait();
        EXPECT_GE(gap, bases[i] * 0.8 - 1e-9) << i;
        EXPECT_LE(gap, bases[i] * 1.2 + 0.1 + 1e-9) << i;
    }
    // The count stops at backoffSteps although six registrations were dropped, so more failures do
    // not carry it past the longest delay.
    EXPECT_EQ(r.part->failures(), HostRelayRegistration::backoffSteps);
    // One false for each of the six drops and no true, because nobody joined: holding a
    // registration does not count as being online.
    EXPECT_EQ(r.online, std::vector<bool>(bases.size(), false));
    EXPECT_TRUE(r.joined.empty());

    // A rebuild discards the registration silently and arms nothing.
    r.part->scheduleReRegister(1);
    r.part->discardForRebuild();
    EXPECT_FALSE(r.part->channel());
    EXPECT_FALSE(r.part->reRegisterPending());
    // The 60 s exceed both the 1 s retry armed above and the longest backoff, so a timer that
    // survived the discard would show. The count stays at 7: the first registration and six
    // retries.
    r.scheduler->advance(60);
    EXPECT_EQ(r.relay->sockets.size(), bases.size() + 1);
    r.part->shutdown();
    // The queue is drained while r is still alive, since tasks left in it could reach the hooks.
    r.scheduler->runUntilIdle();
}

TEST(HostRelayRegistration, RegistersInTheFingerprintRoomWithAHelloTheRelayCanVerify) {
    SessionWorld world;
    world.start();
    world.settle();
    ASSERT_EQ(world.fakeRelay->sockets.size(), 1u);
    const auto socket = world.fakeRelay->last();
    EXPECT_TRUE(socket->opened);
    EXPECT_EQ(world.fakeRelay->rooms, std::vector<std::string>{world.fingerprint()});
    const auto hello = socket->hello();
    ASSERT_TRUE(hello && hello->is_object());
    EXPECT_EQ((*hello)["role"], "host");
    EXPECT_EQ((*hello)["room"], world.fingerprint());
    EXPECT_FALSE(hello->contains("token"));
    // Verified against the virtual clock, which the host's hello has to agree with; the real time
    // of the run would look like clock skew.
    EXPECT_EQ(RelayHelloSigning::verify(*hello, unixSeconds(world.scheduler->now())), RelayHelloVerdict::signedHello);
    EXPECT_EQ(world.logCount("[relay] registration started"), 1u);
    // A registration in an empty room is not yet online; that flag turns true once a deck joins.
    EXPECT_FALSE(world.controller->snapshot()->relayOnline);

    // start() again opens nothing more; the teardown closes the registration.
    world.controller->start();
    world.settle();
    EXPECT_EQ(world.fakeRelay->sockets.size(), 1u);
    // The socket is held here by its own pointer, so its closed flag can still be read after the
    // controller is gone.
    world.controller.reset();
    world.settle();
    EXPECT_TRUE(socket->closed);
}

// The main window's waiting label names the internet only while the relay holds the registration.
std::string waitingLabel(SessionWorld& world) {
    host::HostShellState state;
    state.published = world.controller->snapshot();
    return host::buildMainWindow(state, {}, host::HostText{false}).connection.text;
}

TEST(HostRelayRegistration, TheInternetIsNamedOnlyWhileTheRelayHoldsTheRegistration) {
    const std::string both = "等待设备连接 · 局域网与互联网均可用";
    const std::string lanOnly = "等待设备连接 · 局域网";
    {
        SCOPED_TRACE("a relay that answers");
        SessionWorld world;
        EXPECT_EQ(waitingLabel(world), both);  // before start-up nothing has been tried
        world.start();
        world.settle();
        EXPECT_EQ(world.controller->snapshot()->relayRegistration, RelayRegistration::registered);
        EXPECT_EQ(waitingLabel(world), both);
        world.fakeRelay->last()->dropConnection();
        world.settle();
        EXPECT_EQ(world.controller->snapshot()->relayRegistration, RelayRegistration::notRegistered);
        EXPECT_EQ(waitingLabel(world), lanOnly);
        EXPECT_EQ(world.logCount("[relay] registration failed"), 1u);
    }
    {
        // As with the built-in relay host, which reaches nothing: here a loopback port nobody
        // serves, made into the relay address as the host setting is.
        SCOPED_TRACE("a relay host that reaches nothing");
        const auto url = RelayConfig::urlForHost("127.0.0.1:9");
        ASSERT_TRUE(url);
        ConfiguredHostRelayNetwork::Endpoint endpoint;
        endpoint.url = *url;
        endpoint.udpHost = "127.0.0.1";
        endpoint.udpPort = 9;
        SessionWorld world(std::make_shared<ConfiguredHostRelayNetwork>(endpoint));
        world.start();
        // This world uses the configured network class instead of the scripted relay, so the
        // failure comes from a real connection attempt. The wait is for its log line, not for a
        // step of the virtual clock.
        ASSERT_TRUE(world.pump([&] { return world.logCount("[relay] registration failed") >= 1; }));
        world.settle();
        EXPECT_EQ(world.controller->snapshot()->relayRegistration, RelayRegistration::notRegistered);
        EXPECT_EQ(waitingLabel(world), lanOnly);
    }
}

TEST(HostRelayRegistration, FailuresBackOff3_6_12_24_30_30WithJitterAndResetAfterALongRegistration) {
    SessionWorld world(nullptr, 11);
    world.start();
    world.settle();
    const auto gaps = failingRegistrationGaps(world, 6);
    expectNear(gaps, {3, 6, 12, 24, 30, 30});
    // Jittered: not all on the base values.
    int onBase = 0;
    // Adds one for each gap within 0.11 s of its base: the 0.1 s step plus a little slack. Without
    // jitter all six would count; fewer than three may.
    for (size_t i = 0; i < gaps.size(); ++i) onBase += std::abs(gaps[i] - std::vector<double>{3, 6, 12, 24, 30, 30}[i]) < 0.11;
    EXPECT_LT(onBase, 3);
    EXPECT_EQ(world.controller->relayRegistration().failures(), 5);
    EXPECT_EQ(world.logCount("[relay] registration failed error=relay closed: the relay closed the connection"), 6u);
    EXPECT_EQ(world.logCount("[relay] registration retry scheduled delay="), 6u);
    // The status line never shows these failures.
    EXPECT_EQ(world.logCount("Warning"), 0u);
    EXPECT_EQ(world.status(), "Advertising as \u201CSimulated Mac\u201D \u2014 waiting for an iPad");

    // A registration that lived more than 30 s starts the backoff afresh.
    world.advance(31);
    // The gap is 31 s of life plus a first delay near 3 s; the accepted range is 27.2 to 40.9 s.
    // Had the backoff stayed at its cap, the gap would be at least 31 + 24 = 55 s.
    expectNear(failingRegistrationGaps(world, 1), {31 + 3});
    EXPECT_EQ(world.controller->relayRegistration().failures(), 1);

    // The same seed gives the same delays.
    SessionWorld again(nullptr, 11);
    again.start();
    again.settle();
    // Exact equality of doubles can hold because the second world takes the same steps from the
    // same seed. An extra draw from the random source ahead of a delay could break it.
    EXPECT_EQ(failingRegistrationGaps(again, 6), gaps);
}

// The delay in the log and the delay on the timer must be one number. A value rounded to two
// decimals for the log could be 5 ms off, far outside the microsecond this case allows on either
// side.
TEST(HostRelayRegistration, TheLoggedRetryDelayIsExactlyTheDelayTheHostWaits) {
    SessionWorld world(nullptr, 5);
    world.start();
    world.settle();
    for (int attempt = 0; attempt < 5; ++attempt) {
        const size_t opened = world.fakeRelay->sockets.size();
        world.fakeRelay->last()->dropConnection();
        world.settle();
        std::string text;
        // There is no break: the lines of earlier attempts match too, and the last match is the
        // one for this attempt.
        for (const auto& line : world.logLines()) {
            const auto at = line.find("registration retry scheduled delay=");
            if (at != std::string::npos) text = line.substr(at + 35);
        }
        ASSERT_FALSE(text.empty());
        // A decimal number with its fraction, in full: it reads back as the delay.
        EXPECT_NE(text.find('.'), std::string::npos) << text;
        const double delay = std::stod(text);
        // One microsecond short of the delay nothing may open; the next step goes one microsecond
        // past it, and exactly one registration opens.
        world.advance(delay - 1e-6);
        EXPECT_EQ(world.fakeRelay->sockets.size(), opened) << text;
        world.advance(2e-6);
        EXPECT_EQ(world.fakeRelay->sockets.size(), opened + 1) << text;
    }
}

TEST(HostRelayRegistration, ADeckJoiningResetsTheBackoff) {
    SessionWorld world;
    world.start();
    world.settle();
    failingRegistrationGaps(world, 3);
    EXPECT_EQ(world.controller->relayRegistration().failures(), 3);
    auto deck = SessionDeck::relay(world);
    ASSERT_TRUE(world.pump([&] { return world.controller->snapshot()->relayOnline; }));
    // A join shows that the relay can be reached, so a later failure starts from the 3 s base
    // again.
    EXPECT_EQ(world.controller->relayRegistration().failures(), 0);
}

TEST(HostRelayRegistration, ARejectedHelloShowsItsWarning) {
    const std::string registration =
        "Warning: The internet relay rejected this Mac's registration (%); remote decks cannot connect until it accepts one.";
    const std::string clock =
        "Warning: The internet relay rejected this Mac because its clock is off% \u2014 turn on automatic date & time in "
        "System Settings \u25B8 General \u25B8 Date & Time.";
    auto with = [](std::string text, const std::string& part) { return text.replace(text.find('%'), 1, part); };
    struct Case {
        std::string code;
        std::optional<int64_t> relayBehind;  // seconds the relay's clock is behind the Mac's
        std::optional<std::string> status;   // nothing: unchanged
    };
    // clockSkew is the one code with a status text of its own, with the amount when the relay
    // sends its time. unsigned and signed name verdicts that accept a hello, so they leave the
    // status alone.
    const std::vector<Case> cases = {
        {"clockSkew", 95, with(clock, " (95 s ahead)")},
        {"clockSkew", -400, with(clock, " (400 s behind)")},
        {"clockSkew", std::nullopt, with(clock, "")},
        {"malformed", std::nullopt, with(registration, "malformed")},
        {"roomMismatch", std::nullopt, with(registration, "roomMismatch")},
        {"badSignature", std::nullopt, with(registration, "badSignature")},
        {"unsigned", std::nullopt, std::nullopt},
        {"signed", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        SessionWorld world;
        world.start();
        world.settle();
        const std::string before = world.status();
        Json event{{"event", "error"}, {"code", c.code}, {"message", "hello refused"}};
        // The sign is seen from the Mac: 95 puts the relay's time 95 s before the host's, so the
        // text says the Mac is ahead; -400 puts it 400 s later and the Mac is behind. Without a
        // value the field is left out and so is the amount.
        if (c.relayBehind) event["now"] = static_cast<int64_t>(unixSeconds(world.scheduler->now())) - *c.relayBehind;
        world.fakeRelay->last()->event(event);
        world.settle();
        EXPECT_EQ(world.status(), c.status.value_or(before));
        // The log's sanitiser hides every "code=" value.
        const bool rejection = c.code != "unsigned" && c.code != "signed";
        EXPECT_EQ(world.logCount("[relay] hello rejected code=<redacted> message=hello refused"), rejection ? 1u : 0u);
        // Then the registration fails and is retried after its backoff; an
        // error naming an accepted verdict is an ordinary relay error.
        EXPECT_EQ(world.logCount(rejection ? "[relay] registration failed error=relay rejected hello: " + c.code
                                           : "[relay] registration failed error=relay: hello refused"),
                  1u);
        EXPECT_TRUE(world.controller->relayRegistration().reRegisterPending());
    }
}

TEST(HostRelayRegistration, AJoiningDeckIsPromotedAndARelayDeckOfAnotherRevisionIsFollowedByANewRegistration) {
    SessionWorld world;
    world.start();
    world.settle();
    auto deck = SessionDeck::relay(world);
    ASSERT_TRUE(world.pump([&] { return world.controller->activeChannel() != nullptr; }));
    EXPECT_TRUE(world.controller->snapshot()->relayOnline);
    EXPECT_TRUE(world.controller->sessionSlots().activeIsRelay());
    // The next deck finds the host in the room 0.1 s later, whatever this one does.
    EXPECT_FALSE(world.controller->relayRegistration().channel());
    EXPECT_TRUE(world.controller->relayRegistration().reRegisterPending());
    EXPECT_EQ(world.status(), "An iPad is connecting over the internet\u2026");
    EXPECT_EQ(world.logCount("[relay] peer joined registered room"), 1u);
    EXPECT_EQ(world.logCount("[session] connection activated route=relay generation=1"), 1u);

    const double rejectedAt = world.scheduler->uptime();
    // A Hello with 14 is still answered with a HelloAck before the connection ends; the other
    // cases here send 15.
    deck->hello(14, "Old iPad");
    ASSERT_TRUE(world.pump([&] { return deck->helloAck.has_value(); }));
    ASSERT_TRUE(world.pump([&] { return world.controller->activeChannel() == nullptr; }));
    EXPECT_TRUE(world.fakeRelay->sockets.front()->closed);
    // The registration for the next deck opened meanwhile, and stays the only one.
    world.advance(0.31);
    // These are the first socket, now closed, and the registration armed when the deck joined. The
    // rejection must not open a third.
    ASSERT_EQ(world.fakeRelay->sockets.size(), 2u);
    EXPECT_LE(world.fakeRelay->openedAt.back() - rejectedAt, 0.3 + 1e-9);
    EXPECT_TRUE(world.controller->relayRegistration().channel());
}

TEST(HostRelayRegistration, ARelaySessionPairsByCodeAndItsDatagramLaneAttachesAndDetaches) {
    SessionWorld world;
    world.start();
    world.settle();
    auto deck = SessionDeck::relay(world);
    ASSERT_TRUE(world.pump([&] { return world.controller->activeChannel() != nullptr; }));
    deck->hello(15, "Far iPad", ClientCapabilities::highFrameRate.rawValue);
    ASSERT_TRUE(world.pump([&] { return deck->helloAck.has_value(); }));
    EXPECT_EQ(deck->helloAck->maxFPS, 30);
    EXPECT_TRUE(world.pump([&] {
        return world.status() == "Pairing over internet with Far iPad \u2014 enter code " + world.code() + " on the iPad";
    })) << world.status();
    deck->pair(PairingCrypto::normalizePairingCode(world.code()));
    ASSERT_TRUE(world.pump([&] { return world.controller->snapshot()->connectedDevice == "Far iPad"; }));
    ASSERT_TRUE(deck->sessionKey.has_value());
    // Full-size messages are let through once the session is sealed.
    EXPECT_EQ(world.fakeRelay->sockets.front()->maximumMessageSize, RelayTransport::maximumMessageSize);
    // A fresh registration opens 0.1 s after the session began.
    EXPECT_EQ(world.fakeRelay->sockets.size(), 1u);
    world.advance(0.11);
    EXPECT_EQ(world.fakeRelay->sockets.size(), 2u);

    // The lane is bound to the session's token and aims at the relay's datagram port.
    ASSERT_EQ(world.fakeRelay->lanes.size(), 1u);
    // The token is derived from the session key, so the deck's own key gives the same value and
    // the lane is tied to this session.
    EXPECT_EQ(world.fakeRelay->laneTokens.front(), PairingCrypto::udpBindToken(*deck->sessionKey));
    const auto lane = world.controller->relayRegistration().lane();
    ASSERT_EQ(lane, world.fakeRelay->lanes.front());
    const auto transport = world.controller->sessionSlots().activeConnection().relayTransport;
    const uint64_t g = world.controller->relayRegistration().laneGeneration();
    EXPECT_EQ(world.logCount("[udp] relay UDP lane starting generation=" + std::to_string(g)), 1u);
    EXPECT_FALSE(transport->supportsDatagrams());

    // Stands for video being sent, so that losing the lane has a stream to repair. The call list
    // is cleared next to make the keyframe count below start from here.
    world.services->streaming->videoSender = true;
    world.calls->clear();
    // The callback runs on the lane's own queue and not on the test's thread, and the lambda holds
    // the lane so that it lives until the task has run.
    lane->queue()->async([lane] { lane->onReady(); });
    world.settle();
    EXPECT_TRUE(transport->supportsDatagrams());
    EXPECT_EQ(world.logCount("[udp] relay UDP lane ready generation=" + std::to_string(g)), 1u);

    lane->queue()->async([lane] { lane->onLost(); });
    world.settle();
    EXPECT_FALSE(transport->supportsDatagrams());
    EXPECT_EQ(world.logCount("[udp] relay UDP lane lost generation=" + std::to_string(g) +
                             "; video falls back to WebSocket"),
              1u);
    // Video sent over the lost lane may not have arrived, so the fall back to WebSocket asks for a
    // keyframe, once.
    EXPECT_EQ(world.calls->count("streaming.requestKeyframeIfStreaming sender"), 1u);

    // Usable again: attached again; the lane is never stopped for being lost.
    lane->queue()->async([lane] { lane->onReady(); });
    world.settle();
    EXPECT_TRUE(transport->supportsDatagrams());
}

TEST(HostRelayRegistration, TheLaneOfAReplacedSessionIsNotAttached) {
    SessionWorld world;
    world.start();
    world.settle();
    auto first = SessionDeck::relay(world);
    ASSERT_TRUE(world.pump([&] { return world.controller->activeChannel() != nullptr; }));
    first->hello(15, "First");
    ASSERT_TRUE(world.pump([&] { return world.controller->pairingInProgress(); }));
    first->pair(PairingCrypto::normalizePairingCode(world.code()));
    ASSERT_TRUE(world.pump([&] { return world.controller->snapshot()->connectedDevice == "First"; }));
    // Opens the registration that the second relay deck needs; it is due 0.1 s after the first one
    // joined.
    world.advance(0.11);
    const auto oldLane = world.controller->relayRegistration().lane();
    ASSERT_TRUE(oldLane);
    // Taken out while the lane is current, so the late call below can be made whatever the lane
    // holds by then.
    const auto oldReady = oldLane->onReady.get();

    // The first deck goes quiet; a second relay deck takes over at once.
    world.advance(7);
    auto second = SessionDeck::relay(world);
    ASSERT_TRUE(world.pump([&] { return world.controller->pendingChannel() != nullptr; }));
    second->hello(15, "Second");
    ASSERT_TRUE(world.pump([&] { return second->helloAck.has_value(); }));
    EXPECT_TRUE(world.pump([&] {
        return world.status() == "Second is pairing over the internet to take over from First\u2026";
    })) << world.status();
    second->pair(PairingCrypto::normalizePairingCode(world.code()));
    ASSERT_TRUE(world.pump([&] { return world.controller->snapshot()->connectedDevice == "Second"; }));
    const auto transport = world.controller->sessionSlots().activeConnection().relayTransport;
    ASSERT_TRUE(transport);
    // The second session must have a lane of its own, otherwise the late callback would rightly
    // attach.
    ASSERT_NE(world.controller->relayRegistration().lane(), oldLane);

    // A ready signal from the old lane that arrives after the takeover. It must be ignored:
    // attaching would tie the second deck's session to a lane bound to the first deck's token.
    oldLane->queue()->async([oldReady] { (*oldReady)(); });
    world.settle();
    EXPECT_FALSE(transport->supportsDatagrams());
    EXPECT_EQ(world.logCount("relay UDP lane ready"), 0u);
}

TEST(HostRelayRegistration, ARegistrationIsOpenForTheNextDeckWhateverTheCandidatesDo) {
    SessionWorld world;
    world.start();
    world.settle();
    // A LAN deck holds the active slot, so the relay deck that follows becomes a pending candidate
    // and not the session.
    auto alpha = SessionDeck::lan(world);
    ASSERT_TRUE(world.pump([&] { return alpha->ready() && world.controller->activeChannel(); }));
    alpha->hello(15, "Alpha");
    ASSERT_TRUE(world.pump([&] { return world.controller->pairingInProgress(); }));

    // A relay deck joins and waits as the pending candidate: the next
    // registration opens 0.1 s after it joined.
    auto far = SessionDeck::relay(world);
    ASSERT_TRUE(world.pump([&] { return world.controller->pendingChannel() != nullptr; }));
    world.advance(HostRelayRegistration::reRegisterAfterJoin + 0.01);
    EXPECT_EQ(world.fakeRelay->sockets.size(), 2u);
    EXPECT_TRUE(world.controller->relayRegistration().channel());

    // A LAN deck comes: the silent relay candidate steps aside to wait for its
    // Hello; the registration stays open all along.
    auto near = SessionDeck::lan(world);
    ASSERT_TRUE(world.pump([&] { return near->ready(); }));
    world.settle();
    EXPECT_FALSE(world.fakeRelay->sockets.front()->closed);
    EXPECT_TRUE(world.controller->pendingChannel());
    near.reset();
    world.advance(5);
    // Still the same two sockets after 5 s: neither the new LAN deck nor its leaving made the host
    // close the registration and open another.
    EXPECT_EQ(world.fakeRelay->sockets.size(), 2u);
    EXPECT_TRUE(world.controller->relayRegistration().channel());
}

}  // namespace
}  // namespace tavelo
