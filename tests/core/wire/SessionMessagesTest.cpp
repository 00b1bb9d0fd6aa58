/*
 * Pins the byte layout of the session records and how tolerant their decoders are. Golden records
 * are encoded and decoded back first; later tests feed shortened, extended or malformed payloads.
 * Some trailing fields may be absent and then take defaults, while a missing required field is an
 * error.
 */
#include "core/wire/SessionMessages.h"

#include <gtest/gtest.h>

#include "core/wire/Framing.h"
#include "support/RecordChecks.h"

namespace tavelo {
namespace {

using test::expectDecodeError;
using test::expectDecodes;
using test::expectRoundTrip;

TEST(SessionMessages, GoldenEncodings) {
    // The timestamp sets a bit above the low 32, so a decoder that kept only four of its eight
    // bytes would fail.
    expectRoundTrip(Heartbeat{.seq = 1, .txTimestampNanos = (uint64_t{1} << 32) + 2},
                    Bytes{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2});
    expectRoundTrip(HeartbeatAck{.seq = 0xFFFFFFFF, .rxTimestampNanos = 0x0102030405060708},
                    Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8});
    expectRoundTrip(BitrateHint{8000}, Bytes{0, 0, 0x1F, 0x40});
    expectRoundTrip(RequestKeyframe{KeyframeRequestReason::resync}, Bytes{1});
    expectRoundTrip(RequestKeyframe{KeyframeRequestReason::loss}, Bytes{0});
    // The name is preceded by a two-byte length and followed by the takeover flag: 0, 3 announces
    // the three letters.
    expectRoundTrip(SessionBusy{.activeClientName = "Ana", .allowTakeover = false}, Bytes{0, 3, 'A', 'n', 'a', 0});
    expectRoundTrip(SessionBusy{.activeClientName = "", .allowTakeover = true}, Bytes{0, 0, 1});
    expectRoundTrip(TakeoverSession{false}, Bytes{0});
    expectRoundTrip(TakeoverSession{true}, Bytes{1});
}

TEST(SessionMessages, TypesAndChannels) {
    // The leading length of 8 counts everything after itself: four header bytes and the four bytes
    // of the bitrate.
    EXPECT_EQ(Framing::encodeReliable(BitrateHint{1}), (Bytes{0, 0, 0, 8, 0, 0x0F, 0, 0, 0, 0, 0, 1}));
    static_assert(Heartbeat::messageType == MessageType::heartbeat && Heartbeat::channel == ChannelID::control);
    static_assert(HeartbeatAck::messageType == MessageType::heartbeatAck);
    static_assert(RequestKeyframe::messageType == MessageType::requestKeyframe);
    static_assert(SessionBusy::messageType == MessageType::sessionBusy && SessionBusy::channel == ChannelID::control);
    static_assert(TakeoverSession::messageType == MessageType::takeoverSession);
}

TEST(SessionMessages, OptionalBytesTakeTheirDefaults) {
    expectDecodes(Bytes{}, RequestKeyframe{KeyframeRequestReason::loss});
    expectDecodes(Bytes{1}, RequestKeyframe{KeyframeRequestReason::resync});
    // An unknown reason is not an error; it falls back to loss, as an empty payload does.
    expectDecodes(Bytes{7}, RequestKeyframe{KeyframeRequestReason::loss});
    // With the flag byte absent, takeover is allowed. Only an explicit 0 forbids it, and any other
    // value, such as the 9 below, counts as true.
    expectDecodes(Bytes{0, 0}, SessionBusy{.activeClientName = "", .allowTakeover = true});
    expectDecodes(Bytes{0, 0, 0}, SessionBusy{.activeClientName = "", .allowTakeover = false});
    expectDecodes(Bytes{0, 1, 'x', 9}, SessionBusy{.activeClientName = "x", .allowTakeover = true});
    expectDecodes(Bytes{}, TakeoverSession{true});
    expectDecodes(Bytes{0}, TakeoverSession{false});
    expectDecodes(Bytes{5}, TakeoverSession{true});
}

TEST(SessionMessages, TrailingBytesAreIgnored) {
    expectDecodes(Bytes{0, 0, 0x1F, 0x40, 0xAA}, BitrateHint{8000});
    expectDecodes(Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0xEE}, Heartbeat{.seq = 1, .txTimestampNanos = 2});
    // The reason is the first byte alone, so 2 and 3 are skipped.
    expectDecodes(Bytes{1, 2, 3}, RequestKeyframe{KeyframeRequestReason::resync});
}

TEST(SessionMessages, ShortOrMalformedPayloadsFail) {
    // Eleven of twelve bytes: the sequence number is whole but the timestamp lacks its last byte.
    expectDecodeError<Heartbeat>(Bytes{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, WireError::truncated());
    expectDecodeError<HeartbeatAck>(Bytes{0, 0, 0}, WireError::truncated());
    expectDecodeError<BitrateHint>(Bytes{0, 0, 0x1F}, WireError::truncated());
    expectDecodeError<SessionBusy>(Bytes{}, WireError::truncated());
    expectDecodeError<SessionBusy>(Bytes{0, 2, 'a'}, WireError::truncated());
    // 0xC3 opens a two-byte UTF-8 character, but 0x28 can't continue one. The length is satisfied
    // and the flag is present, so only the text can be at fault.
    expectDecodeError<SessionBusy>(Bytes{0, 2, 0xC3, 0x28, 1}, WireError::invalidValue("utf8"));
}

}  // namespace
}  // namespace tavelo
