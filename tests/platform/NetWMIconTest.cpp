// Reading `_NET_WM_ICON` values: the largest picture, pixel order, and values
// cut short or with impossible sizes.
#include "platform/linux/NetWMIcon.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavelo::platform {
namespace {

// Builds one entry as the property stores it: width, height, then the pixels. The cast makes the
// product size_t before it is used as a count.
std::vector<uint32_t> picture(uint32_t width, uint32_t height, uint32_t argb) {
    std::vector<uint32_t> v{width, height};
    v.insert(v.end(), size_t(width) * height, argb);
    return v;
}

std::vector<uint32_t> join(std::initializer_list<std::vector<uint32_t>> parts) {
    std::vector<uint32_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(NetWMIcon, TheLargestWellFormedPictureWins) {
    struct Case {
        const char* name;
        std::vector<uint32_t> property;
        std::optional<std::pair<int, int>> size;
    };
    // Size means area: 8 x 2 and 4 x 4 both have 16 pixels, so the first stays. An entry claiming
    // more pixels than follow ends the reading, as its end is unknown, but earlier pictures still
    // count. In the huge case the product wraps to 1 in 32 bits, which would seem to fit the three
    // values left.
    const Case cases[] = {
        {"largest of three", join({picture(16, 16, 1), picture(48, 48, 2), picture(32, 32, 3)}), std::pair{48, 48}},
        {"first of equal ones", join({picture(8, 2, 1), picture(4, 4, 2)}), std::pair{8, 2}},
        {"a cut-short entry ends the list", join({picture(4, 4, 1), {64, 64, 5, 5}}), std::pair{4, 4}},
        {"a zero side ends the list", join({picture(2, 2, 1), {0, 9}, picture(8, 8, 1)}), std::pair{2, 2}},
        {"oversized sides are not read", join({{4096, 4096}, picture(2, 2, 1)}), std::nullopt},
        {"huge product", {0xFFFFFFFFu, 0xFFFFFFFFu, 1, 2, 3}, std::nullopt},
        {"only a width", {5}, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto icon = NetWMIcon::largest(c.property);
        ASSERT_EQ(icon.has_value(), c.size.has_value()) << c.name;
        // Both sides agree that there is no picture, so there is nothing further to compare.
        if (!icon) continue;
        EXPECT_EQ(std::pair(icon->width, icon->height), *c.size) << c.name;
        EXPECT_EQ(icon->rgba.size(), size_t(icon->width) * icon->height * 4) << c.name;
    }
}

TEST(NetWMIcon, PixelsBecomeRGBAWithStraightAlpha) {
    // Alpha is the top byte of the input and the last one of the output. Colours are not
    // multiplied by it: 0x11 stays 0x11 at alpha 0x80, where premultiplying would roughly halve
    // it.
    const std::vector<uint32_t> property{2, 1, 0x80112233u, 0xFFAABBCCu};
    const auto icon = NetWMIcon::largest(property);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->rgba, (Bytes{0x11, 0x22, 0x33, 0x80, 0xAA, 0xBB, 0xCC, 0xFF}));
}

}  // namespace
}  // namespace tavelo::platform
