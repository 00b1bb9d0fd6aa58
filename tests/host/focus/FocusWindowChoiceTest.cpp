/*
 * Checks which window of an application the layout acts on. Candidates come from the focused
 * window, the main window, the window list and the remembered selection, and are merged by key.
 * Each is then described from its accessibility attributes together with the window server entry
 * that matches it, and the description decides whether it is eligible in focus mode. The choice
 * reads the simulated desktop and the shared state without changing the remembered selection. The
 * last tests cover which applications may be targets and which displays count.
 */
#include "host/focus/FocusWindowChoice.h"

#include <gtest/gtest.h>

#include "platform/sim/SimDesktop.h"

namespace tavelo {
namespace {

using platform::AXElement;
using platform::DesktopRect;
using platform::SimDesktop;

constexpr int32_t appPID = 501;

// Simulates one display of 1920 x 1080 with one application in front. The desktop fills all five
// platform roles, so a change made to it is seen by the next query without rebuilding the choice.
class FocusWindowChoiceTest : public ::testing::Test {
protected:
    FocusWindowChoiceTest() {
        desktop->addDisplay({1, {0, 0, 1920, 1080}});
        desktop->addApplication(app);
        desktop->setFrontmost(appPID);
    }

    // A titled document window with a window number.
    static SimDesktop::Window document(int64_t number, DesktopRect frame) {
        SimDesktop::Window w;
        w.number = number;
        w.title = "Document " + std::to_string(number);
        w.frame = frame;
        return w;
    }

    AXElement appElement() { return desktop->applicationElement(appPID); }
    std::vector<WindowCandidate> candidates() { return choice.windowCandidates(appElement(), app); }
    std::optional<AXElement> target() { return choice.targetWindow(appElement(), app); }
    void enableFocusMode() { state.windowFocusMode.enabled = true; }
    void remember(const AXElement& window) {
        // Stores key and element together under the process number, the place where a layout run
        // leaves its selection.
        state.focusedWindowSelections[appPID] = {choice.focusedWindowKey(app, window), window};
    }

    platform::RunningApplication app{appPID, "Editor", "com.example.editor"};
    std::shared_ptr<SimDesktop> desktop = SimDesktop::create();
    WindowFocusState state;
    // Built from desktop and state, so it has to be declared after both.
    FocusWindowChoice choice{FocusPlatform{desktop, desktop, desktop, desktop, desktop}, state};
};

TEST_F(FocusWindowChoiceTest, WindowKeysUseTheNumberThenTheIdentifierThenTheHash) {
    SimDesktop::Window numbered;
    numbered.number = 77;
    // The number takes precedence, so this identifier must not show up in the key.
    numbered.identifier = "ignored";
    SimDesktop::Window identified;
    identified.identifier = "main-window";
    SimDesktop::Window emptyIdentifier;
    // An empty identifier counts as none; otherwise all such windows would share one key.
    emptyIdentifier.identifier = "";
    // Larger than a signed 32-bit number can hold. The hash below is the largest unsigned 64-bit
    // value, so a signed conversion would print -1.
    emptyIdentifier.hash = 4000000000ull;
    SimDesktop::Window bare;
    bare.hash = 18446744073709551615ull;
    EXPECT_EQ(choice.focusedWindowKey(app, desktop->addWindow(appPID, numbered)), "501:window:77");
    EXPECT_EQ(choice.focusedWindowKey(app, desktop->addWindow(appPID, identified)), "501:identifier:main-window");
    EXPECT_EQ(choice.focusedWindowKey(app, desktop->addWindow(appPID, emptyIdentifier)), "501:element:4000000000");
    EXPECT_EQ(choice.focusedWindowKey(app, desktop->addWindow(appPID, bare)), "501:element:18446744073709551615");
}

TEST_F(FocusWindowChoiceTest, AWindowReportedThreeWaysIsOneCandidate) {
    const AXElement first = desktop->addWindow(appPID, document(10, {0, 0, 800, 600}));
    const AXElement second = desktop->addWindow(appPID, document(11, {100, 100, 800, 600}));
    desktop->setFocusedWindow(appPID, second);
    desktop->setMainWindow(appPID, second);
    const auto list = candidates();
    ASSERT_EQ(list.size(), 2u);
    // The focused window leads the list, but its order stays its place in the application's own
    // list, 1. The three reports are folded into the three flags.
    EXPECT_EQ(list[0], (WindowCandidate{"501:window:11", second, 1, true, true, true}));
    EXPECT_EQ(list[1], (WindowCandidate{"501:window:10", first, 0, false, false, true}));
}

TEST_F(FocusWindowChoiceTest, ElementHashKeysMergeOnlyOnTheSameHash) {
    SimDesktop::Window bare;
    bare.frame = DesktopRect{0, 0, 800, 600};
    bare.hash = 5;
    const AXElement listed = desktop->addWindow(appPID, bare);
    // An alias is a second element for the same window with a hash of its own choosing. With
    // neither number nor identifier, the hash is all that can show the two are one window.
    desktop->setFocusedWindow(appPID, desktop->addAlias(listed, 5));
    auto list = candidates();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].isFocused && list[0].isListedWindow);
    EXPECT_EQ(list[0].order, 0);

