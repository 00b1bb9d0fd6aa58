// An in-place resize of a real X11 capture: a private Xvfb, the X11 capture,
// x265 and a deck that decodes with FFmpeg, all on real threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <xcb/xcb.h>

#include "base/runtime/ThreadScheduler.h"
#include "core/net/LoopbackTransport.h"
#include "host/video/HevcTestDeck.h"
#include "host/video/HostVideoPipeline.h"
#include "host/video/X265CompressionSession.h"
#include "platform/linux/X11ScreenCapture.h"
#include "platform/sim/SimPermissions.h"
#include "support/PrivateXvfb.h"
#include "support/RecordingDiagnosticSink.h"

namespace tavelo {
namespace {

using namespace std::chrono_literals;

// The X11 facility, counting the streams it makes.
class CountingCapture final : public platform::ScreenCapture {
public:
    explicit CountingCapture(std::shared_ptr<platform::ScreenCapture> inner) : inner_(std::move(inner)) {}
    void getShareableContent(ContentCompletion completion) override { inner_->getShareableContent(std::move(completion)); }
    std::shared_ptr<platform::CaptureStream> makeStream(const platform::CaptureContentFilter& filter,
                                                        const platform::CaptureConfiguration& configuration,
                                                        std::weak_ptr<platform::CaptureStreamDelegate> delegate,
                                                        std::shared_ptr<SerialQueue> sampleQueue) override {
        // Counted before the call is passed on, so the number covers requests for a stream,
        // whatever the inner facility returns.
        ++made;
        return inner_->makeStream(filter, configuration, std::move(delegate), std::move(sampleQueue));
    }
    bool canCapture() override { return inner_->canCapture(); }
    // Atomic because the test's thread reads it while the pipeline may be making a stream on
    // another thread.
    std::atomic<int> made{0};

private:
    std::shared_ptr<platform::ScreenCapture> inner_;
};

// Answers the pipeline's questions with fixed values and drops its notices and status. The
// channel, set by the test before attachSession, is the only part that carries data.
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
    // Nothing is drawn and no thread runs when the connection fails. The thread is started last
    // because it uses the root window and the graphics context made above it.
    explicit Painter(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(connection_)) return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        gc_ = xcb_generate_id(connection_);
        xcb_create_gc(connection_, gc_, root_, 0, nullptr);
        thread_ = std::thread([this] {
            uint32_t colour = 0;
            while (!stop_) {
                colour = (colour + 0x203040) & 0xFFFFFF;
                xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &colour);
                // The remainder lies in 0 to 399, so the box, 300 pixels wide, ends at x = 799 at
                // most and stays inside the 1920 x 1080 screen. For example, colour 0x406080 is
                // 4219008, the remainder is 208 and the box starts at x = 308.
                const xcb_rectangle_t box{static_cast<int16_t>(100 + (colour % 400)), 200, 300, 200};
                xcb_poly_fill_rectangle(connection_, root_, gc_, 1, &box);
                xcb_flush(connection_);
                std::this_thread::sleep_for(30ms);
            }
        });
    }
    // Stops and joins before disconnecting, since the loop would otherwise send requests on a
    // connection that is already freed.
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

// Only the wanted capture size changes in this test; the X screen stays at 1920 x 1080 throughout,
// so the same display is asked for in a smaller picture.
TEST(X11InPlaceResize, KeepsTheCaptureStreamAndTheNextKeyFrameDecodesAtTheNewSize) {
    test::PrivateXvfb server({"-screen", "0", "1920x1080x24"});
    if (server.display().empty()) GTEST_SKIP() << "Xvfb did not start";
    Painter painter(server.display());

    auto scheduler = ThreadScheduler::create(3);
    auto capture = std::make_shared<CountingCapture>(platform::X11ScreenCapture::create(server.display()));
    // The screen's one display, as the capture identifies it.
    const auto mainDisplay = platform::X11ScreenCapture::mainDisplayID(server.display());
    ASSERT_TRUE(mainDisplay);
    const uint32_t id = *mainDisplay;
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
    // Messages are delivered off the test's thread; the lock keeps the deck's state whole for
    // waitForPicture and for the key frame check at the end.
    deckChannel->setOnMessage([&](const FrameHeader& header, ByteReader& reader) {
        std::lock_guard guard(lock);
        deck.receive(header, reader, 0);
        changed.notify_all();
    });
    const Bytes key(32, 0x5A);
    // The same key with opposite flags for the two ends, installed before either channel starts.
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
    auto pipeline = HostVideoPipeline::create(env);
    auto main = scheduler->mainQueue();
    main->sync([&] {
        pipeline->attachSession(session);
        pipeline->setWantedCapture({1920, 1080}, ScreenCapturer::CaptureTarget::display(id));
        pipeline->setVideoStreaming(true);
    });

    auto waitForPicture = [&](int width, int height) {
        std::unique_lock guard(lock);
        // The condition is tested before the first wait, so a picture that is already there
        // counts. After the resize an old picture cannot satisfy it, since those are 1920 x 1080.
        return changed.wait_for(guard, 60s, [&] { return deck.pictureWidth == width && deck.pictureHeight == height; });
    };
    ASSERT_TRUE(waitForPicture(1920, 1080));
    // On a loaded machine the first picture may come late enough for capture
    // recovery to start the capture once more; the resize is what must not.
    const int madeBeforeResize = capture->made.load();
    EXPECT_GE(madeBeforeResize, 1);
    const auto recoveries = [&] {
        // A local copy, so that begin and end belong to the same list even if more lines are
        // recorded meanwhile.
        const auto lines = diagnostics->lines();
        return std::count_if(lines.begin(), lines.end(), [](const auto& line) {
            return line.message.find("recovery scheduled attempt=") != std::string::npos;
        });
    };
    const auto recoveriesBeforeResize = recoveries();

    // Both calls are in one main queue task: the new size is set first, then applied to the
    // running video, with no other task of that queue in between.
    main->sync([&] {
        pipeline->setWantedCapture({1280, 720}, ScreenCapturer::CaptureTarget::display(id));
        pipeline->resizeRunningVideo();
    });
    ASSERT_TRUE(waitForPicture(1280, 720));
    // The same capture stream: only a recovery of a capture that a busy
    // machine starved makes another.
    EXPECT_LE(capture->made.load(), madeBeforeResize + (recoveries() - recoveriesBeforeResize));
    EXPECT_TRUE(diagnostics->contains("stream resized in place to 1280x720 region=display in "));
    {
        std::lock_guard guard(lock);
        ASSERT_FALSE(deck.keyFrames.empty());
    }

    // sync returns only after stopVideo has, so the channels and the scheduler are taken down
    // after the pipeline was told to stop.
    main->sync([&] { pipeline->stopVideo(true); });
    session->channel->stop();
    deckChannel->stop();
    scheduler->shutdown();
}

}  // namespace
}  // namespace tavelo
