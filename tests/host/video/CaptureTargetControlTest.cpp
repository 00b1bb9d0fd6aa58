/*
 * Drives the capture target control against a host that records requests in order, a simulated
 * display configuration and a virtual clock. A test sets a target, size, source region or viewport
 * and then compares the recorded requests, which show whether the stream was moved in place,
 * resized, restarted or only described anew to the deck. In-place moves stay open until the test
 * calls the stored completion or lets the timeout pass. The remaining tests cover the pause around
 * focus layout changes, the planning of a focused window's region and the repair of a display
 * selection.
 */
#include "host/video/CaptureTargetControl.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/runtime/VirtualScheduler.h"
#include "platform/sim/SimDisplayConfig.h"

namespace tavelo {
namespace {

using Rect = CaptureTargetControl::Rect;
using Target = ScreenCapturer::CaptureTarget;

// The pipeline and session as the control sees them, recording each request.
class RecordingHost final : public CaptureTargetControl::Host {
public:
    // The displays touch at x = 1440, and their sizes match those that SetUp gives the display
    // configuration.
    std::vector<ActiveDisplay> displays{{1, {0, 0, 1440, 900}}, {2, {1440, 0, 1920, 1080}}};
    uint32_t mainID = 1;
    bool focus = false;
    // Focus tests pass this same 7 to begin and finish a transition, and a transition the control
    // opens by itself carries it too.
    uint64_t focusGeneration = 7;
    bool hostNotices = true;
    bool connected = true;
    bool requested = true;
    bool sender = true;
    std::optional<Target> runningTarget = Target::display(1);
    std::optional<StreamSize> runningSize;
    std::optional<Rect> runningSource;
    // A failed move restarts the capture only if this still has the value it had when the move was
    // requested.
    uint64_t generation = 1;
    std::optional<Rect> recordedSource;
    // Completions are kept and not called, so a test decides when a move succeeds, fails or
    // arrives too late. Entries stay after use: back() is the newest move, front() the oldest.
    std::vector<ScreenCapturer::ReconfigureCompletion> pendingMoves;
    // Holds the requests in call order, so a test can compare the whole sequence, for example that
    // the pause comes before the move.
    std::vector<std::string> events;
    std::vector<std::string> lines;
    std::optional<Rect> lastMapping;
    uint32_t pointerDisplay = 0;

    std::vector<ActiveDisplay> activeDisplays() const override { return displays; }
    uint32_t mainDisplayID() const override { return mainID; }
    bool windowFocusEnabled() const override { return focus; }
    uint64_t windowFocusGeneration() const override { return focusGeneration; }
    StreamQuality effectiveStreamQuality() const override { return StreamQuality::native; }
    bool deckAnnouncesHostNotices() const override { return hostNotices; }
    bool deckConnected() const override { return connected; }
    void showConnectedStatus() override { events.push_back("status"); }
    bool videoRequested() const override { return requested; }
    bool hasVideoSender() const override { return sender; }
    std::optional<Target> runningCaptureTarget() const override { return runningTarget; }
    std::optional<StreamSize> runningCaptureStreamSize() const override { return runningSize; }
    void setRunningCaptureSourceRect(std::optional<Rect> rect) override { runningSource = rect; }
    uint64_t videoControlGeneration() const override { return generation; }
    int targetVideoFPS() const override { return 30; }
    void reconfigureRunningCapture(const ScreenCapturer::StreamProfile&,
                                   ScreenCapturer::ReconfigureCompletion completion) override {
        events.push_back("move");
        pendingMoves.push_back(std::move(completion));
    }
    std::optional<Rect> capturerSourceRect() const override { return recordedSource; }
    void resizeRunningVideo() override { events.push_back("resize"); }
    void restartVideoResettingRecovery() override { events.push_back("restart"); }
    void sendDisplayGeometry() override { events.push_back("geometry"); }
    void setTransmissionPaused(bool paused) override { events.push_back(paused ? "pause" : "resume"); }
    void wantedCaptureChanged() override {}
    void pointerFollowsCapture(uint32_t id, std::optional<Rect> mapping) override {
        pointerDisplay = id;
        lastMapping = mapping;
    }
    void cursorFollowsCapture(Rect, std::optional<Rect>, Rect) override {}
    void recordDiagnostic(const std::string& category, const std::string& message) override {
        lines.push_back(category + ": " + message);
    }
    size_t count(const std::string& event) const { return std::count(events.begin(), events.end(), event); }
};

class CaptureTargetControlTest : public ::testing::Test {
protected:
    // Declaration order matters from here on: the control is given the host and a pointer to the
    // modes, so it is declared last and destroyed before them.
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<platform::SimDisplayConfig> config = std::make_shared<platform::SimDisplayConfig>();
    DisplayModeController modes{config};
    RecordingHost host;
    std::shared_ptr<CaptureTargetControl> control;

