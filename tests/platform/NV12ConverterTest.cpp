/*
 * Compares the frames NV12Converter makes from 32-bit screen pixels with colour values worked out
 * independently in floating point. Each test fills a ScreenPixels, converts it with a
 * CaptureConfiguration and reads luma and chroma back through the frame's accessors. The tests
 * cover flat colours, noise at an unchanged size, and a picture placed inside a larger frame. They
 * are parameterised by pixel format, so the two-plane and the three-plane layout must give the
 * same values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "platform/linux/NV12Converter.h"

namespace tavelo::platform {
namespace {

// BT.709 from full-range R'G'B' to video-range Y'CbCr, straight from the
// recommendation's constants.
struct YCbCr {
    double y, cb, cr;
};
// Results are left unrounded so that callers choose the rounding. Pure red gives luma 0.2126, so y
// = 16 + 219 * 0.2126 = 62.56, cb = 102.34 and cr = 240, which round to the 63, 102, 240 in the
// table below.
YCbCr bt709(double r, double g, double b) {
    const double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
    const double luma = (kr * r + kg * g + kb * b) / 255;
    return {16 + 219 * luma, 128 + 224 * ((b / 255 - luma) / (2 * (1 - kb))),
            128 + 224 * ((r / 255 - luma) / (2 * (1 - kr)))};
}

// An X11 screen picture: B, G, R, unused per pixel.
struct ScreenPixels {
    int width, height;
    std::vector<uint8_t> bytes;
    ScreenPixels(int w, int h) : width(w), height(h), bytes(static_cast<size_t>(w) * h * 4) {}
    // Rows follow each other without padding, so the stride is width * 4, the value the tests pass
    // to convert(). Coordinates are not checked.
    uint8_t* at(int x, int y) { return bytes.data() + (static_cast<size_t>(y) * width + x) * 4; }
    void set(int x, int y, uint32_t rgb) {
        // Takes 0xRRGGBB and stores the lowest byte first: 0xFF0000 becomes 00 00 FF, then the
        // filler byte. A filler other than 0 would show in the result if the converter mixed it
        // in.
        uint8_t* p = at(x, y);
        p[0] = rgb & 0xFF;
        p[1] = (rgb >> 8) & 0xFF;
        p[2] = (rgb >> 16) & 0xFF;
        p[3] = 0x5A;  // whatever the server leaves there
    }
};

// Leaves the other settings at their defaults. The placement test adds a destination rectangle to
// this.
CaptureConfiguration sameSize(int width, int height, uint32_t pixelFormat) {
    CaptureConfiguration config;
    config.width = width;
    config.height = height;
    config.pixelFormat = pixelFormat;
    return config;
}

class NV12ConverterLayouts : public ::testing::TestWithParam<uint32_t> {};

TEST_P(NV12ConverterLayouts, PrimaryColoursTakeTheirBT709VideoRangeValues) {
    struct Case {
        uint32_t rgb;
        int y, cb, cr;
    };
    const Case cases[] = {
        {0xFFFFFF, 235, 128, 128}, {0x000000, 16, 128, 128},  {0xFF0000, 63, 102, 240},
        {0x00FF00, 173, 42, 26},   {0x0000FF, 32, 240, 118},  {0x808080, 126, 128, 128},
    };
    // Each colour gets a block of 4 x 4 pixels, so the picture is 24 x 4. Chroma is shared by 2 x
    // 2 pixels, and with blocks starting at even positions no chroma sample mixes two colours.
    ScreenPixels screen(static_cast<int>(std::size(cases)) * 4, 4);
    for (size_t i = 0; i < std::size(cases); ++i) {
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 4; ++x) screen.set(static_cast<int>(i) * 4 + x, y, cases[i].rgb);
        }
    }
    NV12Converter converter;
    auto frame = converter.convert(screen.bytes.data(), static_cast<size_t>(screen.width) * 4, screen.width,
                                   screen.height, sameSize(screen.width, screen.height, GetParam()));
    ASSERT_TRUE(frame);
    for (size_t i = 0; i < std::size(cases); ++i) {
        for (int y = 0; y < 4; ++y) {
            for (int x = static_cast<int>(i) * 4; x < static_cast<int>(i) * 4 + 4; ++x) {
                EXPECT_EQ(frame->rowY(y)[x], cases[i].y) << std::hex << cases[i].rgb;
                EXPECT_EQ(frame->cbAt(x, y), cases[i].cb) << std::hex << cases[i].rgb;
                EXPECT_EQ(frame->crAt(x, y), cases[i].cr) << std::hex << cases[i].rgb;
            }
        }
    }
}

TEST_P(NV12ConverterLayouts, NoisyPictureAtItsOwnSizeFollowsTheFormulaWithinRounding) {
    // Odd widths of chroma rows too (a row of 2 x 2 blocks that is not a
    // multiple of any vector width).
    ScreenPixels screen(1926, 36);
    // A fixed seed gives the same noise in each run, so a failure can be repeated. 1926 pixels
    // make 963 chroma samples in a row.
    std::mt19937 random(7);
    for (int y = 0; y < screen.height; ++y) {
        for (int x = 0; x < screen.width; ++x) screen.set(x, y, random() & 0xFFFFFF);
    }
    NV12Converter converter;
    auto frame = converter.convert(screen.bytes.data(), static_cast<size_t>(screen.width) * 4, screen.width,
                                   screen.height, sameSize(screen.width, screen.height, GetParam()));
    ASSERT_TRUE(frame);
    auto rgb = [&](int x, int y) {
        const uint8_t* p = screen.at(x, y);
        return std::array<double, 3>{double(p[2]), double(p[1]), double(p[0])};
    };
    int worst = 0;
    for (int y = 0; y < screen.height; y += 2) {
        for (int x = 0; x < screen.width; x += 2) {
            // Luma is checked for each pixel, chroma once per 2 x 2 block against the mean of its
            // four colours, hence the quarter weight below.
            std::array<double, 3> mean{};
            for (int dy = 0; dy < 2; ++dy) {
                for (int dx = 0; dx < 2; ++dx) {
                    const auto c = rgb(x + dx, y + dy);
                    const auto want = bt709(c[0], c[1], c[2]);
                    worst = std::max(worst, std::abs(frame->rowY(y + dy)[x + dx] - static_cast<int>(std::lround(want.y))));
                    for (int k = 0; k < 3; ++k) mean[k] += c[k] / 4;
                }
            }
            const auto want = bt709(mean[0], mean[1], mean[2]);
            worst = std::max(worst, std::abs(frame->cbAt(x, y) - static_cast<int>(std::lround(want.cb))));
            worst = std::max(worst, std::abs(frame->crAt(x, y) - static_cast<int>(std::lround(want.cr))));
        }
    }
    // One step is allowed, since integer arithmetic may round differently from the floating-point
    // reference.
    EXPECT_LE(worst, 1);
}

TEST_P(NV12ConverterLayouts, PictureOfTheDestinationsSizeLandsInItAndLeavesTheBarsBlack) {
    ScreenPixels screen(40, 20);
    for (int y = 0; y < screen.height; ++y) {
        for (int x = 0; x < screen.width; ++x) screen.set(x, y, 0xFFFFFF);
    }
    CaptureConfiguration config = sameSize(64, 32, GetParam());
    // The rectangle has the size of the picture, so nothing is scaled and the edges stay sharp. It
    // starts at even coordinates, which keeps chroma blocks from straddling the border.
    config.destinationRect = CaptureRect{12, 6, 40, 20};
    NV12Converter converter;
    auto frame = converter.convert(screen.bytes.data(), static_cast<size_t>(screen.width) * 4, screen.width,
                                   screen.height, config);
    ASSERT_TRUE(frame);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            // The right and bottom edges are exclusive: 12 + 40 = 52 and 6 + 20 = 26. Outside,
            // luma must be 16 and chroma 128, which is video-range black; bytes of 0 would be
            // wrong.
            const bool inside = x >= 12 && x < 52 && y >= 6 && y < 26;
            ASSERT_EQ(frame->rowY(y)[x], inside ? 235 : 16) << x << "," << y;
            ASSERT_EQ(frame->cbAt(x, y), 128) << x << "," << y;
            ASSERT_EQ(frame->crAt(x, y), 128) << x << "," << y;
        }
    }
}

// The lambda names the two runs by layout, so a failure tells which one broke. Test names must be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Layouts, NV12ConverterLayouts, ::testing::Values(pixelFormat420v, pixelFormat420p),
                         [](const auto& layout) { return layout.param == pixelFormat420p ? "planar" : "biPlanar"; });

}  // namespace
}  // namespace tavelo::platform
