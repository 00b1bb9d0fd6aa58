// The pipeline's displays on the virtual clock: the list and geometry the deck
// receives, its display choice and the recovery after a display change.
#include <gtest/gtest.h>

#include "base/runtime/VirtualScheduler.h"
#include "core/net/LoopbackTransport.h"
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

// The session as the pipeline sees it, with the answers set by the tests. The public fields steer
// what the pipeline is told or count what it asked for; the remaining overrides return fixed
// values or do nothing.
class DeckSession final : public StreamingSessionContext {
public:
    std::shared_ptr<MessageChannel> channel;
    // Drives both deckConnected() and connectedDeckName(), so clearing it takes away the
    // connection and the name together.
    bool connected = true;
    // Every status text in the order it was set; back() is the one currently shown.
    std::vector<std::string> statuses;
    std::shared_ptr<MessageChannel> currentChannel() const override { return channel; }
    bool hasSessionCipher() const override { return true; }
    bool deckConnected() const override { return connected; }
    ClientCapabilities clientCapabilities() const override { return ClientCapabilities{}; }
    bool currentSessionIsRelay() const override { return false; }
    std::string hostName() const override { return "Studio"; }
    bool usesChinese() const override { return false; }
    std::optional<std::string> connectedDeckName() const override {
        return connected ? std::optional<std::string>("Tab") : std::nullopt;
    }
    void setStatus(const std::string& text) override { statuses.push_back(text); }
    void setScreenRecordingGranted(bool) override {}
    void refreshPermissionNotices() override {}
    void refreshSessionSleepActivity() override {}
    void noteRemoteInput(bool) override {}
    void sendHostNotice(HostNoticeCode, HostNoticeSeverity, const std::string&, HostNoticeAction) override {}
    void clearHostNotice(HostNoticeCode) override {}
    bool hasActiveHostNotices() const override { return false; }
    void endWindowFocusForDisplaySelection() override { ++windowFocusEnds; }
    bool windowFocusEnabled() const override { return focusOn; }
    // Counts the request and answers with layoutTakesOver, so a test decides whether the window
    // layout claims the display change or leaves it to the pipeline.
    bool relayoutFocusedWindowAfterDisplayChange() override {
        ++relayouts;
        return layoutTakesOver;
    }
    int windowFocusEnds = 0;
    bool focusOn = false;
    bool layoutTakesOver = false;
    int relayouts = 0;
};

// Runs a real pipeline over simulated displays and a loopback channel. What the pipeline sends is
// decoded at the deck end into the vectors below, and nothing moves unless a test advances the
// scheduler, so each test acts, advances and then reads the vectors.
class PipelineDisplaysTest : public ::testing::Test {
protected:
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<platform::SimDesktop> desktop = platform::SimDesktop::create();
    std::shared_ptr<platform::SimDisplayConfig> modes = std::make_shared<platform::SimDisplayConfig>();
    std::shared_ptr<DeckSession> session = std::make_shared<DeckSession>();
    std::shared_ptr<MessageChannel> deck;
    std::shared_ptr<HostVideoPipeline> pipeline;
    // What the deck received and when (virtual uptime).
    std::vector<std::pair<double, DisplayList>> lists;
    std::vector<std::pair<double, DisplayGeometry>> geometries;
    std::vector<CursorPosition> cursorPositions;
    std::vector<CursorShape> cursorShapes;
    std::shared_ptr<platform::SimCursorSource> cursor = std::make_shared<platform::SimCursorSource>();

