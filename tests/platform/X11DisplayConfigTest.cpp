// Display modes of an X11 display through RandR, under a private Xvfb the test
// starts and stops.
#include "platform/linux/X11DisplayConfig.h"

#include <gtest/gtest.h>

#include "host/video/DisplayModeController.h"
#include "support/PrivateXvfb.h"

namespace tavelo {
namespace {

TEST(X11DisplayConfig, TheMonitorIsPixelSizedWithoutBackingSize) {
    test::PrivateXvfb server({"-screen", "0", "1920x1080x24"});
    if (server.display().empty()) GTEST_SKIP() << "Xvfb did not start";
    auto displays = platform::X11DisplayConfig::open(server.display());
    ASSERT_TRUE(displays);
    EXPECT_EQ(displays->currentMode(1), (platform::DisplayModeReport{1920, 1080, 0, 0}));
    EXPECT_EQ(displays->currentMode(2), platform::DisplayModeReport{});

    // Stream sizes: the native tier at the display's own size, sharp no larger
    // (there is no backing size), the lower tiers fitted into their caps.
    const DisplayModeController modes(displays);
    EXPECT_EQ(modes.preferredStreamSize(1, StreamQuality::sharp), (StreamSize{1920, 1080}));
    EXPECT_EQ(modes.preferredStreamSize(1, StreamQuality::native), (StreamSize{1920, 1080}));
    EXPECT_EQ(modes.preferredStreamSize(1, StreamQuality::constrained), (StreamSize{1280, 720}));
    EXPECT_EQ(modes.preferredRegionStreamSize(800, 600, 1, StreamQuality::native), (StreamSize{800, 600}));

}

TEST(X11DisplayConfig, AnUnreachableDisplayOpensNothing) {
    EXPECT_FALSE(platform::X11DisplayConfig::open(":999999"));
}

}  // namespace
}  // namespace tavelo
