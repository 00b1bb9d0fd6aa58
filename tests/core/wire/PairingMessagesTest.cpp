/*
 * Checks how the pairing and key exchange records turn into payload bytes and back. Keys,
 * confirmations and signatures carry a two-byte length in front, while the begin, result and
 * session key records consist of fixed-size fields. Expected bytes are written out or built with
 * prefixed and sequence, then handed to the shared record checks. The last two tests give
 * hand-made payloads to the decoders to pin which bytes are ignored and which error is raised.
 */
#include "core/wire/PairingMessages.h"

#include <gtest/gtest.h>

#include "core/wire/Framing.h"
#include "support/RecordChecks.h"

namespace tavelo {
namespace {

using test::expectDecodeError;
using test::expectDecodes;
using test::expectRoundTrip;

// Puts the body size in front as two bytes, high byte first: 32 bytes get 00 20. The size must not
// exceed 65,535, since higher bits are dropped.
Bytes prefixed(Bytes body) {
    Bytes out = {static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Makes bytes that rise by one, so a shifted or swapped byte shows up in a comparison. Values wrap
// to 0 after 0xFF.
Bytes sequence(size_t count, uint8_t first) {
    Bytes out(count);
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(first + i);
    return out;
}

TEST(PairingMessages, TypeCodesOnTheControlChannel) {
    static_assert(PairBegin::messageType == MessageType::pairBegin && PairBegin::channel == ChannelID::control);
    static_assert(KXEphemeral::messageType == MessageType::kxEphemeral);
    static_assert(KXConfirm::messageType == MessageType::kxConfirm);
    static_assert(PairIdentity::messageType == MessageType::pairIdentity);
    static_assert(PairResult::messageType == MessageType::pairResult && PairResult::channel == ChannelID::control);
    static_assert(SessionKeys::messageType == MessageType::sessionKeys);
    // The leading length of 5 counts what follows it: four more header bytes and one payload byte.
    EXPECT_EQ(Framing::encodeReliable(PairBegin{PairMode::tofu}), (Bytes{0, 0, 0, 5, 0, 0x03, 0, 0, 1}));
}

TEST(PairingMessages, EnumerationsFromRawBytes) {
    EXPECT_EQ(pairModeFromRaw(0), PairMode::pin);
    EXPECT_EQ(pairModeFromRaw(1), PairMode::tofu);
    EXPECT_EQ(pairModeFromRaw(2), std::nullopt);
    for (uint8_t raw = 0; raw <= 5; ++raw) EXPECT_EQ(static_cast<uint8_t>(*pairFailureReasonFromRaw(raw)), raw);
    EXPECT_EQ(pairFailureReasonFromRaw(5), PairFailureReason::cancelled);
    EXPECT_EQ(pairFailureReasonFromRaw(6), std::nullopt);
    EXPECT_EQ(pairFailureReasonFromRaw(255), std::nullopt);
}

TEST(PairingMessages, GoldenEncodings) {
    expectRoundTrip(PairBegin{PairMode::tofu}, Bytes{1});
    expectRoundTrip(PairBegin{PairMode::pin}, Bytes{0});
    const Bytes key = sequence(32, 1);
    expectRoundTrip(KXEphemeral{key}, prefixed(key));
    EXPECT_EQ(encodedPayload(KXEphemeral{key}).size(), 34u);
    expectRoundTrip(KXConfirm{sequence(32, 0x40)}, prefixed(sequence(32, 0x40)));
    expectRoundTrip(KXEphemeral{}, Bytes{0, 0});

    const Bytes signature = sequence(64, 0x80);
    Bytes identity = prefixed(key);
    const Bytes sig = prefixed(signature);
    identity.insert(identity.end(), sig.begin(), sig.end());
    expectRoundTrip(PairIdentity{key, signature}, identity);
    // Two lengths and two bodies: 2 + 32 + 2 + 64 = 100.
    EXPECT_EQ(identity.size(), 100u);

    expectRoundTrip(PairResult{.ok = false, .reason = PairFailureReason::wrongPIN, .retriesRemaining = 0},
                    Bytes{0, 1, 0});
    expectRoundTrip(PairResult{.ok = true, .reason = PairFailureReason::none, .retriesRemaining = 4}, Bytes{1, 0, 4});
    expectRoundTrip(SessionKeys{1}, Bytes{0, 0, 0, 1});
}

TEST(PairingMessages, Decoding) {
    // The first byte does not have to be 1 to mean ok: 7 also decodes as true.
    expectDecodes(Bytes{7, 2, 3}, PairResult{.ok = true, .reason = PairFailureReason::identityChanged, .retriesRemaining = 3});
    expectDecodes(Bytes{0, 0}, KXEphemeral{});
    // Only the counted bytes belong to the record.
    expectDecodes(Bytes{0, 2, 9, 8, 7, 6}, KXConfirm{{9, 8}});
    expectDecodes(Bytes{1, 0xFF}, PairBegin{PairMode::tofu});
    expectDecodes(Bytes{0, 0, 0, 0, 0xFF}, PairIdentity{});
}

TEST(PairingMessages, DecodingErrors) {
    expectDecodeError<PairBegin>(Bytes{2}, WireError::invalidValue("PairMode"));
    expectDecodeError<PairBegin>(Bytes{0xFF}, WireError::invalidValue("PairMode"));
    expectDecodeError<PairBegin>(Bytes{}, WireError::truncated());

    // The length promises 32 bytes, but only 31 follow.
    Bytes shortKey = {0, 0x20};
    shortKey.resize(2 + 31, 5);
    expectDecodeError<KXEphemeral>(shortKey, WireError::truncated());
    expectDecodeError<KXEphemeral>(Bytes{0}, WireError::truncated());
    expectDecodeError<KXConfirm>(Bytes{}, WireError::truncated());
    // The key is complete here, but the signature length is missing. In the next case that length
    // asks for two bytes and one is left.
    expectDecodeError<PairIdentity>(Bytes{0, 1, 7}, WireError::truncated());
    expectDecodeError<PairIdentity>(Bytes{0, 1, 7, 0, 2, 1}, WireError::truncated());

    expectDecodeError<PairResult>(Bytes{0, 6, 0}, WireError::invalidValue("PairFailureReason"));
    // The reason is checked before the missing third byte is noticed.
    expectDecodeError<PairResult>(Bytes{0, 6}, WireError::invalidValue("PairFailureReason"));
    expectDecodeError<PairResult>(Bytes{0, 1}, WireError::truncated());
    expectDecodeError<PairResult>(Bytes{}, WireError::truncated());
    expectDecodeError<SessionKeys>(Bytes{0, 0, 1}, WireError::truncated());
}

}  // namespace
}  // namespace tavelo
