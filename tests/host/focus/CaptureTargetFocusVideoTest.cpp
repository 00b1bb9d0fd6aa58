// Window focus over the real video pipeline on the simulated Mac and the
// virtual clock: the AirPlay picker mode holds layouts off until a focus
// request ends it, and a switch to a prepared display lays the focused window
// out again there.
#include <gtest/gtest.h>

#include "WindowFocusFixture.h"
#include "base/runtime/VirtualScheduler.h"
#include "core/net/LoopbackTransport.h"
#include "host/focus/CaptureTargetFocusVideo.h"
#include "host/video/HostVideoPipeline.h"
#include "platform/sim/SimCursorSource.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimDisplayConfig.h"
#include "platform/sim/SimPermissions.h"
#include "platform/sim/SimScreenCapture.h"
#include "support/RecordingDiagnosticSink.h"
#include "support/VideoPipelineTestSupport.h"

namespace tavelo {
namespace {

using platform::DesktopRect;

// The session as streaming sees it, with window focus behind it as the
// session controller wires them.
class DeckSession final : public StreamingSessionContext {
public:
    std::shared_ptr<MessageChannel> channel;
    // Weak, so the session does not keep window focus alive. Each method below locks it first and,
    // when it is gone or not yet set, answers as if the mode were off: not enabled, generation 0,
    // nothing laid out.
    std::weak_ptr<WindowFocusServices> focus;
    std::shared_ptr<MessageChannel> currentChannel() const override { return channel; }
    bool hasSessionCipher() const override { return true; }
    bool deckConnected() const override { return true; }
    ClientCapabilities clientCapabilities() const override { return ClientCapabilities{}; }
    bool currentSessionIsRelay() const override { return false; }
    std::string hostName() const override { return "Studio"; }
    bool usesChinese() const override { return false; }
    std::optional<std::string> connectedDeckName() const override { return "Tab"; }
    void setStatus(const std::string&) override {}
    void setScreenRecordingGranted(bool) override {}
    void refreshPermissionNotices() override {}
    void refreshSessionSleepActivity() override {}
    void noteRemoteInput(bool) override {}
    void sendHostNotice(HostNoticeCode, HostNoticeSeverity, const std::string&, HostNoticeAction) override {}
    void clearHostNotice(HostNoticeCode) override {}
    bool hasActiveHostNotices() const override { return false; }
    bool windowFocusEnabled() const override {
        auto f = focus.lock();
        return f && f->windowFocusModeEnabled();
    }
    uint64_t windowFocusGeneration() const override {
        auto f = focus.lock();
        return f ? f->windowFocusGeneration() : 0;
    }
    void endWindowFocusForDisplaySelection() override {
        if (auto f = focus.lock()) f->endForDisplaySelection();
    }
    // The result says whether a layout will follow the display change. On false there is nothing
    // to hand a video pause to, the case that the last test covers with no application in front.
    bool relayoutFocusedWindowAfterDisplayChange() override {
        auto f = focus.lock();
        return f && f->relayoutAfterDisplayChange();
    }
};

// Displays of 1920 x 1080 and 2560 x 1440 side by side, each under a 25 pt
// menu bar; the application "Editor" (501) in front with one window at
// 300,200 800x600.
class CaptureTargetFocusVideoTest : public ::testing::Test {
protected:
    static constexpr int32_t appPID = 501;

