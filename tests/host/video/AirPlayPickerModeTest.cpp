// The AirPlay picker mode on the virtual clock: the zoom onto the top-right
// corner, the pointer, Control Center, the delayed retarget and leaving.
#include <gtest/gtest.h>

#include "base/runtime/VirtualScheduler.h"
#include "core/net/LoopbackTransport.h"
#include "host/video/AirPlayPickerMode.h"
#include "host/video/HostVideoPipeline.h"
#include "platform/sim/SimControlCenterOpener.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimDisplayConfig.h"
#include "platform/sim/SimPermissions.h"
#include "platform/sim/SimScreenCapture.h"
#include "support/VideoPipelineTestSupport.h"

namespace tavelo {
namespace {

// The fields are floats, and a value such as 1 - 0.1f may differ from 0.9f in its last bits. A
// tolerance of 1e-6 absorbs that and is still far below one pixel of a 2048-pixel stream, which is
// about 0.0005.
void expectViewport(const VideoViewport& actual, const VideoViewport& expected) {
    EXPECT_NEAR(actual.x, expected.x, 1e-6);
    EXPECT_NEAR(actual.y, expected.y, 1e-6);
    EXPECT_NEAR(actual.width, expected.width, 1e-6);
    EXPECT_NEAR(actual.height, expected.height, 1e-6);
}

// The viewport is the share of the stream that the deck's pixels cover, pushed against the right
// and top edges: 640 / 2048 = 0.3125 wide, so x = 1 - 0.3125 = 0.6875, and 320 / 1280 = 0.25 high
// at y = 0. A share above 1 is cut to 1, which puts x at 0.
TEST(AirPlayPickerGeometry, TheTopRightCornerAtTheDecksPixelSize) {
    struct Case {
        const char* name;
        StreamSize stream;
        uint16_t width, height;
        VideoViewport expected;
    };
    const Case cases[] = {
        {"the deck's size", {2048, 1280}, 640, 320, {0.6875f, 0, 0.3125f, 0.25f}},
        {"raised to 160 x 120", {1600, 1000}, 100, 50, {0.9f, 0, 0.1f, 0.12f}},
        {"limited to the stream", {1600, 900}, 4000, 3000, {0, 0, 1, 1}},
        {"a stream of no size counts as one pixel", {0, 0}, 640, 320, {0, 0, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The minimum is applied here, before the call, so the 100 x 50 case passes 160 x 120: 160
        // / 1600 = 0.1 and 120 / 1000 = 0.12.
        expectViewport(AirPlayPickerMode::viewport(c.stream, std::max<uint16_t>(c.width, 160),
                                                   std::max<uint16_t>(c.height, 120)),
                       c.expected);
    }
}

// The viewport's centre is scaled by the display's size and then shifted by its origin: (0.6875 +
// 0.3125 / 2) * 1440 = 1215 and 0.25 / 2 * 900 = 112.5. The second case has a negative y origin,
// which must carry through to the desktop position.
TEST(AirPlayPickerGeometry, ThePointerGoesToTheViewportsCentre) {
    struct Case {
        VideoViewport viewport;
        DisplayRect display;
        FocusPoint expected;
    };
    const Case cases[] = {
        {{0.6875f, 0, 0.3125f, 0.25f}, {0, 0, 1440, 900}, {1215, 112.5}},
        {{0.6875f, 0, 0.3125f, 0.25f}, {1440, -100, 1440, 900}, {1440 + 1215, -100 + 112.5}},
        {{0.5f, 0.5f, 0, 0}, {0, 0, 1000, 800}, {500, 400}},  // degenerate: the whole picture
    };
    for (const auto& c : cases) {
        const FocusPoint p = AirPlayPickerMode::viewportCentre(c.viewport, c.display);
        EXPECT_NEAR(p.x, c.expected.x, 1e-3);
        EXPECT_NEAR(p.y, c.expected.y, 1e-3);
    }
}

// A session reduced to what the picker tests change or read: the channel and the status texts. The
// other queries give fixed answers and the other notifications are dropped.
class DeckSession final : public StreamingSessionContext {
public:
    // Null stands for a deck that has gone. deckConnected() is derived from it, so clearing this
    // one field is a complete disconnect.
    std::shared_ptr<MessageChannel> channel;
    std::vector<std::string> statuses;
    std::shared_ptr<MessageChannel> currentChannel() const override { return channel; }
    bool hasSessionCipher() const override { return true; }
    bool deckConnected() const override { return channel != nullptr; }
    ClientCapabilities clientCapabilities() const override { return ClientCapabilities{}; }
    bool currentSessionIsRelay() const override { return false; }
    std::string hostName() const override { return "Studio"; }
    bool usesChinese() const override { return false; }
    void setStatus(const std::string& text) override { statuses.push_back(text); }
    void setScreenRecordingGranted(bool) override {}
    void refreshPermissionNotices() override {}
    void refreshSessionSleepActivity() override {}
    void noteRemoteInput(bool) override {}
    void sendHostNotice(HostNoticeCode, HostNoticeSeverity, const std::string&, HostNoticeAction) override {}
    void clearHostNotice(HostNoticeCode) override {}
    bool hasActiveHostNotices() const override { return false; }
};

// A 1440 x 900 built-in display and a 2560 x 1600 one to its right, whose
// native stream is 2048 x 1280.
struct PickerRig {
    // The channels and the pipeline share this clock, so advancing it moves both and no test waits
    // in real time.
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<platform::SimDesktop> desktop = platform::SimDesktop::create();
    std::shared_ptr<platform::SimDisplayConfig> modes = std::make_shared<platform::SimDisplayConfig>();
    std::shared_ptr<platform::SimControlCenterOpener> controlCenter =
        std::make_shared<platform::SimControlCenterOpener>();
    std::shared_ptr<DeckSession> session = std::make_shared<DeckSession>();
    std::shared_ptr<MessageChannel> deck;
    std::shared_ptr<HostVideoPipeline> pipeline;
    // Filled in call order by the environment's movePointer, so its size tells how often the
    // pointer was centred.
    std::vector<FocusPoint> pointerMoves;
    std::vector<DisplayGeometry> geometries;

    PickerRig() {
        platform::SimDesktop::Display builtIn;
        builtIn.id = 1;
        builtIn.bounds = {0, 0, 1440, 900};
        desktop->addDisplay(builtIn);
        platform::SimDesktop::Display side;
        side.id = 2;
        side.bounds = {1440, 0, 2560, 1600};
        desktop->addDisplay(side);
        desktop->setMainDisplay(1);
        // The mode table is separate from the desktop, so a display has to be entered in both,
        // with the same size.
        modes->setDisplay(1, 1440, 900);
        modes->setDisplay(2, 2560, 1600);

        // The handler captures this, so the rig must stay at its address while the channels live;
        // the tests build it in place and never copy it.
        auto channels = test::sealedChannels(*scheduler, [this](const FrameHeader& header, ByteReader& reader) {
            if (header.type == MessageType::displayGeometry) geometries.push_back(DisplayGeometry::decode(reader));
        });
        session->channel = channels.host;
        deck = channels.deck;

        VideoPipelineEnvironment env = test::simulatedPipelineEnvironment(scheduler);
        env.displayConfig = modes;
        env.displays = desktop;
        env.controlCenter = controlCenter;
        env.movePointer = [this](double x, double y) { pointerMoves.push_back({x, y}); };
        pipeline = HostVideoPipeline::create(env);
        pipeline->attachSession(session);
        // The capture starts on the left display, so finding display 2 captured later shows that
        // the picker moved it.
        pipeline->setWantedCapture({1440, 900}, ScreenCapturer::CaptureTarget::display(1));
        // Lets the start-up work finish before a test begins. Uptime is no longer zero after this,
        // so timed tests measure from a start they read themselves.
        scheduler->advance(1);
    }

    // A third display further right becomes the top-right one.
    void addDisplayOnTheRight() {
        platform::SimDesktop::Display far;
        far.id = 3;
        far.bounds = {4000, 0, 1600, 900};
        desktop->addDisplay(far);
        // Its right edge is at 4000 + 1600 = 5600, beyond display 2's edge at 4000. Adding it
        // after a request has zoomed leaves the delayed retarget as the step that can notice it.
        modes->setDisplay(3, 1600, 900);
    }

    uint32_t capturedDisplay() { return pipeline->captureTargets().captureTarget().id; }
    // Takes an absolute uptime, which must not lie in the past, so checkpoints stay exact however
    // many steps came before.
    void advanceTo(double time) { scheduler->advance(time - scheduler->uptime()); }
};

class AirPlayPickerModeTest : public ::testing::Test, protected PickerRig {};

TEST_F(AirPlayPickerModeTest, ZoomsOntoTheTopRightCornerAndCentresThePointerThere) {
    pipeline->openAirPlayPicker(640, 320);
    EXPECT_FALSE(pipeline->airPlayPickerModeActive());  // the work runs on the main queue
    scheduler->runUntilIdle();

    EXPECT_TRUE(pipeline->airPlayPickerModeActive());
    // Display 2 reaches x = 4000 and the built-in one only 1440, with both tops at y = 0, so
    // display 2 holds the top-right corner.
    EXPECT_EQ(capturedDisplay(), 2u);
    EXPECT_EQ(pipeline->streamSize(), (StreamSize{2048, 1280}));
    expectViewport(pipeline->captureTargets().videoViewport(), {0.6875f, 0, 0.3125f, 0.25f});
    ASSERT_EQ(pointerMoves.size(), 1u);
    // The expected point is (3600, 200): the viewport's centre on display 2, in desktop
    // coordinates that include its 1440-point offset.
    EXPECT_NEAR(pointerMoves[0].x, 1440 + 2560 * 0.84375, 1e-3);
    EXPECT_NEAR(pointerMoves[0].y, 1600 * 0.125, 1e-3);
    ASSERT_FALSE(geometries.empty());
    // The deck must be told the same viewport that the capture uses; the last geometry sent is the
    // one it goes by.
    expectViewport(geometries.back().viewport, {0.6875f, 0, 0.3125f, 0.25f});
    EXPECT_EQ(controlCenter->attempts(), 1);
    EXPECT_TRUE(session->statuses.empty() ||
                session->statuses.back() != AirPlayPickerMode::openFailedStatus);
    // The transition around the change ended: video is not held paused.
    EXPECT_EQ(pipeline->captureTargets().focusLayoutVideoTransitionGeneration(), std::nullopt);

    // The retarget centres no pointer.
    scheduler->advance(1);
    EXPECT_EQ(pointerMoves.size(), 1u);
}

TEST_F(AirPlayPickerModeTest, ControlCenterThatDoesNotOpenLeavesTheStatusLine) {
    // Set before the request, because the attempt to open Control Center happens while the queued
    // work runs.
    controlCenter->setOpens(false);
    pipeline->openAirPlayPicker(640, 320);
    scheduler->runUntilIdle();
    ASSERT_FALSE(session->statuses.empty());
    EXPECT_EQ(session->statuses.back(), "Open Screen Mirroring from the enlarged top-right menu bar area.");
    // The zoomed stream stays.
    EXPECT_TRUE(pipeline->airPlayPickerModeActive());
    EXPECT_EQ(capturedDisplay(), 2u);
}

// The retarget waits 0.35 s from its request. One request at 0 moves the capture by 0.36 s. A
// second at 0.2 s cancels the first one's retarget and moves it at 0.55 s, so display 2 is still
// captured at 0.36 s. A retarget that finds no deck does nothing.
TEST(AirPlayPickerMode, OnlyTheLastRequestsRetargetRunsAndNoneAfterADisconnect) {
    struct Case {
        const char* name;
        bool secondRequest;
        bool disconnect;
        // The capture has moved to the new top-right display at 0.36 s and 0.56 s.
        uint32_t at036, at056;
    };
    const Case cases[] = {
        {"one request", false, false, 3, 3},
        {"a second request 0.2 s later", true, false, 2, 3},
        {"a disconnect within 0.35 s", false, true, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PickerRig rig;
        auto& scheduler = rig.scheduler;
        auto& pipeline = rig.pipeline;
        const double start = scheduler->uptime();
        pipeline->openAirPlayPicker(640, 320);
        scheduler->advance(0.2);
        if (c.secondRequest) pipeline->openAirPlayPicker(640, 320);
        scheduler->advance(0.1);
        // At 0.3 s the immediate work of both requests is done and neither retarget is due, so a
        // change to display 3 can be put down to a retarget.
        rig.addDisplayOnTheRight();
        if (c.disconnect) rig.session->channel = nullptr;
        rig.advanceTo(start + 0.36);
        EXPECT_EQ(rig.capturedDisplay(), c.at036);
        rig.advanceTo(start + 0.56);
        EXPECT_EQ(rig.capturedDisplay(), c.at056);
    }
}

// Selecting an online display or ending the session leaves the mode; a
// selection of a display that is not online changes nothing, so the mode and
// its pending retarget stay.
TEST(AirPlayPickerMode, SelectingADisplayOrEndingTheSessionLeavesTheMode) {
    enum class Action { selectOnline, selectOffline, endSession };
    struct Case {
        const char* name;
        Action action;
        bool leaves;
    };
    const Case cases[] = {
        {"display selection", Action::selectOnline, true},
        {"session end", Action::endSession, true},
        {"selection of a display that is not online", Action::selectOffline, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PickerRig rig;
        rig.pipeline->openAirPlayPicker(640, 320);
        rig.scheduler->advance(0.1);
        ASSERT_TRUE(rig.pipeline->airPlayPickerModeActive());
        // Leaving the mode raises the generation by one, and that is how a waiting retarget is
        // told apart as outdated.
        const uint64_t generation = rig.pipeline->airPlayPicker().generation();
        switch (c.action) {
        case Action::selectOnline: rig.pipeline->selectDisplay(1); break;
        // No display in the rig has this identifier, so the selection must be refused without
        // touching the mode or its generation.
        case Action::selectOffline: rig.pipeline->selectDisplay(77); break;
        case Action::endSession: rig.pipeline->resetStreamForSessionEnd(true); break;
        }
        EXPECT_EQ(rig.pipeline->airPlayPickerModeActive(), !c.leaves);
        EXPECT_EQ(rig.pipeline->airPlayPicker().generation(), c.leaves ? generation + 1 : generation);
        // The retarget still waiting runs only while the mode lasts.
        rig.addDisplayOnTheRight();
        // One second is well past the 0.35 s delay, so a retarget that is still valid has run by
        // now.
        rig.scheduler->advance(1);
        // Both directions are checked: display 3 is captured if the mode stayed, and must not be
        // if it was left.
        EXPECT_EQ(rig.capturedDisplay() == 3u, !c.leaves);
    }
}

}  // namespace
}  // namespace tavelo
