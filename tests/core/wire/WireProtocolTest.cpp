/*
 * Checks the message registry of the wire protocol from three sides: a hand-written table, a sweep
 * over the 256 possible byte values, and samples from the four channel ranges. The tests share no
 * state; they work through the array allMessageTypes and the lookups that turn a raw byte into a
 * type, and a type into its name or channel. Adding a message therefore means changing the table,
 * the count of 66 and the count of 190 together. The remaining tests pin the channel numbers,
 * their reliability, the protocol revision and two messages with an empty payload.
 */
#include "core/wire/WireProtocol.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace tavelo {
namespace {

// The registry as published: every code, its case name and its channel, in
// declaration order. Written out by hand so that a mistyped code in the enum or
// the lookup table shows up here.
TEST(MessageType, PublishedCodeTable) {
    // One expected registry entry. The loop below pairs rows with allMessageTypes by index and not
    // by code, so the order of the rows matters as much as their content.
    struct Row {
        uint8_t code;
        std::string_view name;
        ChannelID channel;
    };
    // The gaps between the blocks follow from the channel being the top two bits of the code:
    // control spans 0x00 to 0x3F, input 0x40 to 0x7F, pointer 0x80 to 0xBF and video 0xC0 to 0xFF.
    // A new message needs a free code inside the range of its channel.
    const Row rows[] = {
        {0x01, "hello", ChannelID::control},
        {0x02, "helloAck", ChannelID::control},
        {0x03, "pairBegin", ChannelID::control},
        {0x04, "kxEphemeral", ChannelID::control},
        {0x05, "kxConfirm", ChannelID::control},
        {0x06, "pairIdentity", ChannelID::control},
        {0x07, "pairResult", ChannelID::control},
        {0x08, "sessionKeys", ChannelID::control},
        {0x09, "displayGeometry", ChannelID::control},
        {0x0A, "cursorMode", ChannelID::control},
        {0x0B, "videoFormat", ChannelID::control},
        {0x0C, "clipboard", ChannelID::control},
        {0x0D, "heartbeat", ChannelID::control},
        {0x0E, "heartbeatAck", ChannelID::control},
        {0x0F, "bitrateHint", ChannelID::control},
        {0x10, "requestKeyframe", ChannelID::control},
        {0x11, "openInputStream", ChannelID::control},
        {0x12, "openVideoDatagram", ChannelID::control},
        {0x13, "showAirPlayPicker", ChannelID::control},
        {0x14, "videoStreamControl", ChannelID::control},
        {0x15, "textInput", ChannelID::control},
        {0x16, "requestRunningApps", ChannelID::control},
        {0x17, "runningApps", ChannelID::control},
        {0x18, "activateApp", ChannelID::control},
        {0x19, "windowFocusMode", ChannelID::control},
        {0x1A, "windowControl", ChannelID::control},
        {0x1B, "sessionBusy", ChannelID::control},
        {0x1C, "takeoverSession", ChannelID::control},
        {0x1D, "displayList", ChannelID::control},
        {0x1E, "selectDisplay", ChannelID::control},
        {0x1F, "videoStreamBegin", ChannelID::control},
        {0x20, "videoStreamReady", ChannelID::control},
        {0x21, "clipboardCommand", ChannelID::control},
        {0x22, "clipboardResult", ChannelID::control},
        {0x23, "clipboardChunk", ChannelID::control},
        {0x24, "videoFrameAck", ChannelID::control},
        {0x25, "requestVideoRecovery", ChannelID::control},
        {0x26, "cursorShape", ChannelID::control},
        {0x27, "hostNotice", ChannelID::control},
        {0x28, "deckAction", ChannelID::control},
        {0x29, "requestAppIcons", ChannelID::control},
        {0x2A, "appIcons", ChannelID::control},
        {0x2B, "audioFormat", ChannelID::control},
        {0x2C, "audioStreamControl", ChannelID::control},
        {0x2D, "micFormat", ChannelID::control},
        {0x2E, "micControl", ChannelID::control},
        {0x2F, "micStatus", ChannelID::control},
        {0x30, "aiCommandRequest", ChannelID::control},
        {0x31, "aiCommandResult", ChannelID::control},
        {0x32, "aiCommandQuery", ChannelID::control},
        {0x40, "key", ChannelID::input},
        {0x41, "mouseButton", ChannelID::input},
        {0x42, "scrollPhase", ChannelID::input},
        {0x43, "scrollFling", ChannelID::input},
        {0x44, "gesturePhase", ChannelID::input},
        {0x45, "gestureSwipe", ChannelID::input},
        {0x80, "moveDelta", ChannelID::pointer},
        {0x81, "scrollDelta", ChannelID::pointer},
        {0x82, "magnifyDelta", ChannelID::pointer},
        {0x83, "rotateDelta", ChannelID::pointer},
        {0x84, "pointerPosition", ChannelID::pointer},
        {0x85, "pointerMotion", ChannelID::pointer},
        {0x86, "cursorPosition", ChannelID::pointer},
        {0x87, "audioFrame", ChannelID::pointer},
        {0x88, "micFrame", ChannelID::pointer},
        {0xC0, "videoSlice", ChannelID::video},
    };
    // Fatal on purpose: the loop indexes allMessageTypes by the number of rows, so a shorter array
    // would be read past its end.
    ASSERT_EQ(std::size(rows), allMessageTypes.size());
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(rawValue(allMessageTypes[i]), row.code);
        const auto type = messageTypeFromRaw(row.code);
        // Stops before the empty optional is dereferenced in the two checks that follow.
        ASSERT_TRUE(type);
        EXPECT_EQ(messageTypeName(*type), row.name);
        EXPECT_EQ(channelOf(*type), row.channel);
    }
}

