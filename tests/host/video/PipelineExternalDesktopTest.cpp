// The external 16:9 desktop as the deck drives it, on the simulated Mac's
// displays and the virtual clock: set up while the deck asks for 1080p, kept
// over a short disconnect, restored after 5 s or when the deck lets go.
#include <gtest/gtest.h>

#include "base/runtime/VirtualScheduler.h"
#include "core/net/LoopbackTransport.h"
#include "host/video/HostVideoPipeline.h"
#include "platform/sim/SimDisplaySystem.h"
#include "platform/sim/SimPermissions.h"
#include "platform/sim/SimScreenCapture.h"
#include "support/VideoPipelineTestSupport.h"

namespace tavelo {
namespace {

using platform::DisplayMode;
using platform::SimDisplaySystem;

// Drives the video pipeline with requests for a 1080p external desktop and checks which display it
// captures, which mode is active and what status the session is told. The rig puts one simulated
// display system behind the pipeline's display interfaces, so the tests read back the very state
// the pipeline changed. The session double stands for the deck: it supplies the channel, the
// connection state and the language, and keeps the status texts. A test builds a rig from display
// modes, calls ask, and moves the virtual clock to let delayed work run.
class DeckSession final : public StreamingSessionContext {
public:
    std::shared_ptr<MessageChannel> channel;
    // One flag feeds the channel, cipher and connection queries, so clearing it looks like a
    // complete disconnect. The channel object itself stays, ready for the deck's return.
    bool connected = true;
    bool chinese = false;
    // Kept in order of arrival, so back() is the latest status.
    std::vector<std::string> statuses;
    std::shared_ptr<MessageChannel> currentChannel() const override { return connected ? channel : nullptr; }
    bool hasSessionCipher() const override { return connected; }
    bool deckConnected() const override { return connected; }
    ClientCapabilities clientCapabilities() const override { return ClientCapabilities{}; }
    bool currentSessionIsRelay() const override { return false; }
    std::string hostName() const override { return "Studio"; }
    bool usesChinese() const override { return chinese; }
    void setStatus(const std::string& text) override { statuses.push_back(text); }
    void setScreenRecordingGranted(bool) override {}
    void refreshPermissionNotices() override {}
    void refreshSessionSleepActivity() override {}
    void noteRemoteInput(bool) override {}
    void sendHostNotice(HostNoticeCode, HostNoticeSeverity, const std::string&, HostNoticeAction) override {}
    void clearHostNotice(HostNoticeCode) override {}
    bool hasActiveHostNotices() const override { return false; }
};

struct DesktopRig {
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<SimDisplaySystem> system = SimDisplaySystem::create();
    std::shared_ptr<DeckSession> session = std::make_shared<DeckSession>();
    std::shared_ptr<MessageChannel> deck;
    std::shared_ptr<HostVideoPipeline> pipeline;

    // Display 1 with the given modes (the first current) at the origin.
    explicit DesktopRig(std::vector<DisplayMode> modes) {
        SimDisplaySystem::Display d;
        d.id = 1;
        // The current mode is copied before the vector is moved on the next line; after the move
        // front() could no longer be relied on. The list must not be empty.
        d.current = modes.front();
        d.modes = std::move(modes);
        system->addDisplay(d);
        system->setMainDisplay(1);

        auto channels = test::sealedChannels(*scheduler, [](const FrameHeader&, ByteReader&) {});
        session->channel = channels.host;
        deck = channels.deck;

        VideoPipelineEnvironment env = test::simulatedPipelineEnvironment(scheduler);
        // The same object fills these four roles, so a mode set or a mirror made through one is
        // seen through the others.
        env.displayConfig = system;
        env.displays = system;
        env.displayConfiguration = system;
        env.virtualDisplays = system;
        pipeline = HostVideoPipeline::create(env);
        pipeline->attachSession(session);
        const auto b1 = system->bounds(1);
        pipeline->setWantedCapture({int(b1.width), int(b1.height)}, ScreenCapturer::CaptureTarget::display(1));
        // Lets the start-up work settle, so that later changes come from ask.
        scheduler->advance(1);
    }

