/*
 * Checks how saved window frames are written back when focus mode ends, and when the paused video
 * resumes afterwards. Restoring empties the saved frames in the shared state and hands them to the
 * caller; finishing the transition then compares them with the windows at intervals of 0.12 s. The
 * desktop's trace shows the order of attribute writes, and the fake video shows whether the pause
 * is still on. The generation ties a check to the mode change that caused it, so a newer change
 * makes older checks stop.
 */
#include "WindowFocusFixture.h"

namespace tavelo {
namespace {

using platform::DesktopRect;
using platform::SimDesktop;

class FocusRestorationTest : public test::WindowFocusFixture {
protected:
    // The trace of one window, its element prefix removed.
    std::vector<std::string> traceOf(const platform::AXElement& element) {
        // The closing space keeps one token from matching a longer one: "501:1 " does not begin an
        // entry of "501:12 ".
        const std::string prefix = std::to_string(element.pid) + ":" + std::to_string(element.token) + " ";
        std::vector<std::string> out;
        for (const auto& entry : desktop->trace()) {
            if (entry.rfind(prefix, 0) == 0) out.push_back(entry.substr(prefix.size()));
        }
        return out;
    }
    SavedWindowFrame saved(const platform::AXElement& element, bool wasMinimized = false, bool wasZoomed = false) {
        // The same frame for every window, 800 x 600 at 300,200, which the expected traces and
        // offsets below are based on.
        return SavedWindowFrame{element, {300, 200}, {800, 600}, wasMinimized, wasZoomed};
    }
};

TEST_F(FocusRestorationTest, EachWindowIsWrittenInTheRestoreOrder) {
    SimDesktop::Window w;
    w.frame = DesktopRect{10, 10, 500, 400};
    w.zoomSettable = true;
    const auto zoomed = desktop->addWindow(appPID, w);
    const auto minimized = desktop->addWindow(appPID, w);
    state().savedFocusedWindowFrames["a"] = saved(window);
    state().savedFocusedWindowFrames["b"] = saved(zoomed, false, true);
    state().savedFocusedWindowFrames["c"] = saved(minimized, true, false);
    // Drops what the setup may have written, so the traces begin with the restore.
    desktop->clearTrace();
    const auto frames = focus->restoreFocusedWindowFrames();
    EXPECT_EQ(frames.size(), 3u);
    EXPECT_TRUE(state().savedFocusedWindowFrames.empty());
    // The window is brought back and unzoomed before its size and position are written, as a frame
    // written to a zoomed window may not last.
    EXPECT_EQ(traceOf(window), (std::vector<std::string>{"AXMinimized=false", "AXZoomed=false", "AXSize=800x600",
                                                         "AXPosition=300,200"}));
    // For a window that was zoomed the ordinary frame goes in first and the zoom last; there is no
    // AXZoomed=false beforehand.
    EXPECT_EQ(traceOf(zoomed), (std::vector<std::string>{"AXMinimized=false", "AXSize=800x600", "AXPosition=300,200",
                                                         "AXZoomed=true"}));
    // Minimising comes last, after the frame has been written to the visible window.
    EXPECT_EQ(traceOf(minimized), (std::vector<std::string>{"AXMinimized=false", "AXZoomed=false", "AXSize=800x600",
                                                            "AXPosition=300,200", "AXMinimized=true"}));
    EXPECT_TRUE(desktop->windowState(minimized)->minimized);
}

TEST_F(FocusRestorationTest, UntrustedTheFramesAreDroppedWithoutTouchingAWindow) {
    state().savedFocusedWindowFrames["a"] = saved(window);
    desktop->setTrusted(false);
    desktop->clearTrace();
    // The frame is still returned to the caller, although no attribute was written for it.
    EXPECT_EQ(focus->restoreFocusedWindowFrames().size(), 1u);
    EXPECT_TRUE(desktop->trace().empty());
    EXPECT_TRUE(state().savedFocusedWindowFrames.empty());
}

TEST_F(FocusRestorationTest, VideoResumesAtTheFirstSettledCheckOrAfterEightChecks) {
    struct Case {
        double dx, dy, dw, dh;
        bool settled;
    };
    // The limits hold for each value by itself: a position off by 12 and a size off by 8 still
    // count as settled, while 13 and 9 do not.
    for (const Case c : {Case{10, 10, 5, 5, true}, Case{-12, 12, -8, 8, true}, Case{13, 0, 0, 0, false},
                         Case{0, 0, 0, 9, false}}) {
        SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy) + " " + std::to_string(c.dw) + "x" +
                     std::to_string(c.dh));
        // A generation of its own for each case keeps one case's checks and pause apart from the
        // next.
        ++state().windowFocusGeneration;
        const uint64_t generation = state().windowFocusGeneration;
        change([&](auto& w) { w.frame = DesktopRect{300 + c.dx, 200 + c.dy, 800 + c.dw, 600 + c.dh}; });
        video->beginFocusLayoutVideoTransition(generation);
        focus->finishFocusRestorationTransition({saved(window)}, generation, 8);
        // The first check is due at 0.12 s: the clock stops at 0.11 s, then at 0.13 s.
        scheduler->advance(0.11);
        EXPECT_TRUE(video->paused());
        scheduler->advance(0.02);
        EXPECT_EQ(video->paused(), !c.settled);
        scheduler->advance(0.81);  // 0.94: the eighth check is due at 0.96
        EXPECT_EQ(video->paused(), !c.settled);
        // At 0.97 s the eighth check, 8 * 0.12 = 0.96 s, has run, and the video resumes even if
        // the window never settled.
        scheduler->advance(0.03);
        EXPECT_FALSE(video->paused());
    }
}

