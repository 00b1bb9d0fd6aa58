// The main window's actions and reactions over a recording controller.
#include <gtest/gtest.h>

#include "base/runtime/VirtualScheduler.h"
#include "host/shell/HostShell.h"
#include "ShellFakes.h"

namespace tavelo::host {
namespace {

namespace a = shell_action;

// deps.terminate captures this, so a Fixture has to stay where it was built. The members are
// declared in the order they depend on each other, with the shell last, so its reference is
// dropped first.
struct Fixture {
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<test::FakeShellController> controller = std::make_shared<test::FakeShellController>();
    std::shared_ptr<test::FakeWindowSystem> windows = std::make_shared<test::FakeWindowSystem>();
    std::shared_ptr<test::FakePasteboard> pasteboard = std::make_shared<test::FakePasteboard>();
    std::shared_ptr<HostWindowManager> manager = HostWindowManager::create(scheduler->mainQueue(), windows);
    std::shared_ptr<test::FakeWindow> window;
    int terminations = 0;
    std::shared_ptr<HostShell> shell;

    // The host name and fingerprint are set and the window is registered before the shell is
    // created. The closing runUntilIdle drains the queue, so each test begins with no work left
    // over from the set-up.
    explicit Fixture(bool primary = true) {
        controller->current.hostName = "Studio Mac";
        controller->current.hostFingerprint = "ba7816bf8f01cfea";
        window = windows->add("Tavelo Host");
        manager->registerWindow(window);
        HostShell::Dependencies deps;
        deps.mainQueue = scheduler->mainQueue();
        deps.controller = controller;
        deps.windowManager = manager;
        deps.pasteboard = pasteboard;
        deps.terminate = [this] { ++terminations; };
        deps.startsController = primary;
        shell = HostShell::create(deps);
        scheduler->runUntilIdle();
    }
    // Publishes the PIN and relay code directly and never calls start, so the controller's list of
    // calls stays empty.
    void startController() {
        controller->change([](HostPublishedState& s) {
            s.pin = "482913";
            s.relayCode = "ABCDE-12345";
        });
        scheduler->runUntilIdle();
    }
};

TEST(HostShell, AppearingStartsThePrimaryAndEndsASecondary) {
    Fixture primary;
    primary.shell->appeared();
    EXPECT_EQ(primary.controller->calls, (std::vector<std::string>{"start"}));
    EXPECT_EQ(primary.terminations, 0);
    Fixture secondary(false);
    // A secondary copy asks to terminate and leaves the controller unstarted; the counter stands
    // in for really ending the process.
    secondary.shell->appeared();
    EXPECT_TRUE(secondary.controller->calls.empty());
    EXPECT_EQ(secondary.terminations, 1);
}

TEST(HostShell, CopyWritesTheFourLinesAndTheFeedbackClearsOnACodeChange) {
    Fixture f;
    // Before start the information cannot be built: failure, nothing written.
    f.shell->perform(a::CopyConnectionInfo{});
    EXPECT_EQ(f.shell->viewState().connectionInfoCopyStatus, ConnectionInfoCopyStatus::failed);
    EXPECT_TRUE(f.pasteboard->writes.empty());

    f.startController();
    f.shell->perform(a::CopyConnectionInfo{});
    ASSERT_EQ(f.pasteboard->writes.size(), 1u);
    // The code line carries the relay code. The PIN is published as well but must not appear in
    // the copied text.
    EXPECT_EQ(f.pasteboard->writes[0], "Tavelo\nName: Studio Mac\nHost ID: ba7816bf8f01cfea\nCode: ABCDE-12345");
    EXPECT_EQ(f.shell->mainWindow().copyFeedback->tint, ShellTint::green);

    // Another published change keeps the line; a new code drops it.
    f.controller->change([](HostPublishedState& s) { s.statusText = "Ready"; });
    f.scheduler->runUntilIdle();
    EXPECT_TRUE(f.shell->mainWindow().copyFeedback);
    // Only the code differs from the state before, and that is enough to drop the feedback: the
    // line would otherwise vouch for a copied code that is no longer current.
    f.controller->change([](HostPublishedState& s) { s.relayCode = "FGHJK-67890"; });
    f.scheduler->runUntilIdle();
    EXPECT_FALSE(f.shell->mainWindow().copyFeedback);

    // The second way to fail: the text can be built now, but the pasteboard refuses it. The status
    // must report that instead of the earlier success.
    f.pasteboard->accepts = false;
    f.shell->perform(a::CopyConnectionInfo{});
    EXPECT_EQ(f.shell->viewState().connectionInfoCopyStatus, ConnectionInfoCopyStatus::failed);
}

TEST(HostShell, ConnectHidesUnlessASheetIsOpenAndDisconnectShows) {
    Fixture f;
    f.startController();
    f.controller->change([](HostPublishedState& s) { s.connectedDevice = "Kitchen iPad"; });
    f.scheduler->runUntilIdle();
    EXPECT_FALSE(f.window->visible);
    // Hiding on connect also takes the application out of the Dock through the accessory policy,
    // as a login launch does.
    EXPECT_EQ(f.windows->policy, ActivationPolicy::accessory);

    f.controller->change([](HostPublishedState& s) { s.connectedDevice.reset(); });
    f.scheduler->runUntilIdle();
    EXPECT_TRUE(f.window->visible);

    // The sheet is opened while no deck is connected and stays open through the next connection,
    // which must then leave the window on screen so the sheet is not taken from the user.
    f.shell->perform(a::ShowPairedDevices{});
    f.controller->change([](HostPublishedState& s) { s.connectedDevice = "Desk iPad"; });
    f.scheduler->runUntilIdle();
    EXPECT_TRUE(f.window->visible);
}

TEST(HostShell, OnlyTheRevokeButtonRevokes) {
    Fixture f;
    // Two decks are listed, so that revoking one can be told apart from clearing the whole list.
    f.controller->change([](HostPublishedState& s) {
        s.pairedDevices = {{"aaaa", "Kitchen iPad", "", {}, {}, "LAN"}, {"bbbb", "Desk", "", {}, {}, "relay"}};
    });
    f.scheduler->runUntilIdle();
    f.shell->perform(a::ShowPairedDevices{});
    ASSERT_EQ(f.shell->pairedDevicesSheet()->rows.size(), 2u);

    // Cancel, Escape and closing the alert leave the list alone.
    for (int way = 0; way < 3; ++way) {
        f.shell->perform(a::ConfirmRevoke{"aaaa"});
        // The alert is read afresh in each round, because its id is needed to answer it and every
        // answer removes it.
        const auto alerts = f.shell->alerts();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].model.messageText, "Revoke Pairing?");
        // Button 0 is Cancel and button 1, used further down, is the one that revokes.
        if (way == 0) f.shell->perform(a::AlertButton{alerts[0].id, 0});
        if (way == 1) f.shell->perform(a::AlertEscape{alerts[0].id, {}});
        if (way == 2) f.shell->perform(a::AlertClose{alerts[0].id});
        EXPECT_TRUE(f.shell->alerts().empty());
    }
    // Checked after all three rounds: none of the ways out may have reached the controller.
    EXPECT_TRUE(f.controller->calls.empty());

