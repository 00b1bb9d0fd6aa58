// X11 capture against a private Xvfb server that the test starts and stops.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <xcb/xcb.h>

#include "base/runtime/ThreadScheduler.h"
#include "host/video/ScreenCapturer.h"
#include "platform/linux/NV12Converter.h"
#include "platform/linux/X11ScreenCapture.h"
#include "support/TestEnvironment.h"

namespace tavelo {
namespace {

using namespace std::chrono_literals;
using platform::CaptureRect;

// Xvfb on a display number it picks itself, no TCP; stopped by PID.
class XvfbServer {
public:
    // Starts the server in a child process and learns its display number through a pipe. name_ is
    // set only once a complete number has been read. If the pipe or fork fails, Xvfb cannot be
    // run, it dies early or patience runs out, name() stays empty, and SetUp skips the test on
    // that.
    XvfbServer(int width, int height) {
        int fds[2];
        if (pipe(fds) != 0) return;
        // Both strings are built before the fork. The child copies only the calling thread, so an
        // allocator lock held by another thread at that moment would stay locked in it.
        std::string log = (dir_.path() / "xvfb.log").string();
        std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        pid_ = fork();
        if (pid_ == 0) {
            // -displayfd 3 below tells the server to write its number here. A descriptor made by
            // dup2 stays open across exec.
            dup2(fds[1], 3);
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", screen.c_str(), "-noreset",
                   "-extension", "GLX", static_cast<char*>(nullptr));
            // Reached only when exec fails. _exit skips the exit handlers and stdio buffers
            // inherited from the test process, and closing the pipe ends the parent's wait.
            _exit(127);
        }
        // The parent must give up its write end: while it is open, a dead server gives no end of
        // file and the loop would run to the deadline.
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        auto deadline = std::chrono::steady_clock::now() + test::patienceDuration;
        while (std::chrono::steady_clock::now() < deadline) {
            // Short waits let the deadline be checked about ten times a second. A hang-up also
            // makes poll return a positive count, so read then sees the end of file.
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            ssize_t n = read(fds[0], &c, 1);
            if (n <= 0) break;  // the server died
            // The newline marks the number as complete; digits alone could be part of a longer
            // one. "1", "2", newline gives ":12".
            if (c == '\n') {
                name_ = ":" + number;
                break;
            }
            number.push_back(c);
        }
        close(fds[0]);
    }
    ~XvfbServer() {
        // The guard matters when no child was started: kill with -1 would signal every process
        // this user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Waiting reaps the child, and it means the server is gone before dir_, which holds
            // its log, is destroyed.
            waitpid(pid_, nullptr, 0);
        }
    }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    const std::string& name() const { return name_; }

private:
    test::TempDir dir_;
    pid_t pid_ = -1;
    std::string name_;
};

// Fills rectangles of the root window with 24-bit colours.
class Painter {
public:
    // The display must name a running server. xcb_connect reports failure through the connection's
    // state, and the setup of a failed connection is null, so the root lookup here relies on SetUp
    // having skipped first.
    explicit Painter(const std::string& display) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        gc_ = xcb_generate_id(connection_);
        // xcb takes the values in ascending order of their mask bits: the foreground pixel first,
        // then graphics exposures, turned off.
        uint32_t values[] = {0, 0};
        xcb_create_gc(connection_, gc_, root_, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
    }
    ~Painter() { xcb_disconnect(connection_); }
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;

    // Uses 0xRRGGBB directly as the pixel value, which fits the 24-bit screen the server is
    // started with. The requests are only queued, so call sync() before relying on the picture.
    void fill(uint32_t rgb, int16_t x, int16_t y, uint16_t w, uint16_t h) {
        xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &rgb);
        xcb_rectangle_t rect{x, y, w, h};
        xcb_poly_fill_rectangle(connection_, root_, gc_, 1, &rect);
    }
    // With no source window the move is unconditional, and with the root as destination x and y
    // are screen coordinates.
    void warpPointer(int16_t x, int16_t y) { xcb_warp_pointer(connection_, XCB_NONE, root_, 0, 0, 0, 0, x, y); }
    // A round trip: the server handles a connection's requests in order, so once this reply is
    // here, everything painted before it is on the screen. The reply belongs to the caller, and
    // free accepts null.
    void sync() { free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

private:
    xcb_connection_t* connection_;
    xcb_window_t root_;
    xcb_gcontext_t gc_;
};

