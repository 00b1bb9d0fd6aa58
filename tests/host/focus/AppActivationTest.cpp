/*
 * Checks what follows when an app is activated: which process is chosen, when it is opened
 * instead, and what the timed follow-up work does. The fixture's simulated desktop records each
 * action in a trace, and a manual scheduler moves time, so the tests step to just before and just
 * after a deadline. Activation from the dock also starts a series of refresh passes that send
 * lists to the session and end with a video capture. Requests for a window are throttled per
 * application.
 */
#include "WindowFocusFixture.h"

#include <algorithm>

namespace tavelo {
namespace {

using platform::DesktopRect;
using platform::RunningApplication;

class AppActivationTest : public test::WindowFocusFixture {
protected:
    // Matches whole trace entries, so "activate 60" would not count "activate 600".
    int traced(const std::string& entry) {
        const auto trace = desktop->trace();
        return static_cast<int>(std::count(trace.begin(), trace.end(), entry));
    }
    // A regular application without windows, in the background.
    RunningApplication addWindowless(int32_t pid, const std::string& bundle) {
        // The bundle path is derived from the identifier, for example
        // /Applications/com.example.windowless.app, and tests rebuild the expected "open" entry
        // from it.
        RunningApplication other{pid, "Other", bundle, "/Applications/" + bundle + ".app"};
        desktop->addApplication(other);
        return other;
    }
};

TEST_F(AppActivationTest, APidMatchWinsAndAStalePidFallsBackToTheBundle) {
    desktop->addApplication({12, "Twelve", "com.example.shared"});
    desktop->addApplication({13, "Thirteen", "com.example.other"});
    desktop->addApplication({14, "Fourteen", "com.example.shared"});
    struct Case {
        uint32_t pid;
        const char* bundle;
        std::optional<int32_t> activated;
    };
    // Process 13 is taken although the given bundle belongs to 12 and 14. With the unknown process
    // 99 the bundle decides, and of the two sharing it the first added, 12, wins. An empty bundle
    // matches nothing.
    for (const Case c : {Case{13, "com.example.shared", 13}, Case{99, "com.example.shared", 12},
                         Case{99, "com.example.other", 13}, Case{99, "", std::nullopt},
                         Case{99, "com.example.unknown", std::nullopt}}) {
        SCOPED_TRACE(std::to_string(c.pid) + " " + c.bundle);
        desktop->clearTrace();
        const auto app = focus->activateApp(c.pid, c.bundle);
        EXPECT_EQ(app ? std::optional(app->pid) : std::nullopt, c.activated);
        if (c.activated) {
            EXPECT_GE(traced("activate " + std::to_string(*c.activated)), 1);
        } else {
            EXPECT_TRUE(desktop->trace().empty());
        }
    }
}

TEST_F(AppActivationTest, APinnedAppNotRunningIsOpenedActivatedSurfacedAndLaidOut) {
    focus->setWindowFocusMode(mode(true));
    // Lets the work started by entering focus mode finish, so that the trace and counts below
    // belong to the activation alone.
    scheduler->advance(5);
    RunningApplication mail{600, "Mail", "com.apple.mail"};
    desktop->registerApplication("com.apple.mail", "/System/Applications/Mail.app", mail);
    desktop->clearTrace();
    const int geometries = session->geometries;
    // The app is registered but not yet running, so there is no process to return. Only the open
    // happens at once; activation, raising and layout come later from the scheduler, after the
    // window has been added.
    EXPECT_FALSE(focus->activateApp(0, "com.apple.mail"));
    EXPECT_EQ(desktop->trace(), (std::vector<std::string>{"open /System/Applications/Mail.app"}));
    platform::SimDesktop::Window w;
    w.number = 31;
    w.frame = DesktopRect{100, 100, 700, 500};
    const auto mailWindow = desktop->addWindow(600, w);
    scheduler->runUntilIdle();
    EXPECT_GE(traced("activate 600"), 1);
    EXPECT_GE(desktop->windowState(mailWindow)->raiseCount, 1);
    EXPECT_EQ(session->geometries, geometries + 1);
    // The two advances bracket the layout: no position has been written at 0.17, and one has at
    // 0.19.
    scheduler->advance(0.17);
    EXPECT_EQ(desktop->windowState(mailWindow)->positionWriteCount, 0);
    scheduler->advance(0.02);
    EXPECT_EQ(desktop->windowState(mailWindow)->positionWriteCount, 1);
}

TEST_F(AppActivationTest, AnOpenedAppThatIsNoFocusTargetGetsNothingMore) {
    RunningApplication helper{601, "Helper", "com.example.helper"};
    // The accessory policy is what rules this app out as a focus target; it is still opened, but
    // neither activated nor followed by lists.
    helper.activationPolicy = platform::ActivationPolicy::accessory;
    desktop->registerApplication("com.example.helper", "/Applications/Helper.app", helper);
    desktop->clearTrace();
    focus->activateApp(0, "com.example.helper");
    scheduler->advance(1);
    EXPECT_EQ(desktop->trace(), (std::vector<std::string>{"open /Applications/Helper.app"}));
    EXPECT_EQ(session->geometries, 0);
}

TEST_F(AppActivationTest, TheRefreshPassesRunAt018ThenEvery024TheLastAt186) {
    // Nothing matches: every pass sends the lists, the last returns the capture.
    focus->activateDockApp(999, "");
    std::vector<int> countsAtPasses;
    double now = 0;
    for (int pass = 0; pass < 8; ++pass) {
        const double due = 0.18 + 0.24 * pass;
        // Each round stops 0.005 before the pass is due and then steps 0.01 across it. For the
        // second pass, due at 0.42, time stands at 0.185, so the advance is 0.23 to reach 0.415.
        scheduler->advance(due - 0.005 - now);
        EXPECT_EQ(session->geometries, pass) << "before pass " << pass;
        scheduler->advance(0.01);
        EXPECT_EQ(session->geometries, pass + 1) << "after pass " << pass;
        now = due + 0.005;
    }
    EXPECT_EQ(video->captures, (std::vector<test::FakeFocusLayoutVideo::Capture>{{false, true}}));
    scheduler->advance(5);
    // The eighth pass, at 0.18 + 7 × 0.24 = 1.86, is the last; five more seconds bring no other.
    EXPECT_EQ(session->geometries, 8);
}

// A deck that taps app after app: only the newest activation's refresh
// passes run, so a burst of activations does not multiply the passes and the
// lists they build.
TEST_F(AppActivationTest, OnlyTheNewestActivationsRefreshPassesRun) {
    // All the activations fall at the same instant. If each kept its own passes, the count below
    // would be 800 instead of 8.
    for (int i = 0; i < 100; ++i) focus->activateDockApp(999, "");
    scheduler->advance(5);
    EXPECT_EQ(session->geometries, 8);
    EXPECT_EQ(video->captures, (std::vector<test::FakeFocusLayoutVideo::Capture>{{false, true}}));
}

TEST_F(AppActivationTest, OnlyTheFirstThreePassesMayAskForAWindowAndTheThrottleHoldsThem) {
    const auto other = addWindowless(40, "com.example.windowless");
    // The app refuses to come to the front, so the passes do not end early by finding it
    // frontmost.
    desktop->setApplicationActivates(40, false);
    focus->activateDockApp(40, "com.example.windowless");
    scheduler->advance(3);
    // The tap's own request at once; passes 8 to 6 fall within 1.4 s, the
    // later ones (1.62 and 1.86) may no longer ask.
    EXPECT_EQ(traced("open " + *other.bundlePath), 1);
}

TEST_F(AppActivationTest, ASecondWindowRequestIsIgnoredAt10AndAllowedAt14) {
    const auto other = addWindowless(40, "com.example.windowless");
    const std::string open = "open " + *other.bundlePath;
    focus->requestApplicationWindow(other, std::nullopt);
    EXPECT_EQ(traced(open), 1);
    scheduler->advance(1.0);
    focus->requestApplicationWindow(other, std::nullopt);
    EXPECT_EQ(traced(open), 1);
    // This reaches 1.4 after the first request, and the limit itself is allowed. It also shows
    // that the ignored request at 1.0 did not restart the interval, since the last one comes only
    // 0.4 after it.
    scheduler->advance(0.4);
    focus->requestApplicationWindow(other, std::nullopt);
    EXPECT_EQ(traced(open), 2);
}

TEST_F(AppActivationTest, AWallClockSteppedBackDoesNotHoldWindowRequests) {
    const auto other = addWindowless(40, "com.example.windowless");
    const std::string open = "open " + *other.bundlePath;
    focus->requestApplicationWindow(other, std::nullopt);
    // Only the wall clock goes back an hour; the scheduler's time still moves on by 1.4. An
    // interval taken from the wall clock would come out negative and block the second request.
    scheduler->advanceWallClock(-3600);
    scheduler->advance(1.4);
    focus->requestApplicationWindow(other, std::nullopt);
    EXPECT_EQ(traced(open), 2);
}

// An explicit identifier wins, then the app's own bundle, then the process number as decimal text.
// An empty string counts as absent at both steps.
TEST_F(AppActivationTest, TheRequestKeyFallsBackToTheBundleThenThePid) {
    EXPECT_EQ(WindowFocusServices::applicationRequestKey({7, "A", "com.a"}, std::string("com.b")), "com.b");
    EXPECT_EQ(WindowFocusServices::applicationRequestKey({7, "A", "com.a"}, std::string()), "com.a");
    EXPECT_EQ(WindowFocusServices::applicationRequestKey({7, "A", std::nullopt}, std::nullopt), "7");
    EXPECT_EQ(WindowFocusServices::applicationRequestKey({7, "A", ""}, std::string()), "7");
}

TEST_F(AppActivationTest, CommandNGoesOnlyToAFrontmostTrustedWindowlessAppAt032) {
    struct Case {
        const char* name;
        bool frontmost, trusted, windowless;
    };
    int32_t pid = 40;
    // After the first case, each one drops a single condition, so every condition is shown to be
    // necessary by itself.
    for (const Case c : {Case{"all hold", true, true, true}, Case{"not frontmost", false, true, true},
                         Case{"untrusted", true, false, true}, Case{"has a window", true, true, false}}) {
        SCOPED_TRACE(c.name);
        // Without a bundle the request key is the process number, so a fresh number keeps the
        // previous case's throttle from swallowing this request.
        ++pid;
        RunningApplication other{pid, "Other", std::nullopt};  // no bundle to reopen
        desktop->addApplication(other);
        desktop->setFrontmost(c.frontmost ? pid : appPID);
        if (!c.windowless) desktop->addWindow(pid, {});
        desktop->setTrusted(c.trusted);
        // Key events accumulate across the cases, so only those past this mark belong to the
        // current one.
        const size_t before = keys().size();
        focus->requestApplicationWindow(other, std::nullopt);
        scheduler->advance(0.31);
        EXPECT_EQ(keys().size(), before);
        scheduler->advance(0.02);
        const auto all = keys();
        const std::vector<std::string> posted(all.begin() + static_cast<long>(before), all.end());
        if (c.frontmost && c.trusted && c.windowless) {
            EXPECT_EQ(posted, (std::vector<std::string>{"down 45 0x100000", "up 45 0x100000"}));
        } else {
            EXPECT_TRUE(posted.empty());
        }
        scheduler->advance(1);
    }
}

TEST_F(AppActivationTest, ActivatingAnAppClearsOnlyItsUserMinimisedKeys) {
    desktop->addApplication({12, "Twelve", "com.example.twelve"});
    // Only the leading process number followed by a colon counts: "123:window:1" merely starts
    // with the same digits, and "1:window:12" has 12 in another place.
    state().userMinimizedFocusedWindowKeys = {"12:window:1", "12:identifier:x", "123:window:1", "1:window:12"};
    focus->activateApp(12, "");
    EXPECT_EQ(state().userMinimizedFocusedWindowKeys, (std::set<std::string>{"123:window:1", "1:window:12"}));
}

TEST_F(AppActivationTest, WithoutASessionTheRefreshStopsAtItsFirstPass) {
    session->open = false;
    focus->activateDockApp(appPID, "com.example.editor");
    // Long enough for all eight passes, the last due at 1.86, had the first not stopped the
    // series.
    scheduler->advance(3);
    EXPECT_EQ(session->geometries, 0);
    EXPECT_TRUE(video->captures.empty());
}

TEST_F(AppActivationTest, InFocusModeAFrontmostTargetIsLaidOutAt002AfterThePass) {
    focus->setWindowFocusMode(mode(true));
    scheduler->advance(5.2);
    const auto requestID = state().windowFocusLayoutRequestID;
    focus->activateDockApp(appPID, "com.example.editor");
    EXPECT_TRUE(video->paused());
    EXPECT_EQ(state().windowFocusLayoutRequestID, requestID + 1);  // the activation's own, 0.18 later
    // Together with the 0.002 below, this steps across the first pass at 0.18, from 0.179 to
    // 0.181.
    scheduler->advance(0.179);
    EXPECT_EQ(state().windowFocusLayoutRequestID, requestID + 1);
    const int geometries = session->geometries;
    scheduler->advance(0.002);
    // The pass found it frontmost: a layout 0.02 later, the lists, and no further pass.
    EXPECT_EQ(state().windowFocusLayoutRequestID, requestID + 2);
    EXPECT_EQ(session->geometries, geometries + 1);
    // Covers 0.42 and 0.66, when the next two passes would have run.
    scheduler->advance(0.5);
    EXPECT_EQ(session->geometries, geometries + 1);
    // Other captures may have been made, but the one that closes a full series of passes must not
    // be the latest.
    EXPECT_TRUE(video->captures.empty() || !(video->captures.back() == test::FakeFocusLayoutVideo::Capture{false, true}));
}

}  // namespace
}  // namespace tavelo