    // With hash 6 the keys differ, so the same window appears twice, the focused element first.
    desktop->setFocusedWindow(appPID, desktop->addAlias(listed, 6));
    list = candidates();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].key, "501:element:6");
    EXPECT_EQ(list[1].key, "501:element:5");
}

TEST_F(FocusWindowChoiceTest, OutsideFocusModeMainThenFocusedThenListed) {
    EXPECT_EQ(target(), std::nullopt);  // no windows
    const AXElement listed = desktop->addWindow(appPID, document(1, {0, 0, 800, 600}));
    const AXElement focused = desktop->addWindow(appPID, document(2, {0, 0, 300, 200}));
    const AXElement main = desktop->addWindow(appPID, document(3, {0, 0, 800, 600}));
    // With neither a main nor a focused window, the first one listed is taken.
    EXPECT_EQ(target(), listed);
    desktop->setFocusedWindow(appPID, focused);
    EXPECT_EQ(target(), focused);  // outside focus mode a small window is fine
    desktop->setMainWindow(appPID, main);
    // Main comes before focused outside focus mode, though the focused window is still set.
    EXPECT_EQ(target(), main);
    // The remembered window only counts in focus mode.
    remember(listed);
    EXPECT_EQ(target(), main);
    // An application whose queries fail has no target.
    desktop->setApplicationResponds(appPID, false);
    EXPECT_EQ(target(), std::nullopt);
}

TEST_F(FocusWindowChoiceTest, FocusModeKeepsACredibleRememberedWindow) {
    enableFocusMode();
    const AXElement remembered = desktop->addWindow(appPID, document(1, {0, 0, 900, 700}));
    const AXElement big = desktop->addWindow(appPID, document(2, {0, 0, 1600, 1000}));
    desktop->setMainWindow(appPID, big);
    // Nothing is remembered yet, so the main window is chosen.
    EXPECT_EQ(target(), big);
    remember(remembered);
    // Being main alone is not enough to displace the remembered window.
    EXPECT_EQ(target(), remembered);
    // Another window focused and main takes over.
    desktop->setFocusedWindow(appPID, big);
    EXPECT_EQ(target(), big);
    // Choosing does not change the memory.
    EXPECT_EQ(state.focusedWindowSelections.at(appPID).window, remembered);

    // A remembered window no longer listed is still found through the memory.
    desktop->setFocusedWindow(appPID, std::nullopt);
    // The window leaves the application's list but keeps its window server entry, which is what
    // makes it credible below.
    desktop->changeWindow(remembered, [](SimDesktop::Window& w) { w.listed = false; });
    const auto list = candidates();
    ASSERT_EQ(list.size(), 2u);
    // Its order of 20000 ranks it behind the listed windows, and the three flags are false because
    // only the memory reported it.
    EXPECT_EQ(list[1], (WindowCandidate{"501:window:1", remembered, 20000, false, false, false}));
    EXPECT_EQ(target(), remembered);  // layer 0 entry: credible
}

