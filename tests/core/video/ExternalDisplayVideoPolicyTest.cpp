// Where a picture of another shape lies in the fixed 1920 x 1080 frame.
#include "core/video/ExternalDisplayVideoPolicy.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavelo {
namespace {

// The scale is the smaller of the width and height ratios, and sizes and offsets both round down
// to even numbers. 1512 x 982 scales by 1080/982 to 1662.9, so 1662, and half the remaining 258 is
// 129, so x is 128. A source that is zero, not finite or as tiny as 1 x 1 gets the whole frame.
TEST(ExternalDisplayVideoPolicy, ContentRectangleIsFittedCentredAndEven) {
    struct Case {
        FocusSize source;
        FocusRect expected;
    };
    const double infinity = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {{1440, 900}, {96, 0, 1728, 1080}},
        {{1512, 982}, {128, 0, 1662, 1080}},
        {{1366, 768}, {0, 0, 1920, 1078}},
        {{2560, 1440}, {0, 0, 1920, 1080}},
        {{1080, 1920}, {656, 0, 606, 1080}},
        {{0, 0}, {0, 0, 1920, 1080}},
        {{infinity, 900}, {0, 0, 1920, 1080}},
        {{1, 1}, {0, 0, 1920, 1080}},
        {{std::numeric_limits<double>::quiet_NaN(), 900}, {0, 0, 1920, 1080}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.source.width) + "x" + std::to_string(c.source.height));
        EXPECT_EQ(ExternalDisplayVideoPolicy::contentRect(c.source), c.expected);
    }
    EXPECT_EQ(ExternalDisplayVideoPolicy::contentViewport({0, 0}), VideoViewport::fullscreen);
    // The viewport is the content rectangle as fractions of the frame: 96/1920 = 0.05 and
    // 1728/1920 = 0.9.
    const VideoViewport v = ExternalDisplayVideoPolicy::contentViewport({1440, 900});
    EXPECT_FLOAT_EQ(v.x, 0.05f);
    EXPECT_FLOAT_EQ(v.width, 0.9f);
}

TEST(ExternalDisplayVideoPolicy, ViewportsAndPointerMappingFollowTheContent) {
    const VideoViewport content{0.05f, 0, 0.9f, 1};
    // The viewport is scaled into the content and then shifted: x = 0.05 + 0.5 x 0.9 = 0.5, width
    // = 0.5 x 0.9 = 0.45.
    const VideoViewport encoded = ExternalDisplayVideoPolicy::encodedViewport({0.5f, 0.5f, 0.5f, 0.5f}, content);
    EXPECT_FLOAT_EQ(encoded.x, 0.5f);
    EXPECT_FLOAT_EQ(encoded.y, 0.5f);
    EXPECT_FLOAT_EQ(encoded.width, 0.45f);
    EXPECT_FLOAT_EQ(encoded.height, 0.5f);

    // The whole frame maps beyond the display by the bars' width on each side.
    const FocusRect mapped = ExternalDisplayVideoPolicy::inputMappingRect({0, 0, 1440, 900}, content);
    // 1440 / 0.9 = 1600, and x = 0 - 0.05 x 1600 = -80. The tolerance absorbs the float fractions
    // 0.05f and 0.9f.
    EXPECT_NEAR(mapped.width, 1600, 1e-3);
    EXPECT_NEAR(mapped.x, -80, 1e-3);
    EXPECT_NEAR(mapped.height, 900, 1e-3);
    // Content of no size leaves the source alone.
    EXPECT_EQ(ExternalDisplayVideoPolicy::inputMappingRect({10, 20, 30, 40}, {0, 0, 0, 1}), (FocusRect{10, 20, 30, 40}));
}

}  // namespace
}  // namespace tavelo
