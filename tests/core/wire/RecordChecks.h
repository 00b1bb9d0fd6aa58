#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/wire/ByteCoding.h"
#include "core/wire/WireProtocol.h"

namespace tavelo::test {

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

template <WireMessage M>
M decodeAll(const Bytes& payload) {
    ByteReader reader{ByteView(payload)};
    return M::decode(reader);
}

template <WireMessage M>
WireError decodeError(const Bytes& payload) {
    return wireErrorOf([&] { (void)decodeAll<M>(payload); });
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

// Every proper prefix of the payload that stops inside the record's mandatory
// fields fails with truncated.
template <WireMessage M>
void expectTruncatedBelow(const Bytes& payload, size_t mandatory) {
    for (size_t n = 0; n < mandatory; ++n) {
        EXPECT_EQ(decodeError<M>(Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n))),
                  WireError::truncated())
            << n << " bytes";
    }
}

}  // namespace tavelo::test