    void SetUp() override {
        platform::SimDesktop::Display builtIn;
        builtIn.id = 1;
        builtIn.bounds = {0, 0, 1440, 900};
        builtIn.name = "Built-in Display";
        desktop->addDisplay(builtIn);
        // The second display adjoins the first on the right, starting at x = 1440. It gets no
        // name, which the list test relies on to see the fallback name.
        platform::SimDesktop::Display side;
        side.id = 2;
        side.bounds = {1440, 0, 1920, 1080};
        desktop->addDisplay(side);
        desktop->setMainDisplay(1);
        // The display modes and the desktop are separate simulations of the same screens, so IDs
        // and sizes must agree in both. Display 1 has 2880 pixels across 1440 points, which gives
        // the scale of 2 that the tests expect; display 2 is unscaled.
        modes->setScaledDisplay(1, 1440, 900, 2880, 1800);
        modes->setDisplay(2, 1920, 1080);

        // The deck's receiving end. Lists and geometries are stored with the virtual time of their
        // arrival; message types not named here are dropped without a failure.
        auto channels = test::sealedChannels(*scheduler, [this](const FrameHeader& header, ByteReader& reader) {
            if (header.type == MessageType::displayList) lists.emplace_back(scheduler->uptime(), DisplayList::decode(reader));
            if (header.type == MessageType::cursorPosition) cursorPositions.push_back(CursorPosition::decode(reader));
            if (header.type == MessageType::cursorShape) cursorShapes.push_back(CursorShape::decode(reader));
            if (header.type == MessageType::displayGeometry) {
                geometries.emplace_back(scheduler->uptime(), DisplayGeometry::decode(reader));
            }
        });
        session->channel = channels.host;
        deck = channels.deck;

        VideoPipelineEnvironment env = test::simulatedPipelineEnvironment(scheduler);
        env.displayConfig = modes;
        env.displays = desktop;
        env.cursorSource = cursor;
        // A fixed number that the cursor positions must carry back as lastAppliedInputSeq.
        env.lastAppliedPointerSeq = [] { return 9u; };
        pipeline = HostVideoPipeline::create(env);
        pipeline->attachSession(session);
        pipeline->setWantedCapture({1440, 900}, ScreenCapturer::CaptureTarget::display(1));
        // Lets the start-up work finish, so that each test begins at uptime 10 with display 1 as
        // the wanted capture.
        scheduler->advance(10);
    }
};

TEST_F(PipelineDisplaysTest, BurstOfDisplayChangesRecoversOnce) {
    // The requests fall at 10, 10.2, 10.4, 10.6 and 10.8, and each one restarts the wait. The loop
    // itself ends at 11.0, 0.2 s after the last request.
    for (int i = 0; i < 5; ++i) {
        pipeline->scheduleDisplayRecovery();
        scheduler->advance(0.2);
    }
    // The time of the fifth request, 10.8. The recovery is due 0.7 s later, at 11.5: the clock
    // stands at 11.49 for the check that nothing was sent and at 11.51 for the check that one list
    // was.
    const double last = 10 + 4 * 0.2;
    scheduler->advance(0.49);
    EXPECT_TRUE(lists.empty());
    scheduler->advance(0.02);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_NEAR(lists[0].first, last + 0.7, 0.011);
    ASSERT_EQ(geometries.size(), 1u);
    EXPECT_EQ(session->statuses.back(), "Connected to Tab \u00B7 stream 1440\u00D7900");
    // A longer wait shows that the four earlier requests were replaced and not merely delayed.
    scheduler->advance(5);
    EXPECT_EQ(lists.size(), 1u);

    // Without a deck the recovery does nothing.
    session->connected = false;
    pipeline->scheduleDisplayRecovery();
    scheduler->advance(1);
    EXPECT_EQ(lists.size(), 1u);
}

// A bitrate hint that changes the tier before video re-targets the capture:
// the status line and the geometry the deck holds name the tier's stream size
// at once, down a tier and back up once 6 s have passed.
TEST_F(PipelineDisplaysTest, TierChangeBeforeVideoUpdatesStatusAndGeometry) {
    pipeline->setDisplayCaptureTarget(false, false);
    // The size before any hint, used below to tell whether a tier really changed the stream.
    const StreamSize native = pipeline->streamSize();
    scheduler->advance(10);
    struct Step {
        uint32_t kbps;
        StreamQuality quality;
    };
    // The order matters: the low hint has to take the stream down first, or the second step would
    // have no way up to test.
    for (const Step step : {Step{4'000, StreamQuality::constrained}, Step{40'000, StreamQuality::native}}) {
        SCOPED_TRACE(step.kbps);
        // Taken before the hint, so the check below needs a geometry sent because of this step and
        // cannot pass on an older one.
        const size_t geometriesBefore = geometries.size();
        pipeline->setVideoPerformanceTarget(step.kbps);
        scheduler->advance(0.1);
        EXPECT_EQ(pipeline->quality().streamQuality(), step.quality);
        const StreamSize size = pipeline->streamSize();
        // The expected size comes from a separate controller over the same simulated modes, so the
        // test holds no tier sizes of its own.
        EXPECT_EQ(size, DisplayModeController(modes).preferredStreamSize(1, step.quality));
        // Holds in both directions: the constrained size must differ from the native one, and the
        // native tier must restore it exactly.
        EXPECT_EQ(size == native, step.quality == StreamQuality::native);
        ASSERT_FALSE(session->statuses.empty());
        EXPECT_EQ(session->statuses.back(), "Connected to Tab \u00B7 stream " + std::to_string(size.width) + "\u00D7" +
                                                std::to_string(size.height));
        ASSERT_GT(geometries.size(), geometriesBefore);
        EXPECT_EQ(geometries.back().second.width, size.width);
        EXPECT_EQ(geometries.back().second.height, size.height);
        // Seven seconds get past the 6 s hold, so the second hint can raise the tier within its
        // own 0.1 s.
        scheduler->advance(7);
    }
    // Confirms that all of the above happened without video ever being requested.
    EXPECT_FALSE(pipeline->videoRequested());
}