TEST_F(FocusRestorationTest, OnlyWindowsLeftUnminimisedAreWaitedFor) {
    change([](auto& w) { w.frame = DesktopRect{900, 900, 100, 100}; });
    video->beginFocusLayoutVideoTransition(state().windowFocusGeneration);
    // The window is 600 points from its saved position, which would hold the pause for all eight
    // checks. Having been minimised, it is left out, and the first check ends the pause.
    focus->finishFocusRestorationTransition({saved(window, true)}, state().windowFocusGeneration, 8);
    scheduler->advance(0.13);
    EXPECT_FALSE(video->paused());
}

TEST_F(FocusRestorationTest, TurningOnAgainWithin012StopsTheCheckWithoutEndingTheNewPause) {
    focus->setWindowFocusMode(mode(true));
    // Time enough for the first layout to finish before the mode goes off.
    scheduler->advance(5);
    focus->setWindowFocusMode(mode(false));
    const uint64_t offGeneration = state().windowFocusGeneration;
    scheduler->advance(0.05);
    // The application stops answering: the new mode's layout retries and its pause runs on.
    desktop->setApplicationResponds(appPID, false);
    video->log.clear();
    focus->setWindowFocusMode(mode(true));
    const uint64_t onGeneration = state().windowFocusGeneration;
    // 0.05 + 0.1 = 0.15 s after turning off, so the old check has had its turn.
    scheduler->advance(0.1);  // past the check due 0.12 after the end
    EXPECT_EQ(video->focusLayoutVideoTransitionGeneration(), onGeneration);
    // The log was cleared before turning on, so a resume by the old check would show up as a
    // second entry.
    EXPECT_EQ(video->log, (std::vector<std::string>{"video transition paused generation=" +
                                                    std::to_string(onGeneration)}));
    EXPECT_NE(onGeneration, offGeneration);
}

TEST_F(FocusRestorationTest, TurningTheModeOffWithoutSavedFramesResumesVideo012Later) {
    focus->setWindowFocusMode(mode(true));
    desktop->setTrusted(false);  // nothing is laid out, so nothing is saved
    scheduler->advance(1);
    // Restored before the mode goes off, so the test covers an empty set of saved frames and not
    // missing trust.
    desktop->setTrusted(true);
    focus->setWindowFocusMode(mode(false));
    EXPECT_TRUE(video->paused());
    scheduler->advance(0.13);
    EXPECT_FALSE(video->paused());
}

}  // namespace
}  // namespace tavelo
