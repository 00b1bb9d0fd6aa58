// The external 16:9 desktop and the virtual display under it, on the simulated
// Mac's displays and the virtual clock.
#include "host/video/ExternalDesktopController.h"

#include <gtest/gtest.h>

#include "base/runtime/VirtualScheduler.h"
#include "host/video/VirtualDisplayController.h"
#include "platform/sim/SimDisplaySystem.h"

namespace tavelo {
namespace {

using platform::DisplayMode;
using platform::SimDisplaySystem;

// Takes the size in points, then in pixels, then the mode ID, which the tests use to tell modes of
// equal size apart.
DisplayMode mode(int w, int h, int pw, int ph, int32_t id) { return {w, h, pw, ph, id, 60, 0}; }

// The first mode becomes the current one, so the list must not be empty: front() on an empty
// vector is undefined. It is copied before the vector is moved away.
SimDisplaySystem::Display display(uint32_t id, std::vector<DisplayMode> modes, platform::DesktopPoint origin = {}) {
    SimDisplaySystem::Display d;
    d.id = id;
    d.origin = origin;
    d.current = modes.front();
    d.modes = std::move(modes);
    return d;
}

TEST(VirtualDisplayController, WithoutThePrivateClassesNothingIsMade) {
    // Taking away either class alone is enough to make the controller report no support.
    for (const char* missing : {"CGVirtualDisplayDescriptor", "CGVirtualDisplay"}) {
        auto system = SimDisplaySystem::create();
        system->removeClass(missing);
        VirtualDisplayController controller(1, system);
        EXPECT_FALSE(controller.isSupported());
        try {
            controller.create({3840, 2160}, "Tavelo TV 1080p");
            // Reached only if create() returns without throwing; the handler below would otherwise
            // go unused and the test would pass unnoticed.
            ADD_FAILURE() << "made a display";
        } catch (const VirtualDisplayController::Failure& f) {
            EXPECT_EQ(f.kind(), VirtualDisplayController::Failure::Kind::unsupported);
            EXPECT_STREQ(f.what(), "unsupported");
        }
        EXPECT_EQ(system->virtualDisplaysMade(), 0);
        EXPECT_FALSE(controller.active());
    }
    // No runtime at all (Linux).
    VirtualDisplayController none(1, nullptr);
    EXPECT_FALSE(none.isSupported());
    // A null runtime is a valid argument: creation fails with the same exception type as a missing
    // class, without a crash.
    EXPECT_THROW(none.create({1920, 1080}, "x"), VirtualDisplayController::Failure);
}

TEST(VirtualDisplayController, DescribesTheDisplayUnderTheKeysTheClassesTake) {
    struct Case {
        const char* name;
        bool serialNum;
        bool queue;
        const char* serialKey;
    };
    const Case cases[] = {{"serialNum", true, true, "serialNum"}, {"serialNumber only", false, false, "serialNumber"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto system = SimDisplaySystem::create();
        // Models a system whose descriptor has the other serial setter and no queue setter.
        // Support must still be reported, the serial go under the other key and the queue be left
        // out.
        if (!c.serialNum) {
            system->removeSelector("CGVirtualDisplayDescriptor", "setSerialNum:");
            system->removeSelector("CGVirtualDisplayDescriptor", "setQueue:");
            system->addSelector("CGVirtualDisplayDescriptor", "setSerialNumber:");
        }
        VirtualDisplayController controller(2, system);
        EXPECT_TRUE(controller.isSupported());
        const uint32_t id = controller.create({3840, 2160}, "Tavelo TV 1080p");
        EXPECT_NE(id, 0u);
        const auto d = system->lastDescriptor();
        // The serial is the number given to the controller's constructor, here 2.
        EXPECT_EQ(std::get<uint64_t>(d.at(c.serialKey)), 2u);
        EXPECT_EQ(d.count("queue"), c.queue ? 1u : 0u);
        EXPECT_EQ(std::get<std::string>(d.at("name")), "Tavelo TV 1080p");
        EXPECT_EQ(std::get<uint64_t>(d.at("vendorID")), 0x544Cu);
        EXPECT_EQ(std::get<uint64_t>(d.at("productID")), 0x4950u);
        EXPECT_EQ(std::get<uint64_t>(d.at("maxPixelsWide")), 3840u);
        const auto size = std::get<platform::SizeValue>(d.at("sizeInMillimeters"));
        // The size in millimetres follows from the pixels at 264 to the inch: 3840 / 264 * 25.4 =
        // 369.45 and 2160 / 264 * 25.4 = 207.82.
        EXPECT_NEAR(size.width, 369.45, 0.01);
        EXPECT_NEAR(size.height, 207.82, 0.01);
        ASSERT_TRUE(controller.active());
        EXPECT_EQ(controller.active()->displayID, id);
        // HiDPI: 3840 x 2160 pixels are 1920 x 1080 points.
        EXPECT_EQ(system->boundsOf(id)->width, 1920);
    }
}

// A controller holds one virtual display at a time, so the ID from an earlier create() is dead
// after the next one. That holds even when the next one fails, so a caller must not fall back on
// the old ID.
TEST(VirtualDisplayController, ASecondCreateRemovesTheFirstAndFailuresLeaveNothing) {
    auto system = SimDisplaySystem::create();
    system->addDisplay(display(1, {mode(1440, 900, 2880, 1800, 1)}));
    VirtualDisplayController controller(1, system);
    const uint32_t first = controller.create({1920, 1080}, "one");
    const uint32_t second = controller.create({1920, 1080}, "two");
    EXPECT_NE(first, second);
    EXPECT_EQ(system->onlineDisplays(), (std::vector<uint32_t>{1, second}));

    system->setRejectsSettings(true);
    try {
        controller.create({1920, 1080}, "three");
        ADD_FAILURE();
    } catch (const VirtualDisplayController::Failure& f) {
        EXPECT_EQ(f.kind(), VirtualDisplayController::Failure::Kind::settingsRejected);
    }
    // Neither the rejected display nor the second one is left; only the display added by hand
    // remains online.
    EXPECT_EQ(system->onlineDisplays(), (std::vector<uint32_t>{1}));
    EXPECT_FALSE(controller.active());

    // A rejection does not spoil the controller: the next create() works and clear() takes that
    // display away again.
    system->setRejectsSettings(false);
    controller.create({1920, 1080}, "four");
    controller.clear();
    EXPECT_EQ(system->onlineDisplays(), (std::vector<uint32_t>{1}));
}

// Gives each test a controller on the virtual main queue. One simulated system is passed twice, as
// the source of displays and as the runtime that makes virtual ones, so a test sees both effects
// in one place. Displays have to be added before start().
class ExternalDesktopTest : public ::testing::Test {
protected:
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<SimDisplaySystem> system = SimDisplaySystem::create();
    std::shared_ptr<ExternalDesktopController> desktop =
        std::make_shared<ExternalDesktopController>(scheduler->mainQueue(), system, system);
    std::vector<ExternalDesktopController::Outcome> outcomes;

    // The callback captures the fixture and appends every outcome, so the vector's size also shows
    // a missing or doubled answer.
    ExternalDesktopController::Completion record() {
        return [this](const ExternalDesktopController::Outcome& o) { outcomes.push_back(o); };
    }
};

// 2560 x 1440 is already 16:9, so the completion runs inside start(), before the clock moves. The
// 1920 x 1080 mode on offer is not used, and stop() has nothing to undo but still returns the
// source's ID.
TEST_F(ExternalDesktopTest, AnAlreadyWideDisplayIsReadyAtOnceAndNothingChanges) {
    system->addDisplay(display(1, {mode(2560, 1440, 5120, 2880, 1), mode(1920, 1080, 3840, 2160, 2)}));
    desktop->start(1, record());
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0], (ExternalDesktopController::Outcome{1, ""}));
    EXPECT_EQ(desktop->stop(), 1u);
    EXPECT_TRUE(system->configurations().empty());
    EXPECT_EQ(system->virtualDisplaysMade(), 0);
}

TEST_F(ExternalDesktopTest, ADisplayWithA1080ModeSwitchesToTheSharpestAndBack) {
    const DisplayMode original = mode(1440, 900, 2880, 1800, 1);
    system->addDisplay(display(1, {original, mode(1920, 1080, 1920, 1080, 2), mode(1920, 1080, 3840, 2160, 3),
                                   mode(1920, 1080, 3840, 2160, 4)}));
    desktop->start(1, record());
    // Asking for the mode is not enough: the answer waits for a check 0.1 s later that finds the
    // display 16:9.
    EXPECT_TRUE(outcomes.empty());
    scheduler->advance(0.1);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].display, 1u);
    // Modes 3 and 4 both have 3840 x 2160 pixels, against 1920 x 1080 for mode 2; of equals, the
    // first listed wins.
    EXPECT_EQ(system->activeMode(1)->ioModeID, 3);
    // A change made for the app only is dropped by macOS when the process ends, so a crash does
    // not leave the user's display switched.
    EXPECT_EQ(system->configurations()[0].scope, platform::ConfigureScope::forAppOnly);

    EXPECT_EQ(desktop->stop(), 1u);
    EXPECT_EQ(system->activeMode(1), original);
    // A mode the user changed since is left alone.
    desktop->start(1, record());
    scheduler->advance(0.1);
    // Stands for the user picking mode 2 while the desktop runs. It has the same size in points as
    // mode 3, so the two differ by pixels and ID, not by bounds.
    system->configure({{platform::ConfigurationStep::Kind::setMode, 1, mode(1920, 1080, 1920, 1080, 2)}},
                      platform::ConfigureScope::permanently);
    desktop->stop();
    // Restoring mode 1 here would overwrite the user's choice; stop() puts the old mode back only
    // while its own is still in place.
    EXPECT_EQ(system->activeMode(1)->ioModeID, 2);
}

