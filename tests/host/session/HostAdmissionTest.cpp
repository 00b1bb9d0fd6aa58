// Admission on its own, on the virtual scheduler, with recording hooks in place
// of the handshake and the session's services: which place a connection
// takes, the waiting line, the queued teardown and its order, the takeover and
// the time limits that end a connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/runtime/VirtualScheduler.h"
#include "core/wire/Framing.h"
#include "host/session/HostAdmission.h"
#include "support/FakeTransport.h"

namespace tavelo {
namespace {

// Keeps the message alone and drops the first argument, so the expectations below match a line's
// text without its category. The fixture hands out two of these, which lets a test see in which of
// the two logs a line landed.
struct LineSink : platform::DiagnosticSink {
    void record(std::string_view, std::string_view message) override { lines.emplace_back(message); }
    std::vector<std::string> lines;
};

// A LAN socket from `host` whose peer has sent bytes when `hasSent`.
struct FakeTcpConnection : TcpConnection {
    // In the initializer the inner `host` is the parameter, which hides the member of the same
    // name.
    explicit FakeTcpConnection(std::string host) : host(std::move(host)) {}
    // The handlers are thrown away, and start, receive and send do nothing. No state change,
    // received byte or completion ever comes out of this socket, so a test steers it through
    // `host` and `hasSent` and reads the result from `cancels`.
    void setStateHandler(StateHandler) override {}
    void setViabilityHandler(std::function<void(bool)>) override {}
    void start(std::shared_ptr<SerialQueue>) override {}
    void receive(size_t, size_t, ReceiveCompletion) override {}
    void send(Bytes, SendCompletion) override {}
    // Counted, not flagged, so that a test can tell one close from a repeated one.
    void cancel() override { ++cancels; }
    std::optional<std::string> remoteHost() const override { return host; }
    std::optional<uint16_t> remotePort() const override { return 50000; }
    platform::InterfaceKind interfaceKind() const override { return platform::InterfaceKind::wired; }
    int nativeHandle() const override { return -1; }
    bool peerHasSent() const override { return hasSent; }
    std::string host;
    bool hasSent = false;
    int cancels = 0;
};

// A peer as the tests hold it. Both members are shared pointers, so a copy of a Deck still refers
// to the transport and channel the admission was given. `channel` stays null until relayDeck fills
// it.
struct Deck {
    std::shared_ptr<test::FakeTransport> transport = std::make_shared<test::FakeTransport>();
    std::shared_ptr<MessageChannel> channel;
    // Feeds a control frame into the transport's receive callback as if the peer had sent it, with
    // no flags and an empty body. The body can be empty even for a Hello because the recording
    // hooks read only the header. Run the scheduler afterwards: the hooks that record a frame are
    // reached through queued work.
    void say(MessageType type) {
        transport->onReliable(Framing::encodeReliableRaw(ChannelID::control, type, 0, ByteView{}));
    }
};

struct AdmissionAlone : ::testing::Test {
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<LineSink> log = std::make_shared<LineSink>();
    std::shared_ptr<LineSink> preAuthLog = std::make_shared<LineSink>();
    std::vector<std::string> events;  // the hooks called, in order
    // The status texts in order. Tests read back(), so at least one must have been set by then.
    std::vector<std::string> statuses;
    // What the connectedDevice hook answers at the moment it is asked. Nothing but a test changes
    // it: ending a session does not clear it.
    std::optional<std::string> connected;
    // Declared last, so the fixture releases it before the lists its hooks write to.
    std::shared_ptr<HostAdmission> admission;

