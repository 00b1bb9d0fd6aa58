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

TEST(HostAdmissionLimits, ADeckThatSaysHelloButNeverPairsIsClosedAt90SecondsAndTheRelayReopens) {
    SessionWorld world;
    world.start();
    world.settle();
    ASSERT_EQ(world.fakeRelay->sockets.size(), 1u);
    auto stranger = SessionDeck::relay(world);
    ASSERT_TRUE(world.pump([&] { return world.controller->activeChannel() != nullptr; }));
    stranger->hello(15, "Stranger");
    ASSERT_TRUE(world.pump([&] { return world.controller->pairingInProgress(); }));
    // Its Hello timeout is gone; no other registration opens while it pairs.
    world.advance(HostSessionSlots::activePairingTimeout - 0.1);
    EXPECT_TRUE(world.controller->activeChannel());
    EXPECT_EQ(world.fakeRelay->sockets.size(), 1u);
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

TEST(HostAdmissionLimits, ADeckThatSaysHelloWhileAnotherPairsWaitsInLineAndIsLetInWhenThePlaceFrees) {
    SessionWorld world;
    std::unique_ptr<SessionDeck> stranger;
    const IdentityKey alphaKey = pairAlphaThenLetAStrangerHoldTheHost(world, stranger);

    auto bob = bobBeginsPairingWhilePending(world);

    // Alpha says Hello meanwhile: it is neither answered nor turned away.
    auto again = alphaSaysHelloWhileWaiting(world, alphaKey);
    world.advance(HostSessionSlots::idlePendingGrace * 5);
    EXPECT_FALSE(again->helloAck.has_value());
    EXPECT_FALSE(again->closed());
    EXPECT_EQ(world.controller->admission().waitingConnections().count(), 1u);

    // Bob gives up: Alpha gets the place, is trusted and takes over.
    bob->channel->stop();
    ASSERT_TRUE(world.pump([&] { return again->helloAck.has_value(); }));
    pairByTrust(world, *again);
    EXPECT_FALSE(again->closed());
    EXPECT_TRUE(world.pump([&] { return stranger->closed(); }));
}

// A deck in line keeps its turn: a newcomer whose Hello arrives as a place
// frees joins the end of the line instead of taking the place.
TEST(HostAdmissionLimits, ANewcomerSayingHelloAsAPlaceFreesQueuesBehindTheDeckInLine) {
    SessionWorld world;
    std::unique_ptr<SessionDeck> stranger;
    const IdentityKey alphaKey = pairAlphaThenLetAStrangerHoldTheHost(world, stranger);

    auto bob = bobBeginsPairingWhilePending(world);

    auto again = alphaSaysHelloWhileWaiting(world, alphaKey);
    world.settle();
    auto carol = SessionDeck::lan(world);
    ASSERT_TRUE(world.pump(
        [&] { return carol->ready() && world.controller->admission().waitingConnections().count() == 2; }));

    // The stranger leaves (Bob moves up) and Carol says Hello in the same moment.
    stranger->channel->stop();
    carol->hello(15, "Carol");
    ASSERT_TRUE(world.pump([&] { return again->helloAck.has_value() || carol->helloAck.has_value(); }));
    world.settle();
    EXPECT_TRUE(again->helloAck.has_value());
    EXPECT_FALSE(carol->helloAck.has_value());
    pairByTrust(world, *again);
    EXPECT_FALSE(again->closed());
}

TEST(HostAdmissionLimits, APendingDeckThatNeverBeginsPairingGivesWayToTheNextInLine) {
    SessionWorld world;
    std::unique_ptr<SessionDeck> stranger;
    const IdentityKey alphaKey = pairAlphaThenLetAStrangerHoldTheHost(world, stranger);

    auto holder = SessionDeck::lan(world);
    ASSERT_TRUE(world.pump([&] { return holder->ready() && world.controller->pendingChannel(); }));
    holder->hello(15, "Holder");
    ASSERT_TRUE(world.pump([&] { return holder->helloAck.has_value(); }));

    auto again = alphaSaysHelloWhileWaiting(world, alphaKey);
    world.settle();
    EXPECT_FALSE(again->helloAck.has_value());
    // The holder was offered pairing and has said nothing since.
    world.advance(HostSessionSlots::idlePendingGrace);
    ASSERT_TRUE(world.pump([&] { return again->helloAck.has_value(); }));
    EXPECT_TRUE(world.pump([&] { return holder->closed(); }));
    pairByTrust(world, *again);
    EXPECT_TRUE(world.pump([&] { return stranger->closed(); }));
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