struct Yuv {
    int y, cb, cr;
};

// BT.709, video range.
constexpr Yuv red{63, 102, 240};
// Worked out for full green: Y = 16 + 219 * 0.7152 = 173, Cb = 128 - 224 * 0.7152 / 1.8556 = 42,
// Cr = 128 - 224 * 0.7152 / 1.5748 = 26.
constexpr Yuv green{173, 42, 26};
constexpr Yuv blue{32, 240, 118};
constexpr Yuv white{235, 128, 128};
constexpr Yuv black{16, 128, 128};

// x and y are pixels of the frame, not of the screen. Chroma is read through cbAt and crAt, so the
// same check serves interleaved and planar frames. Choose points well inside one colour, because
// chroma samples and scaling mix neighbours at an edge.
void expectColour(const platform::NV12Frame& frame, int x, int y, Yuv want) {
    int luma = frame.rowY(y)[x];
    EXPECT_NEAR(luma, want.y, 3) << "Y at " << x << "," << y;
    EXPECT_NEAR(frame.cbAt(x, y), want.cb, 3) << "Cb at " << x << "," << y;
    EXPECT_NEAR(frame.crAt(x, y), want.cr, 3) << "Cr at " << x << "," << y;
}

// Paints a known picture on a private server and captures it. The frame handler appends to frames
// under mutex and signals arrived, while the test thread waits in waitForFrame. start() and
// TearDown turn the capturer's completion callbacks into blocking calls.
class X11ScreenCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (server.name().empty()) GTEST_SKIP() << "Xvfb did not start";
        painter = std::make_unique<Painter>(server.name());
        // Left half red; right half green over white, a blue square in the white.
        painter->fill(0xFF0000, 0, 0, 400, 600);
        painter->fill(0x00FF00, 400, 0, 400, 300);
        painter->fill(0xFFFFFF, 400, 300, 400, 300);
        painter->fill(0x0000FF, 600, 450, 100, 100);
        painter->sync();
        facility = platform::X11ScreenCapture::create(server.name());
        capturer = ScreenCapturer::create(facility, *scheduler);
        // Keeps the delivered buffer itself rather than a copy of its pixels, so a picture stays
        // out of the capture's pool until frames is cleared.
        capturer->setFrameHandler([this](const platform::PixelBuffer& frame, platform::MediaTime) {
            std::lock_guard lock(mutex);
            frames.push_back(frame);
            arrived.notify_all();
        });
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when there is no capturer.
        if (capturer) {
            std::mutex m;
            std::condition_variable cv;
            bool stopped = false;
            capturer->stop([&] {
                // Notifying with the lock held keeps the waiter from returning and destroying cv
                // while notify_all still uses it.
                std::lock_guard lock(m);
                stopped = true;
                cv.notify_all();
            });
            std::unique_lock lock(m);
            cv.wait_for(lock, test::patienceDuration, [&] { return stopped; });
        }
        scheduler->shutdown();
    }

    // Starts a capture of the whole display at 30 frames a second, scaled to width by height, and
    // blocks until the completion reports. source crops the screen; destination places the picture
    // inside the output.
    std::exception_ptr start(int width, int height, std::optional<CaptureRect> source = std::nullopt,
                             std::optional<CaptureRect> destination = std::nullopt) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::exception_ptr result;
        // The screen's one display, as the facility identifies it.
        const uint32_t display = platform::X11ScreenCapture::mainDisplayID(server.name()).value_or(0);
        capturer->start(width, height, ScreenCapturer::CaptureTarget::display(display), 30, source, destination,
                        [&](std::exception_ptr error) {
                            std::lock_guard lock(m);
                            result = error;
                            done = true;
                            cv.notify_all();
                        });
        std::unique_lock lock(m);
        cv.wait_for(lock, test::patienceDuration, [&] { return done; });
        return result;
    }

    // count is 1-based and counts from the last time frames was cleared. The result is that very
    // picture, not the newest one, or null when too few arrive in time.
    platform::PixelBuffer waitForFrame(size_t count = 1) {
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, test::patienceDuration, [&] { return frames.size() >= count; });
        return frames.size() >= count ? frames[count - 1] : nullptr;
    }

    size_t frameCount() {
        std::lock_guard lock(mutex);
        return frames.size();
    }

    // Declared first and so destroyed last: the painter's connection and the capture objects go
    // before the server does.
    XvfbServer server{800, 600};
    std::unique_ptr<Painter> painter;
    std::shared_ptr<ThreadScheduler> scheduler = ThreadScheduler::create(2);
    std::shared_ptr<platform::X11ScreenCapture> facility;
    std::shared_ptr<ScreenCapturer> capturer;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<platform::PixelBuffer> frames;
};

