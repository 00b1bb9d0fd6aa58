/*
 * Checks a connected pair of in-memory transports whose deliveries run only when a virtual
 * scheduler is driven. The fixture records what reaches `b`, and most tests send from `a`, call
 * `runUntilIdle()`, then compare the records. Checks placed before that call show what happens
 * inline; those after it show what was queued. The last test covers equality and terminal states
 * of `TransportState` alone.
 */
#include "core/net/LoopbackTransport.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/runtime/VirtualScheduler.h"

namespace tavelo {
namespace {

struct LoopbackFixture : ::testing::Test {
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<LoopbackTransport> a, b;
    std::vector<Bytes> reliableAtB, datagramsAtB;
    std::vector<bool> onPairQueue;

    void SetUp() override {
        std::tie(a, b) = LoopbackTransport::pair(*scheduler);
        // Capturing `this` gives the handler no ownership of `b`, so the lifetime tests can
        // release it. The handler reads the member `b` when it runs, so `b` must still be set
        // then.
        b->setOnReliableBytes([this](Bytes bytes) {
            onPairQueue.push_back(b->queue()->isCurrent());
            reliableAtB.push_back(std::move(bytes));
        });
        b->setOnDatagramBytes([this](Bytes bytes) { datagramsAtB.push_back(std::move(bytes)); });
    }
};

TEST_F(LoopbackFixture, DeliversInOrderOnThePairQueue) {
    EXPECT_EQ(a->queue()->label(), "tavelo.loopback.pair");
    a->sendReliable({1, 2});
    a->sendDatagram({9});
    // An empty send still arrives as a message of its own: three reliable sends give three
    // entries, the middle one empty.
    a->sendReliable({});
    a->sendReliable({3});
    EXPECT_TRUE(reliableAtB.empty()) << "delivery happens on the queue, not inline";
    scheduler->runUntilIdle();
    EXPECT_EQ(reliableAtB, (std::vector<Bytes>{{1, 2}, {}, {3}}));
    EXPECT_EQ(datagramsAtB, (std::vector<Bytes>{{9}}));
    EXPECT_EQ(onPairQueue, (std::vector<bool>{true, true, true}));
}

TEST_F(LoopbackFixture, HandlerInstalledBeforeDeliveryGetsTheBytes) {
    a->sendReliable({7});
    std::vector<Bytes> late;
    // Replaces the fixture's handler after the send but before the queue runs, which shows that
    // the handler is chosen at delivery.
    b->setOnReliableBytes([&](Bytes bytes) { late.push_back(std::move(bytes)); });
    scheduler->runUntilIdle();
    EXPECT_TRUE(reliableAtB.empty());
    EXPECT_EQ(late, (std::vector<Bytes>{{7}}));
}

TEST_F(LoopbackFixture, NilHandlerDropsWhatArrives) {
    b->setOnReliableBytes(nullptr);
    a->sendReliable({7});
    scheduler->runUntilIdle();
    // The bytes were dropped in the run above; the second run shows that they are not kept for a
    // later handler.
    b->setOnReliableBytes([this](Bytes bytes) { reliableAtB.push_back(std::move(bytes)); });
    scheduler->runUntilIdle();
    EXPECT_TRUE(reliableAtB.empty());
}

TEST_F(LoopbackFixture, SendsAfterThePeerIsGoneAreDiscarded) {
    std::weak_ptr<LoopbackTransport> weakB = b;
    b.reset();
    EXPECT_TRUE(weakB.expired());
    a->sendReliable({1});
    a->sendDatagram({2});
    EXPECT_EQ(scheduler->runUntilIdle(), 0u);
}

TEST_F(LoopbackFixture, QueuedDeliveryHoldsThePeer) {
    int delivered = 0;
    // Replaces the fixture's handler, which would dereference the member `b` after its reset
    // below.
    b->setOnReliableBytes([&](Bytes) { ++delivered; });
    a->sendReliable({5});
    std::weak_ptr<LoopbackTransport> weakB = b;
    auto handlerOwner = b;
    b.reset();
    handlerOwner.reset();
    // The send took a strong hold on the peer for its delivery.
    EXPECT_FALSE(weakB.expired());
    // Running the delivery releases the last hold, so the peer expires only afterwards.
    scheduler->runUntilIdle();
    EXPECT_EQ(delivered, 1);
    EXPECT_TRUE(weakB.expired());
}

TEST_F(LoopbackFixture, StartAndStopReportAtOnceToTheirOwnSideOnly) {
    std::vector<TransportState> statesA, statesB;
    a->setOnState([&](const TransportState& s) { statesA.push_back(s); });
    b->setOnState([&](const TransportState& s) { statesB.push_back(s); });
    a->start();
    // No scheduler run comes before this check, so the state must have been reported inside
    // `start()`.
    EXPECT_EQ(statesA, (std::vector<TransportState>{TransportState::ready()}));
    a->stop();
    EXPECT_EQ(statesA, (std::vector<TransportState>{TransportState::ready(), TransportState::cancelled()}));
    scheduler->runUntilIdle();
    EXPECT_TRUE(statesB.empty());
    EXPECT_TRUE(a->supportsDatagrams());
    EXPECT_EQ(a->reliableBacklogBytes(), 0);
    a->detachDatagramLane();
    EXPECT_TRUE(a->supportsDatagrams());
}

TEST_F(LoopbackFixture, StopDoesNotEndDeliveryOrSending) {
    // Queued before either stop, yet expected at `b` afterwards.
    a->sendReliable({1});
    a->stop();
    b->stop();
    a->sendReliable({2});  // sending works after stop() too
    b->sendReliable({3});
    std::vector<Bytes> atA;
    a->setOnReliableBytes([&](Bytes bytes) { atA.push_back(std::move(bytes)); });
    scheduler->runUntilIdle();
    EXPECT_EQ(reliableAtB, (std::vector<Bytes>{{1}, {2}}));
    EXPECT_EQ(atA, (std::vector<Bytes>{{3}}));
}

TEST(TransportState, Equality) {
    EXPECT_EQ(TransportState::failed("a"), TransportState::failed("a"));
    // The reason takes part in equality, not just the kind of state.
    EXPECT_NE(TransportState::failed("a"), TransportState::failed("b"));
    EXPECT_EQ(TransportState::ready(), TransportState::ready());
    EXPECT_NE(TransportState::setup(), TransportState::cancelled());
    EXPECT_TRUE(TransportState::failed("x").isTerminal());
    EXPECT_FALSE(TransportState::setup().isTerminal());
}

}  // namespace
}  // namespace tavelo
