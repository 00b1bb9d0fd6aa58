// Display modes set through RandR, under a private Xvfb the test starts and stops.
#include "platform/linux/X11DisplayConfiguration.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/linux/X11DisplayConfig.h"
#include "support/PrivateXvfb.h"
#include "support/RandrTestModes.h"

namespace tavelo {
namespace {

using platform::ConfigurationStep;
using platform::ConfigureScope;
using platform::DisplayMode;

std::optional<DisplayMode> find(const std::vector<DisplayMode>& modes, int width, int height) {
    for (const auto& m : modes) {
        if (m.width == width && m.height == height) return m;
    }
    return std::nullopt;
}

TEST(X11DisplayConfiguration, SetsTheOutputsModeAndTheScreenFollows) {
    test::PrivateXvfb server({"-screen", "0", "1920x1080x24"});
    if (server.display().empty()) GTEST_SKIP() << "Xvfb did not start";
    auto displays = platform::X11DisplayConfiguration::open(server.display());
    ASSERT_TRUE(displays);
    ASSERT_NE(test::addRandrMode(server.display(), 1440, 900), 0u);

    // The one monitor of the output, identified by its name atom.
    const auto online = displays->onlineDisplays();
    ASSERT_EQ(online.size(), 1u);
    const uint32_t id = online.front();
    EXPECT_EQ(displays->boundsOf(id), (platform::DesktopRect{0, 0, 1920, 1080}));
    EXPECT_EQ(displays->boundsOf(id + 1), std::nullopt);
    const auto modes = displays->allModes(id);
    const auto full = find(modes, 1920, 1080);
    const auto small = find(modes, 1440, 900);
    ASSERT_TRUE(full && small);
    EXPECT_FALSE(full->isHiDPI());  // points equal pixels
    EXPECT_FALSE(small->isDefault());
    EXPECT_NEAR(small->refreshRate, 60, 0.01);
    const auto current = displays->activeMode(id);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->width, 1920);

    ConfigurationStep step;
    step.kind = ConfigurationStep::Kind::setMode;
    step.display = id;
    step.mode = *small;
    ASSERT_EQ(displays->configure({step}, ConfigureScope::forAppOnly), 0);
    EXPECT_EQ(displays->activeMode(id)->ioModeID, small->ioModeID);
    EXPECT_EQ(displays->boundsOf(id), (platform::DesktopRect{0, 0, 1440, 900}));
    // The streamed size follows (the screen shrank with the monitor).
    EXPECT_EQ(platform::X11DisplayConfig::open(server.display())->currentMode(id),
              (platform::DisplayModeReport{1440, 900, 0, 0}));

    // A mode that is not the output's is refused, and mirroring cannot be asked for.
    step.mode.ioModeID = 0x7fffff;
    EXPECT_NE(displays->configure({step}, ConfigureScope::forAppOnly), 0);
    ConfigurationStep mirror;
    mirror.kind = ConfigurationStep::Kind::mirror;
    mirror.display = id;
    mirror.mirrorOf = id + 1;
    EXPECT_EQ(displays->configure({mirror}, ConfigureScope::forAppOnly), platform::DisplayConfiguration::unsupported);
    EXPECT_EQ(displays->mirrorSource(id), std::nullopt);

    step.mode = *full;
    ASSERT_EQ(displays->configure({step}, ConfigureScope::forAppOnly), 0);
    EXPECT_EQ(displays->boundsOf(id), (platform::DesktopRect{0, 0, 1920, 1080}));
}

}  // namespace
}  // namespace tavelo
