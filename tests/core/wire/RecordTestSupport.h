/*
 * Helpers that encode or decode one wire record and report mismatches as test failures. Decoding
 * goes through a function that returns either the record or its WireError, so the expectations can
 * inspect the outcome without handling exceptions themselves.
 */
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <variant>

#include "core/wire/ByteCoding.h"
#include "core/wire/WireProtocol.h"

namespace tavelo::test {

// Decodes `payload` as M, or returns the WireError it threw.
template <WireMessage M>
std::variant<M, WireError> decodeOrError(const Bytes& payload) {
    ByteReader reader{Bytes(payload)};
    // Only WireError becomes a result; an exception of another type leaves the helper and fails
    // the test.
    try {
        return M::decode(reader);
    } catch (const WireError& e) {
        return e;
    }
}

template <WireMessage M>
void expectDecodes(const Bytes& payload, const M& expected) {
    auto result = decodeOrError<M>(payload);
    if (auto* error = std::get_if<WireError>(&result)) {
        ADD_FAILURE() << "decoding failed with " << error->what();
        // Without this return, std::get<M> below would throw because the variant holds the error.
        return;
    }
    EXPECT_TRUE(std::get<M>(result) == expected);
}

template <WireMessage M>
void expectDecodeError(const Bytes& payload, const WireError& expected) {
    auto result = decodeOrError<M>(payload);
    if (!std::holds_alternative<WireError>(result)) {
        ADD_FAILURE() << "decoding succeeded; expected " << expected.what();
        // The variant holds a record here, so reading the WireError below would throw.
        return;
    }
    EXPECT_EQ(std::get<WireError>(result), expected) << std::get<WireError>(result).what();
}

// Golden encoding plus the decode of the same bytes back to the record.
template <WireMessage M>
void expectRoundTrip(const M& record, const Bytes& golden) {
    // Comparing with fixed bytes catches a mistake that encoder and decoder share, which a round
    // trip alone would hide.
    EXPECT_EQ(encodedPayload(record), golden);
    expectDecodes(golden, record);
}

}  // namespace tavelo::test
