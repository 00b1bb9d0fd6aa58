// The external 16:9 desktop on a real X11 display: a private Xvfb switched by
// RandR to 1440 x 900, the X11 capture, x265 and a deck that decodes with
// FFmpeg, all on real threads. The desktop goes to the output's 1920 x 1080
// mode while the deck asks for 1080p and back to 1440 x 900 when it lets go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <xcb/xcb.h>

#include "base/runtime/ThreadScheduler.h"
#include "core/net/LoopbackTransport.h"
#include "host/video/HevcTestDeck.h"
#include "host/video/HostVideoPipeline.h"
#include "host/video/X265CompressionSession.h"
#include "platform/linux/X11Desktop.h"
#include "platform/linux/X11DisplayConfig.h"
#include "platform/linux/X11DisplayConfiguration.h"
#include "platform/linux/X11ScreenCapture.h"
#include "platform/sim/SimPermissions.h"
#include "support/PrivateXvfb.h"
#include "support/RandrTestModes.h"
#include "support/RecordingDiagnosticSink.h"

namespace tavelo {
namespace {

using namespace std::chrono_literals;

// A fixed session for the pipeline: connected, ciphered, not relayed and without optional deck
// capabilities. The calls that report status or notices do nothing, so the test judges the
// pipeline by what reaches the deck, the diagnostics and the X server.
class Session final : public StreamingSessionContext {
public:
    std::shared_ptr<MessageChannel> channel;
    std::shared_ptr<MessageChannel> currentChannel() const override { return channel; }
    bool hasSessionCipher() const override { return true; }
    bool deckConnected() const override { return true; }
    ClientCapabilities clientCapabilities() const override { return {}; }
    bool currentSessionIsRelay() const override { return false; }
    std::string hostName() const override { return "Studio"; }
    bool usesChinese() const override { return false; }
    void setStatus(const std::string&) override {}
    void setScreenRecordingGranted(bool) override {}
    void refreshPermissionNotices() override {}
    void refreshSessionSleepActivity() override {}
    void noteRemoteInput(bool) override {}
    void sendHostNotice(HostNoticeCode, HostNoticeSeverity, const std::string&, HostNoticeAction) override {}
    void clearHostNotice(HostNoticeCode) override {}
    bool hasActiveHostNotices() const override { return false; }
};

// Keeps the screen changing (the capture sends nothing for a still screen).
class Painter {
public:
    // On a failed connection the constructor returns before any request and leaves thread_ empty.
    // Otherwise the thread starts last, when the root window and the graphics context it draws
    // with exist.
    explicit Painter(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(connection_)) return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        gc_ = xcb_generate_id(connection_);
        xcb_create_gc(connection_, gc_, root_, 0, nullptr);
        thread_ = std::thread([this] {
            uint32_t colour = 0;
            while (!stop_) {
                // Each step changes all three colour bytes, and the mask keeps the sum within 24
                // bits. The first colour, 0x203040, is 2109504, whose remainder by 400 is 304, so
                // the first box starts at x = 404. The left edge stays within 100 to 499 and the
                // right edge below 800, inside the screen at both of its sizes.
                colour = (colour + 0x203040) & 0xFFFFFF;
                xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &colour);
                const xcb_rectangle_t box{static_cast<int16_t>(100 + (colour % 400)), 200, 300, 200};
                xcb_poly_fill_rectangle(connection_, root_, gc_, 1, &box);
                // xcb only queues requests; without the flush the drawing could sit in the
                // client's buffer and the screen would look still.
                xcb_flush(connection_);
                std::this_thread::sleep_for(30ms);
            }
        });
    }
    // The thread uses the connection, so it is joined before the disconnect, usually within one 30
    // ms sleep. thread_ is not joinable when the connection failed, but xcb_disconnect is needed
    // in that case too.
    ~Painter() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        xcb_disconnect(connection_);
    }

private:
    xcb_connection_t* connection_;
    xcb_window_t root_ = 0;
    xcb_gcontext_t gc_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The first listed mode of exactly this size, or none. Only width and height are compared, so
// among several modes of the same size the order of allModes decides.
std::optional<platform::DisplayMode> modeOf(platform::DisplayConfiguration& displays, uint32_t displayID, int width,
                                           int height) {
    for (const auto& m : displays.allModes(displayID)) {
        if (m.width == width && m.height == height) return m;
    }
    return std::nullopt;
}