    // Builds a fresh admission with empty places, whose generations start at 1 again. The tests
    // that loop over cases call it once more for each case. The scheduler, the two logs, `events`,
    // `statuses` and `connected` carry over from one call to the next, so a case that counts log
    // lines replaces the logs before calling this.
    void SetUp() override {
        HostAdmission::Hooks hooks;
        hooks.started = [] { return true; };
        hooks.connectedDevice = [this] { return connected; };
        hooks.setStatus = [this](std::string text) { statuses.push_back(std::move(text)); };
        // Answers false for every frame; the requests the tests send then show up in activeFrame
        // on the main queue.
        hooks.activeFrameOffMain = [](const FrameHeader&, ByteReader&, uint64_t,
                                      const std::shared_ptr<MessageChannel>&) { return false; };
        // Records the type's number and the generation, not the body: a frame of type N in
        // generation 1 reads "active frame N g1".
        hooks.activeFrame = [this](const FrameHeader& header, ByteReader&, uint64_t generation,
                                   const std::shared_ptr<MessageChannel>&) {
            events.push_back("active frame " + std::to_string(static_cast<int>(header.type)) + " g" +
                             std::to_string(generation));
        };
        // The number recorded here is the one passed with the pending frame. It is not
        // slots().generation(), which stays at the active deck's value while another deck is only
        // pending.
        hooks.pendingFrame = [this](const FrameHeader& header, ByteReader&, uint64_t generation,
                                    const std::shared_ptr<MessageChannel>&) {
            events.push_back("pending frame " + std::to_string(static_cast<int>(header.type)) + " g" +
                             std::to_string(generation));
        };
        hooks.activating = [this](uint64_t generation) {
            events.push_back("activating " + std::to_string(generation));
        };
        hooks.activeChannelChanged = [this] { events.push_back("channel changed"); };
        hooks.sessionBegins = [this](const std::shared_ptr<MessageChannel>&, uint64_t generation) {
            events.push_back("begins " + std::to_string(generation));
        };
        // Any teardown other than `end` reads as "replace". The hooks take a copy of this lambda
        // because it is gone once SetUp returns.
        auto name = [](HostAdmission::Teardown t) { return t == HostAdmission::Teardown::end ? "end" : "replace"; };
        hooks.ending = [this, name](HostAdmission::Teardown t) { events.push_back(std::string("ending ") + name(t)); };
        hooks.ended = [this, name](HostAdmission::Teardown t) { events.push_back(std::string("ended ") + name(t)); };
        hooks.relayCandidateDisplaced = [this] { events.push_back("relay displaced"); };
        hooks.relayCandidateLeft = [this](bool relay) { events.push_back(relay ? "relay left" : "LAN left"); };
        // The seed is fixed, so random choices come out the same on every run.
        admission = HostAdmission::create(scheduler, std::make_shared<SeededRandomSource>(7), log, preAuthLog, nullptr, std::move(hooks));
    }

    // Refers to the slots of the current admission; do not keep the reference across another
    // SetUp.
    HostSessionSlots& slots() { return *admission->slots(); }

    // Joins a deck through the relay. The channel is started before it is handed over, and the
    // scheduler is run until idle so that the place the deck got can be checked as soon as this
    // returns.
    Deck relayDeck() {
        Deck deck;
        deck.channel = MessageChannel::create(deck.transport, *scheduler);
        deck.channel->start();
        admission->relayPeerJoined(deck.channel, nullptr);
        scheduler->runUntilIdle();
        return deck;
    }
    // Returns what was recorded since the last call and leaves the list empty, so each expectation
    // covers one step and an unexpected extra event fails it.
    std::vector<std::string> takeEvents() { return std::exchange(events, {}); }
    static std::string hello() { return std::to_string(static_cast<int>(MessageType::hello)); }
};

// Three relay decks in turn: alpha finds the host empty and becomes active, beta finds the active
// place taken and becomes pending, and gamma arrives once beta's grace has run out without a word
// from it.
TEST_F(AdmissionAlone, TheFirstDeckIsActiveTheNextPendingAndANewerOneDisplacesASilentRelayCandidate) {
    auto alpha = relayDeck();
    EXPECT_EQ(slots().activeChannel(), alpha.channel);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"activating 1", "channel changed"}));
    EXPECT_EQ(statuses.back(), "An iPad is connecting over the internet\u2026");
    alpha.say(MessageType::hello);
    scheduler->runUntilIdle();
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"active frame " + hello() + " g1"}));

    // Set before beta joins, because the status text for a second deck names whichever device the
    // hook reports at that time.
    connected = "Alpha";
    auto beta = relayDeck();
    EXPECT_EQ(slots().pendingChannel(), beta.channel);
    EXPECT_EQ(statuses.back(), "Another device is asking to connect; keeping Alpha connected.");
    EXPECT_EQ(slots().generation(), 1u) << "only the active place starts a generation";

    // A relay deck that has just joined keeps the place for its Hello's grace.
    scheduler->advance(HostSessionSlots::helloGrace);
    auto gamma = relayDeck();
    EXPECT_EQ(slots().pendingChannel(), gamma.channel);
    EXPECT_EQ(beta.transport->stops, 1);
    // Being displaced is its own event: "relay left" is not reported as well. Beta's transport has
    // been stopped exactly once by now.
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"relay displaced"}));
    gamma.say(MessageType::hello);
    scheduler->runUntilIdle();
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"pending frame " + hello() + " g2"}));
    EXPECT_EQ(alpha.transport->stops, 0);
}