TEST_F(ExternalDesktopTest, WithoutA1080ModeTheSourceMirrorsTheVirtualDisplayAtItsOrigin) {
    system->addDisplay(display(1, {mode(1512, 982, 3024, 1964, 1)}, {0, 0}));
    // A second display at a negative origin shows that the virtual display is placed at the
    // source's origin and not at the desktop's far left.
    system->addDisplay(display(2, {mode(1920, 1200, 1920, 1200, 9)}, {-1920, -100}));
    desktop->start(1, record());
    scheduler->advance(0.1);  // the output is 16:9: mirroring applied
    EXPECT_TRUE(outcomes.empty());
    scheduler->advance(0.1);  // the source mirrors it
    ASSERT_EQ(outcomes.size(), 1u);
    // The outcome names the virtual display, not the source: that is the one with the 16:9
    // picture.
    const uint32_t output = *outcomes[0].display;
    EXPECT_NE(output, 1u);
    const auto made = system->display(output);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->name, "Tavelo TV 1080p");
    EXPECT_EQ(made->origin, (platform::DesktopPoint{0, 0}));
    // The source mirrors the virtual display and not the other way round, so the desktop takes the
    // output's 16:9 shape.
    EXPECT_EQ(system->mirrorSource(1), output);

    // The return value is again the source, 1, although the outcome named another display.
    // Mirroring ends and the virtual display goes, which gives the source its own 1512 x 982
    // bounds back.
    EXPECT_EQ(desktop->stop(), 1u);
    EXPECT_EQ(system->mirrorSource(1), std::nullopt);
    EXPECT_FALSE(system->display(output));  // the virtual display is gone
    EXPECT_EQ(system->boundsOf(1), (platform::DesktopRect{0, 0, 1512, 982}));
}