TEST(MessageType, EveryAssignedCodeRoundTripsAndOthersMapToNothing) {
    std::set<uint8_t> assigned;
    for (MessageType t : allMessageTypes) {
        assigned.insert(rawValue(t));
        ASSERT_EQ(messageTypeFromRaw(rawValue(t)), t);
    }
    // A set keeps one copy of a repeated code, so two messages sharing a byte would leave fewer
    // than 66 entries here.
    EXPECT_EQ(assigned.size(), 66u);
    int unassigned = 0;
    // The counter is an int because a uint8_t wraps from 255 to 0 and the loop would not end.
    for (int raw = 0; raw < 256; ++raw) {
        if (!assigned.count(static_cast<uint8_t>(raw))) {
            EXPECT_FALSE(messageTypeFromRaw(static_cast<uint8_t>(raw)).has_value()) << raw;
            ++unassigned;
        }
    }
    // 256 byte values less the 66 assigned ones.
    EXPECT_EQ(unassigned, 190);
    // Mostly the neighbours of the assigned blocks: 0x33 follows aiCommandQuery, 0x46 follows
    // gestureSwipe, 0x89 follows micFrame, and 0xBF and 0xC1 enclose videoSlice. The cast to int
    // prints a number, where a uint8_t would be streamed as a character.
    for (uint8_t raw : {0x00, 0x33, 0x46, 0x89, 0xBF, 0xC1, 0xFF}) EXPECT_FALSE(messageTypeFromRaw(raw)) << int(raw);
}

TEST(MessageType, ChannelIsTheTopTwoBits) {
    struct Case {
        MessageType type;
        ChannelID channel;
    };
    // First and last assigned code of a range where it has more than one. For micFrame, 0x88 >> 6
    // is 2, the raw value of the pointer channel.
    const Case cases[] = {{MessageType::hello, ChannelID::control},   {MessageType::aiCommandQuery, ChannelID::control},
                          {MessageType::key, ChannelID::input},        {MessageType::gestureSwipe, ChannelID::input},
                          {MessageType::moveDelta, ChannelID::pointer}, {MessageType::micFrame, ChannelID::pointer},
                          {MessageType::videoSlice, ChannelID::video}};
    for (const auto& c : cases) EXPECT_EQ(channelOf(c.type), c.channel) << messageTypeName(c.type);
}

TEST(ChannelID, RawValuesAndReliability) {
    for (ChannelID channel : allChannels) EXPECT_EQ(channelFromRaw(rawValue(channel)), channel);
    EXPECT_EQ(channelFromRaw(2), ChannelID::pointer);
    // Two bits give the channels 0 to 3, so 4 is the first value without one.
    EXPECT_FALSE(channelFromRaw(4));
    EXPECT_FALSE(channelFromRaw(0xFF));
    EXPECT_TRUE(isReliable(ChannelID::control));
    EXPECT_TRUE(isReliable(ChannelID::input));
    EXPECT_FALSE(isReliable(ChannelID::pointer));
    EXPECT_FALSE(isReliable(ChannelID::video));
}

TEST(WireProtocol, RevisionAndEmptyRecords) {
    EXPECT_EQ(ProtocolRevision::current, 15);
    EXPECT_TRUE(encodedPayload(RequestRunningApps{}).empty());
    EXPECT_TRUE(encodedPayload(OpenVideoDatagram{}).empty());
    // Checked while compiling: a wrong channel or type constant in these records stops the build
    // instead of failing a run.
    static_assert(RequestVideoRecovery::channel == ChannelID::control);
    static_assert(OpenInputStream::messageType == MessageType::openInputStream);
}

}  // namespace
}  // namespace tavelo