TEST_F(X11ScreenCaptureTest, DeliversFramesOfTheScreenMatchingWhatWasDrawnInEitherChromaLayout) {
    EXPECT_TRUE(facility->canCapture());
    for (auto [format, layout] : {std::pair{platform::pixelFormat420v, platform::ChromaLayout::interleaved},
                                  std::pair{platform::pixelFormat420p, platform::ChromaLayout::planar}}) {
        SCOPED_TRACE(layout == platform::ChromaLayout::planar ? "planar" : "interleaved");
        {
            // Without this, waitForFrame would return the picture kept from the previous format.
            std::lock_guard lock(mutex);
            frames.clear();
        }
        capturer->setPixelFormat(format);
        ASSERT_FALSE(start(800, 600));
        auto frame = waitForFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->chroma, layout);
        EXPECT_EQ(frame->width, 800);
        EXPECT_EQ(frame->height, 600);
        expectColour(*frame, 200, 300, red);
        expectColour(*frame, 600, 150, green);
        expectColour(*frame, 450, 350, white);
        expectColour(*frame, 650, 500, blue);
    }
}

TEST_F(X11ScreenCaptureTest, PicturesHeldDownstreamAreNeverOverwrittenAndAChangeStillArrives) {
    // Every picture the stream delivers is kept, so its pool runs dry: the
    // capture then waits, and the kept pictures stay as they were.
    ASSERT_FALSE(start(400, 300));
    auto first = waitForFrame();
    ASSERT_TRUE(first);
    // A copy of the pixels: comparing the buffer with itself later could not show an overwrite.
    const std::vector<uint8_t> firstLuma = first->y;
    // Alternates green and blue so that each step is a real change, and 40 ms is longer than one
    // interval at 30 frames a second (about 33 ms).
    for (int step = 0; step < 12; ++step) {
        painter->fill(step % 2 ? 0x0000FF : 0x00FF00, 0, 0, 400, 600);
        painter->sync();
        std::this_thread::sleep_for(40ms);
    }
    EXPECT_EQ(first->y, firstLuma);
    // Each kept picture occupies one pool buffer, so no more can arrive than the pool holds.
    EXPECT_LE(frameCount(), static_cast<size_t>(ScreenCapturer::queueDepth + platform::NV12Converter::poolHeadroom));
    // Letting go of the pictures lets the next change through.
    {
        std::lock_guard lock(mutex);
        frames.clear();
    }
    // The second reference to the first picture; its buffer is not free until this one goes too.
    first.reset();
    painter->fill(0xFFFFFF, 0, 0, 400, 600);
    painter->sync();
    std::unique_lock lock(mutex);
    // Looks at the newest picture, since one of an earlier colour may come first. Pixel (100, 150)
    // shows screen point (200, 300), and a luma near 235 rules out green (173) and blue (32).
    bool white = arrived.wait_for(lock, test::patienceDuration, [&] {
        return !frames.empty() && std::abs(frames.back()->rowY(150)[100] - 235) <= 3;
    });
    EXPECT_TRUE(white) << "no picture of the white screen";
}

