#include <gtest/gtest.h>

#include "host/shell/StatusMenuScreen.h"

namespace tavelo::host {
namespace {

StatusMenu sampleMenu(SleepPreventionMode mode) {
    StatusMenuInputs inputs;
    auto state = std::make_shared<HostPublishedState>();
    state->pin = "135790";
    state->statusText = "Ready";
    state->screenRecordingGranted = true;
    state->accessibilityGranted = true;
    state->sleepPreventionMode = mode;
    inputs.state = state;
    inputs.display = {1, std::nullopt, 1920, 1080};
    inputs.update.versionLabel = "1.4 (212) \u00B7 Stable";
    return buildStatusMenu(inputs);
}

TEST(StatusMenuScreen, KeysOpenSubmenusRunRowsAndEscapeBacksOut) {
    int builds = 0;
    std::vector<std::string> chosen;
    StatusMenuScreen screen(
        [&] {
            ++builds;
            return sampleMenu(SleepPreventionMode::systemDefault);
        },
        [&](const StatusMenuItem& item) { chosen.push_back(item.representedObject.value_or(item.title)); });
    screen.open();
    const auto top = screen.lines();
    ASSERT_GE(top.size(), 5u);
    EXPECT_EQ(top[0], "    Waiting for iPad");
    EXPECT_EQ(top[2], "    Ready");
    EXPECT_EQ(top[4], "1   Sleep & Lock \u25B8");

    EXPECT_TRUE(screen.press('1'));
    EXPECT_EQ(screen.lines(), (std::vector<std::string>{"1   Prevent Computer Sleep", "2   Prevent Automatic Lock",
                                                        "3 \u2713 Follow System Settings"}));
    EXPECT_TRUE(screen.press(StatusMenuScreen::escapeKey));
    EXPECT_EQ(screen.lines(), top);
    EXPECT_TRUE(screen.press('1'));
    EXPECT_TRUE(screen.press('2'));
    EXPECT_FALSE(screen.isOpen());
    EXPECT_EQ(chosen, (std::vector<std::string>{"preventLock"}));

    // Each opening rebuilds; a key without a row does nothing.
    screen.open();
    EXPECT_EQ(builds, 2);
    EXPECT_FALSE(screen.press('z'));
    EXPECT_TRUE(screen.press(StatusMenuScreen::escapeKey));
    EXPECT_FALSE(screen.isOpen());
}

}  // namespace
}  // namespace tavelo::host