TEST_F(PipelineDisplaysTest, ListCarriesNamesScalesAndTheStreamedDisplay) {
    pipeline->sendDisplayList();
    scheduler->runUntilIdle();
    ASSERT_EQ(lists.size(), 1u);
    const auto& displays = lists[0].second.displays;
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[0].name, "Built-in Display");
    EXPECT_FLOAT_EQ(displays[0].scale, 2.0f);
    EXPECT_TRUE(displays[0].isPrimary && displays[0].isActive);
    // The unnamed display is listed under a name built from its ID.
    EXPECT_EQ(displays[1].name, "Display 2");
    EXPECT_EQ(displays[1].width, 1920);
    EXPECT_FALSE(displays[1].isPrimary || displays[1].isActive);
}

TEST_F(PipelineDisplaysTest, DeckSelectsADisplayOrIsToldWhichOneStreams) {
    // Selecting display 2 moves the pointer mapping, the stream size, the active flag in the list
    // and the geometry together; the checks below cover all four.
    pipeline->selectDisplay(2);
    scheduler->runUntilIdle();
    EXPECT_EQ(pipeline->pointerDisplayID(), 2u);
    EXPECT_EQ(pipeline->streamSize(), (StreamSize{1920, 1080}));
    ASSERT_FALSE(lists.empty());
    EXPECT_TRUE(lists.back().second.displays[1].isActive);
    ASSERT_FALSE(geometries.empty());
    EXPECT_EQ(geometries.back().second.width, 1920);

    // An offline display: list and geometry again, the stream stays.
    const size_t listsBefore = lists.size();
    const size_t geometriesBefore = geometries.size();
    // No display has ID 77. The deck still gets exactly one list and one geometry, which tell it
    // that display 2 goes on streaming.
    pipeline->selectDisplay(77);
    scheduler->runUntilIdle();
    EXPECT_EQ(lists.size(), listsBefore + 1);
    EXPECT_EQ(geometries.size(), geometriesBefore + 1);
    EXPECT_EQ(pipeline->pointerDisplayID(), 2u);
}

TEST_F(PipelineDisplaysTest, SelectingAnActiveDisplayEndsWindowFocusAnOfflineOneDoesNot) {
    pipeline->selectDisplay(77);
    // Checked without running the scheduler: the session is told, or not told, within the
    // selectDisplay() call itself.
    EXPECT_EQ(session->windowFocusEnds, 0);
    pipeline->selectDisplay(2);
    EXPECT_EQ(session->windowFocusEnds, 1);
}

TEST_F(PipelineDisplaysTest, InWindowFocusModeTheRecoveryLeavesThePauseToTheLayoutThatTakesItOver) {
    session->focusOn = true;
    for (const bool takesOver : {true, false}) {
        SCOPED_TRACE(takesOver);
        session->layoutTakesOver = takesOver;
        // Clears a transition left open by the previous pass. Without this, the one the layout
        // took over in the first pass would still be there in the second and hide its result.
        pipeline->captureTargets().finishFocusLayoutVideoTransition(std::nullopt);
        pipeline->recoverAfterDisplayChange();
        // A generation that remains means the transition is still open for the layout to finish.
        // If the layout declines, the recovery must not leave one behind.
        EXPECT_EQ(pipeline->captureTargets().focusLayoutVideoTransitionGeneration().has_value(), takesOver);
    }
    EXPECT_EQ(session->relayouts, 2);
}

