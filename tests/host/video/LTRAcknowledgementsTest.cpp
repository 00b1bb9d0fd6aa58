/*
 * Feeds frame tokens to the acknowledgement record and checks its two lists: a recent one capped
 * at eight and a pending one without that cap. A token still in the recent list is refused and
 * changes neither list nor the stored uptime.
 */
#include "host/video/LTRAcknowledgements.h"

#include <gtest/gtest.h>

namespace tavelo {
namespace {

TEST(LTRAcknowledgements, KeepsTheLastEightDistinctTokens) {
    LTRAcknowledgements acks;
    // Token 9 arrives at 9 * 0.5 = 4.5, the uptime expected below.
    for (int token = 1; token <= 9; ++token) EXPECT_TRUE(acks.acknowledge(token, token * 0.5));
    EXPECT_EQ(acks.recent(), (std::deque<int64_t>{2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(acks.takePending(), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(acks.pending().empty());
    EXPECT_EQ(acks.lastUptime(), 4.5);
}

TEST(LTRAcknowledgements, ARepeatedTokenPushesNothingOut) {
    LTRAcknowledgements acks;
    for (int token : {10, 11, 12}) acks.acknowledge(token, 1);
    acks.takePending();
    // The deck acknowledged frame 11 again: ignored, the other references stay.
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(acks.acknowledge(11, 2));
    EXPECT_EQ(acks.recent(), (std::deque<int64_t>{10, 11, 12}));
    EXPECT_TRUE(acks.pending().empty());
    EXPECT_EQ(acks.lastUptime(), 1);
    // Once pushed out of the recent list, the token counts as new again.
    for (int token = 20; token < 28; ++token) acks.acknowledge(token, 3);
    EXPECT_TRUE(acks.acknowledge(11, 4));
    EXPECT_EQ(acks.recent().back(), 11);
}

TEST(LTRAcknowledgements, ForgetEmptiesBothLists) {
    LTRAcknowledgements acks;
    acks.acknowledge(1, 1);
    acks.forget();
    EXPECT_TRUE(acks.pending().empty());
    EXPECT_TRUE(acks.recent().empty());
    EXPECT_TRUE(acks.acknowledge(1, 2));
}

}  // namespace
}  // namespace tavelo
