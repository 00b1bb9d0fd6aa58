/*
 * Covers the two handshake records, Hello and HelloAck, and the bit-set types they carry. Strings
 * are a u16 byte count followed by UTF-8, and integers are big-endian. HelloAck has a fixed part
 * and a tail that may be missing, so much of the work is checking which shortened forms still
 * decode and which are errors. The set tests then confirm that bits without a name survive and
 * that the set operations work on the raw value.
 */
#include "core/wire/HelloMessages.h"

#include <gtest/gtest.h>

#include "core/wire/Framing.h"
#include "support/RecordChecks.h"

namespace tavelo {
namespace {

using test::concat;
using test::expectDecodeError;
using test::expectDecodes;
using test::expectRoundTrip;

// The 11 fixed bytes of a HelloAck: revision 15, 2 displays, both codecs,
// 8192 x 8192, 60 fps, UDP port 0xC000.
const Bytes kAckFixed = {0, 15, 2, 3, 0x20, 0, 0x20, 0, 60, 0xC0, 0};

// Holds the same values as kAckFixed, so a test varies only the tail: the model and the
// capabilities.
HelloAck ackWith(std::string model, uint32_t capabilities) {
    return HelloAck{.protocolRevision = 15,
                    .displayCount = 2,
                    .supportedCodecs = CodecSet::hevc | CodecSet::h264,
                    .maxWidth = 8192,
                    .maxHeight = 8192,
                    .maxFPS = 60,
                    .udpPort = 0xC000,
                    .hostModel = std::move(model),
                    .capabilities = capabilities};
}

TEST(HelloMessages, HelloGoldenBytes) {
    const Hello hello{.protocolRevision = 15, .clientModel = "", .clientName = "", .capabilities = 0x1F};
    // Revision, two empty strings and a u32 of capabilities: 2 + 2 + 2 + 4 = 10 bytes. None of
    // them is optional, so dropping the last one is truncation.
    const Bytes golden = {0x00, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F};
    expectRoundTrip(hello, golden);
    expectDecodeError<Hello>(Bytes(golden.begin(), golden.end() - 1), WireError::truncated());

    // "Zoë" has three letters but four bytes, and the prefix says 4. Bit 0x1000 in the
    // capabilities must come through unchanged.
    expectRoundTrip(Hello{.protocolRevision = 14, .clientModel = "iPad", .clientName = "Zoë", .capabilities = 0x1008},
                    Bytes{0, 14, 0, 4, 'i', 'P', 'a', 'd', 0, 4, 'Z', 'o', 0xC3, 0xAB, 0, 0, 0x10, 0x08});
    // Byte 5 of a reliable frame is the message type, behind the 4 length bytes and the channel.
    EXPECT_EQ(Framing::encodeReliable(hello)[5], 0x01);
    static_assert(Hello::channel == ChannelID::control && HelloAck::messageType == MessageType::helloAck);
}

TEST(HelloMessages, HelloRejectsBadText) {
    // The one-byte model is 0xFF, which never occurs in UTF-8.
    expectDecodeError<Hello>(Bytes{0, 15, 0, 1, 0xFF, 0, 0, 0, 0, 0, 0}, WireError::invalidValue("utf8"));
    expectDecodes(Bytes{0, 15, 0, 0, 0, 0, 0, 0, 0, 1, 0xAB}, Hello{15, "", "", 1});  // trailing byte ignored
}

TEST(HelloMessages, HelloAckOptionalTail) {
    const struct {
        const char* name;
        Bytes payload;
        std::variant<HelloAck, WireError> expected;
    } cases[] = {
        {"fixed part only", kAckFixed, ackWith("", 0)},
        {"one byte after the fixed part", concat({kAckFixed, {0}}), WireError::truncated()},
        {"model only", concat({kAckFixed, {0, 3, 'M', 'a', 'c'}}), ackWith("Mac", 0)},
        {"model and 2 stray bytes", concat({kAckFixed, {0, 3, 'M', 'a', 'c', 0, 0}}), ackWith("Mac", 0)},
        {"model and 3 stray bytes", concat({kAckFixed, {0, 3, 'M', 'a', 'c', 0, 0, 0x0B}}), ackWith("Mac", 0)},
        {"model and capabilities", concat({kAckFixed, {0, 3, 'M', 'a', 'c', 0, 0, 0x0B, 0xFF}}),
         ackWith("Mac", 0x0BFF)},
        {"trailing bytes", concat({kAckFixed, {0, 0, 0, 0, 0, 1, 9, 9}}), ackWith("", 1)},
        {"short fixed part", Bytes(kAckFixed.begin(), kAckFixed.end() - 1), WireError::truncated()},
        {"model cut short", concat({kAckFixed, {0, 3, 'M'}}), WireError::truncated()},
        {"model not UTF-8", concat({kAckFixed, {0, 1, 0x80}}), WireError::invalidValue("utf8")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (const auto* ack = std::get_if<HelloAck>(&c.expected)) {
            expectDecodes(c.payload, *ack);
        } else {
            expectDecodeError<HelloAck>(c.payload, std::get<WireError>(c.expected));
        }
    }
}

TEST(HelloMessages, HelloAckWritesCapabilitiesOnlyWhenSet) {
    // Zero capabilities are left out, but an empty model still writes its two length bytes.
    // Decoding gives 0 for the missing field, so nothing is lost.
    expectRoundTrip(ackWith("", 0), concat({kAckFixed, {0, 0}}));
    expectRoundTrip(ackWith("Mac14,2", 0x0BFF),
                    concat({kAckFixed, {0, 7, 'M', 'a', 'c', '1', '4', ',', '2', 0, 0, 0x0B, 0xFF}}));
}

TEST(HelloMessages, OptionSetsKeepUnnamedBits) {
    // A newer peer may set bits this build has no name for. They must survive construction and
    // union: 0x1000 with 0x08 gives 0x1008.
    const ClientCapabilities unnamed(0x1000u);
    EXPECT_EQ(unnamed.rawValue, 0x1000u);
    EXPECT_EQ(unnamed.unionWith(ClientCapabilities::localCursor).rawValue, 0x1008u);
    EXPECT_EQ((unnamed | ClientCapabilities::localCursor).rawValue, 0x1008u);
    EXPECT_EQ(CodecSet(uint8_t{0xFF}).rawValue, 0xFF);
}

TEST(HelloMessages, NamedOptionValues) {
    // The five listed bits together make 0x1F, the value also used in the Hello bytes above.
    EXPECT_EQ(ClientCapabilities::current,
              (ClientCapabilities{ClientCapabilities::detectsVideoFrameGaps, ClientCapabilities::videoParityFEC,
                                  ClientCapabilities::videoLTRRecovery, ClientCapabilities::localCursor,
                                  ClientCapabilities::chunkedClipboard}));
    EXPECT_EQ(ClientCapabilities::current.rawValue, 0x1Fu);
    EXPECT_EQ(ClientCapabilities::compactClient.rawValue, 0x800u);
    EXPECT_EQ(ClientCapabilities::highFrameRate.rawValue, 0x100u);

    // 0x0BFF leaves bit 0x400 clear; adding aiAssistant fills it and gives 0x0FFF.
    const HostCapabilities host = HostCapabilities::advertised;
    EXPECT_EQ(host.rawValue, 0x0BFFu);
    EXPECT_TRUE(host.contains(HostCapabilities::externalDisplay1080p));
    EXPECT_FALSE(host.contains(HostCapabilities::aiAssistant));
    EXPECT_EQ(host.unionWith(HostCapabilities::aiAssistant).rawValue, 0x0FFFu);
    EXPECT_EQ((CodecSet{CodecSet::hevc, CodecSet::h264}).rawValue, 0x03);
}

TEST(HelloMessages, SetOperations) {
    using C = ClientCapabilities;
    // The expected results follow from localCursor 0x08, hostNotices 0x20 and audioPlayback 0x80.
    // The symmetric difference, for instance, is 0x28 xor 0xA0 = 0x88.
    const C ab{C::localCursor, C::hostNotices};  // 0x28
    const C bc{C::hostNotices, C::audioPlayback};  // 0xA0
    EXPECT_EQ(ab.intersection(bc), C::hostNotices);
    EXPECT_EQ(ab.symmetricDifference(bc).rawValue, 0x88u);
    EXPECT_EQ(ab.subtracting(bc), C::localCursor);
    EXPECT_TRUE(C::localCursor.isSubset(ab));
    EXPECT_FALSE(ab.isSubset(C::localCursor));
    EXPECT_TRUE(ab.isSuperset(C::localCursor));
    EXPECT_TRUE(ab.isDisjoint(C::audioPlayback));
    EXPECT_FALSE(ab.isDisjoint(bc));
    EXPECT_TRUE(C().isEmpty());
    EXPECT_FALSE(ab.isEmpty());
    // Containment needs every bit of a multi-bit value.
    EXPECT_FALSE(C::localCursor.contains(ab));

    C set;
    // insert reports whether the bit was new. update always stores the value and returns what was
    // there before, or nullopt if it was absent.
    EXPECT_TRUE(set.insert(C::localCursor));
    EXPECT_FALSE(set.insert(C::localCursor));
    EXPECT_EQ(set.update(C::localCursor), C::localCursor);
    EXPECT_EQ(set.update(C::audioPlayback), std::nullopt);
    EXPECT_EQ(set.rawValue, 0x88u);
    // ab is 0x28 and the set 0x88, so only 0x08 is shared. That part is removed and returned,
    // leaving 0x80; a second removal finds nothing in common and returns nullopt.
    EXPECT_EQ(set.remove(ab), C::localCursor);  // only the bits that were there
    EXPECT_EQ(set.remove(ab), std::nullopt);
    EXPECT_EQ(set, C::audioPlayback);
    // 0x80 united with 0xA0 is 0xA0, and taking 0x80 away leaves 0x20.
    set.formUnion(bc);
    set.subtract(C::audioPlayback);
    EXPECT_EQ(set, C::hostNotices);
}

}  // namespace
}  // namespace tavelo