TEST_F(PipelineDisplaysTest, GeometryCarriesTransitionFieldsOnlyDuringATransition) {
    // A non-zero epoch makes the first check meaningful: the geometry outside a transition must
    // carry 0 although the pipeline's epoch is 5.
    pipeline->setVideoStreamEpochForTesting(5);
    pipeline->sendDisplayGeometry();
    pipeline->captureTargets().beginFocusLayoutVideoTransition(1);
    pipeline->sendDisplayGeometry();
    pipeline->captureTargets().finishFocusLayoutVideoTransition(1);
    pipeline->sendDisplayGeometry();
    // All three messages are delivered only now, after the transition has ended. The second one
    // still carries transition 1, so the fields are fixed when the geometry is sent and not when
    // it arrives.
    scheduler->runUntilIdle();
    ASSERT_EQ(geometries.size(), 3u);
    const auto& outside = geometries[0].second;
    EXPECT_EQ(outside.videoEpoch, 0u);
    EXPECT_EQ(outside.viewportTransitionID, 0u);
    EXPECT_EQ(outside.minimumFrameID, 0u);
    EXPECT_TRUE(outside.externalConnected);
    EXPECT_FLOAT_EQ(outside.scale, 2.0f);
    EXPECT_EQ(geometries[1].second.videoEpoch, 5u);
    EXPECT_EQ(geometries[1].second.viewportTransitionID, 1u);
    EXPECT_EQ(geometries[2].second.viewportTransitionID, 0u);
}

}  // namespace
}  // namespace tavelo

namespace tavelo {
namespace {

TEST_F(PipelineDisplaysTest, CursorChannelRunsOnlyForADeckThatDrawsThePointerWhileVideoIsWanted) {
    // The middle of display 2, which starts at x = 1440: 960 / 1920 = 0.5 and 540 / 1080 = 0.5.
    // These are the fractions expected once the deck draws the pointer.
    cursor->setPointer(platform::DesktopPoint{1440 + 960, 540});
    cursor->setCursor(platform::SimCursorSource::solidCursor(8, 0xFF0000FF));
    pipeline->selectDisplay(2);

    // A deck that does not draw the pointer: the video shows it, nothing is sent.
    pipeline->startCursorChannelIfSupported(session->channel, ClientCapabilities{});
    pipeline->setVideoStreaming(true);
    scheduler->advance(0.3);
    EXPECT_TRUE(pipeline->capturer()->showsCursor());
    EXPECT_TRUE(cursorPositions.empty());
    EXPECT_TRUE(cursorShapes.empty());

    // The same call with the localCursor capability, made while video runs, takes the cursor out
    // of the captured picture and starts the messages, so the pointer is not drawn twice.
    pipeline->startCursorChannelIfSupported(session->channel, ClientCapabilities::localCursor);
    scheduler->advance(0.05);
    EXPECT_FALSE(pipeline->capturer()->showsCursor());
    ASSERT_FALSE(cursorPositions.empty());
    EXPECT_FLOAT_EQ(cursorPositions.back().x, 0.5f);
    EXPECT_FLOAT_EQ(cursorPositions.back().y, 0.5f);
    EXPECT_EQ(cursorPositions.back().lastAppliedInputSeq, 9u);
    // The cursor image did not change between samples, so its shape is sent once while positions
    // may follow repeatedly.
    ASSERT_EQ(cursorShapes.size(), 1u);
    EXPECT_EQ(cursorShapes[0].displayWidth, 1920);

    // Video off pauses the sampling; the channel's end gives the video its cursor back.
    pipeline->setVideoStreaming(false);
    // Gives messages already under way time to arrive before they are counted; otherwise a late
    // one would look like continued sampling.
    scheduler->advance(0.05);
    const size_t sent = cursorPositions.size();
    scheduler->advance(1);
    EXPECT_EQ(cursorPositions.size(), sent);
    pipeline->stopCursorChannel();
    EXPECT_TRUE(pipeline->capturer()->showsCursor());
}

}  // namespace
}  // namespace tavelo