TEST_F(X11ScreenCaptureTest, UnchangedScreenSendsNoFramesUntilSomethingIsDrawn) {
    ASSERT_FALSE(start(400, 300));
    ASSERT_TRUE(waitForFrame());
    std::this_thread::sleep_for(300ms);  // about nine capture intervals
    size_t still = frameCount();
    EXPECT_LE(still, 2u);
    painter->fill(0xFFFFFF, 0, 0, 400, 600);
    painter->sync();
    auto changed = waitForFrame(still + 1);
    ASSERT_TRUE(changed);
    // Scaled by one half: the left half is now white.
    expectColour(*changed, 100, 150, white);
}

TEST_F(X11ScreenCaptureTest, SourceRectangleAndLetterbox) {
    ASSERT_FALSE(start(400, 300, CaptureRect{400, 300, 400, 300}));
    auto cropped = waitForFrame();
    ASSERT_TRUE(cropped);
    // The crop is not scaled, so (50, 50) is (450, 350) on the screen.
    expectColour(*cropped, 50, 50, white);
    expectColour(*cropped, 250, 200, blue);  // (650, 500) on the screen

    // A 4:3 picture into a tall destination: bars above and below.
    {
        std::lock_guard lock(mutex);
        frames.clear();
    }
    // The scale is the smaller of 400/800 and 600/600, one half, giving 400 x 300 with (600 - 300)
    // / 2 = 150 rows of bar on each side. Frame point (500, 200) is therefore screen point (600,
    // 100), which is green.
    ASSERT_FALSE(start(800, 600, std::nullopt, CaptureRect{200, 0, 400, 600}));
    auto boxed = waitForFrame();
    ASSERT_TRUE(boxed);
    expectColour(*boxed, 400, 50, black);   // bar above (the picture is 400 x 300 at y 150)
    expectColour(*boxed, 100, 300, black);  // left of the destination rectangle
    expectColour(*boxed, 300, 300, red);
    expectColour(*boxed, 500, 200, green);
}

// Pixels within 10 of (x, y) that are not the background colour.
int marked(const platform::NV12Frame& frame, int x, int y, Yuv background) {
    // Examines 21 x 21 pixels by luma alone. The point must lie at least 10 pixels inside the
    // frame, as the bounds are not clipped.
    int count = 0;
    for (int row = y - 10; row <= y + 10; ++row) {
        for (int col = x - 10; col <= x + 10; ++col) {
            if (std::abs(frame.rowY(row)[col] - background.y) > 20) ++count;
        }
    }
    return count;
}

TEST_F(X11ScreenCaptureTest, PointerIsDrawnOnlyWhenTheCursorIsShown) {
    // Puts the pointer in the middle of the red half, so any other luma around it comes from the
    // pointer.
    painter->warpPointer(200, 300);
    painter->sync();
    capturer->setShowsCursor(false);
    ASSERT_FALSE(start(800, 600));
    auto without = waitForFrame();
    ASSERT_TRUE(without);
    EXPECT_EQ(marked(*without, 200, 300, red), 0);

    capturer->setShowsCursor(true);
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // Same size and rate as before; only the cursor setting differs. The second picture is
    // examined after the completion has reported.
    capturer->reconfigure({800, 600, 30, {}, {}}, [&](bool, std::exception_ptr) {
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    });
    {
        std::unique_lock lock(m);
        cv.wait_for(lock, test::patienceDuration, [&] { return done; });
    }
    auto with = waitForFrame(2);
    ASSERT_TRUE(with);
    EXPECT_GT(marked(*with, 200, 300, red), 5);
}