    CaptureTargetFocusVideoTest() {
        // The second rectangle is the usable area: 1080 - 25 = 1055 points high here and 1440 - 25
        // = 1415 on display 2. Display 2 starts at x = 1920, so the tests tell from a window's x
        // which display it is on.
        desktop->addDisplay({1, {0, 0, 1920, 1080}, DesktopRect{0, 0, 1920, 1055}});
        desktop->addDisplay({2, {1920, 0, 2560, 1440}, DesktopRect{1920, 0, 2560, 1415}});
        desktop->setMainDisplay(1);
        modes->setDisplay(1, 1920, 1080);
        modes->setDisplay(2, 2560, 1440);
        desktop->addApplication(app);
        desktop->setFrontmost(appPID);
        platform::SimDesktop::Window w;
        w.number = 7;
        w.frame = DesktopRect{300, 200, 800, 600};
        window = desktop->addWindow(appPID, w);

        // The streaming session and the focus session share the host end of this pair; what
        // arrives at the deck end is ignored.
        auto channels = test::sealedChannels(*scheduler, [](const FrameHeader&, ByteReader&) {});
        session->channel = channels.host;
        deck = channels.deck;

        VideoPipelineEnvironment env = test::simulatedPipelineEnvironment(scheduler);
        env.displayConfig = modes;
        env.displays = desktop;
        env.cursorSource = std::make_shared<platform::SimCursorSource>();
        env.lastAppliedPointerSeq = [] { return 0u; };
        env.diagnostics = log;
        pipeline = HostVideoPipeline::create(env);
        pipeline->attachSession(session);
        // Capture starts on display 1, where the Editor window is, so a later switch to display 2
        // is a real change.
        pipeline->setWantedCapture({1920, 1080}, ScreenCapturer::CaptureTarget::display(1));

        // The adapter connects the two halves: window focus reads the selected display and
        // controls the video through it, on the same pipeline the tests drive.
        auto video = std::make_shared<CaptureTargetFocusVideo>(pipeline);
        WindowFocusServices::Ports ports;
        ports.platform = FocusPlatform{desktop, desktop, desktop, desktop, desktop};
        ports.poster = std::make_shared<platform::SimEventPoster>();
        ports.movePointer = [](FocusPoint) {};
        ports.selectedDisplayID = [video] { return video->selectedDisplayID(); };
        ports.video = video;
        ports.log = log;
        ports.scheduler = scheduler;
        // The ports filled by the catalog in the app list tests stay empty, so the list draws on
        // the desktop alone.
        ports.apps = AppListService::create(RunningAppPorts{desktop, desktop, nullptr, nullptr, nullptr},
                                            scheduler->mainQueue(), log);
        focus = WindowFocusServices::create(std::move(ports));
        focus->attachSession(focusSession);
        focusSession->channel = session->channel;
        // Closes the loop: until this assignment the pipeline's session reports no window focus.
        // It can only be made once the services exist, and they in turn need the pipeline.
        session->focus = focus;
        // Work queued while the parts were wired together runs now, so it does not mix with what a
        // test counts.
        scheduler->advance(1);
    }

    static WindowFocusMode on() { return WindowFocusMode{true, 960, 640, WindowFocusClientOrientation::unspecified}; }
    // Counts writes of the window's position, so a layout shows up even if it puts the window
    // where it already was. The count only grows, so tests compare it with an earlier reading.
    int writes() { return desktop->windowState(window)->positionWriteCount; }
    DesktopRect frame() { return *desktop->windowState(window)->frame; }
    // Holds the generation a running pause belongs to and is empty when there is none, so one
    // comparison checks both that a pause runs and whose it is.
    std::optional<uint64_t> pause() { return pipeline->captureTargets().focusLayoutVideoTransitionGeneration(); }
    // Category and message must match exactly; each matching line adds one.
    size_t logged(const std::string& category, const std::string& message) {
        size_t n = 0;
        for (const auto& line : log->lines()) n += line.category == category && line.message == message;
        return n;
    }

