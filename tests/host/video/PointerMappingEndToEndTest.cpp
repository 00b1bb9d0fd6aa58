// The deck's normalised pointer positions land where the stream shows them:
// the video pipeline tells the input services what it captures (as the host
// wires them), and a PointerPosition routed through the input router is
// posted at the screen point under the deck's finger, for a window's region,
// a window's viewport, the 16:9 output with its bars and the second display.
#include <gtest/gtest.h>

#include "base/runtime/VirtualScheduler.h"
#include "host/input/HostInputServices.h"
#include "host/video/HostVideoPipeline.h"
#include "platform/sim/SimCursorSource.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimDisplayConfig.h"
#include "platform/sim/SimEventPoster.h"
#include "platform/sim/SimPermissions.h"
#include "platform/sim/SimScreenCapture.h"
#include "support/RecordingHostServices.h"
#include "support/VideoPipelineTestSupport.h"

namespace tavelo {
namespace {

// A deck that shows host notices (so a focused window is captured as a region)
// unless told otherwise.
class DeckSession final : public StreamingSessionContext {
public:
    bool focusOn = false;
    ClientCapabilities capabilities = ClientCapabilities::hostNotices;
    std::shared_ptr<MessageChannel> currentChannel() const override { return nullptr; }
    bool hasSessionCipher() const override { return true; }
    bool deckConnected() const override { return true; }
    ClientCapabilities clientCapabilities() const override { return capabilities; }
    bool currentSessionIsRelay() const override { return false; }
    std::string hostName() const override { return "Studio"; }
    bool usesChinese() const override { return false; }
    bool windowFocusEnabled() const override { return focusOn; }
    void setStatus(const std::string&) override {}
    void setScreenRecordingGranted(bool) override {}
    void refreshPermissionNotices() override {}
    void refreshSessionSleepActivity() override {}
    void noteRemoteInput(bool) override {}
    void sendHostNotice(HostNoticeCode, HostNoticeSeverity, const std::string&, HostNoticeAction) override {}
    void clearHostNotice(HostNoticeCode) override {}
    bool hasActiveHostNotices() const override { return false; }
};

// A normalised deck position and the point expected on the desktop. Screen points are global, so
// display 2 begins at x = 1440.
struct Landing {
    float deckX, deckY;
    double screenX, screenY;
};

// Joins the pipeline and the input services over one simulated desktop. The pipeline reports the
// captured display and its mapping through pointerFollowsCapture; a routed position is converted
// with that mapping and ends as a mouse event in tap, where the tests read it.
class PointerMappingEndToEndTest : public ::testing::Test {
protected:
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<platform::SimDesktop> desktop = platform::SimDesktop::create();
    // Holds display sizes apart from desktop, so both must be given the same ones in SetUp.
    std::shared_ptr<platform::SimDisplayConfig> modes = std::make_shared<platform::SimDisplayConfig>();
    std::shared_ptr<platform::SimEventPoster> tap = std::make_shared<platform::SimEventPoster>();
    std::shared_ptr<DeckSession> session = std::make_shared<DeckSession>();
    std::shared_ptr<InputServices> input;
    std::shared_ptr<HostVideoPipeline> pipeline;
    // Raised before each send, so every position of a test carries a new, higher number, starting
    // at 1.
    uint32_t seq = 0;

    void SetUp() override {
        platform::SimDesktop::Display builtIn;
        builtIn.id = 1;
        builtIn.bounds = {0, 0, 1440, 900};
        desktop->addDisplay(builtIn);
        platform::SimDesktop::Display side;
        side.id = 2;
        // Starts where display 1 ends, at x = 1440, so a position mapped to the wrong display
        // shows up in its x coordinate.
        side.bounds = {1440, 0, 1920, 1080};
        desktop->addDisplay(side);
        desktop->setMainDisplay(1);
        modes->setDisplay(1, 1440, 900);
        modes->setDisplay(2, 1920, 1080);

        HostInputEnvironment inputEnv;
        inputEnv.scheduler = scheduler;
        inputEnv.poster = tap;
        inputEnv.mainDisplayID = 1;
        inputEnv.mainDisplayBounds = {0, 0, 1440, 900};
        inputEnv.displayBounds = [this](uint32_t id) -> std::optional<PointerInjector::Rect> {
            const auto b = desktop->bounds(id);
            // A width of zero or less is taken to mean that there is no such display, and is
            // passed on as no bounds.
            if (b.width <= 0) return std::nullopt;
            return PointerInjector::Rect{b.x, b.y, b.width, b.height};
        };
        input = HostInputServiceFactory(inputEnv, std::make_shared<test::RecordingHostServiceFactory>(
                                                      std::make_shared<test::CallLog>()))
                    .makeInputServices();
        // The router is created and session 1 begun before anything is routed; landing passes the
        // same 1 to routeInput.
        input->createInputRouter({});
        input->beginInputSession(1);

        VideoPipelineEnvironment env;
        env.scheduler = scheduler;
        env.screenCapture = platform::SimScreenCapture::create(scheduler);
        env.compressionSessions = std::make_shared<test::NoCompressionSessions>();
        env.permissions = std::make_shared<platform::SimPermissions>();
        env.displayConfig = modes;
        env.displays = desktop;
        env.cursorSource = std::make_shared<platform::SimCursorSource>();
        // As tavelo-host wires the two.
        std::weak_ptr<InputServices> weakInput = input;
        // The callback holds only a weak pointer, so the pipeline does not keep the input services
        // alive, and a report that comes after they are gone is dropped.
        env.pointerFollowsCapture = [weakInput](uint32_t displayID, std::optional<platform::CaptureRect> mapping) {
            if (auto live = weakInput.lock()) live->pointerFollowsCapture(displayID, mapping);
        };
        pipeline = HostVideoPipeline::create(env);
        pipeline->attachSession(session);
        pipeline->setWantedCapture({1440, 900}, ScreenCapturer::CaptureTarget::display(1));
        pipeline->setDisplayCaptureTarget(false, false);
        // Lets pending start-up work finish before the first position is sent.
        scheduler->runUntilIdle();
    }

