#include "core/wire/IconHash.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tavelo {
namespace {

Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Expected values come from the published FNV-1a test strings and from an
// independent computation in Python, not from this implementation.
TEST(AppIconHash, Fnv1aVectors) {
    Bytes counting;
    for (int round = 0; round < 3; ++round)
        for (int b = 0; b < 256; ++b) counting.push_back(static_cast<uint8_t>(b));
    struct Case {
        const char* name;
        Bytes input;
        uint32_t expected;
    };
    const Case cases[] = {
        {"empty is the offset basis", {}, 0x811C9DC5u},
        {"a", ascii("a"), 0xE40C292Cu},
        {"abc", ascii("abc"), 0x1A47E90Bu},
        {"foobar", ascii("foobar"), 0xBF9CF968u},
        {"0..255 three times", counting, 0x6217CEC5u},
        {"largest icon of FF bytes", Bytes(98'304, 0xFF), 0xEC201DC5u},
    };
    for (const auto& c : cases) EXPECT_EQ(AppIconHash::of(c.input), c.expected) << c.name;
}

TEST(AppIconHash, NeverZero) {
    // These inputs hash to 0 and 1 under plain FNV-1a; both are reported as 1.
    EXPECT_EQ(AppIconHash::of(Bytes{0xCC, 0x24, 0x31, 0xC4}), 1u);
    EXPECT_EQ(AppIconHash::of(Bytes{0x2E, 0x5F, 0x33, 0x00, 0x9A}), 1u);
}

TEST(AppIconHash, OrderMatters) {
    EXPECT_NE(AppIconHash::of(ascii("ab")), AppIconHash::of(ascii("ba")));
}

}  // namespace
}  // namespace tavelo
