// The application's launch and quit steps over the real session controller,
// the recording subsystems and the window manager.
#include <gtest/gtest.h>

#include "host/session/ControllerHarness.h"
#include "host/shell/HostAppDelegate.h"
#include "ShellFakes.h"

namespace tavelo::host {
namespace {

// The window manager gets the harness scheduler's main queue, so what registerWindow or showWindow
// leave to that queue happens only when a test calls runUntilIdle. windows must stay declared
// before manager, whose initializer uses it.
struct HostAppDelegateTest : tavelo::test::ControllerHarness {
    std::shared_ptr<test::FakeWindowSystem> windows = std::make_shared<test::FakeWindowSystem>();
    std::shared_ptr<HostWindowManager> manager = HostWindowManager::create(scheduler->mainQueue(), windows);
    std::shared_ptr<test::FakeWindow> window = windows->add("Tavelo Host");

    // Each step notes itself in the window system's log, beside the policy changes.
    HostAppDelegate::LaunchSteps steps(bool loginLaunch) {
        HostAppDelegate::LaunchSteps s;
        s.launchedAsLoginItem = loginLaunch;
        // The policy change goes through the fake window system, which logs it and keeps it as its
        // current policy. The other steps push to the same log, so one list comparison proves the
        // order of all four.
        s.setActivationPolicy = [this](ActivationPolicy p) { windows->setActivationPolicy(p); };
        s.installStatusItem = [this] { windows->log->push_back("installStatusItem"); };
        s.applyLoginItemDefault = [this] { windows->log->push_back("applyLoginItemDefault"); };
        s.startUpdates = [this] { windows->log->push_back("startUpdates"); };
        return s;
    }
};

TEST_F(HostAppDelegateTest, LoginLaunchGoesToTheMenuBarFirstAndHidesTheFirstWindowOnce) {
    build();
    HostAppDelegate delegate(true, controller, manager);
    delegate.applicationDidFinishLaunching(steps(true));
    // The policy entry must come first: a login launch turns into a menu bar application before
    // its status item is installed.
    EXPECT_EQ(*windows->log, (std::vector<std::string>{"policy.accessory", "installStatusItem",
                                                        "applyLoginItemDefault", "startUpdates"}));

    // The window content registers its window after launching: hidden at once.
    windows->log->clear();
    manager->registerWindow(window);
    scheduler->runUntilIdle();
    EXPECT_FALSE(window->visible);
    // Hiding sets the accessory policy again after ordering the window out, although launching had
    // already set it. The log was cleared above, so this entry can only come from the
    // registration.
    EXPECT_EQ(*windows->log, (std::vector<std::string>{"w0.orderOut", "policy.accessory"}));

    // Shown from the menu, it stays shown through the registrations of later fits.
    manager->showWindow();
    scheduler->runUntilIdle();
    manager->registerWindow(window);
    manager->registerWindow(window);
    scheduler->runUntilIdle();
    EXPECT_TRUE(window->visible);
    EXPECT_EQ(windows->policy, ActivationPolicy::regular);
}

// Without the login flag the log holds no policy entry at all, neither from launching nor from
// registering the window.
TEST_F(HostAppDelegateTest, OrdinaryLaunchKeepsTheWindow) {
    build();
    HostAppDelegate delegate(true, controller, manager);
    delegate.applicationDidFinishLaunching(steps(false));
    manager->registerWindow(window);
    scheduler->runUntilIdle();
    EXPECT_TRUE(window->visible);
    EXPECT_EQ(*windows->log, (std::vector<std::string>{"installStatusItem", "applyLoginItemDefault", "startUpdates"}));
}

TEST_F(HostAppDelegateTest, QuitStepsInOrderAndNoneInASecondaryCopy) {
    buildAndStart();
    // The first argument is false here, which turns off both the launch steps and the quit steps.
    // The login flag is still passed as true, to show that it does not arm the hiding of the first
    // window either.
    HostAppDelegate secondary(false, controller, manager);
    secondary.applicationDidFinishLaunching(steps(true));
    // Counted after buildAndStart, so the calls made while starting are left out. The same count
    // later marks where the primary's quit calls begin.
    const auto before = calls->calls().size();
    secondary.applicationWillTerminate();
    EXPECT_TRUE(windows->log->empty());
    EXPECT_EQ(calls->calls().size(), before);
    EXPECT_FALSE(manager->hidesFirstWindow());

    controller->setSleepPreventionMode(SleepPreventionMode::preventSleep);
    scheduler->runUntilIdle();
    // Without an activity held at this point, the empty list expected after quitting would prove
    // nothing.
    ASSERT_FALSE(power->heldActivities().empty());
    HostAppDelegate primary(true, controller, manager);
    primary.applicationWillTerminate();
    EXPECT_TRUE(power->heldActivities().empty());
    const auto all = calls->calls();
    std::vector<std::string> quit;
    for (auto it = all.begin() + static_cast<std::ptrdiff_t>(before); it != all.end(); ++it) {
        // The input router is made on first use; its set-up is not a quit step.
        if (!it->starts_with("input.createInputRouter") && !it->starts_with("input.setEscape")) quit.push_back(*it);
    }
    // The whole list is compared, so a missing, extra or reordered quit step fails.
    EXPECT_EQ(quit, (std::vector<std::string>{"microphone.prepareForTermination", "input.endInputSession wait",
                                              "focus.restoreFocusedWindows", "focus.resetForSessionEnd",
                                              "streaming.restoreExternalDesktop quit keep",
                                              "streaming.removeDeckVirtualDisplay quit"}));
    EXPECT_FALSE(HostAppDelegate::applicationShouldTerminateAfterLastWindowClosed());
}

}  // namespace
}  // namespace tavelo::host
