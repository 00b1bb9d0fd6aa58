/*
 * Drives the detector through a simulated list of applications and counts its change callbacks.
 * Launches, quits and removals on the shared simulation must show up in what the detector reports,
 * and the callback must go quiet once the detector is destroyed.
 */
#include "host/audio/TypelessDetector.h"

#include <gtest/gtest.h>

#include "platform/sim/SimApplicationPresence.h"

namespace tavelo::test {
namespace {

TEST(TypelessDetector, FollowsTypelessAloneAndStopsCallingWhenGone) {
    auto apps = platform::SimApplicationPresence::create();
    auto detector = TypelessDetector::create(apps);
    int changes = 0;
    detector->onChange = [&] { ++changes; };
    const int32_t other = apps->launch("com.example.editor");
    apps->quit(other);
    EXPECT_EQ(changes, 0);

    apps->install(TypelessDetector::bundleIdentifier);
    const int32_t first = apps->launch(TypelessDetector::bundleIdentifier);
    const int32_t second = apps->launch(TypelessDetector::bundleIdentifier);
    EXPECT_EQ(changes, 2);
    // The first process never quits here, yet once the second has gone nothing counts as running,
    // so a terminating process is left out. These steps together add one callback to the two from
    // the launches.
    apps->beginTerminating(first);
    EXPECT_TRUE(detector->isRunning());
    apps->remove(TypelessDetector::bundleIdentifier);
    EXPECT_FALSE(detector->isInstalled());
    EXPECT_TRUE(detector->isRunning());
    apps->quit(second);
    EXPECT_FALSE(detector->isRunning());
    EXPECT_EQ(changes, 3);

    detector.reset();
    apps->launch(TypelessDetector::bundleIdentifier);
    EXPECT_EQ(changes, 3);
}

TEST(TypelessDetector, WithoutApplicationsNothingIsInstalledOrRunning) {
    auto detector = TypelessDetector::create(nullptr);
    EXPECT_FALSE(detector->isInstalled());
    EXPECT_FALSE(detector->isRunning());
}

}  // namespace
}  // namespace tavelo::test
