// Connections waiting for their Hello, on their own on the virtual scheduler:
// one silent one per address, given up at random when the places run short,
// for their Hello's few seconds at most, and gone as soon as their peer is.
#include <gtest/gtest.h>

#include "base/runtime/VirtualScheduler.h"
#include "core/wire/Framing.h"
#include "host/session/HostWaitingConnections.h"
#include "support/FakeTransport.h"

namespace tavelo {
namespace {

struct CountingSink : platform::DiagnosticSink {
    void record(std::string_view, std::string_view message) override { lines.emplace_back(message); }
    std::vector<std::string> lines;
};

struct WaitingAlone : ::testing::Test {
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<CountingSink> log = std::make_shared<CountingSink>();
    std::vector<std::string> closedPeers;
    std::vector<MessageType> messages;
    std::shared_ptr<HostWaitingConnections> waiting;

    void SetUp() override {
        HostWaitingConnections::Hooks hooks;
        hooks.message = [this](const FrameHeader& header, ByteReader&, const std::shared_ptr<MessageChannel>&) {
            messages.push_back(header.type);
        };
        hooks.closed = [this](const HostWaitingConnections::Connection& c) { closedPeers.push_back(c.peer); };
        waiting = HostWaitingConnections::create(scheduler, std::make_shared<SeededRandomSource>(7), log, std::move(hooks));
    }
    struct Held {
        std::shared_ptr<test::FakeTransport> transport;
        std::shared_ptr<MessageChannel> channel;
    };
    Held hold(const std::string& peer) {
        Held held;
        held.transport = std::make_shared<test::FakeTransport>();
        held.channel = MessageChannel::create(held.transport, *scheduler);
        held.channel->start();
        waiting->hold({held.channel, nullptr, nullptr, peer == "relay", peer});
        return held;
    }
};

TEST_F(WaitingAlone, OneSilentConnectionPerAddressAndTheAddressIsRefusedALongerTimeEachTime) {
    auto first = hold("10.0.0.2");
    auto second = hold("10.0.0.2");
    EXPECT_EQ(waiting->count(), 1u);
    EXPECT_EQ(first.transport->stops, 1);
    EXPECT_TRUE(waiting->contains(second.channel));
    // The replaced one held its place without progress: 1 s, then 2 s, then 4 s.
    for (double seconds : {1.0, 2.0, 4.0}) {
        SCOPED_TRACE(seconds);
        EXPECT_TRUE(waiting->isRefused("10.0.0.2"));
        EXPECT_FALSE(waiting->isRefused("10.0.0.3"));
        scheduler->advance(seconds - 0.01);
        EXPECT_TRUE(waiting->isRefused("10.0.0.2"));
        scheduler->advance(0.02);
        EXPECT_FALSE(waiting->isRefused("10.0.0.2"));
        hold("10.0.0.2");
    }
    // An address where a paired deck proved itself is never refused.
    waiting->notePaired("10.0.0.2");
    EXPECT_FALSE(waiting->isRefused("10.0.0.2"));
    waiting->noteNoProgress("10.0.0.2");
    EXPECT_FALSE(waiting->isRefused("10.0.0.2"));
}

// When the places are taken, the one that gives way is picked at random among
// those past their grace, so a newcomer proving itself within its grace is
// never the one; only when every one is younger is the newcomer one of the lot.
TEST_F(WaitingAlone, WhenThePlacesAreTakenAnOlderOneGivesWayAtRandomAndAnAddressOfAPairedDeckKeepsItsOwn) {
    waiting->notePaired("10.0.9.9");
    auto own = hold("10.0.9.9");
    std::vector<Held> older;
    for (size_t i = 1; i < HostWaitingConnections::limit; ++i) older.push_back(hold("fd00::" + std::to_string(i)));
    EXPECT_EQ(waiting->count(), HostWaitingConnections::limit);
    scheduler->advance(HostWaitingConnections::grace);
    std::vector<Held> newer;
    for (size_t i = 0; i < older.size(); ++i) newer.push_back(hold("fd00:1::" + std::to_string(i)));
    EXPECT_EQ(waiting->count(), HostWaitingConnections::limit);
    for (const auto& held : newer) EXPECT_TRUE(waiting->contains(held.channel)) << "a newcomer within its grace stays";
    for (const auto& held : older) EXPECT_EQ(held.transport->stops, 1);
    // Every one is younger now: each newcomer is picked as often as any other.
    size_t newcomersTurnedAway = 0;
    constexpr size_t more = 400;
    for (size_t i = 0; i < more; ++i) newcomersTurnedAway += hold("fd00:2::" + std::to_string(i)).transport->stops;
    EXPECT_EQ(waiting->count(), HostWaitingConnections::limit);
    EXPECT_GT(newcomersTurnedAway, 0u);
    EXPECT_LT(newcomersTurnedAway, more / 2) << "not the newcomer every time";
    EXPECT_TRUE(waiting->contains(own.channel)) << "the paired deck's address keeps its own place";
    // The relay's places are its own: a relay newcomer takes none of the LAN's.
    auto relay = hold("relay");
    EXPECT_TRUE(waiting->contains(relay.channel));
    EXPECT_EQ(waiting->count(), HostWaitingConnections::limit + 1);
}

TEST_F(WaitingAlone, ASilentConnectionGoesAtItsHelloTimeOneTakenOutStays) {
    auto silent = hold("10.0.0.2");
    auto admitted = hold("relay");
    scheduler->advance(HostWaitingConnections::helloTimeout - 0.1);
    auto taken = waiting->take(admitted.channel);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->isRelay);
    EXPECT_FALSE(waiting->take(admitted.channel)) << "taken once";
    scheduler->advance(0.2);
    EXPECT_EQ(silent.transport->stops, 1);
    EXPECT_EQ(waiting->count(), 0u);
    scheduler->advance(HostWaitingConnections::helloTimeout);
    EXPECT_EQ(admitted.transport->stops, 0) << "its time limit ended when it was taken out";
    EXPECT_EQ(closedPeers, (std::vector<std::string>{"10.0.0.2"}));
}

TEST_F(WaitingAlone, FramesGoToTheControllerAndAPeerThatClosesIsForgotten) {
    auto held = hold("10.0.0.2");
    // A frame the deck sends arrives through the channel's handler, on the main queue.
    held.transport->onReliable(Framing::encodeReliableRaw(ChannelID::control, MessageType::hello, 0, ByteView{}));
    scheduler->runUntilIdle();
    EXPECT_EQ(messages, (std::vector<MessageType>{MessageType::hello}));

    held.transport->report(TransportState::cancelled());
    scheduler->runUntilIdle();
    EXPECT_EQ(waiting->count(), 0u);
    EXPECT_EQ(held.transport->stops, 1);
    EXPECT_EQ(closedPeers, (std::vector<std::string>{"10.0.0.2"}));
}

}  // namespace
}  // namespace tavelo