TEST_F(AdmissionAlone, ASilentLanCandidateStepsAsideOnlyForAConnectionFromAnotherAddress) {
    struct Case {
        const char* name;
        const char* newcomerHost;
        bool pendingHasSent;
        bool pendingStopped;
        bool newcomerPending;
        size_t waiting;
    };
    const Case cases[] = {
        {"same address, silent: replaced", "10.0.0.2", false, true, true, 0},
        {"other address, silent: set aside", "10.0.0.3", false, false, true, 1},
        {"other address, its Hello on the way: keeps its place", "10.0.0.3", true, false, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Fills the active place, so that the two LAN connections compete for the pending one
        // only.
        auto active = relayDeck();
        // Wraps the fake socket in the real transport, on a queue of the same virtual scheduler,
        // so runUntilIdle covers the transport's work too. It returns the transport because
        // admitLanConnection is given no channel; the places are compared by transport instead.
        auto lan = [&](std::shared_ptr<FakeTcpConnection> socket) {
            auto transport = std::make_shared<NWConnectionTransport>(socket, scheduler->makeQueue("lan"),
                                                                     NWConnectionTransport::defaultMaxReceive);
            admission->admitLanConnection(transport);
            scheduler->runUntilIdle();
            return transport;
        };
        auto pendingSocket = std::make_shared<FakeTcpConnection>("10.0.0.2");
        // Set before the socket is admitted, so the value is there whenever admission asks whether
        // the peer has sent.
        pendingSocket->hasSent = c.pendingHasSent;
        auto pending = lan(pendingSocket);
        ASSERT_EQ(slots().pendingConnection().transport, pending);
        auto newcomerSocket = std::make_shared<FakeTcpConnection>(c.newcomerHost);
        auto newcomer = lan(newcomerSocket);

        EXPECT_EQ(pendingSocket->cancels, c.pendingStopped ? 1 : 0);
        EXPECT_EQ(slots().pendingConnection().transport, c.newcomerPending ? newcomer : pending);
        EXPECT_EQ(admission->waitingConnections().count(), c.waiting);
        // In none of the three cases is the newcomer closed: it gets either the pending place or a
        // waiting one.
        EXPECT_EQ(newcomerSocket->cancels, 0);
        EXPECT_EQ(slots().activeChannel(), active.channel);
        // The scheduler outlives this case, so its admission is shut down before the next SetUp
        // puts another one on the same scheduler.
        admission->shutdown();
    }
}

TEST_F(AdmissionAlone, ADeckThatSaysHelloWhileThePendingDeckAsksWaitsInLineForThePlace) {
    auto alpha = relayDeck();
    auto beta = relayDeck();
    // The hooks only record, so nothing else would tell the slots about a Hello; the test does it
    // by hand.
    slots().notePendingHello(Hello{});  // the handshake has heard beta's Hello
    auto gamma = relayDeck();
    EXPECT_EQ(slots().pendingChannel(), beta.channel);
    EXPECT_TRUE(admission->waitingConnections().contains(gamma.channel));
    // Drops the events of the three joins, so that the empty list below speaks for gamma's Hello
    // alone.
    takeEvents();

    gamma.say(MessageType::hello);
    scheduler->runUntilIdle();
    EXPECT_TRUE(takeEvents().empty()) << "its Hello waits with it";

    // Beta's pairing failed: the place is free and gamma's Hello is heard now.
    admission->clearPendingSession(true, true);
    // Checked before the scheduler runs: clearing the pending place stops its transport at once,
    // while the promotion of gamma is seen only after the queue has run.
    EXPECT_EQ(beta.transport->stops, 1);
    scheduler->runUntilIdle();
    EXPECT_EQ(slots().pendingChannel(), gamma.channel);
    EXPECT_EQ(admission->waitingConnections().count(), 0u);
    // Beta's departure is reported first, then the Hello gamma sent while waiting is delivered to
    // the pending handler, as if it had just arrived. A deck need not say Hello again after it
    // moves up.
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"relay left", "pending frame " + hello() + " g2"}));
    EXPECT_EQ(alpha.transport->stops, 0);
}

