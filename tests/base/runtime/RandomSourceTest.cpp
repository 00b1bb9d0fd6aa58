/*
 * Checks that seeded sources repeat their sequence, that bounded draws stay in range, and that the
 * OpenSSL source fills buffers of different sizes.
 */
#include "base/runtime/RandomSource.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <vector>

namespace tavelo {
namespace {

TEST(RandomSource, SeededSourcesRepeatAndDifferBySeed) {
    SeededRandomSource a(42), b(42), c(43);
    std::vector<uint64_t> ra, rb, rc;
    for (int i = 0; i < 8; ++i) {
        ra.push_back(a.nextU64());
        rb.push_back(b.nextU64());
        rc.push_back(c.nextU64());
    }
    EXPECT_EQ(ra, rb);
    EXPECT_NE(ra, rc);
}

TEST(RandomSource, UniformStaysBelowItsBoundAndCoversIt) {
    SeededRandomSource source(7);
    std::set<uint32_t> seen;
    // With 2000 draws over ten values a missing one is very unlikely, and the fixed seed makes
    // each run draw the same sequence.
    for (int i = 0; i < 2000; ++i) {
        const uint32_t v = source.uniform(10);
        ASSERT_LT(v, 10u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 10u);
    // No value lies below a bound of 0, so the result is defined as 0.
    EXPECT_EQ(source.uniform(0), 0u);
    EXPECT_EQ(source.uniform(1), 0u);
}

TEST(RandomSource, OpenSslFillsLargeAndEmptyBuffers) {
    OpenSslRandomSource source;
    std::vector<uint8_t> empty;
    source.fill(empty);
    std::array<uint8_t, 64> a{}, b{};
    source.fill(a);
    source.fill(b);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tavelo