// Takes one window of 300 x 200, focused and main throughout, through the states of its server
// entry. As no other window exists, a refusal shows as no target at all.
TEST_F(FocusWindowChoiceTest, SmallWindowsNeedAWindowServerEntryOfLayerZero) {
    enableFocusMode();
    SimDesktop::Window small = document(5, {200, 200, 300, 200});
    small.hasServerEntry = false;
    const AXElement window = desktop->addWindow(appPID, small);
    desktop->setFocusedWindow(appPID, window);
    desktop->setMainWindow(appPID, window);
    EXPECT_EQ(target(), std::nullopt);  // unknown surface: auxiliary
    desktop->changeWindow(window, [](SimDesktop::Window& w) { w.hasServerEntry = true; });
    // The entry alone makes the difference: size and flags are the same as before.
    EXPECT_EQ(target(), window);
    desktop->changeWindow(window, [](SimDesktop::Window& w) { w.layer = 3; });
    EXPECT_EQ(target(), std::nullopt);  // elevated: never eligible
    desktop->changeWindow(window, [](SimDesktop::Window& w) {
        w.layer = 0;
        // Back on layer 0 but off screen, so the layer is not the sole condition.
        w.onScreen = false;
    });
    EXPECT_EQ(target(), std::nullopt);
}

TEST_F(FocusWindowChoiceTest, DescriptorReadsRoleStateAndAbilities) {
    SimDesktop::Window w = document(9, {10, 20, 1000, 700});
    w.subrole = "AXDialog";
    // White space alone, so the descriptor must report no title.
    w.title = " \n\t";
    w.hasCloseButton = false;
    w.sizeSettable = false;
    w.minimized = true;
    w.onScreen = false;
    const AXElement window = desktop->addWindow(appPID, w);
    const auto snapshots = choice.windowSnapshots(appPID);
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0], (WindowSnapshot{9, {10, 20, 1000, 700}, 0, false}));
    // The descriptor works on snapshots passed in, so one reading of the window list can serve
    // several candidates.
    const FocusWindowCandidate d = choice.focusWindowDescriptor({"501:window:9", window, 0, false, false, true}, snapshots);
    EXPECT_EQ(d.role, FocusWindowCandidate::Role::dialog);
    EXPECT_EQ(d.surface, FocusWindowCandidate::Surface::normal);
    EXPECT_TRUE(d.isMinimized);
    // The frame lies within the display, so this answer comes from the window server entry and not
    // from the position.
    EXPECT_FALSE(d.isOnScreen);
    EXPECT_FALSE(d.hasTitle);
    EXPECT_FALSE(d.hasCloseButton);
    EXPECT_FALSE(d.isResizable);
    EXPECT_TRUE(d.isMovable);
    EXPECT_EQ(d.size, (FocusSize{1000, 700}));

    struct RoleCase {
        std::optional<std::string> role, subrole;
        FocusWindowCandidate::Role expected;
    };
    // Without a role the result is unknown whatever else is read. For AXWindow the subrole refines
    // it, and an AXUnknown subrole gives other rather than standard.
    const RoleCase roles[] = {
        {std::nullopt, std::nullopt, FocusWindowCandidate::Role::unknown},
        {"AXSheet", std::nullopt, FocusWindowCandidate::Role::other},
        {"AXWindow", std::nullopt, FocusWindowCandidate::Role::standard},
        {"AXWindow", "AXSystemDialog", FocusWindowCandidate::Role::dialog},
        {"AXWindow", "AXFloatingWindow", FocusWindowCandidate::Role::floating},
        {"AXWindow", "AXUnknown", FocusWindowCandidate::Role::other},
    };
    for (const auto& r : roles) {
        desktop->changeWindow(window, [&](SimDesktop::Window& s) {
            s.role = r.role;
            s.subrole = r.subrole;
        });
        // The key and the old snapshots have no bearing on the role, so both can stay as they are.
        EXPECT_EQ(choice.focusWindowDescriptor({"k", window}, snapshots).role, r.expected) << r.role.value_or("-");
    }
}

TEST_F(FocusWindowChoiceTest, ATitleOfUnicodeWhiteSpaceAndLineBreaksIsNoTitle) {
    struct Case {
        std::optional<std::string> title;
        bool hasTitle;
    };
    const Case cases[] = {
        {std::nullopt, false},
        {"", false},
        {" \n\t\r", false},
        {"\u00a0\u00a0", false},
        {"\u3000", false},
        {"\u2028\u2029\u0085\u2003", false},
        {"\u00a0Notes\u3000", true},
        {"\u200b", true},  // a zero-width space is a format character, not white space
    };
    const AXElement window = desktop->addWindow(appPID, document(9, {10, 20, 1000, 700}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title.value_or("(none)"));
        desktop->changeWindow(window, [&](SimDesktop::Window& w) { w.title = c.title; });
        // No snapshots are needed, as the title is read from the window itself.
        EXPECT_EQ(choice.focusWindowDescriptor({"501:window:9", window}, {}).hasTitle, c.hasTitle);
    }
}