// With `retire` false the transport is stopped during the teardown. With `retire` true it stays
// open while its backlog is not zero, and the channel is counted among the retired ones until
// then.
TEST_F(AdmissionAlone, EndingIsQueuedSkipsAnOutdatedGenerationAndLetsTheConnectionGoBetweenTheServices) {
    struct Case {
        const char* name;
        bool retire;
        int stopsAtOnce;
    };
    for (const Case& c : {Case{"stopped", false, 1}, Case{"retired, closed once its answers are sent", true, 0}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto alpha = relayDeck();
        alpha.transport->backlog = 1;  // an answer still on its way
        takeEvents();
        // Generation 0 is not the current one, so this call has no effect; the next, for
        // generation 1, does the work. Had both counted, the events below would show two endings.
        admission->endSession(0, c.retire);
        admission->endSession(1, c.retire);
        EXPECT_TRUE(events.empty()) << "queued, also on the main thread";
        scheduler->runUntilIdle();

        // "channel changed" falls between "ending" and "ended": the active place is given up after
        // the first hook and before the second.
        EXPECT_EQ(takeEvents(), (std::vector<std::string>{"ending end", "channel changed", "ended end"}));
        EXPECT_FALSE(slots().activeChannel());
        EXPECT_FALSE(slots().activeIsRelay());
        EXPECT_EQ(alpha.transport->stops, c.stopsAtOnce);
        EXPECT_EQ(admission->retiredChannels().count(), c.retire ? 1u : 0u);
        // No cipher was sealed, so the line goes to the pre-authentication log. The sealed session
        // in the beginSession test below ends in the other log.
        EXPECT_EQ(preAuthLog->lines.back(), "session ended generation=1") << "never authenticated";
        alpha.transport->backlog = 0;
        // The next drain check finds the backlog at 0 and closes the retired channel. The channel
        // stopped at once stays at its one stop, so both cases end with a count of 1.
        scheduler->advance(HostRetiredChannels::drainCheckInterval);
        EXPECT_EQ(alpha.transport->stops, 1);
        EXPECT_EQ(admission->retiredChannels().count(), 0u);
    }
}

// A connection ends while the deck's requests still wait on the main thread,
// and its end is reported again and again: by the transport for every write
// that fails once the peer has gone, or by the channel for frame after frame
// that does not open. The session ends once, whatever else asks for its end
// meanwhile; no request that waited is served; the next deck is served at once
// and its own session can end in turn.
TEST_F(AdmissionAlone, ASessionEndsOnceAndItsWaitingRequestsAreDroppedWhenItsConnectionFails) {
    const Bytes key(SessionCipher::keyBytes, 7);
    // Without the generation, which is added where it is compared: " g1" for alpha, " g2" for
    // beta.
    const std::string request = "active frame " + std::to_string(static_cast<int>(MessageType::requestRunningApps));
    for (const bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "the peer closed: each failed write reports" : "sealed frames that do not open");
        // New sinks before SetUp, since the admission is given the pointers there. The counts
        // below expect exactly one line, and lines left from the first pass would add to them.
        log = std::make_shared<LineSink>();
        preAuthLog = std::make_shared<LineSink>();
        SetUp();
        auto alpha = relayDeck();
        // The deck's end of the shared key. The two ends are built with opposite flags; the host's
        // end is sealed into the slots below, in the pass with encrypted frames only.
        SessionCipher deck(key, true);
        if (!closed) slots().seal(std::make_shared<SessionCipher>(key, false));
        // One request the host could serve: plain in the first pass, sealed with the deck's cipher
        // in the second.
        auto ask = [&] {
            if (closed) {
                alpha.say(MessageType::requestRunningApps);
            } else {
                alpha.transport->onReliable(Framing::encodeReliableRaw(
                    ChannelID::control, MessageType::requestRunningApps, FrameFlags::encrypted,
                    deck.seal({}, SessionCipher::Stream::reliable)));
            }
        };
        // One report of a broken connection: a failed transport state in the first pass, and in
        // the second a frame marked encrypted whose 64 filler bytes were not sealed by the deck's
        // cipher.
        auto fail = [&] {
            if (closed) {
                alpha.transport->report(TransportState::failed("send failed: Broken pipe"));
            } else {
                alpha.transport->onReliable(Framing::encodeReliableRaw(
                    ChannelID::control, MessageType::requestRunningApps, FrameFlags::encrypted, Bytes(64, 1)));
            }
        };
        // Shows that a request made this way is served while the connection is good, so its
        // absence from the later events means it was dropped.
        ask();
        scheduler->runUntilIdle();
        EXPECT_EQ(takeEvents(), (std::vector<std::string>{"activating 1", "channel changed", request + " g1"}));

        fail();
        // Nothing runs on the main queue during the loop, so 1,000 requests and 1,001 failures,
        // counting the one before it, are waiting when the scheduler starts.
        for (int i = 0; i < 1000; ++i) {
            ask();
            fail();
        }
        if (closed) alpha.transport->report(TransportState::cancelled());
        admission->endSession(1, true);  // a time limit or a failed pairing, queued meanwhile
        // Names no generation, so unlike the call before it, it is not tied to generation 1. It
        // too must not end a session a second time.
        admission->endSession(std::nullopt, false);
        scheduler->runUntilIdle();
        // The whole list: one teardown, and no request event from the 1,000 that waited.
        EXPECT_EQ(takeEvents(), (std::vector<std::string>{"ending end", "channel changed", "ended end"}));
        // The first pass never seals and the second does, so the ending lines may be in either
        // log. Joining them lets one count serve both passes.
        std::vector<std::string> lines = preAuthLog->lines;
        lines.insert(lines.end(), log->lines.begin(), log->lines.end());
        auto count = [&](const std::string& prefix) {
            return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
        };
        EXPECT_EQ(count("channel failed generation=1 error="), 1);
        EXPECT_EQ(count("session ended generation=1"), 1);

        auto beta = relayDeck();
        EXPECT_EQ(slots().activeChannel(), beta.channel);
        // A plain request is served in the second pass as well, so the cipher of the ended session
        // does not carry over to the next deck.
        beta.say(MessageType::requestRunningApps);
        scheduler->runUntilIdle();
        EXPECT_EQ(takeEvents(), (std::vector<std::string>{"activating 2", "channel changed", request + " g2"}));
        // Ending once holds for each session, not for the admission: generation 2 must still be
        // able to end.
        beta.transport->report(TransportState::cancelled());
        scheduler->runUntilIdle();
        EXPECT_EQ(takeEvents(), (std::vector<std::string>{"ending end", "channel changed", "ended end"}));
        EXPECT_FALSE(slots().activeChannel());
    }
}