TEST(X11ExternalDesktop, TheDeckGetsAWholeFrameAtTheOutputs1080ModeAndTheModeComesBack) {
    test::PrivateXvfb server({"-screen", "0", "1920x1080x24"});
    if (server.display().empty()) GTEST_SKIP() << "Xvfb did not start";
    auto randr = platform::X11DisplayConfiguration::open(server.display());
    ASSERT_TRUE(randr);
    ASSERT_NE(test::addRandrMode(server.display(), 1440, 900), 0u);
    // The screen's one monitor, identified by its name atom.
    const auto online = randr->onlineDisplays();
    ASSERT_EQ(online.size(), 1u);
    const uint32_t id = online.front();
    const auto small = modeOf(*randr, id, 1440, 900);
    ASSERT_TRUE(small);
    platform::ConfigurationStep step;
    step.display = id;
    step.mode = *small;
    ASSERT_EQ(randr->configure({step}, platform::ConfigureScope::permanently), 0);
    // Makes sure the test really starts from 1440 x 900; otherwise the later switch to 1920 x 1080
    // would prove nothing.
    ASSERT_EQ(randr->boundsOf(id), (platform::DesktopRect{0, 0, 1440, 900}));
    Painter painter(server.display());

    auto scheduler = ThreadScheduler::create(3);
    auto capture = platform::X11ScreenCapture::create(server.display());
    ASSERT_TRUE(capture->canCapture());
    auto diagnostics = std::make_shared<test::RecordingDiagnosticSink>();
    auto permissions = std::make_shared<platform::SimPermissions>();
    permissions->setScreenCaptureAccess(true);

    auto [hostSide, deckSide] = LoopbackTransport::pair(*scheduler);
    auto session = std::make_shared<Session>();
    session->channel = MessageChannel::create(hostSide, *scheduler);
    auto deckChannel = MessageChannel::create(deckSide, *scheduler);
    std::mutex lock;
    std::condition_variable changed;
    test::HevcTestDeck deck;
    std::vector<DisplayGeometry> geometries;
    // Runs off the test's thread, so the lock covers both the geometries and the deck, and each
    // message wakes the waits below to test their conditions again.
    deckChannel->setOnMessage([&](const FrameHeader& header, ByteReader& reader) {
        std::lock_guard guard(lock);
        if (header.type == MessageType::displayGeometry) {
            geometries.push_back(DisplayGeometry::decode(reader));
        } else {
            deck.receive(header, reader, 0);
        }
        changed.notify_all();
    });
    const Bytes key(32, 0x5A);
    session->channel->installCipher(std::make_shared<SessionCipher>(key, false));
    deckChannel->installCipher(std::make_shared<SessionCipher>(key, true));
    session->channel->start();
    deckChannel->start();

    VideoPipelineEnvironment env;
    env.scheduler = scheduler;
    env.screenCapture = capture;
    env.compressionSessions = std::make_shared<X265SessionFactory>();
    env.permissions = permissions;
    env.diagnostics = diagnostics;
    env.displayConfig = platform::X11DisplayConfig::open(server.display());
    env.displays = platform::X11Desktop::open(server.display());
    env.displayConfiguration = randr;
    auto pipeline = HostVideoPipeline::create(env);
    auto main = scheduler->mainQueue();
    auto ask = [&](bool external) {
        main->sync([&] {
            VideoStreamControl control;
            control.enabled = true;
            control.externalDisplay1080p = external;
            pipeline->applyVideoStreamControl(control);
        });
    };
    main->sync([&] {
        pipeline->attachSession(session);
        pipeline->setWantedCapture({1440, 900}, ScreenCapturer::CaptureTarget::display(id));
    });
    ask(true);

    // The desktop becomes 1920 x 1080: the deck is told the picture fills the
    // frame, and a key frame after that decodes at 1920 x 1080.
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 60s, [&] {
            return !geometries.empty() && geometries.back().viewport == VideoViewport::fullscreen &&
                   geometries.back().width == 1920;
        }));
        // The lock has been held since the wait above returned, so no message slips in between. A
        // key frame that raises this count therefore arrived after the geometry and not before it.
        const size_t keyFramesBefore = deck.keyFrames.size();
        ASSERT_TRUE(changed.wait_for(guard, 60s, [&] {
            return deck.keyFrames.size() > keyFramesBefore && deck.pictureWidth == 1920 && deck.pictureHeight == 1080;
        }));
    }
    EXPECT_EQ(randr->boundsOf(id), (platform::DesktopRect{0, 0, 1920, 1080}));
    main->sync([&] {
        EXPECT_EQ(pipeline->captureTargets().captureDestinationRect(),
                  (std::optional<platform::CaptureRect>{platform::CaptureRect{0, 0, 1920, 1080}}));
        // A failed ASSERT leaves only this lambda: it guards the dereference in the next line, but
        // the test goes on after the sync.
        ASSERT_TRUE(pipeline->externalDesktop()->session());
        EXPECT_TRUE(pipeline->externalDesktop()->session()->ready);
    });
    EXPECT_TRUE(diagnostics->contains("external widescreen desktop ready display=" + std::to_string(id)));

    // The deck lets go: the explicit restore puts 1440 x 900 back.
    ask(false);
    // There is no wait here, so the restore has to be complete when ask(false) returns. Comparing
    // the mode's id is stricter than the bounds below, which a different mode of the same size
    // would also meet.
    EXPECT_EQ(randr->activeMode(id)->ioModeID, small->ioModeID);
    EXPECT_EQ(randr->boundsOf(id), (platform::DesktopRect{0, 0, 1440, 900}));
    EXPECT_TRUE(
        diagnostics->contains("external desktop restored reason=external display detached display=" + std::to_string(id)));

    // The video stops on the main queue first, then the channels and the scheduler, all before the
    // locals that the message handler refers to go out of scope.
    main->sync([&] { pipeline->stopVideo(true); });
    session->channel->stop();
    deckChannel->stop();
    scheduler->shutdown();
}

}  // namespace
}  // namespace tavelo