    // The sheet may close while the alert is open; "Revoke" still reaches the controller.
    f.shell->perform(a::ConfirmRevoke{"aaaa"});
    f.shell->perform(a::ClosePairedDevices{});
    // The alert keeps the fingerprint it was opened for, so answering it does not depend on the
    // sheet or its rows.
    f.shell->perform(a::AlertButton{f.shell->alerts()[0].id, 1});
    EXPECT_EQ(f.controller->calls, (std::vector<std::string>{"revoke aaaa"}));
    f.shell->perform(a::ShowPairedDevices{});
    // The queue is run before the rows are read, so that the change published by the revocation
    // has reached the shell.
    f.scheduler->runUntilIdle();
    ASSERT_EQ(f.shell->pairedDevicesSheet()->rows.size(), 1u);
    EXPECT_EQ(f.shell->pairedDevicesSheet()->rows[0].fingerprint, "bbbb");

    // A deck that is no longer listed gets no alert.
    f.shell->perform(a::ConfirmRevoke{"aaaa"});
    // "aaaa" has just been revoked, so there is no row left to ask about, and the request is
    // dropped without an alert.
    EXPECT_TRUE(f.shell->alerts().empty());
}

TEST(HostShell, PermissionButtonsRequestThenOpenTheSettings) {
    Fixture f;
    f.shell->perform(a::FixPermission{PermissionWarningKind::screenRecording});
    f.shell->perform(a::FixPermission{PermissionWarningKind::accessibility});
    // Each button must make its own request, and in the order pressed; the exact list also rules
    // out a second request for either permission.
    EXPECT_EQ(f.controller->calls, (std::vector<std::string>{"requestScreenRecording", "requestAccessibility"}));
    const auto& log = *f.windows->log;
    // The panes are searched for, not compared as a whole list, because the window system's log
    // also takes entries from window handling and policy changes.
    EXPECT_NE(std::find(log.begin(), log.end(), "pane.screenRecording"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "pane.accessibility"), log.end());
}

}  // namespace
}  // namespace tavelo::host