TEST_F(FocusWindowChoiceTest, FrameMatchingReachesFortyEightPoints) {
    struct Case {
        DesktopRect offset;
        bool matches;
    };
    // The distance is the sum of the four absolute differences. 10 + 10 + 14 + 14 = 48 still
    // matches, while 20 + 20 + 5 + 4 = 49 does not, although each single difference is small.
    const Case cases[] = {
        {{48, 0, 0, 0}, true},
        {{10, 10, 14, -14}, true},
        {{48.5, 0, 0, 0}, false},
        {{20, 20, 5, 4}, false},
    };
    for (const auto& c : cases) {
        SimDesktop::Window w;  // no number: matched by frame only
        w.frame = DesktopRect{100, 100, 800, 600};
        // Shifts the server's entry against the frame the window itself reports, which creates the
        // distance to be judged.
        w.serverOffset = c.offset;
        const AXElement window = desktop->addWindow(appPID, w);
        const auto frame = choice.readers().axFrame(window);
        const auto snapshots = choice.windowSnapshots(appPID);
        EXPECT_EQ(choice.matchingWindowSnapshot(window, frame, snapshots).has_value(), c.matches) << c.offset.x;
        // With neither a number nor a frame there is nothing to match by, even for an entry that
        // coincides.
        EXPECT_EQ(choice.matchingWindowSnapshot(window, std::nullopt, snapshots), std::nullopt);
        // The windows of all cases report the same frame. Without removing this entry, a later
        // case could match it instead of its own.
        desktop->changeWindow(window, [](SimDesktop::Window& s) { s.hasServerEntry = false; });
    }
}

TEST_F(FocusWindowChoiceTest, WindowNumbersMatchFirstAndOnlyWithinThirtyTwoBits) {
    // The entry with the window's number wins over a closer frame.
    SimDesktop::Window a = document(40, {0, 0, 800, 600});
    // The entry of window 40 is 500 points away from its reported frame, while that of window 41
    // fits it exactly.
    a.serverOffset = {500, 0, 0, 0};
    const AXElement numbered = desktop->addWindow(appPID, a);
    SimDesktop::Window b = document(41, {0, 0, 800, 600});
    desktop->addWindow(appPID, b);
    const auto snapshots = choice.windowSnapshots(appPID);
    EXPECT_EQ(choice.matchingWindowSnapshot(numbered, choice.readers().axFrame(numbered), snapshots)->number, 40u);
    // A number beyond 32 bits matches no entry by number; the frame still does.
    desktop->changeWindow(numbered, [](SimDesktop::Window& s) { s.number = (int64_t(1) << 32) + 41; });
    // The snapshots are those taken before the change. By frame, entry 40 is 500 points off and
    // entry 41 is at distance 0, so 41 is found.
    EXPECT_EQ(choice.matchingWindowSnapshot(numbered, choice.readers().axFrame(numbered), snapshots)->number, 41u);
}

TEST_F(FocusWindowChoiceTest, WithoutTheWindowListOnScreenRestsOnTheDisplays) {
    enableFocusMode();
    // With no list there are no entries to match, so the descriptors below are given empty
    // snapshots.
    desktop->setWindowListReadable(false);
    const AXElement onDisplay = desktop->addWindow(appPID, document(1, {100, 100, 1200, 800}));
    // The display ends at x = 1920, so a window starting at 3000 lies wholly outside it.
    const AXElement offDisplay = desktop->addWindow(appPID, document(2, {3000, 100, 1200, 800}));
    const auto c1 = choice.focusWindowDescriptor({"a", onDisplay}, {});
    const auto c2 = choice.focusWindowDescriptor({"b", offDisplay}, {});
    EXPECT_EQ(c1.surface, FocusWindowCandidate::Surface::unknown);
    EXPECT_TRUE(c1.isOnScreen);
    EXPECT_FALSE(c2.isOnScreen);
    // An unknown surface does not rule out a window of 1200 x 800, unlike the one of 300 x 200 in
    // the test of small windows.
    EXPECT_EQ(target(), onDisplay);
}

