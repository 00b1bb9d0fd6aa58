#include "core/wire/WireProtocol.h"

#include <gtest/gtest.h>

#include <set>

namespace tavelo {
namespace {

TEST(MessageType, EveryAssignedCodeRoundTripsAndOthersMapToNothing) {
    std::set<uint8_t> assigned;
    for (MessageType t : allMessageTypes) {
        assigned.insert(rawValue(t));
        ASSERT_EQ(messageTypeFromRaw(rawValue(t)), t);
    }
    EXPECT_EQ(assigned.size(), 66u);
    int unassigned = 0;
    for (int raw = 0; raw < 256; ++raw) {
        if (!assigned.count(static_cast<uint8_t>(raw))) {
            EXPECT_FALSE(messageTypeFromRaw(static_cast<uint8_t>(raw)).has_value()) << raw;
            ++unassigned;
        }
    }
    EXPECT_EQ(unassigned, 190);
    for (uint8_t raw : {0x00, 0x33, 0x46, 0x89, 0xBF, 0xC1, 0xFF}) EXPECT_FALSE(messageTypeFromRaw(raw)) << int(raw);
}

TEST(MessageType, ChannelIsTheTopTwoBits) {
    struct Case {
        MessageType type;
        ChannelID channel;
    };
    const Case cases[] = {{MessageType::hello, ChannelID::control},   {MessageType::aiCommandQuery, ChannelID::control},
                          {MessageType::key, ChannelID::input},        {MessageType::gestureSwipe, ChannelID::input},
                          {MessageType::moveDelta, ChannelID::pointer}, {MessageType::micFrame, ChannelID::pointer},
                          {MessageType::videoSlice, ChannelID::video}};
    for (const auto& c : cases) EXPECT_EQ(channelOf(c.type), c.channel) << messageTypeName(c.type);
}

TEST(ChannelID, RawValuesAndReliability) {
    EXPECT_EQ(channelFromRaw(2), ChannelID::pointer);
    EXPECT_FALSE(channelFromRaw(4));
    EXPECT_TRUE(isReliable(ChannelID::control));
    EXPECT_TRUE(isReliable(ChannelID::input));
    EXPECT_FALSE(isReliable(ChannelID::pointer));
    EXPECT_FALSE(isReliable(ChannelID::video));
}

TEST(WireProtocol, RevisionAndEmptyRecords) {
    EXPECT_EQ(ProtocolRevision::current, 15);
    EXPECT_TRUE(encodedPayload(RequestRunningApps{}).empty());
    EXPECT_TRUE(encodedPayload(OpenVideoDatagram{}).empty());
    static_assert(RequestVideoRecovery::channel == ChannelID::control);
    static_assert(OpenInputStream::messageType == MessageType::openInputStream);
}

}  // namespace
}  // namespace tavelo