// beginSession is tried three times: without a cipher, with one but behind a queued end, and with
// one on a session that is still there. Only the last reaches the hook.
TEST_F(AdmissionAlone, TheLiveSessionBeginsOnlyOnTheActiveChannelOfItsGenerationOnceSealed) {
    auto alpha = relayDeck();
    takeEvents();
    admission->beginSession();
    scheduler->runUntilIdle();
    EXPECT_TRUE(takeEvents().empty()) << "no cipher yet";

    const Bytes key(SessionCipher::keyBytes, 7);
    slots().seal(std::make_shared<SessionCipher>(key, false));
    // Queued ahead of the start. By the time the start runs, generation 1 has ended, so the cipher
    // sealed above is not enough to begin it.
    admission->endSession(std::nullopt, false);  // the session moves on before the start runs
    admission->beginSession();
    scheduler->runUntilIdle();
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"ending end", "channel changed", "ended end"}));
    EXPECT_EQ(log->lines.back(), "session ended generation=1") << "an authenticated session's line";

    // The second deck is generation 2 and needs a cipher of its own before its session can begin.
    auto beta = relayDeck();
    slots().seal(std::make_shared<SessionCipher>(key, false));
    takeEvents();
    admission->beginSession();
    scheduler->runUntilIdle();
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"begins 2"}));
}

