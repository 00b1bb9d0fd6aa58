// A second deck reaching a busy host over loopback: it is told the host is
// busy, may ask to take over, must pair, and replaces the first deck only once
// it has authenticated; the first deck is never disturbed by a candidate that
// fails, is refused or times out.
#include <gtest/gtest.h>

#include "tests/host/session/SessionWorld.h"

namespace tavelo {
namespace {

using test::SessionDeck;
using test::SessionWorld;

// The status while Alpha is connected and streaming. After a candidate has been refused or
// dropped, the tests expect the shorter "Connected to Alpha" instead.
constexpr const char* connectedAlpha = "Connected to Alpha \u00B7 stream 1920\u00D71080";

// Every status the controller showed, in order (a change signal fires before each store).
struct StatusHistory {
    // The callback captures this and the controller is held by reference, so the object must stay
    // in place and must not be used after the controller is gone. The test declares it after the
    // world for that reason of lifetime.
    explicit StatusHistory(HostController& c) : controller(c) {
        subscription = c.objectWillChange().connect([this] { note(controller.snapshot()->statusText); });
    }
    void note(const std::string& text) {
        // Just consecutive repeats are dropped; a status that comes back later is recorded again.
        if (seen.empty() || seen.back() != text) seen.push_back(text);
    }
    bool showed(const std::string& text) {
        // Because the signal fires before the store, the callback records the status that is about
        // to be replaced. The newest one would be missing from the list unless it is read here.
        note(controller.snapshot()->statusText);
        return std::find(seen.begin(), seen.end(), text) != seen.end();
    }
    HostController& controller;
    ChangeSignal::Subscription subscription;
    std::vector<std::string> seen;
};

// Alpha is paired and live over the LAN.
std::unique_ptr<SessionDeck> liveAlpha(SessionWorld& world) {
    // Each message waits for the controller state it depends on: an active channel before Hello,
    // pairing in progress before the PIN. The checks are EXPECT and not ASSERT because gtest's
    // ASSERT macros need a function that returns void.
    auto alpha = SessionDeck::lan(world);
    EXPECT_TRUE(world.pump([&] { return alpha->ready() && world.controller->activeChannel(); }));
    alpha->hello(15, "Alpha");
    EXPECT_TRUE(world.pump([&] { return world.controller->pairingInProgress(); }));
    alpha->pair(world.pin());
    EXPECT_TRUE(world.pump([&] { return world.status() == connectedAlpha; })) << world.status();
    return alpha;
}

// Beta connects while Alpha is live and has just sent a frame; it says Hello.
std::unique_ptr<SessionDeck> busyBeta(SessionWorld& world, SessionDeck& alpha, double alphaSilence) {
    // The heartbeat gives Alpha's silence a known start on the virtual clock. settle() has to come
    // before advance(), so that the frame is handled before the time passes; otherwise
    // alphaSilence would not measure the gap the caller asked for.
    alpha.channel->send(Heartbeat{1, 0});
    world.settle();
    world.advance(alphaSilence);
    auto beta = SessionDeck::lan(world);
    // Beta must show up as the pending channel, beside the active one, before it says Hello.
    EXPECT_TRUE(world.pump([&] { return beta->ready() && world.controller->pendingChannel(); }));
    EXPECT_TRUE(world.pump([&] { return world.status() == "Another device is asking to connect; keeping Alpha connected."; }))
        << world.status();
    beta->hello(15, "Beta");
    return beta;
}

TEST(HostTakeover, ABusyHostAsksFirstAndTheConfirmedDeckPairsThenReplacesTheFirst) {
    SessionWorld world;
    world.start();
    auto alpha = liveAlpha(world);
    const auto alphaChannel = world.controller->activeChannel();
    const uint64_t alphaGeneration = world.controller->sessionGeneration();
    // Created once Alpha is live, so the history covers the takeover and not Alpha's own pairing.
    StatusHistory history(*world.controller);

    auto beta = busyBeta(world, *alpha, 2.0);
    ASSERT_TRUE(world.pump([&] { return !beta->busy.empty(); }));
    EXPECT_EQ(beta->busy, (std::vector<SessionBusy>{{"Alpha", true}}));
    // Beta's Hello is held back: it gets the busy notice, and the acknowledgement comes after the
    // takeover is confirmed.
    EXPECT_FALSE(beta->helloAck.has_value());
    EXPECT_TRUE(world.pump([&] {
        return world.status() == "Beta wants to connect; waiting for confirmation before disconnecting Alpha.";
    })) << world.status();

    // A second Hello on the pending channel is ignored.
    beta->hello(15, "Gamma");
    // Nothing is expected to happen, so there is no condition to pump for; the queues are drained
    // first and then the counts are checked.
    world.settle();
    EXPECT_EQ(beta->busy.size(), 1u);
    EXPECT_FALSE(beta->helloAck.has_value());

    // This releases the Hello that was held. Beta does not send it again, yet the acknowledgement
    // now arrives.
    beta->channel->send(TakeoverSession{true});
    ASSERT_TRUE(world.pump([&] { return beta->helloAck.has_value(); }));
    EXPECT_EQ(beta->helloAck->protocolRevision, 15);
    EXPECT_TRUE(world.pump([&] { return world.status() == "Beta is pairing to take over from Alpha\u2026"; }))
        << world.status();
    // The log names Beta and not Gamma, which also shows that the ignored second Hello did not
    // change the candidate's name.
    EXPECT_EQ(world.logCount("[session] takeover requested by Beta; authenticating before switching"), 1u);
    // Alpha stays until Beta has paired.
    EXPECT_EQ(world.controller->activeChannel(), alphaChannel);
    EXPECT_FALSE(alpha->closed());

    beta->pair(world.pin());
    ASSERT_TRUE(world.pump([&] { return world.status() == "Connected to Beta \u00B7 stream 1920\u00D71080"; }))
        << world.status();
    EXPECT_TRUE(beta->sessionKey.has_value());
    EXPECT_NE(world.controller->activeChannel(), alphaChannel);
    EXPECT_FALSE(world.controller->pendingChannel());
    // The generation rises by exactly one over the whole takeover, so admitting, asking and
    // pairing the candidate add nothing to it beyond the switch itself.
    EXPECT_EQ(world.controller->sessionGeneration(), alphaGeneration + 1);
    EXPECT_EQ(world.controller->snapshot()->connectedDevice, "Beta");
    EXPECT_TRUE(world.controller->sessionIsEncrypted());
    EXPECT_TRUE(world.pump([&] { return alpha->closed(); }));
    // This status is soon replaced by "Connected to Beta", so a pump on the current status could
    // miss it; the history keeps it.
    EXPECT_TRUE(history.showed("Beta is taking over\u2026"));
    EXPECT_FALSE(beta->closed());
    // Beta's 90 s limit ended with the promotion.
    world.advance(120);
    // 120 s is past both the 45 s and the 90 s limit, so a pending timer left running after the
    // switch would have closed Beta by now.
    EXPECT_FALSE(beta->closed());
    EXPECT_EQ(world.controller->snapshot()->connectedDevice, "Beta");
}

TEST(HostTakeover, ALiveDeckSilentFor7SecondsIsReplacedWithoutAsking) {
    SessionWorld world;
    world.start();
    auto alpha = liveAlpha(world);
    // Seven seconds of silence take the path without a question, while the tests with 1 and 2
    // seconds get the busy notice. The exact limit between 2 and 7 is not pinned here.
    auto beta = busyBeta(world, *alpha, 7.0);
    ASSERT_TRUE(world.pump([&] { return beta->helloAck.has_value(); }));
    // Silence skips the question but not the pairing: Beta still has to send the PIN below before
    // Alpha is closed.
    EXPECT_TRUE(beta->busy.empty());
    EXPECT_EQ(world.logCount("[session] silent session; pending deck may replace it once authenticated"), 1u);
    EXPECT_TRUE(world.pump([&] { return world.status() == "Beta is pairing to take over from Alpha\u2026"; }))
        << world.status();
    beta->pair(world.pin());
    ASSERT_TRUE(world.pump([&] { return world.controller->snapshot()->connectedDevice == "Beta"; }));
    EXPECT_TRUE(world.pump([&] { return alpha->closed(); }));
}

// The first deck's connection has ended, but its end still waits on the main
// queue (behind the requests it left there) when the next deck says Hello:
// there is no live session to ask about, so the newcomer pairs at once.
TEST(HostTakeover, ADeckWhoseConnectionEndedIsNotAskedAbout) {
    SessionWorld world;
    world.start();
    auto alpha = liveAlpha(world);
    auto beta = busyBeta(world, *alpha, 2.0);
    // Alpha's channel learns that its transport ended before the main queue
    // runs again.
    world.controller->activeChannel()->stop();
    // Waiting for either answer makes a wrong busy notice fail at the next check, instead of
    // showing up as a wait that ran out.
    ASSERT_TRUE(world.pump([&] { return beta->helloAck.has_value() || !beta->busy.empty(); }));
    EXPECT_TRUE(beta->busy.empty());
    ASSERT_TRUE(beta->helloAck.has_value());
    beta->pair(world.pin());
    ASSERT_TRUE(world.pump([&] { return world.controller->snapshot()->connectedDevice == "Beta"; }));
}

TEST(HostTakeover, TheAnswerToSessionBusyDecidesAndAnEmptyOneConfirms) {
    struct Case {
        std::string name;
        Bytes payload;
        bool takesOver;
    };
    // Only the 0x00 payload refuses here; a missing flag counts the same as 0x01.
    const std::vector<Case> cases = {
        {"empty", {}, true},
        {"confirmed", {0x01}, true},
        {"refused", {0x00}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own world, since the answer changes or ends Beta's connection and the
        // next case needs a fresh busy host.
        SessionWorld world;
        world.start();
        auto alpha = liveAlpha(world);
        auto beta = busyBeta(world, *alpha, 1.0);
        ASSERT_TRUE(world.pump([&] { return !beta->busy.empty(); }));
        // Sent as raw bytes because the empty answer has no flag, which the typed TakeoverSession
        // carries.
        beta->rawControl(MessageType::takeoverSession, c.payload);
        if (c.takesOver) {
            ASSERT_TRUE(world.pump([&] { return beta->helloAck.has_value(); }));
            // Confirming moves Beta on to pairing but leaves it pending.
            EXPECT_TRUE(world.controller->pendingChannel());
        } else {
            ASSERT_TRUE(world.pump([&] { return beta->closed(); }));
            EXPECT_FALSE(world.controller->pendingChannel());
            EXPECT_FALSE(beta->helloAck.has_value());
            EXPECT_TRUE(world.pump([&] { return world.status() == "Connected to Alpha"; })) << world.status();
        }
        // True for both outcomes: Beta never sends a PIN in this test, so even a confirmed
        // takeover leaves Alpha connected.
        EXPECT_FALSE(alpha->closed());
        EXPECT_EQ(world.controller->snapshot()->connectedDevice, "Alpha");
    }
}

TEST(HostTakeover, ABusyNotifiedDeckThatNeverAnswersIsDroppedAfter45Seconds) {
    SessionWorld world;
    world.start();
    auto alpha = liveAlpha(world);
    auto beta = busyBeta(world, *alpha, 1.0);
    ASSERT_TRUE(world.pump([&] { return !beta->busy.empty(); }));
    // 1 s went by before Beta connected; its 45 s count from its admission.
    world.advance(44.8);
    // 44.8 s after admission Beta is still pending; the next 0.3 s make it 45.1 s, just past the
    // limit.
    EXPECT_TRUE(world.controller->pendingChannel());
    world.advance(0.3);
    EXPECT_FALSE(world.controller->pendingChannel());
    EXPECT_TRUE(world.pump([&] { return beta->closed(); }));
    EXPECT_EQ(world.logCount("[session] pending connection timed out"), 1u);
    EXPECT_EQ(world.status(), "Connected to Alpha");
    EXPECT_FALSE(alpha->closed());
}

TEST(HostTakeover, APendingPairingHas90Seconds) {
    SessionWorld world;
    world.start();
    auto alpha = liveAlpha(world);
    auto beta = busyBeta(world, *alpha, 1.0);
    ASSERT_TRUE(world.pump([&] { return !beta->busy.empty(); }));
    world.advance(40);  // most of the 45 s admission limit
    beta->channel->send(TakeoverSession{true});
    // The confirmation starts a new limit instead of using up the old one. Beta was admitted 40 s
    // ago, so under the 45 s limit it would be dropped 5 s from now; it is still pending 89.8 s
    // later and gone at 90.1 s.
    ASSERT_TRUE(world.pump([&] { return beta->helloAck.has_value(); }));
    world.advance(89.8);
    EXPECT_TRUE(world.controller->pendingChannel());
    EXPECT_FALSE(beta->closed());
    world.advance(0.3);
    EXPECT_FALSE(world.controller->pendingChannel());
    EXPECT_TRUE(world.pump([&] { return beta->closed(); }));
    EXPECT_EQ(world.status(), "Connected to Alpha");
    EXPECT_FALSE(alpha->closed());
}

TEST(HostTakeover, AWrongPinFromThePendingDeckKeepsTheFirstDeck) {
    SessionWorld world;
    world.start();
    auto alpha = liveAlpha(world);
    const auto alphaChannel = world.controller->activeChannel();
    auto beta = busyBeta(world, *alpha, 1.0);
    ASSERT_TRUE(world.pump([&] { return !beta->busy.empty(); }));
    beta->channel->send(TakeoverSession{true});
    ASSERT_TRUE(world.pump([&] { return beta->helloAck.has_value(); }));
    // The host's PIN could happen to be 000000, and then the other value is used, so the PIN sent
    // is wrong in each run.
    const std::string wrong = world.pin() == "000000" ? "000001" : "000000";
    beta->pair(wrong);
    ASSERT_TRUE(world.pump([&] { return beta->failure.has_value(); }));
    // One status carries both facts: why Beta failed and that Alpha is still connected.
    EXPECT_TRUE(world.pump([&] { return world.status() == "Pairing with Beta failed (wrongPIN). Connected to Alpha"; }))
        << world.status();
    EXPECT_FALSE(world.controller->pendingChannel());
    // The same channel object is still active, so Alpha was kept and not dropped and connected
    // again.
    EXPECT_EQ(world.controller->activeChannel(), alphaChannel);
    EXPECT_EQ(world.controller->snapshot()->connectedDevice, "Alpha");
    // Beta never authenticated: its channel is closed once the failure answer has gone.
    world.advance(1.0);
    EXPECT_TRUE(world.pump([&] { return beta->closed(); }));
    EXPECT_FALSE(alpha->closed());
}

TEST(HostTakeover, APendingDeckOfAnotherRevisionIsAnsweredAndDropped) {
    SessionWorld world;
    world.start();
    auto alpha = liveAlpha(world);
    alpha->channel->send(Heartbeat{1, 0});
    auto beta = SessionDeck::lan(world);
    ASSERT_TRUE(world.pump([&] { return beta->ready() && world.controller->pendingChannel(); }));
    // The empty name is why the status below says "iPad", and 14 is one below the host's revision.
    beta->hello(14, "");
    ASSERT_TRUE(world.pump([&] { return beta->closed(); }));
    // Checked after the close, which shows that the acknowledgement was delivered first. It
    // carries the host's 15, so the rejected deck can see which revision was expected.
    ASSERT_TRUE(beta->helloAck.has_value());
    EXPECT_EQ(beta->helloAck->protocolRevision, 15);
    EXPECT_TRUE(world.pump([&] {
        return world.status() == "Rejected iPad: protocol v14 does not match Host v15. Connected to Alpha.";
    })) << world.status();
    EXPECT_FALSE(world.controller->pendingChannel());
    EXPECT_FALSE(alpha->closed());
}

TEST(HostTakeover, ASecondDeckWhileTheFirstIsStillPairingGoesStraightToPairingAndReplacesIt) {
    SessionWorld world;
    world.start();
    auto alpha = SessionDeck::lan(world);
    ASSERT_TRUE(world.pump([&] { return alpha->ready() && world.controller->activeChannel(); }));
    alpha->hello(15, "Alpha");
    // Alpha stops here and never sends its PIN: it holds the active channel, but no deck is
    // connected.
    ASSERT_TRUE(world.pump([&] { return world.controller->pairingInProgress(); }));
    auto beta = SessionDeck::lan(world);
    ASSERT_TRUE(world.pump([&] { return beta->ready() && world.controller->pendingChannel(); }));
    beta->hello(15, "Beta");
    ASSERT_TRUE(world.pump([&] { return beta->helloAck.has_value(); }));
    EXPECT_TRUE(beta->busy.empty());
    // Beta skips the busy question for another reason than silence, so the log line of the silent
    // case must not appear.
    EXPECT_EQ(world.logCount("silent session"), 0u);
    // With nobody connected the pending deck sees the ordinary prompt.
    EXPECT_TRUE(world.pump([&] { return world.status() == "Pairing with Beta \u2014 enter " + world.pin() + " on the iPad"; }))
        << world.status();
    // Pairing first decides: Beta was the second to connect, yet it becomes the session and
    // Alpha's channel is closed.
    beta->pair(world.pin());
    ASSERT_TRUE(world.pump([&] { return world.controller->snapshot()->connectedDevice == "Beta"; }));
    EXPECT_TRUE(world.pump([&] { return alpha->closed(); }));
}

}  // namespace
}  // namespace tavelo
