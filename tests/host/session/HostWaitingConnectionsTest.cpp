// Connections waiting for their Hello, on their own on the virtual scheduler:
// one per address, few, for 15 s at most, and gone as soon as their peer is.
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
        waiting = HostWaitingConnections::create(scheduler, log, std::move(hooks));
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

TEST_F(WaitingAlone, OnePerAddressAndAtMostTheLimitAJustAcceptedConnectionKeepsItsPlace) {
    auto first = hold("10.0.0.2");
    auto second = hold("10.0.0.2");
    EXPECT_EQ(waiting->count(), 1u);
    EXPECT_EQ(first.transport->stops, 1);
    EXPECT_FALSE(waiting->contains(first.channel));
    EXPECT_TRUE(waiting->contains(second.channel));

    // Every place taken by a connection whose Hello may be on its way: the newcomer is turned away.
    std::vector<Held> others;
    for (size_t i = 0; i < HostWaitingConnections::greetingLimit; ++i) others.push_back(hold("10.0.1." + std::to_string(i)));
    EXPECT_EQ(waiting->count(), HostWaitingConnections::greetingLimit);
    EXPECT_EQ(second.transport->stops, 0) << "a connection just accepted keeps its place";
    EXPECT_EQ(others.back().transport->stops, 1) << "the newcomer was turned away";
    // Past its grace without a Hello, the oldest makes room.
    scheduler->advance(HostWaitingConnections::helloGrace);
    auto late = hold("10.0.2.1");
    EXPECT_EQ(second.transport->stops, 1) << "the oldest that said no Hello made room";
    EXPECT_TRUE(waiting->contains(late.channel));
    for (size_t i = 0; i + 1 < others.size(); ++i) EXPECT_EQ(others[i].transport->stops, 0);
    EXPECT_EQ(closedPeers, (std::vector<std::string>{"10.0.0.2", "10.0.1." + std::to_string(HostWaitingConnections::greetingLimit - 1), "10.0.0.2"}));
}

TEST_F(WaitingAlone, ASilentConnectionGoesAfterFifteenSecondsOneTakenOutStays) {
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
