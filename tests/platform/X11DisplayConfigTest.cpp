// Display modes of an X11 display through RandR, under a private Xvfb the test
// starts and stops.
#include "platform/linux/X11DisplayConfig.h"

#include <gtest/gtest.h>

#include "host/video/DisplayModeController.h"
#include "platform/linux/X11ScreenCapture.h"
#include "support/PrivateXvfb.h"

namespace tavelo {
namespace {

TEST(X11DisplayConfig, TheMonitorIsPixelSizedWithoutBackingSize) {
    test::PrivateXvfb server({"-screen", "0", "1920x1080x24"});
    if (server.display().empty()) GTEST_SKIP() << "Xvfb did not start";
    auto displays = platform::X11DisplayConfig::open(server.display());
    ASSERT_TRUE(displays);
    // The one monitor, identified by its name atom as the capture identifies it.
    const auto main = platform::X11ScreenCapture::mainDisplayID(server.display());
    ASSERT_TRUE(main);
    const uint32_t id = *main;
    EXPECT_EQ(displays->currentMode(id), (platform::DisplayModeReport{1920, 1080, 0, 0}));
    EXPECT_EQ(displays->currentMode(id + 1), platform::DisplayModeReport{});

    // Stream sizes: the native tier at the display's own size, sharp no larger
    // (there is no backing size), the lower tiers fitted into their caps.
    const DisplayModeController modes(displays);
    EXPECT_EQ(modes.preferredStreamSize(id, StreamQuality::sharp), (StreamSize{1920, 1080}));
    EXPECT_EQ(modes.preferredStreamSize(id, StreamQuality::native), (StreamSize{1920, 1080}));
    EXPECT_EQ(modes.preferredStreamSize(id, StreamQuality::constrained), (StreamSize{1280, 720}));
    EXPECT_EQ(modes.preferredRegionStreamSize(800, 600, id, StreamQuality::native), (StreamSize{800, 600}));

}

TEST(X11DisplayConfig, AnUnreachableDisplayOpensNothing) {
    EXPECT_FALSE(platform::X11DisplayConfig::open(":999999"));
}

}  // namespace
}  // namespace tavelo