    // Where the deck's normalised position is posted on the screen.
    platform::ScreenPoint landing(float x, float y) {
        const Bytes payload = encodedPayload(PointerPosition{++seq, x, y});
        input->routeInput(FrameHeader{PointerPosition::channel, PointerPosition::messageType, 0}, ByteView(payload), 1);
        scheduler->runUntilIdle();
        // Events pile up over the whole test, so the last one belongs to the position just sent.
        const auto events = tap->mouseEvents();
        EXPECT_FALSE(events.empty());
        // With no event, a point far off every display is returned: the comparisons then fail as
        // well, and back() is not called on an empty list.
        return events.empty() ? platform::ScreenPoint{-1e9, -1e9} : events.back().position;
    }
    void expectLandings(std::initializer_list<Landing> cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << "deck at " << c.deckX << "," << c.deckY);
            const auto at = landing(c.deckX, c.deckY);
            // The tolerance absorbs the rounding of float positions such as 0.1f, which have no
            // exact binary value.
            EXPECT_NEAR(at.x, c.screenX, 0.01);
            EXPECT_NEAR(at.y, c.screenY, 0.01);
        }
    }
};

// The blocks run in turn on one pipeline. Each block that changes the capture, except the last,
// puts the whole display back, since the next one builds on it.
TEST_F(PointerMappingEndToEndTest, DeckPositionsLandOnWhatTheStreamShows) {
    {
        SCOPED_TRACE("whole display");
        // On the 1440 x 900 display, 0.25 x 1440 = 360 and 0.1 x 900 = 90.
        expectLandings({{0.5f, 0.5f, 720, 450}, {0.25f, 0.1f, 360, 90}});
    }
    {
        // A focused 1000 x 700 window captured as its 1024 x 704 canvas at (100, 50).
        SCOPED_TRACE("window region");
        session->focusOn = true;
        ASSERT_TRUE(pipeline->captureTargets().setFocusedDisplayViewport({100, 50, 1000, 700}));
        ASSERT_EQ(pipeline->captureTargets().captureSourceRect(), (platform::CaptureRect{100, 50, 1024, 704}));
        // The captured canvas counts, not the window: 100 + 0.5 x 1024 = 612 and 50 + 0.5 x 704 =
        // 402. With the window's own 1000 x 700 the centre would be 600, 400.
        expectLandings({{0, 0, 100, 50}, {0.5f, 0.5f, 612, 402}, {1, 1, 1124, 754}});
        pipeline->captureTargets().setDisplayCaptureTarget(false, false);
        session->focusOn = false;
        // The centre is back at 720, 450, which shows that the region's mapping has been dropped.
        expectLandings({{0.5f, 0.5f, 720, 450}});
    }
    {
        // Without host notices the window is a viewport of the whole display,
        // which the deck's positions still cover.
        SCOPED_TRACE("window viewport");
        session->focusOn = true;
        session->capabilities = {};
        ASSERT_TRUE(pipeline->captureTargets().setFocusedDisplayViewport({360, 225, 720, 450}));
        // The viewport is a fraction of the display: 360 / 1440 and 225 / 900 give 0.25, and 720 /
        // 1440 and 450 / 900 give 0.5.
        ASSERT_EQ(pipeline->captureTargets().videoViewport(), (VideoViewport{0.25f, 0.25f, 0.5f, 0.5f}));
        // Positions are not relative to the viewport: 0.25 lands at 0.25 x 1440 = 360, the
        // window's left edge, and not a quarter of the way into the window.
        expectLandings({{0.25f, 0.25f, 360, 225}, {0.5f, 0.5f, 720, 450}});
        pipeline->captureTargets().setDisplayCaptureTarget(false, false);
        session->focusOn = false;
        session->capabilities = ClientCapabilities::hostNotices;
    }
    {
        // The 16:9 frame holds 1440 x 900 as 1728 x 1080 at x = 96: the deck's
        // frame spans x = -80 ... 1520 of the screen, its bars off the display.
        SCOPED_TRACE("16:9 output");
        pipeline->applyVideoStreamControl(VideoStreamControl{false, true});
        scheduler->runUntilIdle();
        ASSERT_EQ(pipeline->streamSize(), (StreamSize{1920, 1080}));
        // The scale is 1080 / 900 = 1.2, so the frame is 1920 / 1.2 = 1600 points wide and x =
        // deck x 1600 - 80. 0.1 gives 80. 0.02 gives -48, held at 0, and 0.95 gives 1440, held at
        // 1439, the last column of the display.
        expectLandings({{0.5f, 0.5f, 720, 450}, {0.1f, 0.1f, 80, 90}, {0.02f, 0.5f, 0, 450},
                        {0.95f, 0.5f, 1439, 450}});
        pipeline->applyVideoStreamControl(VideoStreamControl{false, false});
        scheduler->runUntilIdle();
        // Without the bars the same 0.1 is 0.1 x 1440 = 144 again, where it was 80 before.
        expectLandings({{0.1f, 0.1f, 144, 90}});
    }
    {
        SCOPED_TRACE("second display");
        pipeline->selectDisplay(2);
        scheduler->runUntilIdle();
        // The display's origin is added: 1440 + 0.5 x 1920 = 2400, and the deck's top left corner
        // is x = 1440.
        expectLandings({{0.5f, 0.5f, 2400, 540}, {0, 0, 1440, 0}});
    }
}

}  // namespace
}  // namespace tavelo