// Every row gets its own scheduler, system and controller in place of the fixture's. The arrange
// step runs after display 1 was added, so rows needing other modes remove it first. The time in a
// row is how long the answer takes: 0 for faults found within start(), 3.1 s for a display that
// never turns 16:9.
TEST_F(ExternalDesktopTest, FailuresStopWhatWasDoneAndCarryTheirTexts) {
    struct Case {
        const char* name;
        std::function<void(SimDisplaySystem&)> arrange;
        uint32_t source;
        double after;
        std::string error;
    };
    const Case cases[] = {
        {"offline source", [](SimDisplaySystem&) {}, 9, 0, "The source display is unavailable."},
        {"mirror group",
         [](SimDisplaySystem& s) {
             auto d = display(2, {mode(1440, 900, 1440, 900, 5)});
             // Display 2 mirrors the source, so the source counts as part of a group even though
             // it mirrors nothing itself.
             d.mirrorOf = 1;
             s.addDisplay(d);
         },
         1, 0, "The source already belongs to another mirror group."},
        {"never 16:9",
         [](SimDisplaySystem& s) {
             s.removeDisplay(1);
             s.addDisplay(display(1, {mode(1440, 900, 2880, 1800, 1), mode(1920, 1080, 3840, 2160, 2)}));
             // The configuration call succeeds but the mode stays, so only the repeated checks can
             // notice the failure.
             s.setIgnoresModeChanges(1, true);
         },
         1, 3.1, "The widescreen desktop did not become available."},
        {"configuration refused",
         [](SimDisplaySystem& s) {
             s.removeDisplay(1);
             s.addDisplay(display(1, {mode(1440, 900, 2880, 1800, 1), mode(1920, 1080, 3840, 2160, 2)}));
             s.failNextConfiguration(1001);
         },
         1, 0, "Display configuration failed (1001)."},
        {"no virtual displays", [](SimDisplaySystem& s) { s.removeClass("CGVirtualDisplay"); }, 1, 0, "unsupported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sched = VirtualScheduler::create();
        auto sys = SimDisplaySystem::create();
        sys->addDisplay(display(1, {mode(1440, 900, 2880, 1800, 1)}));
        c.arrange(*sys);
        auto controller = std::make_shared<ExternalDesktopController>(sched->mainQueue(), sys, sys);
        std::vector<std::pair<double, ExternalDesktopController::Outcome>> got;
        const double start = sched->uptime();
        controller->start(c.source, [&](const auto& o) { got.emplace_back(sched->uptime() - start, o); });
        // Runs well past the 3.1 s limit, so a second answer after the failure would show in the
        // count below.
        sched->advance(5);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].second.error, c.error);
        EXPECT_FALSE(got[0].second.display);
        EXPECT_NEAR(got[0].first, c.after, 1e-6);  // the 31st check is at 3.1 s
        EXPECT_FALSE(controller->session());
        // A failed start leaves display 1 in the mode it had, also where a switch was tried.
        EXPECT_EQ(sys->activeMode(1)->ioModeID, 1);
        EXPECT_EQ(sys->onlineDisplays().back() < 0x7000, true);
    }
}

// While a start is pending, another one is ignored and its completion dropped, so a caller must
// not wait for it. The first completion still runs exactly once.
TEST_F(ExternalDesktopTest, ASecondStartWhileStartingGetsNoAnswer) {
    system->addDisplay(display(1, {mode(1440, 900, 2880, 1800, 1), mode(1920, 1080, 3840, 2160, 2)}));
    desktop->start(1, record());
    int second = 0;
    desktop->start(1, [&](const auto&) { ++second; });
    scheduler->advance(1);
    EXPECT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(second, 0);
    // Once ready, a start answers at once.
    desktop->start(1, [&](const auto&) { ++second; });
    EXPECT_EQ(second, 1);
}

}  // namespace
}  // namespace tavelo
