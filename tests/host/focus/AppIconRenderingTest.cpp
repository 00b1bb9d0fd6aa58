// Transport icons: render sizes, the size ladder and its byte bound, the
// coarsening of channel values, and PNGs read back with libpng.
#include "host/focus/AppIconRendering.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "host/focus/PngEncoding.h"
#include "platform/sim/SimAppCatalog.h"
#include "support/PngDecoding.h"

namespace tavelo {
namespace {

using platform::IconImage;
using platform::SimAppCatalog;

TEST(AppIconRendering, FirstStepScalesTheLargerSideTo192UpOrDown) {
    struct Case {
        int width, height, expectedWidth, expectedHeight;
    };
    const Case cases[] = {{16, 16, 192, 192}, {300, 150, 192, 96}, {100, 400, 48, 192}, {1024, 1024, 192, 192},
                          {2000, 3, 192, 1}};
    const AppIconRenderer renderer;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const auto png = renderer.transportIconPNG(SimAppCatalog::gradient(c.width, c.height));
        ASSERT_TRUE(png);
        EXPECT_LE(png->size(), AppIconRenderer::maximumPNGBytes);
        const auto decoded = test::decodePng(*png);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width, c.expectedWidth);
        EXPECT_EQ(decoded->height, c.expectedHeight);
    }
}

TEST(AppIconRendering, QuantizationKeeps65ValuesPerChannel) {
    const std::pair<uint8_t, uint8_t> cases[] = {{0, 0},     {1, 0},     {2, 4},     {3, 4},   {5, 4},
                                                 {6, 8},     {128, 128}, {130, 132}, {253, 252}, {254, 255},
                                                 {255, 255}};
    for (const auto& [in, out] : cases) EXPECT_EQ(AppIconRenderer::quantized(in), out) << int(in);
    std::set<int> values;
    for (int v = 0; v < 256; ++v) values.insert(AppIconRenderer::quantized(static_cast<uint8_t>(v)));
    EXPECT_EQ(values.size(), 65u);
}

// An opaque picture keeps its colours through alpha: the quantized render's
// file holds only coarsened values, the unquantized one does not.
TEST(AppIconRendering, QuantizedRendersHoldOnlyCoarseValues) {
    auto image = SimAppCatalog::gradient(200, 200);
    for (size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = 255;
    const AppIconRenderer renderer;
    const auto coarse = test::decodePng(*renderer.render(image, 192, true));
    const auto fine = test::decodePng(*renderer.render(image, 96, false));
    ASSERT_TRUE(coarse && fine);
    const auto isCoarse = [](uint8_t v) { return v == 255 || v % 4 == 0; };
    for (uint8_t v : coarse->rgba) ASSERT_TRUE(isCoarse(v)) << int(v);
    EXPECT_FALSE(std::all_of(fine->rgba.begin(), fine->rgba.end(), isCoarse));
}

// Colours travel with straight alpha: a half-transparent colour comes back as
// the colour, not darkened by its alpha.
TEST(AppIconRendering, TheFileHoldsStraightAlpha) {
    const AppIconRenderer renderer;
    for (bool quantized : {true, false}) {
        const auto png = renderer.render(SimAppCatalog::filled(32, 32, 200, 100, 40, 128), 64, quantized);
        ASSERT_TRUE(png);
        const auto decoded = test::decodePng(*png);
        ASSERT_TRUE(decoded);
        ASSERT_EQ(decoded->width, 64);
        const uint8_t* centre = decoded->rgba.data() + (32 * 64 + 32) * 4;
        EXPECT_EQ(centre[3], 128);
        // Steps of 4 on colours premultiplied by one half are steps of 8 here.
        const int tolerance = quantized ? 4 : 1;
        EXPECT_NEAR(centre[0], 200, tolerance);
        EXPECT_NEAR(centre[1], 100, tolerance);
        EXPECT_NEAR(centre[2], 40, tolerance);
    }
    // Fully transparent pixels carry no colour.
    const auto clear = test::decodePng(*renderer.render(SimAppCatalog::filled(8, 8, 90, 90, 90, 0), 48, false));
    ASSERT_TRUE(clear);
    EXPECT_TRUE(std::all_of(clear->rgba.begin(), clear->rgba.end(), [](uint8_t v) { return v == 0; }));
}

// The ladder with an encoder that answers a given size per call: the first
// render within 60,000 bytes wins; failures and larger ones move on.
TEST(AppIconRendering, LadderTakesTheFirstRenderWithinTheBound) {
    struct Case {
        std::vector<std::optional<size_t>> sizes;  // per step; past the end: too large
        std::optional<size_t> takenStep;           // 0-based
    };
    const Case cases[] = {
        {{60'000}, 0},
        {{60'001, 60'000}, 1},
        {{std::nullopt, 59'000}, 1},
        {{70'000, 70'000, 70'000, 70'000, 70'000, 70'000, 1'000}, 6},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<int, bool>> calls;  // width and whether quantized
        AppIconRenderer renderer([&](const IconImage& image) -> std::optional<Bytes> {
            const size_t step = calls.size();
            const bool coarse = std::all_of(image.rgba.begin(), image.rgba.end(),
                                            [](uint8_t v) { return v == 255 || v % 4 == 0; });
            calls.emplace_back(image.width, coarse);
            if (step >= c.sizes.size()) return Bytes(80'000, 1);
            if (!c.sizes[step]) return std::nullopt;
            return Bytes(*c.sizes[step], static_cast<uint8_t>(step));
        });
        // 7 / 9 is no multiple of 4, so only coarsened renders are all coarse.
        const auto png = renderer.transportIconPNG(SimAppCatalog::filled(10, 10, 7, 9, 7, 255));
        if (!c.takenStep) {
            EXPECT_FALSE(png);
            ASSERT_EQ(calls.size(), 12u);
        } else {
            ASSERT_TRUE(png);
            EXPECT_EQ(png->size(), *c.sizes[*c.takenStep]);
            EXPECT_EQ(calls.size(), *c.takenStep + 1);
        }
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].first, AppIconRenderer::ladder[i].maxPixelSize);
            EXPECT_EQ(calls[i].second, AppIconRenderer::ladder[i].quantized);
        }
    }
}

TEST(AppIconRendering, PicturesWithoutPixelsGiveNothing) {
    const AppIconRenderer renderer;
    EXPECT_FALSE(renderer.transportIconPNG(IconImage{0, 10, {}}));
    EXPECT_FALSE(renderer.transportIconPNG(IconImage{4, 4, Bytes(10)}));
    EXPECT_FALSE(PngEncoding::encode(IconImage{2, 2, Bytes(15)}));
}

}  // namespace
}  // namespace tavelo