TEST_F(AdmissionAlone, TakeoverReplacesTheSessionWithThePendingConnectionUnderANewGeneration) {
    auto alpha = relayDeck();
    auto beta = relayDeck();
    takeEvents();
    // A copy, because the takeover empties the pending place this was read from.
    const HostSessionSlots::Connection connection = slots().pendingConnection();
    admission->takeOver(connection, "Beta is taking over\u2026");
    scheduler->runUntilIdle();

    // The old session is torn down completely before generation 2 is activated. "channel changed"
    // comes once, at the end, where an ordinary end puts it between "ending" and "ended": there is
    // no moment reported with the active place empty.
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"ending replace", "ended replace", "activating 2",
                                                      "channel changed"}));
    EXPECT_EQ(alpha.transport->stops, 1);
    EXPECT_EQ(beta.transport->stops, 0) << "its channel keeps running";
    EXPECT_EQ(slots().activeChannel(), beta.channel);
    EXPECT_FALSE(slots().pendingChannel());
    EXPECT_EQ(statuses.back(), "Beta is taking over\u2026");
    beta.say(MessageType::hello);
    scheduler->runUntilIdle();
    // The same channel now reports to the active handler under generation 2, though it was started
    // and admitted as a pending one.
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"active frame " + hello() + " g2"}));
}

// A connection reports its end once, to the handler it has at that moment. A
// deck that closes just as it changes places (its pairing completes and it
// takes the session over; it leaves the line for the active or the pending
// place) has told the place it left: the place it takes ends it all the same,
// and nothing is left showing a deck that is gone.
TEST_F(AdmissionAlone, AConnectionThatEndedWhileItChangedPlacesEndsInItsNewPlace) {
    const Bytes key(SessionCipher::keyBytes, 7);
    struct Case {
        const char* name;
        // Alpha is live, Beta pending and asking, Gamma in line with its
        // Hello; the step makes `moving` end and change places.
        std::function<Deck&(AdmissionAlone&, Deck& beta, Deck& gamma)> step;
        // Chooses the checks at the end: an active place left empty, or alpha still in it.
        bool becomesActive;
    };
    const Case cases[] = {
        {"the pending deck takes over as its pairing completes",
         [&key](AdmissionAlone& t, Deck& beta, Deck&) -> Deck& {
             // Reported while beta is still pending, so the old place is the one told. The
             // takeover, the seal and the start that follow would otherwise give a live session to
             // a closed connection.
             beta.transport->report(TransportState::cancelled());  // its end waits on the main queue
             t.admission->takeOver(t.slots().pendingConnection(), "Beta is taking over\u2026");
             t.slots().seal(std::make_shared<SessionCipher>(key, false));
             t.admission->beginSession();
             return beta;
         },
         true},
        {"the deck in line takes the active place the ended session left",
         [](AdmissionAlone& t, Deck&, Deck& gamma) -> Deck& {
             // This queues the end, and the task below goes on the main queue behind it. Capturing
             // gamma by reference works because the loop body keeps the Deck alive while it runs
             // the scheduler.
             t.admission->endSession(1, false);
             // Gamma's end is reported after the end of Alpha's session has
             // run, so it reaches the main queue behind the admission of the
             // next deck in line.
             t.scheduler->mainQueue()->async([&gamma] { gamma.transport->report(TransportState::cancelled()); });
             return gamma;
         },
         true},
        {"the deck in line takes the pending place a failed pairing left",
         [](AdmissionAlone& t, Deck&, Deck& gamma) -> Deck& {
             // The place is freed first and gamma's end is reported straight after, before the
             // scheduler has run.
             t.admission->clearPendingSession(true, true);
             gamma.transport->report(TransportState::cancelled());
             return gamma;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log = std::make_shared<LineSink>();
        preAuthLog = std::make_shared<LineSink>();
        SetUp();
        auto alpha = relayDeck();
        connected = "Alpha";
        auto beta = relayDeck();
        // Makes beta a deck that is asking, so gamma has to wait in line instead of taking its
        // place.
        slots().notePendingHello(Hello{});
        auto gamma = relayDeck();
        gamma.say(MessageType::hello);
        scheduler->runUntilIdle();
        // The steps rely on gamma being in line with its Hello; without that they would test some
        // other change of place.
        ASSERT_TRUE(admission->waitingConnections().isInLine(gamma.channel));
        takeEvents();

        Deck& moving = c.step(*this, beta, gamma);
        scheduler->runUntilIdle();
        // Guards the checks below: they say something about a gone deck only if the step really
        // ended it. After that the deck must be in none of the active, pending and waiting places.
        ASSERT_TRUE(moving.channel->hasEnded());
        EXPECT_NE(slots().activeChannel(), moving.channel);
        EXPECT_NE(slots().pendingChannel(), moving.channel);
        EXPECT_FALSE(admission->waitingConnections().contains(moving.channel));
        const auto seen = takeEvents();
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "begins 2"), 0) << "no live session for a deck that is gone";
        if (c.becomesActive) {
            EXPECT_FALSE(slots().activeChannel());
            // Only the first case seals a cipher, so the line is looked for in both logs; exactly
            // one must have been written.
            std::vector<std::string> lines = preAuthLog->lines;
            lines.insert(lines.end(), log->lines.begin(), log->lines.end());
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.starts_with("channel ended before it became active"); }),
                      1);
        } else {
            EXPECT_EQ(slots().activeChannel(), alpha.channel);
            // The status no longer speaks of a device that asks to connect, since nobody does.
            EXPECT_EQ(statuses.back(), "Connected to Alpha");
        }
        admission->shutdown();
    }
}