    platform::RunningApplication app{appPID, "Editor", "com.example.editor", "/Applications/Editor.app"};
    // The scheduler has to stay ahead of the desktop, which takes its main queue while the members
    // are being initialised in this order.
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<platform::SimDesktop> desktop = platform::SimDesktop::create(scheduler->mainQueue());
    std::shared_ptr<platform::SimDisplayConfig> modes = std::make_shared<platform::SimDisplayConfig>();
    std::shared_ptr<test::RecordingDiagnosticSink> log = std::make_shared<test::RecordingDiagnosticSink>();
    std::shared_ptr<DeckSession> session = std::make_shared<DeckSession>();
    std::shared_ptr<test::FakeFocusSession> focusSession = std::make_shared<test::FakeFocusSession>();
    std::shared_ptr<MessageChannel> deck;
    std::shared_ptr<HostVideoPipeline> pipeline;
    std::shared_ptr<WindowFocusServices> focus;
    platform::AXElement window;
};

TEST_F(CaptureTargetFocusVideoTest, ThePickerModeHoldsLayoutsOffUntilAFocusRequestEndsIt) {
    focus->setWindowFocusMode(on());
    scheduler->advance(5);
    // Shows that layouts do happen in this setup; without it, the absence of writes further down
    // would prove nothing.
    ASSERT_GT(writes(), 0);

    pipeline->openAirPlayPicker(800, 600);
    // Long enough for the picker to open, yet well before its re-target at 0.35 s.
    scheduler->advance(0.01);
    ASSERT_TRUE(pipeline->airPlayPickerModeActive());
    const uint64_t pickerGeneration = pipeline->airPlayPicker().generation();
    // Another application comes to the front; neither its activation nor
    // the timer lays its window out.
    const platform::RunningApplication viewer{502, "Viewer", "com.example.viewer"};
    desktop->addApplication(viewer);
    platform::SimDesktop::Window w;
    w.number = 9;
    w.frame = DesktopRect{50, 60, 500, 400};
    const auto viewerWindow = desktop->addWindow(502, w);
    desktop->setFrontmost(502);
    // The activation is passed on by hand besides the change of the front application, so both
    // ways to a layout are tried while the picker is open.
    focus->applicationActivated(viewer);
    scheduler->advance(3);
    EXPECT_EQ(desktop->windowState(viewerWindow)->positionWriteCount, 0);
    EXPECT_TRUE(pipeline->airPlayPickerModeActive());

    // The same request again ends the picker mode, under a pause of the new
    // generation, and the front window is laid out.
    focus->setWindowFocusMode(on());
    // The clock has not moved since the request, so the picker mode must end within the call
    // itself.
    EXPECT_FALSE(pipeline->airPlayPickerModeActive());
    EXPECT_EQ(pipeline->airPlayPicker().generation(), pickerGeneration + 1);
    // An empty pause would not equal the generation, so this also checks that the video is being
    // held.
    EXPECT_EQ(pause(), focus->windowFocusGeneration());
    scheduler->advance(3);
    EXPECT_GT(desktop->windowState(viewerWindow)->positionWriteCount, 0);
    // The pause must be gone once the layout is done, or the deck's picture would stay held.
    EXPECT_FALSE(pause());
}

TEST_F(CaptureTargetFocusVideoTest, ARequestBeforeThePickersRetargetDropsIt) {
    focus->setWindowFocusMode(on());
    scheduler->advance(5);
    pipeline->openAirPlayPicker(800, 600);
    scheduler->advance(0.01);
    const VideoViewport pickerViewport = pipeline->captureTargets().videoViewport();
    // The picker has narrowed the picture by now, so the return to fullscreen below is a real
    // change.
    ASSERT_NE(pickerViewport, VideoViewport::fullscreen);
    // Off: the whole display again, and the re-target due at 0.35 s does not
    // move the capture back to the corner.
    focus->setWindowFocusMode(WindowFocusState::defaultMode());
    EXPECT_FALSE(pipeline->airPlayPickerModeActive());
    // The clock goes from 0.01 s to 1.01 s after the opening, past the 0.35 s at which the
    // re-target was due, so a task that had survived would have run by now.
    scheduler->advance(1);
    EXPECT_EQ(pipeline->captureTargets().videoViewport(), VideoViewport::fullscreen);
    EXPECT_FALSE(pause());
}

TEST_F(CaptureTargetFocusVideoTest, ADisplaySelectionEndsThePickerAndTheModeAndPutsTheWindowBack) {
    focus->setWindowFocusMode(on());
    scheduler->advance(5);
    // The window must have been moved first, or finding it at its old frame later would not show
    // that it was put back.
    ASSERT_NE(frame(), (DesktopRect{300, 200, 800, 600}));
    pipeline->openAirPlayPicker(800, 600);
    scheduler->advance(0.01);
    ASSERT_TRUE(pipeline->airPlayPickerModeActive());
    const uint64_t generation = focus->windowFocusGeneration();

    pipeline->selectDisplay(2);
    // None of the checks down to the viewport advance the clock: ending the picker, ending the
    // mode and restoring the window all happen inside selectDisplay.
    EXPECT_FALSE(pipeline->airPlayPickerModeActive());
    EXPECT_EQ(focus->state().windowFocusMode, WindowFocusState::defaultMode());
    // The generation goes up by exactly one, although the selection ends both the picker and the
    // focus mode.
    EXPECT_EQ(focus->windowFocusGeneration(), generation + 1);
    EXPECT_FALSE(focus->state().windowFocusTimer);
    // The saved frame is used up by the restore, so it cannot be applied again to a window the
    // user has moved since.
    EXPECT_TRUE(focus->state().savedFocusedWindowFrames.empty());
    EXPECT_FALSE(focusSession->escape);
    EXPECT_EQ(frame(), (DesktopRect{300, 200, 800, 600}));
    EXPECT_EQ(pipeline->captureTargets().captureDisplayID(), 2u);
    EXPECT_EQ(pipeline->captureTargets().videoViewport(), VideoViewport::fullscreen);
    // Nothing of the mode runs on.
    const int before = writes();
    scheduler->advance(5);
    // The restore was itself a position write, so the count is read after it; five seconds without
    // another one show that neither the timer nor a waiting layout is left.
    EXPECT_EQ(writes(), before);
}

TEST_F(CaptureTargetFocusVideoTest, ASwitchToAPreparedDisplayLaysTheFocusedWindowOutThere015Later) {
    struct Case {
        const char* name;
        bool focusTargetInFront;
    };
    for (const Case c : {Case{"focus target in front", true}, Case{"nothing in front", false}}) {
        SCOPED_TRACE(c.name);
        // Both cases share one fixture, so each starts by clearing the focus state and going back
        // to display 1, where the first case does not end.
        focus->resetForSessionEnd();
        pipeline->selectDisplay(1);
        desktop->setFrontmost(appPID);
        // A target that fills each display's usable height: the window focus
        // size differs between the two.
        focus->setWindowFocusMode(WindowFocusMode{true, 2400, 1600, WindowFocusClientOrientation::landscape});
        // The requested height of 1600 exceeds both usable heights, 1055 and 1415. Five seconds
        // let the layout on display 1 finish, so the pause seen later can only come from the
        // switch.
        scheduler->advance(5);
        // Left of 1920 means still on display 1.
        ASSERT_LT(frame().x, 1920);
        ASSERT_FALSE(pause());
        if (!c.focusTargetInFront) desktop->setFrontmost(std::nullopt);
        const int before = writes();
        // The log keeps the line of the previous case, so only the increase by one is checked.
        const size_t switched = logged("display", "stream switched to prepared display 2");

        pipeline->switchCaptureToHostDisplay(2);
        EXPECT_EQ(pipeline->selectedDisplayID(), 2u);
        EXPECT_EQ(logged("display", "stream switched to prepared display 2"), switched + 1);
        if (!c.focusTargetInFront) {
            // No layout to hand the pause to: it ends at once.
            EXPECT_FALSE(pause());
            // A full second is far beyond the 0.15 s after which the other case lays its window
            // out, so a layout started by mistake would show.
            scheduler->advance(1);
            EXPECT_EQ(writes(), before);
            continue;
        }
        // The pause stays on under the focus generation, handed over to the layout that is to
        // come, so the video is held until the window has moved.
        EXPECT_EQ(pause(), focus->windowFocusGeneration());
        // The two steps bracket the delay: nothing is written by 0.14 s, and something is by 0.14
        // + 0.02 = 0.16 s.
        scheduler->advance(0.14);
        EXPECT_EQ(writes(), before);
        scheduler->advance(0.02);
        EXPECT_GT(writes(), before);
        scheduler->advance(3);
        EXPECT_GE(frame().x, 1920);  // on the prepared display
        EXPECT_FALSE(pause());
        // A request left open here would mean that the layout had not finished, even though the
        // window has moved.
        EXPECT_FALSE(focus->state().activeWindowFocusLayoutRequestID);
    }
}

}  // namespace
}  // namespace tavelo
