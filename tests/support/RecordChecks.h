#pragma once

// Checks shared by the wire record tests: decoding helpers in two forms (one
// that fails the test when no error is thrown, one that reports "no error" as
// an empty optional), golden-bytes checks, and small builders for hand-written
// payloads.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>

#include "base/coding/ByteCoding.h"
#include "core/wire/WireProtocol.h"

namespace tavelo {

// Failure output shows "truncated" or "invalidValue(utf8)" instead of raw bytes.
inline void PrintTo(const WireError& error, std::ostream* os) { *os << error.what(); }

namespace test {

// ---------------------------------------------------------------------------
// Errors

// The WireError that f throws; a test failure when it throws none.
inline WireError wireErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const WireError& e) {
        return e;
    }
    ADD_FAILURE() << "no WireError thrown";
    return WireError::unsupported("nothing thrown");
}

// The WireError that f throws, or nothing when it throws none.
inline std::optional<WireError> wireErrorIfAny(const std::function<void()>& f) {
    try {
        f();
    } catch (const WireError& e) {
        return e;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Decoding

// Decodes payload as M; trailing bytes are allowed and left unread.
template <WireMessage M>
M decodeAll(const Bytes& payload) {
    ByteReader reader{ByteView(payload)};
    return M::decode(reader);
}

// The error decoding payload as M throws; a test failure when it decodes.
template <WireMessage M>
WireError decodeError(const Bytes& payload) {
    return wireErrorOf([&] { (void)decodeAll<M>(payload); });
}

// The error decoding payload as M throws, or nothing when it decodes.
template <WireMessage M>
std::optional<WireError> decodeErrorIfAny(const Bytes& payload) {
    return wireErrorIfAny([&] { (void)decodeAll<M>(payload); });
}

// Payload decodes as M to expected (trailing bytes are not checked).
template <WireMessage M>
void expectDecodes(const Bytes& payload, const M& expected) {
    try {
        EXPECT_TRUE(decodeAll<M>(payload) == expected);
    } catch (const WireError& e) {
        ADD_FAILURE() << "decoding failed with " << e.what();
    }
}

// Decoding payload as M fails with exactly expected.
template <WireMessage M>
void expectDecodeError(const Bytes& payload, const WireError& expected) {
    auto error = decodeErrorIfAny<M>(payload);
    if (!error) {
        ADD_FAILURE() << "decoding succeeded; expected " << expected.what();
        return;
    }
    EXPECT_EQ(*error, expected);
}

// ---------------------------------------------------------------------------
// Golden bytes

// The first n bytes of bytes.
inline Bytes prefix(const Bytes& bytes, size_t n) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

// The record encodes to exactly these bytes and the bytes decode back to it,
// consuming all of them.
template <WireMessage M>
void expectGolden(const M& record, const Bytes& bytes, const std::string& name) {
    SCOPED_TRACE(name);
    EXPECT_EQ(encodedPayload(record), bytes);
    ByteReader reader{ByteView(bytes)};
    EXPECT_EQ(M::decode(reader), record);
    EXPECT_TRUE(reader.isAtEnd());
}

// The record encodes to exactly golden and golden decodes back to it; unlike
// expectGolden, bytes left unread after decoding are not checked.
template <WireMessage M>
void expectRoundTrip(const M& record, const Bytes& golden) {
    EXPECT_EQ(encodedPayload(record), golden);
    expectDecodes(golden, record);
}

// Every proper prefix of the payload shorter than `mandatory` bytes fails with
// truncated. Pass payload.size() to cover every shorter prefix.
template <WireMessage M>
void expectTruncatedBelow(const Bytes& payload, size_t mandatory) {
    for (size_t n = 0; n < mandatory; ++n) {
        EXPECT_EQ(decodeError<M>(prefix(payload, n)), WireError::truncated()) << n << " bytes";
    }
}

// ---------------------------------------------------------------------------
// Building payloads by hand

inline Bytes u16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes u32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace test
}  // namespace tavelo