TEST_F(FocusWindowChoiceTest, FocusTargetsAreRegularRunningAppsOtherThanTheHost) {
    using platform::ActivationPolicy;
    struct Case {
        const char* name;
        platform::RunningApplication app;
        std::optional<std::string> hostIdentifier;
        bool target;
    };
    // The host is recognised by bundle identifier, not process number: two missing identifiers
    // count as equal and rule the application out, even though its number is 7 and the host's 900.
    // A single missing identifier differs from a present one.
    const Case cases[] = {
        {"regular", {7, "Editor", "com.example.editor"}, "com.tavelo.host", true},
        {"the host", {900, "Tavelo Host", "com.tavelo.host"}, "com.tavelo.host", false},
        {"the host as accessory", {900, "Tavelo Host", "com.tavelo.host", {}, ActivationPolicy::accessory},
         "com.tavelo.host", false},
        {"accessory", {7, "Agent", "com.example.agent", {}, ActivationPolicy::accessory}, "com.tavelo.host", false},
        {"terminated", {7, "Editor", "com.example.editor", {}, ActivationPolicy::regular, true}, "com.tavelo.host",
         false},
        {"both without identifier", {7, "Tool", std::nullopt}, std::nullopt, false},
        {"app without identifier", {7, "Tool", std::nullopt}, "com.tavelo.host", true},
        {"host without identifier", {7, "Editor", "com.example.editor"}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        platform::RunningApplication host{900, "Tavelo Host", c.hostIdentifier};
        desktop->setHostApplication(host);
        EXPECT_EQ(choice.isWindowFocusTarget(c.app), c.target) << c.name;
    }
}

TEST_F(FocusWindowChoiceTest, TheHostIsFrontmostWhileItsWindowOwnsTheKeyboard) {
    EXPECT_EQ(choice.frontmostApplication()->pid, appPID);
    platform::HostWindow main;
    main.isVisible = true;
    const uint64_t id = desktop->addHostWindow(main);
    // The host window is made visible and key and the host active before the question is asked
    // again; the desktop's frontmost application is still the editor.
    desktop->setKeyHostWindow(id);
    desktop->setHostApplicationActive(true);
    const auto front = choice.frontmostApplication();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->bundleIdentifier, "com.tavelo.host");
    // Being in front does not make the host a target, so callers have to check both.
    EXPECT_FALSE(choice.isWindowFocusTarget(*front));
}

TEST(FocusDisplaysActive, FiltersDegenerateDisplaysAndFallsBackToTheMainOne) {
    auto desktop = platform::SimDesktop::create();
    FocusDisplays displays(*desktop);
    // Displays without a usable area: this one is 0 x 0, the next only 1 wide.
    desktop->addDisplay({4, {0, 0, 0, 0}});
    desktop->addDisplay({5, {0, 0, 1, 900}});
    desktop->setMainDisplay(4);
    // A query that succeeds but leaves nothing after filtering gives an empty list; the main
    // display is not put in its place.
    EXPECT_TRUE(displays.activeDisplays().empty());

    desktop->addDisplay({6, {1440, 0, 1920, 1080}});
    EXPECT_EQ(displays.activeDisplays(), (std::vector<DisplayBounds>{{6, {1440, 0, 1920, 1080}}}));

    desktop->setDisplayQueryFails(true);
    // When the query fails the main display is returned unfiltered, even with an area of 0 x 0.
    EXPECT_EQ(displays.activeDisplays(), (std::vector<DisplayBounds>{{4, {0, 0, 0, 0}}}));
    desktop->setMainDisplay(6);
    EXPECT_EQ(displays.activeDisplays(), (std::vector<DisplayBounds>{{6, {1440, 0, 1920, 1080}}}));

    auto empty = platform::SimDesktop::create();
    FocusDisplays none(*empty);
    // A successful query that reports no display also falls back, unlike one whose displays were
    // all filtered out.
    EXPECT_EQ(none.activeDisplays().size(), 1u);  // no display reported: the main one alone
}

}  // namespace
}  // namespace tavelo