    // Varies only the external desktop flag; the stream stays disabled in both directions. The
    // call does not move the clock, so tests advance it themselves where work is delayed.
    void ask(bool external) {
        VideoStreamControl control;
        control.enabled = false;
        control.externalDisplay1080p = external;
        pipeline->applyVideoStreamControl(control);
    }
    uint32_t captured() const { return pipeline->captureTargets().captureTarget().id; }
};

// The id is what the tests compare with ioModeID. The sizes used come in pairs, the second twice
// the first, such as 1440 x 900 with 2880 x 1800.
DisplayMode mode(int w, int h, int pw, int ph, int32_t id) { return {w, h, pw, ph, id, 60, 0}; }

// 2560 x 1440 is already 16:9, so the display is captured unchanged: no configuration, no virtual
// display, and a 1920 x 1080 frame without bars.
TEST(PipelineExternalDesktop, AWideDisplayIsUsedAsItIs) {
    DesktopRig rig({mode(2560, 1440, 5120, 2880, 1)});
    rig.ask(true);
    rig.scheduler->advance(1);
    EXPECT_EQ(rig.captured(), 1u);
    EXPECT_TRUE(rig.system->configurations().empty());
    EXPECT_EQ(rig.system->virtualDisplaysMade(), 0);
    EXPECT_EQ(rig.pipeline->streamSize(), (StreamSize{1920, 1080}));
    EXPECT_EQ(rig.pipeline->captureTargets().videoContentViewport(), VideoViewport::fullscreen);
}

TEST(PipelineExternalDesktop, WithoutA1080ModeTheCaptureMovesToTheMirroredVirtualDisplay) {
    // 1512 / 982 is about 1.54, not 16:9, and there is no other mode to switch to.
    DesktopRig rig({mode(1512, 982, 3024, 1964, 1)});
    rig.ask(true);
    rig.scheduler->advance(1);
    const uint32_t output = rig.captured();
    ASSERT_NE(output, 1u);
    EXPECT_EQ(rig.system->display(output)->name, "Tavelo TV 1080p");
    // Display 1 now mirrors the new output, which sits at the desktop's origin.
    EXPECT_EQ(rig.system->mirrorSource(1), output);
    EXPECT_EQ(rig.system->display(output)->origin, (platform::DesktopPoint{0, 0}));
    // The 16:9 desktop fills the frame: no bars.
    EXPECT_EQ(rig.pipeline->captureTargets().videoContentViewport(), VideoViewport::fullscreen);

    // The deck lets go: the desktop and the capture come back.
    rig.ask(false);
    // The clock is not advanced after the request, so the restoration has to be finished when ask
    // returns.
    EXPECT_EQ(rig.captured(), 1u);
    EXPECT_EQ(rig.system->mirrorSource(1), std::nullopt);
    EXPECT_FALSE(rig.system->display(output));
}

TEST(PipelineExternalDesktop, ADisconnectKeepsTheDesktopForFiveSeconds) {
    struct Case {
        const char* name;
        double back;  // the deck returns and asks again after this long; 0: it never does
        bool kept;
    };
    const Case cases[] = {{"back within 5 s", 4.9, true}, {"not back", 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second mode is 1920 x 1080, so here the desktop comes from a mode switch on display
        // 1 and mode id 2 marks it as set up.
        DesktopRig rig({mode(1440, 900, 2880, 1800, 1), mode(1920, 1080, 3840, 2160, 2)});
        rig.ask(true);
        rig.scheduler->advance(0.5);
        ASSERT_EQ(rig.system->activeMode(1)->ioModeID, 2);
        EXPECT_EQ(rig.pipeline->streamSize(), (StreamSize{1920, 1080}));

        rig.session->connected = false;
        rig.pipeline->resetStreamForSessionEnd(true);
        // The removal is only scheduled here; the mode stays until the delay is over, unless a new
        // request comes first.
        rig.pipeline->scheduleExternalDesktopRemoval();
        if (c.back > 0) {
            rig.scheduler->advance(c.back);
            rig.session->connected = true;
            rig.ask(true);
        }
        // Ten more seconds go well past the delay. A removal still pending after the deck's return
        // at 4.9 s would run now and bring back mode 1.
        rig.scheduler->advance(10);
        EXPECT_EQ(rig.system->activeMode(1)->ioModeID, c.kept ? 2 : 1);
        EXPECT_EQ(rig.pipeline->externalDesktop()->session().has_value(), c.kept);
    }
    // Restored after the 5 s with a deck back that did not ask: the capture moves back.
    DesktopRig rig({mode(1512, 982, 3024, 1964, 1)});
    rig.ask(true);
    rig.scheduler->advance(1);
    ASSERT_NE(rig.captured(), 1u);
    rig.session->connected = false;
    rig.pipeline->resetStreamForSessionEnd(true);
    rig.pipeline->scheduleExternalDesktopRemoval();
    // Being connected again is not enough to keep the desktop: without a new ask the removal goes
    // on.
    rig.session->connected = true;
    rig.scheduler->advance(4.9);
    EXPECT_NE(rig.captured(), 1u);
    // 4.9 + 0.2 = 5.1 s, so the two checks lie on either side of the 5 s limit.
    rig.scheduler->advance(0.2);
    EXPECT_EQ(rig.captured(), 1u);
}

TEST(PipelineExternalDesktop, AFailureIsShownInTheUsersLanguageAndRetriedOnlyAfterANewRequest) {
    for (const bool chinese : {false, true}) {
        SCOPED_TRACE(chinese ? "zh" : "en");
        DesktopRig rig({mode(1440, 900, 2880, 1800, 1), mode(1920, 1080, 3840, 2160, 2)});
        rig.session->chinese = chinese;
        // The mode switch is requested but never takes effect, which leads the pipeline to report
        // a failure.
        rig.system->setIgnoresModeChanges(1, true);
        rig.ask(true);
        rig.scheduler->advance(5);
        ASSERT_FALSE(rig.session->statuses.empty());
        // Only the prefix follows the user's language; the reason after it is in English in both
        // cases.
        EXPECT_EQ(rig.session->statuses.back(),
                  std::string(chinese ? "\u65E0\u6CD5\u5207\u6362\u5230 16:9 \u684C\u9762\uFF1A"
                                      : "Could not create a 16:9 desktop: ") +
                      "The widescreen desktop did not become available.");
        // The number of configurations so far is the baseline: another attempt would add to it.
        const size_t tries = rig.system->configurations().size();
        // Asking again with the flag still set does not retry.
        rig.ask(true);
        rig.scheduler->advance(5);
        EXPECT_EQ(rig.system->configurations().size(), tries);
        // Clearing and setting it again does.
        rig.system->setIgnoresModeChanges(1, false);
        rig.ask(false);
        rig.ask(true);
        rig.scheduler->advance(1);
        EXPECT_EQ(rig.system->activeMode(1)->ioModeID, 2);
    }
}

}  // namespace
}  // namespace tavelo