// A queue that keeps its work and never runs it, as a stopped scheduler does.
class HoldingQueue : public SerialQueue {
public:
    const std::string& label() const override { return label_; }
    void async(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        held_.push_back(std::move(work));
        added_.notify_all();
    }
    // The delay is ignored, and the returned item has no link to the held work.
    std::shared_ptr<WorkItem> asyncAfter(double, std::function<void()> work) override {
        async(std::move(work));
        return std::make_shared<WorkItem>();
    }
    // Runs the work at once on the calling thread, as a caller waiting for held work would never
    // return.
    void sync(std::function<void()> work) override { work(); }
    bool isCurrent() const override { return false; }
    bool waitForWork() {
        std::unique_lock lock(mutex_);
        return added_.wait_for(lock, test::patienceDuration, [&] { return !held_.empty(); });
    }

private:
    std::string label_ = "holding";
    std::mutex mutex_;
    std::condition_variable added_;
    std::vector<std::function<void()>> held_;
};

TEST_F(X11ScreenCaptureTest, SamplesLeftInAQueueThatNeverRunsThemKeepNothingAlive) {
    auto queue = std::make_shared<HoldingQueue>();
    std::weak_ptr<HoldingQueue> weakQueue = queue;
    platform::CaptureConfiguration config;
    config.width = 320;
    config.height = 240;
    const uint32_t display = platform::X11ScreenCapture::mainDisplayID(server.name()).value_or(0);
    // Moving the queue in leaves the test with only weakQueue, so the expiry check below depends
    // on what the stream and the held work keep.
    auto stream = facility->makeStream({platform::CaptureContentFilter::Kind::display, display, {}}, config,
                                       std::weak_ptr<platform::CaptureStreamDelegate>(), std::move(queue));
    std::exception_ptr startError;
    stream->startCapture([&](std::exception_ptr error) { startError = error; });
    ASSERT_FALSE(startError);
    // Waits until a sample's work really is in the queue; stopping earlier would leave nothing
    // held to test. The temporary strong reference ends with this statement.
    ASSERT_TRUE(weakQueue.lock()->waitForWork());
    stream->stopCapture({});
    // The queue goes at the stop although its work still holds samples and the
    // stream is still held: nothing the queue keeps can hold the stream's
    // queue, connection or scheduler in a circle.
    EXPECT_TRUE(weakQueue.expired());
    std::exception_ptr restartError;
    stream->startCapture([&](std::exception_ptr error) { restartError = error; });
    EXPECT_TRUE(restartError) << "a stopped stream does not start again";
    stream.reset();
}

TEST_F(X11ScreenCaptureTest, ContentAndPermissionFollowTheDisplay) {
    std::optional<platform::ShareableContent> content;
    facility->getShareableContent([&](std::optional<platform::ShareableContent> c, std::exception_ptr) { content = c; });
    ASSERT_TRUE(content);
    ASSERT_EQ(content->displays.size(), 1u);
    EXPECT_EQ(content->displays[0].frame, (CaptureRect{0, 0, 800, 600}));
    // Painter draws straight on the root and creates no window.
    EXPECT_TRUE(content->windows.empty());

    // Gives a number from 60000 to 64999, far above those servers normally take.
    auto missing = platform::X11ScreenCapture::create(":" + std::to_string(60000 + getpid() % 5000));
    EXPECT_FALSE(missing->canCapture());
    auto failing = ScreenCapturer::create(missing, *scheduler);
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool failed = false;
    failing->start(320, 240, ScreenCapturer::CaptureTarget::display(1), 30, {}, {}, [&](std::exception_ptr e) {
        std::lock_guard lock(m);
        done = true;
        failed = e != nullptr;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait_for(lock, test::patienceDuration, [&] { return done; });
    // failed starts out false, so a completion that never comes fails the test as well.
    EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace tavelo