    void SetUp() override {
        config->setDisplay(1, 1440, 900);
        config->setDisplay(2, 1920, 1080);
        control = std::make_shared<CaptureTargetControl>(scheduler->mainQueue(), scheduler->clock(), host, &modes);
        control->setWanted({1440, 900}, Target::display(1));
        // The running capture has the size that is wanted, so a test starts from a stream that
        // already matches.
        host.runningSize = StreamSize{1440, 900};
    }
    // Applies a capture on display 1 and forgets the requests it made.
    void settle(std::optional<Rect> source, VideoViewport viewport = VideoViewport::fullscreen) {
        control->setCaptureTarget(Target::display(1), {1440, 900}, source, viewport, false);
        // Only the events are cleared. Pending moves and diagnostic lines from earlier steps
        // remain.
        host.events.clear();
    }
    bool hasLine(const std::string& line) const {
        return std::find(host.lines.begin(), host.lines.end(), line) != host.lines.end();
    }
};

// Each coordinate may differ by less than 0.5: offsets of 0.4 in all four are close, while exactly
// 0.5 in x or in height alone is not. Two absent regions are close, an absent and a present one
// are not. The swapped call checks that the order of arguments does not matter.
TEST(CaptureRectsAreCloseTest, HalfAPointApartIsNoLongerClose) {
    struct Case {
        std::optional<Rect> a, b;
        bool close;
    } cases[] = {
        {std::nullopt, std::nullopt, true},
        {Rect{0, 0, 10, 10}, std::nullopt, false},
        {Rect{10, 20, 300, 200}, Rect{10.4, 20.4, 300.4, 200.4}, true},
        {Rect{10, 20, 300, 200}, Rect{10.5, 20, 300, 200}, false},
        {Rect{10, 20, 300, 200}, Rect{10, 20, 300, 199.5}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CaptureTargetControl::captureRectsAreClose(c.a, c.b), c.close);
        EXPECT_EQ(CaptureTargetControl::captureRectsAreClose(c.b, c.a), c.close);
    }
}

// The step of 0.0003 in x lies between the two tolerances. In focus mode it counts as no change,
// so the old 0.1 stays and nothing is sent; otherwise it is stored and the deck gets new geometry.
// Neither touches the stream, as target, size and region are the same.
TEST_F(CaptureTargetControlTest, ViewportToleranceIsWiderInWindowFocusMode) {
    for (const bool focus : {true, false}) {
        SCOPED_TRACE(focus ? "focus" : "display");
        host.focus = focus;
        settle(std::nullopt, {0.1f, 0.1f, 0.5f, 0.5f});
        control->setCaptureTarget(Target::display(1), {1440, 900}, std::nullopt, {0.1003f, 0.1f, 0.5f, 0.5f}, false);
        EXPECT_EQ(host.count("geometry"), focus ? 0u : 1u);
        EXPECT_FLOAT_EQ(control->videoViewport().x, focus ? 0.1f : 0.1003f);
        EXPECT_EQ(host.count("move") + host.count("restart") + host.count("resize"), 0u);
    }
}

// The four ways a change reaches the stream.
TEST_F(CaptureTargetControlTest, EachChangeTakesTheLeastDisruptivePath) {
    // A changed region at the same size moves in place. A changed size is resized if a sender runs
    // and restarted if not, but without the restart flag only the geometry is sent. A changed
    // window or display restarts even while a sender runs.
    struct Case {
        const char* what;
        Target target;
        StreamSize size;
        std::optional<Rect> source;
        bool restartFlag;
        bool senderRuns;
        std::vector<std::string> expected;
    } cases[] = {
        {"new source, same size", Target::display(1), {1440, 900}, Rect{100, 100, 640, 480}, false, true,
         {"status", "move", "geometry"}},
        {"new size, no restart flag", Target::display(1), {1280, 800}, std::nullopt, false, true,
         {"status", "geometry"}},
        {"new size, running", Target::display(1), {1280, 800}, std::nullopt, true, true,
         {"status", "geometry", "resize"}},
        {"new size, nothing running", Target::display(1), {1280, 800}, std::nullopt, true, false,
         {"status", "geometry", "restart"}},
        {"window replaces the display", Target::window(42), {1440, 900}, std::nullopt, true, true,
         {"status", "geometry", "restart"}},
        {"other display", Target::display(2), {1920, 1080}, std::nullopt, true, true,
         {"status", "geometry", "restart"}},
        {"nothing changed", Target::display(1), {1440, 900}, std::nullopt, true, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        settle(std::nullopt);
        host.sender = c.senderRuns;
        control->setCaptureTarget(c.target, c.size, c.source, VideoViewport::fullscreen, c.restartFlag);
        EXPECT_EQ(host.events, c.expected);
        host.sender = true;
        host.pendingMoves.clear();
        // The first case leaves a move unanswered. It is dropped here so that its timeout or
        // completion cannot reach the next case.
        control->abandonRegionMove();
    }
}

// The scale is the smaller of 1920 / 1440 and 1080 / 900, which is 1.2, so the picture is 1728
// wide and each side bar is (1920 - 1728) / 2 = 96 pixels.
TEST_F(CaptureTargetControlTest, ExternalOutputIs1080pAndTheMappingCoversTheBars) {
    control->setExternalDisplay1080p(true);
    control->setCaptureTarget(Target::display(1), {1440, 900}, std::nullopt, VideoViewport::fullscreen, false);
    EXPECT_EQ(control->streamSize(), (StreamSize{1920, 1080}));
    // 1440x900 fits as 1728x1080 at x = 96.
    const auto content = control->videoContentViewport();
    EXPECT_FLOAT_EQ(content.x, 96.0f / 1920);
    EXPECT_FLOAT_EQ(content.width, 1728.0f / 1920);
    EXPECT_EQ(control->captureDestinationRect(), (Rect{96, 0, 1728, 1080}));
    ASSERT_TRUE(host.lastMapping);
    EXPECT_NEAR(host.lastMapping->x, -80, 1e-3);  // 96 output pixels at 1440/1728 points each
    EXPECT_NEAR(host.lastMapping->y, 0, 1e-3);
    // The pointer mapping spans the whole output, bars included: 1920 pixels at 1440 / 1728 points
    // each are 1600 points, starting 80 points left of the display.
    EXPECT_NEAR(host.lastMapping->width, 1600, 1e-3);
    EXPECT_NEAR(host.lastMapping->height, 900, 1e-3);
}

TEST_F(CaptureTargetControlTest, CompletionAfterTheTimeoutIsIgnored) {
    settle(std::nullopt);
    control->setCaptureTarget(Target::display(1), {1440, 900}, Rect{0, 0, 640, 480}, VideoViewport::fullscreen, false);
    ASSERT_EQ(host.pendingMoves.size(), 1u);
    // The two steps stop on either side of the 2.5 s timeout, at 2.49 s and 2.51 s.
    scheduler->advance(2.49);
    EXPECT_EQ(host.count("restart"), 0u);
    scheduler->advance(0.02);
    EXPECT_EQ(host.count("restart"), 1u);
    EXPECT_TRUE(hasLine("capture: in-place region change timed out; restarting capture"));
    // The late success must neither restart again nor record its region, because the restart has
    // already taken the move's place.
    host.pendingMoves.front()(true, nullptr);
    scheduler->runUntilIdle();
    EXPECT_EQ(host.count("restart"), 1u);
    EXPECT_FALSE(host.runningSource);
}

TEST_F(CaptureTargetControlTest, AppliedMoveRecordsTheRegionAndAFailedOneRestarts) {
    settle(std::nullopt);
    control->setCaptureTarget(Target::display(1), {1440, 900}, Rect{10, 20, 640, 480}, VideoViewport::fullscreen, false);
    // The clock stands still otherwise, so this step alone gives the 40ms in the diagnostic line.
    scheduler->advance(0.04);
    host.pendingMoves.front()(true, nullptr);
    scheduler->runUntilIdle();
    EXPECT_EQ(host.runningSource, (Rect{10, 20, 640, 480}));
    EXPECT_TRUE(hasLine("capture: capture region moved in place to 10,20 640x480 in 40ms"));

    control->setCaptureTarget(Target::display(1), {1440, 900}, Rect{30, 20, 640, 480}, VideoViewport::fullscreen, false);
    host.pendingMoves.back()(false, std::make_exception_ptr(std::runtime_error("gone")));
    scheduler->runUntilIdle();
    EXPECT_TRUE(hasLine("capture: in-place region change failed error=gone"));
    EXPECT_EQ(host.count("restart"), 1u);
    // A stale generation restarts nothing.
    control->setCaptureTarget(Target::display(1), {1440, 900}, Rect{50, 20, 640, 480}, VideoViewport::fullscreen, false);
    // The request was made under generation 1. By the time it fails the video control has moved
    // on, and a restart would disturb the newer state.
    host.generation = 2;
    host.pendingMoves.back()(false, nullptr);
    scheduler->runUntilIdle();
    EXPECT_EQ(host.count("restart"), 1u);
}

// Finishing while a move is open is only remembered: video stays paused and the transition keeps
// its generation until the move completes, so the deck is not shown the picture halfway through
// the change.
TEST_F(CaptureTargetControlTest, FinishDuringAMoveAppliesWhenItCompletes) {
    host.focus = true;
    settle(std::nullopt);
    control->beginFocusLayoutVideoTransition(7);
    control->setCaptureTarget(Target::display(1), {1440, 900}, Rect{0, 0, 640, 480}, VideoViewport::fullscreen, false);
    control->finishFocusLayoutVideoTransition(7);
    EXPECT_EQ(host.count("resume"), 0u);
    EXPECT_TRUE(control->focusLayoutVideoTransitionGeneration());
    host.pendingMoves.front()(true, nullptr);
    scheduler->runUntilIdle();
    EXPECT_EQ(host.count("resume"), 1u);
    EXPECT_FALSE(control->focusLayoutVideoTransitionGeneration());
}

// No test code begins a transition here. The control pauses before it requests the move and
// resumes once the move has completed.
TEST_F(CaptureTargetControlTest, MoveInFocusModeOpensAndClosesItsOwnTransition) {
    host.focus = true;
    settle(std::nullopt);
    control->setCaptureTarget(Target::display(1), {1440, 900}, Rect{0, 0, 640, 480}, VideoViewport::fullscreen, false);
    EXPECT_EQ(host.events, (std::vector<std::string>{"status", "pause", "move", "geometry"}));
    host.pendingMoves.front()(true, nullptr);
    scheduler->runUntilIdle();
    EXPECT_EQ(host.events.back(), "resume");
    EXPECT_TRUE(hasLine("focus: video transition resumed generation=7"));
}

// The identifier after UINT32_MAX would be 0, which is skipped in favour of 1. Beginning again
// while a transition is open keeps the identifier, takes the new generation and starts the 3 s
// timeout afresh: renewed at 2.0 s, it is still open at 4.99 s and finished at 5.01 s.
TEST_F(CaptureTargetControlTest, TransitionIdentifiersWrapToOneAndTheTimeoutFinishes) {
    control->setFocusLayoutVideoTransitionIDForTesting(UINT32_MAX);
    control->beginFocusLayoutVideoTransition(3);
    EXPECT_EQ(control->focusLayoutVideoTransitionID(), 1u);
    scheduler->advance(2.0);
    control->beginFocusLayoutVideoTransition(4);  // renewed, same identifier
    EXPECT_EQ(control->focusLayoutVideoTransitionID(), 1u);
    control->finishFocusLayoutVideoTransition(3);  // another generation: ignored
    scheduler->advance(2.99);
    EXPECT_EQ(control->focusLayoutVideoTransitionGeneration(), 4u);
    scheduler->advance(0.02);
    EXPECT_FALSE(control->focusLayoutVideoTransitionGeneration());
    // Both begins paused the video, yet the one timeout resumes it once.
    EXPECT_EQ(host.count("pause"), 2u);
    EXPECT_EQ(host.count("resume"), 1u);
    control->beginFocusLayoutVideoTransition(5);
    EXPECT_EQ(control->focusLayoutVideoTransitionID(), 2u);
}

TEST_F(CaptureTargetControlTest, FocusedWindowIsPlannedOrShownAsAViewport) {
    host.focus = true;
    // With host notices: the planned region, at the canvas's stream size.
    EXPECT_TRUE(control->setFocusedDisplayViewport({100, 50, 1000, 700}));
    // The planned region keeps the window's origin and grows from 1000 x 700 to 1024 x 704, so it
    // covers the whole window.
    EXPECT_EQ(control->captureSourceRect(), (Rect{100, 50, 1024, 704}));
    EXPECT_EQ(control->streamSize(), (StreamSize{1024, 704}));
    EXPECT_TRUE(hasLine("focus: capture canvas 1024x704pt -> 1024x704 (1 kept)"));

    // Without: the whole display and the window's place on it.
    host.hostNotices = false;
    EXPECT_TRUE(control->setFocusedDisplayViewport({360, 225, 720, 450}));
    EXPECT_FALSE(control->captureSourceRect());
    EXPECT_FALSE(control->focusCapturePlan());
    EXPECT_EQ(control->streamSize(), (StreamSize{1440, 900}));
    // The window as a share of the display: 360 / 1440 and 225 / 900 are 0.25, 720 / 1440 and 450
    // / 900 are 0.5.
    EXPECT_EQ(control->videoViewport(), (VideoViewport{0.25f, 0.25f, 0.5f, 0.5f}));

    // Under 40 x 40 points on the display: nothing changes.
    host.events.clear();
    // Only the part on the display counts: the window is 300 wide, but 1440 - 1420 leaves 20
    // points of it. The next one lies fully on the display and is one point too low.
    EXPECT_FALSE(control->setFocusedDisplayViewport({1420, 100, 300, 300}));
    EXPECT_FALSE(control->setFocusedDisplayViewport({100, 100, 300, 39}));
    EXPECT_TRUE(host.events.empty());
    EXPECT_EQ(control->videoViewport(), (VideoViewport{0.25f, 0.25f, 0.5f, 0.5f}));
}

TEST_F(CaptureTargetControlTest, DisplayTargetRepairsTheSelectionAndKeepsAFocusedPlan) {
    // No display has identifier 9, so the selection falls back to the main display, 1.
    control->setSelectedDisplayID(9);
    control->setDisplayCaptureTarget(false, false);
    EXPECT_EQ(control->selectedDisplayID(), 1u);
    EXPECT_EQ(control->captureTarget(), Target::display(1));

    host.focus = true;
    ASSERT_TRUE(control->setFocusedDisplayViewport({100, 50, 1000, 700}));
    // The second argument decides what becomes of a focused window's plan: true keeps the planned
    // region, false drops it and returns to the whole display with a full viewport.
    control->setDisplayCaptureTarget(false, true);
    EXPECT_EQ(control->captureSourceRect(), (Rect{100, 50, 1024, 704}));
    control->setDisplayCaptureTarget(false, false);
    EXPECT_FALSE(control->captureSourceRect());
    EXPECT_FALSE(control->focusCapturePlan());
    EXPECT_EQ(control->videoViewport(), VideoViewport::fullscreen);
}

}  // namespace
}  // namespace tavelo
