// The session slots on their own, on the virtual scheduler: the time limits of
// the active and the pending connection and the silence that marks a stale
// session.
#include <gtest/gtest.h>

#include "base/runtime/VirtualScheduler.h"
#include "core/secure/PairingCrypto.h"
#include "core/wire/Framing.h"
#include "host/session/HostSessionSlots.h"
#include "support/FakeTransport.h"

namespace tavelo {
namespace {

// Keeps the message text in order and drops the category, so a test can look at the last line that
// was logged.
struct NullSink : platform::DiagnosticSink {
    void record(std::string_view, std::string_view message) override { lines.emplace_back(message); }
    std::vector<std::string> lines;
};

// The slots with hooks that only write down which limit ran out and for which generation. Nothing
// here reacts to a timeout, so a connection stays in its slot after its limit has fired. The hooks
// capture this, so an instance must stay where it was constructed.
struct SlotsAlone {
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<NullSink> log = std::make_shared<NullSink>();
    std::vector<std::string> events;
    std::shared_ptr<HostSessionSlots> slots;

    SlotsAlone() {
        HostSessionSlots::Hooks hooks;
        hooks.helloTimedOut = [this](uint64_t g) { events.push_back("hello " + std::to_string(g)); };
        hooks.pairingTimedOut = [this](uint64_t g) { events.push_back("pairing " + std::to_string(g)); };
        hooks.pendingTimedOut = [this] { events.push_back("pending"); };
        slots = HostSessionSlots::create(scheduler, log, nullptr, std::move(hooks));
    }
    // Pass a transport of your own when the test has to count its stops afterwards; without one
    // the channel gets a new fake.
    std::shared_ptr<MessageChannel> channel(std::shared_ptr<test::FakeTransport> transport = nullptr) {
        if (!transport) transport = std::make_shared<test::FakeTransport>();
        return MessageChannel::create(transport, *scheduler);
    }
    // A new active connection with its Hello time limit running.
    uint64_t activate() {
        // On new slots the first activation carries generation 1 and the next one 2; the expected
        // strings such as "hello 2" rely on this.
        const uint64_t generation = slots->nextGeneration();
        slots->activate({channel(), nullptr, nullptr, false});
        slots->armHelloTimeout(generation, slots->activeChannel());
        return generation;
    }
};

// The limit is armed with both a generation and a channel, and the cases change the slot halfway
// through it.
TEST(HostSessionSlotsAlone, TheHelloLimitEndsOnlyTheConnectionItWasArmedFor) {
    struct Case {
        const char* name;
        std::function<void(SlotsAlone&)> meanwhile;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"silent", [](SlotsAlone&) {}, {"hello 1"}},
        {"a newer connection took the slot", [](SlotsAlone& t) { t.activate(); }, {"hello 2"}},
        {"encrypted meanwhile",
         [](SlotsAlone& t) { t.slots->seal(std::make_shared<SessionCipher>(Bytes(32, 7), false)); },
         {}},
        {"cancelled by a teardown", [](SlotsAlone& t) { t.slots->cancelActiveTimeout(); }, {}},
    };
    for (const auto& c : cases) {
        // New slots for each case, so generations start again at 1 and no timer is left from the
        // case before.
        SlotsAlone t;
        t.activate();
        t.scheduler->advance(HostSessionSlots::helloTimeout / 2);
        c.meanwhile(t);
        // By now one and a half limits and a second have passed since the first arming, and one
        // limit and a second since a second arming made halfway. Both timers would be due, so a
        // lone "hello 2" shows that the first one did not fire for the newer connection.
        t.scheduler->advance(HostSessionSlots::helloTimeout + 1);
        EXPECT_EQ(t.events, c.expected) << c.name;
    }
}

TEST(HostSessionSlotsAlone, AHelloGivesThePairingNinetySecondsThenItsPairingIsDropped) {
    SlotsAlone t;
    const uint64_t generation = t.activate();
    t.scheduler->advance(1);
    // Armed one second into the Hello limit. The full helloTimeout that follows passes the old
    // deadline by a second, so a Hello timer still running would leave an event.
    t.slots->armPairingTimeout(generation, t.slots->activeChannel());
    t.scheduler->advance(HostSessionSlots::helloTimeout);
    EXPECT_TRUE(t.events.empty()) << "the Hello limit was replaced";
    // Together with the step before, this stops 0.1 s short of the pairing limit, at 89.9 s after
    // arming; the 0.2 s below then pass it, at 90.1 s.
    t.scheduler->advance(HostSessionSlots::activePairingTimeout - HostSessionSlots::helloTimeout - 0.1);
    EXPECT_TRUE(t.events.empty());
    t.scheduler->advance(0.2);
    EXPECT_EQ(t.events, (std::vector<std::string>{"pairing 1"}));
    EXPECT_EQ(t.log->lines.back(), "pairing not finished within 90s; closing generation=1");
}

TEST(HostSessionSlotsAlone, ThePendingLimitFollowsTheCandidateAndClearingStopsIt) {
    SlotsAlone t;
    auto transport = std::make_shared<test::FakeTransport>();
    // The last field marks the connection as one that came through the relay; clearPending gives
    // it back as its result further down.
    t.slots->beginPending({t.channel(transport), nullptr, nullptr, true});
    Hello hello;
    hello.clientName = "Studio iPad";
    t.slots->notePendingHello(hello);
    t.slots->armPendingTimeout(HostSessionSlots::pendingAdmissionTimeout, t.slots->pendingChannel());
    t.scheduler->advance(HostSessionSlots::pendingAdmissionTimeout + 0.1);
    EXPECT_EQ(t.events, (std::vector<std::string>{"pending"}));

    // Cleared before its limit: nothing fires, the channel stops once and the slot is empty.
    t.events.clear();
    // The hook only recorded the first timeout, so the candidate is still in place and its limit
    // can be armed again.
    t.slots->armPendingTimeout(HostSessionSlots::pendingAdmissionTimeout, t.slots->pendingChannel());
    EXPECT_TRUE(t.slots->clearPending(true)) << "it came through the relay";
    EXPECT_EQ(transport->stops, 1);
    EXPECT_FALSE(t.slots->pendingChannel());
    EXPECT_FALSE(t.slots->pendingHello());
    EXPECT_EQ(t.slots->pendingClientName(), HostSessionSlots::defaultDeckName);
    // The slot is already empty, so a second clear reports false and must not stop the transport
    // again; the count of stops is checked once more at the end.
    EXPECT_FALSE(t.slots->clearPending(true));
    t.scheduler->advance(HostSessionSlots::pendingAdmissionTimeout + 1);
    EXPECT_TRUE(t.events.empty());
    EXPECT_EQ(transport->stops, 1);
}

// A connection without a Hello does not hold the place, and one with a Hello does. An offered
// pairing holds it until the deck has been silent for idlePendingGrace, and a pairing frame from
// the deck keeps it held beyond that.
TEST(HostSessionSlotsAlone, ADeckInLineMayTakeThePendingPlaceOnlyWhenItIsOpenOrItsDeckStayedSilent) {
    using Place = HostSessionSlots::PendingPlace;
    // Makes a new state machine on each call, because beginPendingPairing takes it over through
    // the unique_ptr.
    auto pairing = [] {
        return std::make_unique<PairingStateMachine>(PairingRole::responder, PairMode::pin, "123456",
                                                     PairingCrypto::pairingSalt(), IdentityKey::generate());
    };
    struct Case {
        const char* name;
        std::function<void(SlotsAlone&)> steps;
        Place expected;
    };
    const std::vector<Case> cases = {
        {"empty", [](SlotsAlone&) {}, Place::open},
        {"a connection that said nothing",
         [](SlotsAlone& t) { t.slots->beginPending({t.channel(), nullptr, nullptr, false}); }, Place::open},
        {"a deck that said Hello",
         [](SlotsAlone& t) {
             t.slots->beginPending({t.channel(), nullptr, nullptr, true});
             t.slots->notePendingHello(Hello{});
         },
         Place::taken},
        {"offered pairing a moment ago",
         [&](SlotsAlone& t) {
             t.slots->beginPending({t.channel(), nullptr, nullptr, false});
             t.slots->notePendingHello(Hello{});
             t.slots->beginPendingPairing(pairing());
             // 0.1 s before the grace ends the place is still taken, while the next case waits
             // exactly the grace and gives way: the limit itself already counts as silent.
             t.scheduler->advance(HostSessionSlots::idlePendingGrace - 0.1);
         },
         Place::taken},
        {"offered pairing and silent since",
         [&](SlotsAlone& t) {
             t.slots->beginPending({t.channel(), nullptr, nullptr, false});
             t.slots->notePendingHello(Hello{});
             t.slots->beginPendingPairing(pairing());
             t.scheduler->advance(HostSessionSlots::idlePendingGrace);
         },
         Place::givesWay},
        {"pairing underway",
         [&](SlotsAlone& t) {
             t.slots->beginPending({t.channel(), nullptr, nullptr, false});
             t.slots->notePendingHello(Hello{});
             t.slots->beginPendingPairing(pairing());
             // Three arbitrary bytes are enough: that a pairing frame came in is what counts, so
             // the place is still taken ten graces later.
             Bytes junk{1, 2, 3};
             ByteReader reader(junk);
             t.slots->pendingPairingReceive(FrameHeader{ChannelID::control, MessageType::pairBegin, 0}, reader);
             t.scheduler->advance(HostSessionSlots::idlePendingGrace * 10);
         },
         Place::taken},
        {"cleared again",
         [&](SlotsAlone& t) {
             t.slots->beginPending({t.channel(), nullptr, nullptr, false});
             t.slots->notePendingHello(Hello{});
             // Clearing also forgets the Hello; otherwise the place would still count as taken.
             t.slots->clearPending(true);
         },
         Place::open},
    };
    for (const auto& c : cases) {
        SlotsAlone t;
        c.steps(t);
        EXPECT_EQ(t.slots->pendingPlaceForDeckInLine(), c.expected) << c.name;
    }
}

TEST(HostSessionSlotsAlone, ASessionIsStaleAfterSixSilentSecondsOfUptimeOrOfWallClock) {
    SlotsAlone t;
    t.activate();
    t.slots->noteInbound();
    EXPECT_FALSE(t.slots->looksStale(false)) << "no deck connected";
    // Half a second short of the limit, and with the next step half a second past it. Wall clock
    // and uptime move together here.
    t.scheduler->advance(HostSessionSlots::staleSessionSeconds - 0.5);
    EXPECT_FALSE(t.slots->looksStale(true));
    t.scheduler->advance(1);
    EXPECT_TRUE(t.slots->looksStale(true));
    // Starts the silence again on both clocks, so the last result below comes from the wall clock
    // alone.
    t.slots->noteInbound();
    EXPECT_FALSE(t.slots->looksStale(true));
    // The machine slept: uptime stood still, the wall clock did not.
    t.scheduler->advanceWallClock(HostSessionSlots::staleSessionSeconds + 1);
    EXPECT_TRUE(t.slots->looksStale(true));
}

}  // namespace
}  // namespace tavelo
