// What an unauthenticated peer can hold: a deck that says Hello must pair in
// time, and a stream of silent connections from one address neither displaces
// a deck that is pairing nor keeps a trusted deck from reconnecting.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "core/secure/PairingCrypto.h"
#include "tests/host/session/SessionWorld.h"

namespace tavelo {
namespace {

using boost::asio::ip::tcp;
using test::SessionDeck;
using test::SessionWorld;

TEST(HostAdmissionLimits, ADeckThatSaysHelloButNeverPairsIsClosedAt90SecondsWhileTheRelayStaysOpen) {
    SessionWorld world;
    world.start();
    world.settle();
    ASSERT_EQ(world.fakeRelay->sockets.size(), 1u);
    auto stranger = SessionDeck::relay(world);
    ASSERT_TRUE(world.pump([&] { return world.controller->activeChannel() != nullptr; }));
    stranger->hello(15, "Stranger");
    ASSERT_TRUE(world.pump([&] { return world.controller->pairingInProgress(); }));
    // Its Hello timeout is gone; the next deck finds a registration open all
    // the while it pairs.
    world.advance(HostSessionSlots::activePairingTimeout - 0.1);
    EXPECT_TRUE(world.controller->activeChannel());
    EXPECT_EQ(world.fakeRelay->sockets.size(), 2u);
    EXPECT_TRUE(world.controller->relayRegistration().channel());
    world.advance(0.2);
    EXPECT_FALSE(world.controller->activeChannel());
    // It never authenticated: its channel goes as soon as nothing is left to send.
    EXPECT_TRUE(world.pump([&] { return world.controller->admission().retiredChannels().count() == 0; }));
    EXPECT_EQ(world.logCount("[session] pairing not finished within 90s; closing generation=1"), 1u);
    world.advance(0.31);
    EXPECT_EQ(world.fakeRelay->sockets.size(), 2u);
    EXPECT_TRUE(world.controller->relayRegistration().channel());
}

// Silent TCP connections from another loopback address, as a peer elsewhere on
// the network would open them.
struct SilentFlood {
    explicit SilentFlood(SessionWorld& w) : world(w) {}
    void open(int count) {
        for (int i = 0; i < count; ++i) {
            tcp::socket socket(world.io);
            socket.open(tcp::v4());
            socket.bind({boost::asio::ip::make_address("127.0.0.2"), 0});
            socket.connect({boost::asio::ip::make_address("127.0.0.1"), world.port()});
            sockets.push_back(std::move(socket));
            world.settle();
        }
    }
    SessionWorld& world;
    std::vector<tcp::socket> sockets;
};

TEST(HostAdmissionLimits, SilentConnectionsNeitherDisplaceAPairingDeckNorKeepATrustedDeckOut) {
    SessionWorld world;
    world.start();
    // Alpha pairs by PIN once, then goes away: its key is trusted from now on.
    auto alpha = SessionDeck::lan(world);
    ASSERT_TRUE(world.pump([&] { return alpha->ready() && world.controller->activeChannel(); }));
    alpha->hello(15, "Alpha");
    ASSERT_TRUE(world.pump([&] { return world.controller->pairingInProgress(); }));
    alpha->pair(world.pin());
    ASSERT_TRUE(world.pump([&] { return world.controller->snapshot()->connectedDevice == "Alpha"; }));
    const IdentityKey alphaKey = alpha->identity;
    alpha->channel->stop();
    ASSERT_TRUE(world.pump([&] { return !world.controller->activeChannel(); }));

    // A stranger holds the active slot with a Hello it never follows up, and
    // opens silent connections from its own address.
    auto stranger = SessionDeck::lan(world);
    ASSERT_TRUE(world.pump([&] { return stranger->ready() && world.controller->activeChannel(); }));
    stranger->hello(15, "Stranger");
    ASSERT_TRUE(world.pump([&] { return world.controller->pairingInProgress(); }));
    SilentFlood flood(world);
    flood.open(5);
    ASSERT_TRUE(world.controller->pendingChannel());

    // Alpha reconnects in the middle of the stream and is trusted on first use.
    auto again = SessionDeck::lan(world);
    again->identity = alphaKey;
    ASSERT_TRUE(world.pump([&] { return again->ready(); }));
    flood.open(5);
    again->hello(15, "Alpha");
    flood.open(5);
    ASSERT_TRUE(world.pump([&] { return again->helloAck.has_value(); }));
    EXPECT_EQ(world.controller->pendingChannel() != nullptr, true);
    again->pairing = std::make_unique<PairingStateMachine>(PairingRole::initiator, PairMode::tofu, "",
                                                           PairingCrypto::pairingSalt(), again->identity);
    again->handle(again->pairing->start());
    flood.open(10);
    ASSERT_TRUE(world.pump([&] {
        return world.controller->sessionIsEncrypted() && world.controller->snapshot()->connectedDevice == "Alpha";
    })) << world.status();
    EXPECT_FALSE(again->closed());
    EXPECT_TRUE(world.pump([&] { return stranger->closed(); }));
    // The stream from one address holds at most one waiting place.
    EXPECT_LE(world.controller->admission().waitingConnections().count(), 1u);
    EXPECT_TRUE(world.controller->lanPresence().listener());
}

// Alpha pairs by PIN once and leaves; a stranger then holds the active place
// with a Hello it never follows up. Returns Alpha's identity.
IdentityKey pairAlphaThenLetAStrangerHoldTheHost(SessionWorld& world, std::unique_ptr<SessionDeck>& stranger) {
    world.start();
    auto alpha = SessionDeck::lan(world);
    EXPECT_TRUE(world.pump([&] { return alpha->ready() && world.controller->activeChannel(); }));
    alpha->hello(15, "Alpha");
    EXPECT_TRUE(world.pump([&] { return world.controller->pairingInProgress(); }));
    alpha->pair(world.pin());
    EXPECT_TRUE(world.pump([&] { return world.controller->snapshot()->connectedDevice == "Alpha"; }));
    alpha->channel->stop();
    EXPECT_TRUE(world.pump([&] { return !world.controller->activeChannel(); }));
    stranger = SessionDeck::lan(world);
    EXPECT_TRUE(world.pump([&] { return stranger->ready() && world.controller->activeChannel(); }));
    stranger->hello(15, "Stranger");
    EXPECT_TRUE(world.pump([&] { return world.controller->pairingInProgress(); }));
    return alpha->identity;
}

void pairByTrust(SessionWorld& world, SessionDeck& deck) {
    deck.pairing = std::make_unique<PairingStateMachine>(PairingRole::initiator, PairMode::tofu, "",
                                                         PairingCrypto::pairingSalt(), deck.identity);
    deck.handle(deck.pairing->start());
    EXPECT_TRUE(world.pump([&] {
        return world.controller->sessionIsEncrypted() && world.controller->snapshot()->connectedDevice == "Alpha";
    })) << world.status();
}

// Bob takes the pending place and begins pairing.
std::unique_ptr<SessionDeck> bobBeginsPairingWhilePending(SessionWorld& world) {
    auto bob = SessionDeck::lan(world);
    EXPECT_TRUE(world.pump([&] { return bob->ready() && world.controller->pendingChannel(); }));
    bob->hello(15, "Bob");
    EXPECT_TRUE(world.pump([&] { return bob->helloAck.has_value(); }));
    bob->rawControl(MessageType::pairBegin, {0});
    world.settle();
    return bob;
}

// Alpha comes back while both places are taken and says Hello.
std::unique_ptr<SessionDeck> alphaSaysHelloWhileWaiting(SessionWorld& world, const IdentityKey& alphaKey) {
    auto again = SessionDeck::lan(world);
    again->identity = alphaKey;
    EXPECT_TRUE(world.pump(
        [&] { return again->ready() && world.controller->admission().waitingConnections().count() == 1; }));
    again->hello(15, "Alpha");
    return again;
}

// With no deck live, a deck that says Hello while both places are taken is
// answered where it waits, and a trusted one takes the active place at once:
// it need not wait for Bob's pairing or the stranger's to end.
TEST(HostAdmissionLimits, ADeckThatSaysHelloWhileOthersPairIsAnsweredWhereItWaitsAndATrustedOneGetsIn) {
    SessionWorld world;
    std::unique_ptr<SessionDeck> stranger;
    const IdentityKey alphaKey = pairAlphaThenLetAStrangerHoldTheHost(world, stranger);

    auto bob = bobBeginsPairingWhilePending(world);

    auto again = alphaSaysHelloWhileWaiting(world, alphaKey);
    ASSERT_TRUE(world.pump([&] { return again->helloAck.has_value(); }));
    EXPECT_FALSE(again->closed());
    EXPECT_EQ(world.controller->admission().waitingConnections().count(), 1u);

    pairByTrust(world, *again);
    EXPECT_FALSE(again->closed());
    EXPECT_TRUE(world.pump([&] { return stranger->closed(); }));
    EXPECT_EQ(world.controller->admission().waitingConnections().count(), 0u);
}

// Two decks say Hello while both places are taken: each is answered where it
// waits; the trusted one gets in whichever spoke first, the other pairs on.
TEST(HostAdmissionLimits, DecksThatSayHelloWhileThePlacesAreTakenPairWhereTheyWait) {
    SessionWorld world;
    std::unique_ptr<SessionDeck> stranger;
    const IdentityKey alphaKey = pairAlphaThenLetAStrangerHoldTheHost(world, stranger);

    auto bob = bobBeginsPairingWhilePending(world);

    auto carol = SessionDeck::lan(world);
    ASSERT_TRUE(world.pump(
        [&] { return carol->ready() && world.controller->admission().waitingConnections().count() == 1; }));
    carol->hello(15, "Carol");
    ASSERT_TRUE(world.pump([&] { return carol->helloAck.has_value(); }));
    auto again = SessionDeck::lan(world);
    again->identity = alphaKey;
    ASSERT_TRUE(world.pump(
        [&] { return again->ready() && world.controller->admission().waitingConnections().count() == 2; }));
    again->hello(15, "Alpha");
    ASSERT_TRUE(world.pump([&] { return again->helloAck.has_value(); }));
    pairByTrust(world, *again);
    EXPECT_FALSE(again->closed());
    EXPECT_FALSE(carol->closed());
    EXPECT_TRUE(world.pump([&] { return stranger->closed(); }));
}

// A deck that claims a stored pairing and does not prove it is closed within
// the exchange's few seconds, and it is the proof that lets a deck in.
TEST(HostAdmissionLimits, ADeckThatClaimsAStoredPairingAndDoesNotProveItIsClosedSoon) {
    SessionWorld world;
    std::unique_ptr<SessionDeck> stranger;
    const IdentityKey alphaKey = pairAlphaThenLetAStrangerHoldTheHost(world, stranger);
    auto bob = bobBeginsPairingWhilePending(world);

    auto claimant = SessionDeck::lan(world);
    ASSERT_TRUE(world.pump([&] { return claimant->ready(); }));
    claimant->hello(15, "Alpha");
    ASSERT_TRUE(world.pump([&] { return claimant->helloAck.has_value(); }));
    claimant->rawControl(MessageType::pairBegin, {static_cast<uint8_t>(PairMode::tofu)});
    world.settle();
    world.advance(HostWaitingConnections::exchangeTimeout + 0.1);
    EXPECT_TRUE(world.pump([&] { return claimant->closed(); }));
    EXPECT_TRUE(world.controller->activeChannel());
    EXPECT_FALSE(world.controller->snapshot()->connectedDevice.has_value());

    // The real deck proves it.
    auto again = alphaSaysHelloWhileWaiting(world, alphaKey);
    ASSERT_TRUE(world.pump([&] { return again->helloAck.has_value(); }));
    pairByTrust(world, *again);
    EXPECT_FALSE(again->closed());
}

TEST(HostAdmissionLimits, ASecondLanDeckWhileTheFirstStillWaitsForHelloIsPendingAsBefore) {
    SessionWorld world;
    world.start();
    auto first = SessionDeck::lan(world);
    ASSERT_TRUE(world.pump([&] { return first->ready() && world.controller->activeChannel(); }));
    auto second = SessionDeck::lan(world);
    ASSERT_TRUE(world.pump([&] { return second->ready() && world.controller->pendingChannel(); }));
    EXPECT_EQ(world.controller->admission().waitingConnections().count(), 0u);
    // A third from the same address replaces the silent pending one, as before.
    const auto secondChannel = world.controller->pendingChannel();
    auto third = SessionDeck::lan(world);
    ASSERT_TRUE(world.pump([&] { return third->ready() && world.controller->pendingChannel() != secondChannel; }));
    EXPECT_TRUE(world.pump([&] { return second->closed(); }));
    EXPECT_EQ(world.controller->admission().waitingConnections().count(), 0u);
}

}  // namespace
}  // namespace tavelo
