// The simulated display's picture: a function of display coordinates and time.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/sim/SimScreenCapture.h"

namespace tavelo::platform {
namespace {

CaptureConfiguration sized(int width, int height) {
    CaptureConfiguration config;
    config.width = width;
    config.height = height;
    return config;
}

TEST(SimulatedScreenTest, SourceRectangleShowsThatPartOfTheDisplay) {
    ShareableDisplay display{2, {1440, 0, 1280, 800}};
    auto full = renderSimulatedScreen(display, sized(1280, 800), 0.5);
    auto config = sized(800, 600);
    // The rectangle leaves out the display's own origin at x 1440; in desktop coordinates the same
    // left edge would be 1540.
    config.sourceRect = CaptureRect{100, 50, 800, 600};  // display-local
    auto part = renderSimulatedScreen(display, config, 0.5);
    for (int row = 0; row < 600; ++row) {
        ASSERT_TRUE(std::equal(part->rowY(row), part->rowY(row) + 800, full->rowY(row + 50) + 100)) << row;
    }
    // The chroma plane has half the rows, so 50 picture rows become 25. The byte offset stays 100,
    // because 50 chroma pairs of two bytes each cover 100 columns.
    for (int row = 0; row < 300; ++row) {
        ASSERT_TRUE(std::equal(part->rowUV(row), part->rowUV(row) + 800, full->rowUV(row + 25) + 100)) << row;
    }
}

TEST(SimulatedScreenTest, SameTimeSamePictureAndTheBlockMoves) {
    ShareableDisplay display{1, {0, 0, 640, 400}};
    auto a = renderSimulatedScreen(display, sized(640, 400), 1.0);
    auto b = renderSimulatedScreen(display, sized(640, 400), 1.0);
    auto later = renderSimulatedScreen(display, sized(640, 400), 1.1);
    EXPECT_EQ(a->y, b->y);
    EXPECT_EQ(a->uv, b->uv);
    EXPECT_NE(a->uv, later->uv);  // only the coloured block has chroma
    // Text-like lines: both ink and paper on the page.
    int ink = 0, paper = 0;
    for (int row = 30; row < 190; ++row) {
        for (int col = 0; col < 640; ++col) {
            ink += a->rowY(row)[col] < 60;
            paper += a->rowY(row)[col] > 220;
        }
    }
    // The scanned band has 640 * 160 = 102,400 pixels, so more than 5,120 must be dark and more
    // than 51,200 bright. Values between the two limits count as neither.
    EXPECT_GT(ink, 640 * 160 / 20);
    EXPECT_GT(paper, 640 * 160 / 2);
}

TEST(SimulatedScreenTest, DestinationRectangleLetterboxesOnBlack) {
    ShareableDisplay display{1, {0, 0, 1600, 1200}};  // 4:3
    auto config = sized(1920, 1080);
    config.destinationRect = CaptureRect{0, 0, 1920, 1080};
    config.preservesAspectRatio = true;
    auto boxed = renderSimulatedScreen(display, config, 0);
    // Fitting 1600 x 1200 into 1080 rows scales by 0.9 to 1440 x 1080, which leaves (1920 - 1440)
    // / 2 = 240 columns on each side. The picture spans columns 240 to 1679, so 100 and 1850 lie
    // in the bars, where luma 16 is video-range black.
    EXPECT_EQ(boxed->rowY(540)[100], 16);   // left bar (the picture is 1440 wide)
    EXPECT_EQ(boxed->rowY(540)[1850], 16);  // right bar
    EXPECT_NE(boxed->rowY(10)[960], 16);    // title bar inside the picture
}

}  // namespace
}  // namespace tavelo::platform