// Neither deck says Hello. The active one ends at helloTimeout and the pending one at its own,
// later limit.
TEST_F(AdmissionAlone, TimeLimitsEndASilentActiveConnectionAndAPendingCandidate) {
    auto alpha = relayDeck();
    connected = "Alpha";
    auto beta = relayDeck();
    takeEvents();
    scheduler->advance(HostSessionSlots::helloTimeout);
    EXPECT_EQ(alpha.transport->stops, 1);
    // There is no "activating 2" here: the pending deck is not moved up when the active place
    // empties.
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"ending end", "channel changed", "ended end"}));
    EXPECT_EQ(slots().pendingChannel(), beta.channel) << "the pending candidate has its own limit";

    // The two advances add up to pendingAdmissionTimeout, counted from when both decks joined,
    // which needs that limit to be the longer one.
    scheduler->advance(HostSessionSlots::pendingAdmissionTimeout - HostSessionSlots::helloTimeout);
    EXPECT_EQ(beta.transport->stops, 1);
    EXPECT_FALSE(slots().pendingChannel());
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"relay left"}));
    // Names alpha although its session has ended, because `connected` is still what the test set
    // it to.
    EXPECT_EQ(statuses.back(), "Connected to Alpha");
}

// A LAN connection that held the active place and let its Hello's time pass
// gets its address refused: the next from it is closed before it takes any
// place; one from another address, or from the relay, is admitted.
TEST_F(AdmissionAlone, AnAddressWhoseConnectionHeldAPlaceWithoutProgressIsRefusedAWhile) {
    // Returns both ends of the connection: the socket, whose cancels show a close, and the
    // transport, by which the places are compared.
    auto lan = [&](const std::string& host) {
        auto socket = std::make_shared<FakeTcpConnection>(host);
        auto transport = std::make_shared<NWConnectionTransport>(socket, scheduler->makeQueue("lan"),
                                                                 NWConnectionTransport::defaultMaxReceive);
        admission->admitLanConnection(transport);
        scheduler->runUntilIdle();
        return std::make_pair(socket, transport);
    };
    auto [idleSocket, idle] = lan("10.0.0.2");
    ASSERT_EQ(slots().activeConnection().transport, idle);
    // The connection has sent nothing in all this time, so it is closed and its address starts
    // being refused.
    scheduler->advance(HostSessionSlots::helloTimeout);
    EXPECT_EQ(idleSocket->cancels, 1);
    EXPECT_FALSE(slots().activeChannel());

    auto [againSocket, again] = lan("10.0.0.2");
    EXPECT_EQ(againSocket->cancels, 1) << "refused";
    EXPECT_FALSE(slots().activeChannel());
    // The refusal is for the address, not for the host as a whole: this one goes straight to the
    // empty active place.
    auto [otherSocket, other] = lan("10.0.0.3");
    EXPECT_EQ(otherSocket->cancels, 0);
    EXPECT_EQ(slots().activeConnection().transport, other);
    // The refusal ends: the address is admitted again.
    scheduler->advance(HostWaitingConnections::refusalBase);
    auto [laterSocket, later] = lan("10.0.0.2");
    EXPECT_EQ(laterSocket->cancels, 0);
    EXPECT_EQ(slots().pendingConnection().transport, later);
}

}  // namespace
}  // namespace tavelo