namespace tavelo {
namespace {

// With the 16:9 output on a 4:3 display the picture fills (0.125, 0, 0.75, 1)
// of the frame: the whole picture is sent as it is, a part of it placed there.
TEST_F(PipelineDisplaysTest, SixteenByNineGeometryPlacesTheViewportInsideTheFrame) {
    platform::SimDesktop::Display square;
    square.id = 3;
    // Placed to the right of display 2, at 1440 + 1920 = 3360. Its height equals that of the
    // 1920x1080 output, so only the sides are left over: 1440 / 1920 = 0.75 wide with 0.125 on
    // each side.
    square.bounds = {3360, 0, 1440, 1080};
    desktop->addDisplay(square);
    modes->setDisplay(3, 1440, 1080);
    pipeline->selectDisplay(3);
    pipeline->applyVideoStreamControl(VideoStreamControl{false, true});
    scheduler->runUntilIdle();
    ASSERT_EQ(pipeline->streamSize(), (StreamSize{1920, 1080}));
    ASSERT_EQ(pipeline->captureTargets().videoContentViewport(), (VideoViewport{0.125f, 0, 0.75f, 1}));

    pipeline->sendDisplayGeometry();
    scheduler->runUntilIdle();
    ASSERT_FALSE(geometries.empty());
    EXPECT_EQ(geometries.back().second.viewport, (VideoViewport{0, 0, 1, 1}));

    // The right half of the top half of the picture, given as fractions of the picture and not of
    // the frame. Placed in the frame, x = 0.125 + 0.5 * 0.75 = 0.5 and width = 0.5 * 0.75 = 0.375;
    // the height stays 0.5 because the picture fills the frame from top to bottom. Changing the
    // target sends the geometry without a call to sendDisplayGeometry().
    pipeline->captureTargets().setCaptureTarget(ScreenCapturer::CaptureTarget::display(3), {1440, 1080}, std::nullopt,
                                                {0.5f, 0, 0.5f, 0.5f}, false);
    scheduler->runUntilIdle();
    const auto sent = geometries.back().second.viewport;
    EXPECT_FLOAT_EQ(sent.x, 0.5f);
    EXPECT_FLOAT_EQ(sent.y, 0);
    EXPECT_FLOAT_EQ(sent.width, 0.375f);
    EXPECT_FLOAT_EQ(sent.height, 0.5f);
    // The frame keeps its 16:9 width although the target was set with 1440x1080.
    EXPECT_EQ(geometries.back().second.width, 1920);
}

// A capture of another size while the deck draws the pointer: the current
// shape is announced again with the new size and no picture, and positions
// are fractions of the new region.
TEST_F(PipelineDisplaysTest, ACaptureOfAnotherSizeReannouncesTheShapeWithoutItsPicture) {
    // Chosen to be the centre of the region captured later: (612 - 100) / 1024 = 0.5 and (402 -
    // 50) / 704 = 0.5. Measured against the whole display, x would be 612 / 1440 = 0.425, so a
    // stale region shows up in the checks.
    cursor->setPointer(platform::DesktopPoint{612, 402});
    cursor->setCursor(platform::SimCursorSource::solidCursor(8, 0x00FF00FF));
    pipeline->startCursorChannelIfSupported(session->channel, ClientCapabilities::localCursor);
    pipeline->setVideoStreaming(true);
    scheduler->advance(0.05);
    ASSERT_EQ(cursorShapes.size(), 1u);
    EXPECT_FALSE(cursorShapes[0].png.empty());
    EXPECT_EQ(cursorShapes[0].displayWidth, 1440);

    pipeline->captureTargets().setCaptureTarget(ScreenCapturer::CaptureTarget::display(1), {1024, 704},
                                                platform::CaptureRect{100, 50, 1024, 704}, VideoViewport::fullscreen,
                                                false);
    scheduler->advance(0.05);
    ASSERT_EQ(cursorShapes.size(), 2u);
    // The unchanged ID ties the announcement to the picture sent with the first shape, which is
    // why the second can go without one.
    EXPECT_EQ(cursorShapes[1].shapeID, cursorShapes[0].shapeID);
    EXPECT_TRUE(cursorShapes[1].png.empty());
    EXPECT_EQ(cursorShapes[1].displayWidth, 1024);
    EXPECT_EQ(cursorShapes[1].displayHeight, 704);
    ASSERT_FALSE(cursorPositions.empty());
    EXPECT_FLOAT_EQ(cursorPositions.back().x, 0.5f);
    EXPECT_FLOAT_EQ(cursorPositions.back().y, 0.5f);
    EXPECT_TRUE(cursorPositions.back().visible);
    pipeline->stopCursorChannel();
}

}  // namespace
}  // namespace tavelo
