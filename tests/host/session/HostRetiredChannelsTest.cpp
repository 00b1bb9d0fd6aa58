// Retired channels on their own, on the virtual scheduler: few stay open, and
// each goes as soon as its peer or its last answer is gone.
#include <gtest/gtest.h>

#include "base/runtime/VirtualScheduler.h"
#include "host/session/HostRetiredChannels.h"
#include "support/FakeTransport.h"

namespace tavelo {
namespace {

struct RetiredAlone : ::testing::Test {
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<HostRetiredChannels> retired = HostRetiredChannels::create(scheduler);

    std::shared_ptr<test::FakeTransport> retireOne(bool closeWhenSent = false) {
        auto transport = std::make_shared<test::FakeTransport>();
        retired->retire(MessageChannel::create(transport, *scheduler), closeWhenSent);
        return transport;
    }
};

TEST_F(RetiredAlone, AreBoundedAndFreedWhenTheirPeerCloses) {
    std::vector<std::shared_ptr<test::FakeTransport>> transports;
    for (size_t i = 0; i < HostRetiredChannels::limit + 3; ++i) transports.push_back(retireOne());
    EXPECT_EQ(retired->count(), HostRetiredChannels::limit);
    // The three oldest were stopped to make room.
    for (size_t i = 0; i < transports.size(); ++i) EXPECT_EQ(transports[i]->stops, i < 3 ? 1 : 0) << i;

    // A peer that closes frees its channel at once, not 60 s later.
    transports.back()->report(TransportState::cancelled());
    scheduler->runUntilIdle();
    EXPECT_EQ(transports.back()->stops, 1);
    EXPECT_EQ(retired->count(), HostRetiredChannels::limit - 1);
    scheduler->advance(HostRetiredChannels::lifetime + 1);
    EXPECT_EQ(retired->count(), 0u);
    for (const auto& t : transports) EXPECT_EQ(t->stops, 1);
}

TEST_F(RetiredAlone, AFailedConnectionThatNeverAuthenticatedClosesOnceItsAnswerHasGone) {
    auto transport = std::make_shared<test::FakeTransport>();
    transport->backlog = 120;  // the failure answer is still queued
    retired->retire(MessageChannel::create(transport, *scheduler), true);
    scheduler->advance(1.0);
    EXPECT_EQ(transport->stops, 0);
    transport->backlog = 0;
    scheduler->advance(HostRetiredChannels::drainCheckInterval);
    EXPECT_EQ(transport->stops, 1);
    EXPECT_EQ(retired->count(), 0u);
}

TEST_F(RetiredAlone, AChannelRetiredTwiceTakesOnePlaceAndStopsOnce) {
    auto transport = std::make_shared<test::FakeTransport>();
    auto channel = MessageChannel::create(transport, *scheduler);
    retired->retire(channel, false);
    scheduler->advance(HostRetiredChannels::lifetime / 2);
    retired->retire(channel, false);
    EXPECT_EQ(retired->count(), 1u);
    // The first retirement's lifetime counts.
    scheduler->advance(HostRetiredChannels::lifetime / 2 + 0.1);
    EXPECT_EQ(retired->count(), 0u);
    scheduler->advance(HostRetiredChannels::lifetime);
    EXPECT_EQ(transport->stops, 1);
}

}  // namespace
}  // namespace tavelo
