// Two RandR monitors side by side under a private Xvfb the test starts and
// stops: each is a display that can be captured alone, and the cursor tracker
// follows the X pointer (moved through XTEST) and reads the X cursor image.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcbext.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>

#include "base/runtime/ThreadScheduler.h"
#include "core/net/LoopbackTransport.h"
#include "host/video/HevcTestDeck.h"
#include "host/video/HostVideoPipeline.h"
#include "host/video/X265CompressionSession.h"
#include "host/video/CursorTracker.h"
#include "host/video/ScreenCapturer.h"
#include "platform/linux/X11CursorSource.h"
#include "platform/linux/X11Desktop.h"
#include "platform/linux/X11DisplayConfig.h"
#include "platform/linux/X11DisplayConfiguration.h"
#include "platform/linux/X11ScreenChangeSource.h"
#include "platform/linux/X11ScreenCapture.h"
#include "support/PngDecoding.h"
#include "support/VideoPipelineTestSupport.h"
#include "support/PrivateXvfb.h"
#include "support/RandrTestModes.h"
#include "support/TestEnvironment.h"

namespace tavelo {
namespace {

using namespace std::chrono_literals;
using platform::ConfigurationStep;
using platform::ConfigureScope;

using test::eventually;

// The test's own connection: monitors, painting, XTEST motion, a window.
class Desk {
public:
    explicit Desk(const std::string& display) {
        c_ = xcb_connect(display.c_str(), nullptr);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        gc_ = xcb_generate_id(c_);
        // One value for each mask bit, in ascending bit order: a black foreground, then no
        // graphics exposure events.
        uint32_t values[] = {0, 0};
        xcb_create_gc(c_, gc_, root_, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
        // Tells the server that this client speaks RandR 1.5, the version that brought in
        // monitors; the reply itself is not used.
        free(xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
    }
    ~Desk() { xcb_disconnect(c_); }
    Desk(const Desk&) = delete;
    Desk& operator=(const Desk&) = delete;

    // The server's first output, which a monitor can take over from the
    // automatic monitor of that output.
    std::optional<xcb_randr_output_t> firstOutput() {
        // The "current" request returns what the server already knows, without polling the
        // outputs. The output's id is copied out before the reply is freed.
        auto* reply = xcb_randr_get_screen_resources_current_reply(
            c_, xcb_randr_get_screen_resources_current(c_, root_), nullptr);
        if (!reply) return std::nullopt;
        std::optional<xcb_randr_output_t> output;
        if (xcb_randr_get_screen_resources_current_outputs_length(reply) > 0) {
            output = xcb_randr_get_screen_resources_current_outputs(reply)[0];
        }
        free(reply);
        return output;
    }
    // Interns the name, sends a SetMonitor request and waits for the server's answer. A refusal is
    // recorded as a test failure and returned as false. Without an output the monitor is just a
    // rectangle of the screen.
    bool addMonitor(const char* name, bool primary, int16_t x, int16_t y, uint16_t w, uint16_t h,
                    std::optional<xcb_randr_output_t> output = std::nullopt) {
        // The 0 lets the server create the atom when the name is new; atom() passes 1 and only
        // looks it up.
        auto* atom = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
        if (!atom) {
            ADD_FAILURE() << "no atom for " << name << " connection error " << xcb_connection_has_error(c_);
            return false;
        }
        xcb_randr_monitor_info_t info{};
        info.name = atom->atom;
        free(atom);
        info.primary = primary;
        info.x = x;
        info.y = y;
        info.width = w;
        info.height = h;
        // A nominal physical size at 4 pixels to the millimetre: 960 x 1080 gives 240 x 270.
        info.width_in_millimeters = w / 4;
        info.height_in_millimeters = h / 4;
        // Has to agree with the length of the last part below: 1 goes with the four bytes of one
        // output id, 0 with none.
        info.nOutput = output ? 1 : 0;
        uint32_t outputs[1] = {output.value_or(0)};
        // The request is put together here: the library's own reads its
        // monitor's length wrongly in this build and closes the connection.
        static const xcb_protocol_request_t request{3, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
        xcb_randr_set_monitor_request_t header{};
        header.window = root_;
        // xcb_send_request needs two free entries in front of the vector it is given, so the three
        // parts of the request start at index 2. Their sizes are multiples of four (8, 24, and 4
        // or 0 bytes), so no padding part is needed.
        iovec parts[5];
        parts[2].iov_base = &header;
        parts[2].iov_len = sizeof header;
        parts[3].iov_base = &info;
        parts[3].iov_len = sizeof info;
        parts[4].iov_base = outputs;
        parts[4].iov_len = output ? sizeof outputs : 0;
        const xcb_void_cookie_t cookie{xcb_send_request(c_, XCB_REQUEST_CHECKED, parts + 2, &request)};
        // Waits until the server has handled the request, so the monitor exists by the time true
        // is returned.
        auto* error = xcb_request_check(c_, cookie);
        if (!error) return true;
        ADD_FAILURE() << "monitor " << name << " refused: error " << int(error->error_code) << " minor "
                      << int(error->minor_code);
        free(error);
        return false;
    }
    // The atom named `name` on this connection (none when it does not exist).
    uint32_t atom(const char* name) {
        auto* reply =
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 1, static_cast<uint16_t>(strlen(name)), name), nullptr);
        const uint32_t atom = reply ? reply->atom : XCB_NONE;
        free(reply);
        return atom;
    }
    int monitorCount() {
        // The 1 asks for active monitors only. A failed request counts as 0 monitors.
        auto* reply = xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, root_, 1), nullptr);
        if (!reply) return 0;
        const int n = reply->nMonitors;
        free(reply);
        return n;
    }
    // Only queues the drawing. The tests follow it with move, whose sync sends it and waits until
    // the server has carried it out.
    void fill(uint32_t rgb, int16_t x, int16_t y, uint16_t w, uint16_t h) {
        xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
        xcb_rectangle_t rect{x, y, w, h};
        xcb_poly_fill_rectangle(c_, root_, gc_, 1, &rect);
    }
    void move(int16_t x, int16_t y) {
        // Detail 0 makes the motion absolute, in the coordinates of the root window.
        xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, x, y, 0);
        sync();
    }
    // A window with the text cursor of the cursor font.
    void textCursorWindow(int16_t x, int16_t y, uint16_t w, uint16_t h) {
        // Font, cursor and window are not freed here; they last until the connection closes, so
        // the window keeps its cursor for the rest of the test.
        const xcb_font_t font = xcb_generate_id(c_);
        xcb_open_font(c_, font, 6, "cursor");
        const xcb_cursor_t cursor = xcb_generate_id(c_);
        constexpr uint16_t xterm = 152;
        // In the cursor font the mask glyph follows its shape, so 152 goes with 153. The cursor is
        // black with a white background colour.
        xcb_create_glyph_cursor(c_, cursor, font, font, xterm, xterm + 1, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF);
        const xcb_window_t window = xcb_generate_id(c_);
        // In ascending order of the mask bits: background pixel, override-redirect, cursor.
        // Override-redirect keeps a window manager from handling the window.
        uint32_t values[] = {0x808080, 1, cursor};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, root_, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_CURSOR, values);
        xcb_map_window(c_, window);
        sync();
    }
    // A request with a reply forces a round trip. The server handles a connection's requests in
    // order, so those sent earlier have been carried out when the reply is here.
    void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
    // The cursor under the pointer as XFIXES reports it (premultiplied ARGB).
    struct CursorImage {
        int width = 0, height = 0, hotspotX = 0, hotspotY = 0;
        std::vector<uint32_t> argb;
    };
    std::optional<CursorImage> cursorImage() {
        // XFIXES wants the client's version before its other requests; without it the request for
        // the cursor image would be refused.
        free(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 4, 0), nullptr));
        auto* reply = xcb_xfixes_get_cursor_image_reply(c_, xcb_xfixes_get_cursor_image(c_), nullptr);
        if (!reply) return std::nullopt;
        CursorImage image{reply->width, reply->height, reply->xhot, reply->yhot, {}};
        const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply);
        // The pixels lie inside the reply, so they are copied before it is freed.
        image.argb.assign(pixels, pixels + xcb_xfixes_get_cursor_image_cursor_image_length(reply));
        free(reply);
        return image;
    }

private:
    xcb_connection_t* c_;
    xcb_window_t root_;
    xcb_gcontext_t gc_;
};

class X11MonitorsTest : public ::testing::Test {
protected:
    // Skips without a server, and a failed ASSERT here keeps the test body from running. LEFT
    // takes over the first output so that the output's automatic monitor does not show up as a
    // third display; RIGHT has no output and is only the other half of the screen.
    void SetUp() override {
        if (server.display().empty()) GTEST_SKIP() << "Xvfb did not start";
        desk = std::make_unique<Desk>(server.display());
        ASSERT_TRUE(desk->addMonitor("LEFT", true, 0, 0, 960, 1080, desk->firstOutput()));
        ASSERT_TRUE(desk->addMonitor("RIGHT", false, 960, 0, 960, 1080));
    }
    // gtest calls this after a skipped SetUp too, when desk is still null; the scheduler does not
    // depend on SetUp because it is made with the fixture.
    void TearDown() override { scheduler->shutdown(); }

    // Declared first and so destroyed last: desk disconnects before the server goes.
    test::PrivateXvfb server{{"-screen", "0", "1920x1080x24"}};
    std::unique_ptr<Desk> desk;
    std::shared_ptr<ThreadScheduler> scheduler = ThreadScheduler::create(2);
};

TEST_F(X11MonitorsTest, EachMonitorIsADisplayCapturedAsItsPartOfTheScreen) {
    auto facility = platform::X11ScreenCapture::create(server.display());
    std::optional<platform::ShareableContent> content;
    // content is read in the next line without a wait, so the completion has to run before this
    // call returns.
    facility->getShareableContent([&](std::optional<platform::ShareableContent> c, std::exception_ptr) { content = c; });
    ASSERT_TRUE(content);
    ASSERT_EQ(content->displays.size(), 2u) << desk->monitorCount() << " monitors";
    const uint32_t left = content->displays[0].displayID;
    const uint32_t right = content->displays[1].displayID;
    EXPECT_EQ(content->displays[0], (platform::ShareableDisplay{left, {0, 0, 960, 1080}}));
    EXPECT_EQ(content->displays[1], (platform::ShareableDisplay{right, {960, 0, 960, 1080}}));
    // The desktop identifies the same monitors the same way.
    auto x11 = platform::X11Desktop::open(server.display());
    ASSERT_TRUE(x11);
    EXPECT_EQ(x11->activeDisplayIDs(), (std::vector<uint32_t>{left, right}));
    EXPECT_EQ(x11->bounds(right), (platform::DesktopRect{960, 0, 960, 1080}));
    EXPECT_EQ(x11->displayName(right), "RIGHT");

    desk->fill(0xFF0000, 0, 0, 960, 1080);
    desk->fill(0x00FF00, 960, 0, 960, 1080);
    // On the second display this square runs from (240, 500) to (340, 600), since 1200 - 960 =
    // 240. In the halved frame it covers x 120 to 170 and y 250 to 300.
    desk->fill(0x0000FF, 1200, 500, 100, 100);
    desk->move(100, 100);  // the pointer stays off the second display
    auto capturer = ScreenCapturer::create(facility, *scheduler);
    capturer->setShowsCursor(false);
    std::mutex lock;
    std::condition_variable arrived;
    platform::PixelBuffer frame;
    capturer->setFrameHandler([&](const platform::PixelBuffer& f, platform::MediaTime) {
        std::lock_guard guard(lock);
        // Only the first frame is kept, so later ones do not replace the buffer that the checks
        // below read without the lock.
        if (!frame) frame = f;
        arrived.notify_all();
    });
    // Two levels: empty until the start completion runs, then holding a null pointer for success
    // or the error. The check after the wait needs both the completion to have run and the pointer
    // to be null.
    std::optional<std::exception_ptr> started;
    // The whole second display, halved.
    capturer->start(480, 540, ScreenCapturer::CaptureTarget::display(right), 30, std::nullopt, std::nullopt,
                    [&](std::exception_ptr error) {
                        std::lock_guard guard(lock);
                        started = error;
                        arrived.notify_all();
                    });
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(arrived.wait_for(guard, test::patienceDuration, [&] { return frame != nullptr; }));
        ASSERT_TRUE(started && !*started);
    }
    EXPECT_EQ(frame->width, 480);
    // Green everywhere but the blue square at (240, 500) of the display, halved.
    EXPECT_NEAR(frame->rowY(20)[20], 173, 3);
    EXPECT_NEAR(frame->rowY(275)[145], 32, 3);
    EXPECT_NEAR(frame->rowY(500)[470], 173, 3);
    std::mutex m;
    std::condition_variable cv;
    bool stopped = false;
    // The frame handler refers to locals of this test, so the end of the capture is awaited before
    // they go.
    capturer->stop([&] {
        std::lock_guard guard(m);
        stopped = true;
        cv.notify_all();
    });
    std::unique_lock guard(m);
    cv.wait_for(guard, test::patienceDuration, [&] { return stopped; });
}

// A display's id is its monitor's name atom, so that it keeps naming the same
// monitor when another one comes first in the server's order (a new primary
// monitor is listed first).
TEST_F(X11MonitorsTest, DisplayIdsAreTheMonitorsNameAtomsAndSurviveANewMonitorBeforeThem) {
    // atom() only looks the names up: the addMonitor calls in SetUp created them, and an atom has
    // the same value for all clients of a server.
    const uint32_t left = desk->atom("LEFT");
    const uint32_t right = desk->atom("RIGHT");
    ASSERT_NE(left, uint32_t{XCB_NONE});
    ASSERT_NE(right, uint32_t{XCB_NONE});
    auto facility = platform::X11ScreenCapture::create(server.display());
    auto x11 = platform::X11Desktop::open(server.display());
    auto configuration = platform::X11DisplayConfiguration::open(server.display());
    auto config = platform::X11DisplayConfig::open(server.display());
    ASSERT_TRUE(x11 && configuration && config);
    // Asks the capture afresh on each call. An error leaves the list empty, which fails the
    // comparisons.
    const auto captured = [&] {
        std::vector<platform::ShareableDisplay> displays;
        facility->getShareableContent([&](std::optional<platform::ShareableContent> c, std::exception_ptr) {
            if (c) displays = c->displays;
        });
        return displays;
    };
    EXPECT_EQ(captured(), (std::vector<platform::ShareableDisplay>{{left, {0, 0, 960, 1080}},
                                                                    {right, {960, 0, 960, 1080}}}));
    EXPECT_EQ(x11->activeDisplayIDs(), (std::vector<uint32_t>{left, right}));
    EXPECT_EQ(x11->mainDisplayID(), left);
    EXPECT_EQ(configuration->onlineDisplays(), (std::vector<uint32_t>{left, right}));
    EXPECT_EQ(platform::X11ScreenCapture::mainDisplayID(server.display()), left);

    // Lies over LEFT's upper left corner and has no output. As the new primary monitor it becomes
    // the main display, while LEFT and RIGHT have to keep their ids.
    ASSERT_TRUE(desk->addMonitor("FIRST", true, 0, 0, 640, 480));
    const uint32_t first = desk->atom("FIRST");
    const auto ids = x11->activeDisplayIDs();
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), 3u);
    EXPECT_EQ(ids->front(), first) << "the server lists the new primary monitor first";
    EXPECT_EQ(x11->mainDisplayID(), first);
    // Desktop, configuration, mode and capture are asked about each id in turn. A facility that
    // went by list position would now answer with the bounds of a neighbour.
    for (const auto& [id, bounds, name] :
         std::vector<std::tuple<uint32_t, platform::DesktopRect, std::string>>{
             {left, {0, 0, 960, 1080}, "LEFT"}, {right, {960, 0, 960, 1080}, "RIGHT"}, {first, {0, 0, 640, 480}, "FIRST"}}) {
        EXPECT_EQ(x11->bounds(id), bounds) << name;
        EXPECT_EQ(x11->displayName(id), name);
        EXPECT_EQ(configuration->boundsOf(id), bounds) << name;
        const platform::DisplayModeReport size{int(bounds.width), int(bounds.height), 0, 0};
        EXPECT_EQ(config->currentMode(id), size) << name;
        const auto displays = captured();
        // Searched for rather than indexed, since the new monitor has shifted the positions.
        EXPECT_TRUE(std::find(displays.begin(), displays.end(),
                              platform::ShareableDisplay{id, {bounds.x, bounds.y, bounds.width, bounds.height}}) !=
                    displays.end())
            << name;
    }
    EXPECT_EQ(platform::X11ScreenCapture::mainDisplayID(server.display()), first);
}

TEST_F(X11MonitorsTest, CursorTrackerFollowsXtestMovesAndSendsTheXCursorImage) {
    auto source = platform::X11CursorSource::open(server.display());
    ASSERT_TRUE(source);
    desk->move(1500, 300);
    // Puts the pointer on the second display but clear of the window made next, which covers x
    // 1000 to 1399 and y 100 to 499. The first shape is therefore the root window's cursor.
    EXPECT_TRUE(eventually([&] { return source->pointerLocation() == platform::DesktopPoint{1500, 300}; }));

    desk->textCursorWindow(1000, 100, 400, 400);
    auto tracker = CursorTracker::create(*scheduler, source, 7);
    std::mutex lock;
    std::vector<CursorPosition> positions;
    std::vector<CursorShape> shapes;
    // Both callbacks are set before start and write under the lock, as the test's thread reads the
    // lists while the tracker runs.
    tracker->setSendPosition([&](const CursorPosition& p) {
        std::lock_guard guard(lock);
        positions.push_back(p);
    });
    tracker->setSendShape([&](const CursorShape& s) {
        std::lock_guard guard(lock);
        shapes.push_back(s);
    });
    const DisplayRect second{960, 0, 960, 1080};
    scheduler->mainQueue()->sync([&] { tracker->start(second, std::nullopt, std::nullopt); });
    uint32_t rootShape = 0;  // the root window's cursor, under the pointer at the start
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(lock);
        if (!shapes.empty()) rootShape = shapes.front().shapeID;
        return !shapes.empty();
    }));

    struct Move {
        // Expected positions are fractions of the second display: (1440 - 960) / 960 = 0.5 and
        // (1200 - 960) / 960 = 0.25. The last point lies to the left of that display, so its x,
        // 100 - 960, is clamped to 0 while y stays 100 / 1080.
        int16_t x, y;
        float expectedX, expectedY;
    } moves[] = {{1440, 540, 0.5f, 0.5f}, {1200, 270, 0.25f, 0.25f}, {100, 100, 0, 100.0f / 1080}};
    for (const auto& move : moves) {
        desk->move(move.x, move.y);
        EXPECT_TRUE(eventually([&] {
            std::lock_guard guard(lock);
            return !positions.empty() && positions.back().x == move.expectedX && positions.back().y == move.expectedY;
        })) << "no position for " << move.x << "," << move.y;
    }
    {
        std::lock_guard guard(lock);
        EXPECT_FALSE(positions.back().visible);  // off the second display
    }

    // Over the window: its cursor, sent with its picture, which is the one
    // XFIXES gives this test's own connection.
    desk->move(1200, 300);
    // The move to (1200, 270) above was already over the window, so its shape may have been sent
    // before this one. The condition looks at the latest shape and does not ask for a newly
    // arrived one.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard guard(lock);
        return !shapes.empty() && shapes.back().shapeID != rootShape && !shapes.back().png.empty();
    })) << "no shape for the window's cursor";
    // Copied under the lock, so that the checks below can run without holding up the tracker's
    // callbacks.
    CursorShape last;
    {
        std::lock_guard guard(lock);
        last = shapes.back();
    }
    const auto image = desk->cursorImage();
    ASSERT_TRUE(image);
    const auto decoded = test::decodePng(last.png);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->width, image->width);
    ASSERT_EQ(decoded->height, image->height);
    EXPECT_EQ(last.width, float(image->width));
    EXPECT_EQ(last.height, float(image->height));
    EXPECT_EQ(last.hotspotX, float(image->hotspotX));
    EXPECT_EQ(last.hotspotY, float(image->hotspotY));
    // The glyph cursor's pixels are opaque or clear: opaque ones carry their colour unchanged.
    int opaque = 0;
    // XFIXES packs a pixel into 32 bits as ARGB, while the decoded PNG has the four bytes R, G, B,
    // A, so pixel i starts at byte 4 x i. The sizes were asserted equal above, which the shared
    // index relies on.
    for (size_t i = 0; i < image->argb.size(); ++i) {
        const uint32_t p = image->argb[i];
        const uint8_t* rgba = &decoded->rgba[i * 4];
        ASSERT_EQ(rgba[3], p >> 24) << "pixel " << i;
        // Premultiplied and plain colours are sure to agree only at full alpha, so the other
        // pixels are compared by alpha alone.
        if (p >> 24 != 0xFF) continue;
        ++opaque;
        EXPECT_EQ(rgba[0], (p >> 16) & 0xFF) << "pixel " << i;
        EXPECT_EQ(rgba[1], (p >> 8) & 0xFF) << "pixel " << i;
        EXPECT_EQ(rgba[2], p & 0xFF) << "pixel " << i;
    }
    // Keeps the loop from passing on a picture with hardly any opaque pixels.
    EXPECT_GT(opaque, 10);
    EXPECT_EQ(last.displayWidth, 960);
    // Stopped on the main queue, where it was started, before the lists that the callbacks write
    // to are gone.
    scheduler->mainQueue()->sync([&] { tracker->stop(); });
}

// The session that X11Deck hands to the pipeline: fixed answers, no reaction to notices, and a
// channel that X11Deck fills in before attachSession.
class DeckSession final : public StreamingSessionContext {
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

// A deck built from the core library on an encrypted loopback channel, and the
// host's video pipeline over the X display: RandR monitors, XFIXES cursor,
// MIT-SHM capture and x265.
class X11Deck {
public:
    // Builds both channel ends, then the pipeline, and names the main display as the wanted
    // capture. The video is left off; a test that needs pictures calls setVideoStreaming itself.
    X11Deck(const std::shared_ptr<ThreadScheduler>& scheduler, const std::string& display) : main(scheduler->mainQueue()) {
        auto [hostSide, deckSide] = LoopbackTransport::pair(*scheduler);
        session->channel = MessageChannel::create(hostSide, *scheduler);
        channel = MessageChannel::create(deckSide, *scheduler);
        // Sorts the messages: display lists are kept with their time of arrival, which the
        // recovery test measures, cursor positions are collected, and the rest goes to the
        // decoder.
        channel->setOnMessage([this](const FrameHeader& header, ByteReader& reader) {
            std::lock_guard guard(lock);
            if (header.type == MessageType::displayList) {
                lists.emplace_back(std::chrono::steady_clock::now(), DisplayList::decode(reader));
            } else if (header.type == MessageType::cursorPosition) {
                positions.push_back(CursorPosition::decode(reader));
            } else {
                video.receive(header, reader, 0);
            }
            changed.notify_all();
        });
        const Bytes key(32, 0x5A);
        session->channel->installCipher(std::make_shared<SessionCipher>(key, false));
        channel->installCipher(std::make_shared<SessionCipher>(key, true));
        // The host's side answers the deck's display choice as the session's dispatch does.
        session->channel->setOnMessage([this](const FrameHeader& header, ByteReader& reader) {
            if (header.type != MessageType::selectDisplay) return;
            const uint32_t displayID = SelectDisplay::decode(reader).displayID;
            // The choice is carried out later on the main queue, and the weak pointer keeps a
            // queued choice from holding the pipeline alive after the deck is gone.
            std::weak_ptr<HostVideoPipeline> weak = pipeline;
            main->async([weak, displayID] {
                if (auto live = weak.lock()) live->selectDisplay(displayID);
            });
        });
        session->channel->start();
        channel->start();

        auto env = test::pipelineEnvironment(scheduler, platform::X11ScreenCapture::create(display),
                                             std::make_shared<X265SessionFactory>());
        env.displayConfig = platform::X11DisplayConfig::open(display);
        env.displays = platform::X11Desktop::open(display);
        env.cursorSource = platform::X11CursorSource::open(display);
        pipeline = HostVideoPipeline::create(env);
        main->sync([&] {
            pipeline->attachSession(session);
            const uint32_t mainDisplay = env.displays->mainDisplayID();
            pipeline->setWantedCapture({960, 1080}, ScreenCapturer::CaptureTarget::display(mainDisplay));
        });
    }
    // Needs the main queue, so a deck has to go before the scheduler is shut down; as a local of a
    // test body it is gone before TearDown. The pipeline stops before the channels, whose handlers
    // refer to this object.
    ~X11Deck() {
        main->sync([&] {
            pipeline->stopCursorChannel();
            pipeline->stopVideo(true);
        });
        session->channel->stop();
        channel->stop();
    }
    X11Deck(const X11Deck&) = delete;
    X11Deck& operator=(const X11Deck&) = delete;

    // Waits, with the lock held, until `condition` holds.
    template <typename Condition>
    bool waitFor(Condition condition, std::chrono::seconds deadline = test::patienceDuration) {
        // The lock is free again on return, so a caller that reads the state afterwards takes it
        // once more and may find newer data. The condition must not take it itself, as the mutex
        // is not recursive.
        std::unique_lock guard(lock);
        return changed.wait_for(guard, deadline, condition);
    }
    // Luma of the last decoded picture (lock held).
    int luma(int x, int y) const {
        // Rows follow one another without gaps: (480, 270) in a picture 960 wide is index 270 x
        // 960 + 480 = 259680. There is no range check, so a picture must have been decoded and the
        // point must lie inside it.
        return int(video.lastLuma[size_t(y) * size_t(video.pictureWidth) + size_t(x)]);
    }
    // Pixels of the last picture within 10 of (x, y) far from `background` (lock held).
    int marked(int x, int y, int background) const {
        int count = 0;
        for (int row = y - 10; row <= y + 10; ++row) {
            for (int col = x - 10; col <= x + 10; ++col) count += std::abs(luma(col, row) - background) > 40 ? 1 : 0;
        }
        return count;
    }

    std::shared_ptr<SerialQueue> main;
    std::shared_ptr<DeckSession> session = std::make_shared<DeckSession>();
    std::shared_ptr<MessageChannel> channel;
    std::shared_ptr<HostVideoPipeline> pipeline;
    // Guards video, lists and positions, which the message handler writes while the tests read
    // them.
    std::mutex lock;
    std::condition_variable changed;
    test::HevcTestDeck video;
    std::vector<std::pair<std::chrono::steady_clock::time_point, DisplayList>> lists;
    std::vector<CursorPosition> positions;
};

TEST_F(X11MonitorsTest, ADeckListsBothMonitorsSelectsTheSecondAndSeesWhatIsDrawnThere) {
    desk->fill(0xFF0000, 0, 0, 960, 1080);
    // The second monitor is green above and blue below, so its picture cannot be taken for that of
    // the red first one.
    desk->fill(0x00FF00, 960, 0, 960, 540);
    desk->fill(0x0000FF, 960, 540, 960, 540);
    desk->move(100, 100);

    X11Deck deck(scheduler, server.display());
    deck.main->sync([&] {
        deck.pipeline->setVideoStreaming(true);
        deck.pipeline->sendDisplayList();
    });
    {
        ASSERT_TRUE(deck.waitFor([&] { return !deck.lists.empty() && deck.video.pictureWidth == 960; }));
        std::lock_guard guard(deck.lock);
        // A reference into lists, valid only while the lock keeps the handler from adding to it.
        const DisplayList& list = deck.lists.back().second;
        ASSERT_EQ(list.displays.size(), 2u);
        EXPECT_TRUE(list.displays[0].isActive);
        EXPECT_EQ(list.displays[1].displayID, desk->atom("RIGHT"));
        EXPECT_EQ(list.displays[1].width, 960);
        EXPECT_EQ(list.displays[0].name, "LEFT");
        EXPECT_EQ(list.displays[1].name, "RIGHT");
        // Red is 16 + 219 x 0.2126 = 63. The tolerance is wider than for a captured frame because
        // this picture has been through x265 and back.
        EXPECT_NEAR(deck.luma(480, 540), 63, 12);  // red
    }
    deck.channel->send(SelectDisplay{desk->atom("RIGHT")});
    // Both monitors are 960 wide, so only the colours show that the switch has happened: the
    // middle of the upper half must be near green's 173 and that of the lower half near blue's 32.
    EXPECT_TRUE(deck.waitFor([&] {
        return deck.video.pictureWidth == 960 && std::abs(deck.luma(480, 270) - 173) <= 12 &&
               std::abs(deck.luma(480, 810) - 32) <= 12;
    })) << "no picture of the second monitor";
    std::lock_guard guard(deck.lock);
    // There is no wait for it, so the list that marks the second display active has to arrive
    // before the first picture of that display.
    EXPECT_TRUE(deck.lists.back().second.displays[1].isActive);
}

// The screen-change notifications of one RandR mode change (a burst of
// CRTC, output and screen events) bring one recovery, 0.7 s after the last.
TEST_F(X11MonitorsTest, ARandrModeChangeBringsOneRecoveryAfterTheLastNotification) {
    X11Deck deck(scheduler, server.display());
    std::mutex noticed;
    std::vector<std::chrono::steady_clock::time_point> notifications;
    // As the host observes the screen's parameters.
    auto changes = platform::X11ScreenChangeSource::open(server.display(), [&](platform::WorkspaceEvent event) {
        if (event != platform::WorkspaceEvent::screenParametersChanged) return;
        {
            std::lock_guard guard(noticed);
            // Noted before the recovery is posted, so the time measured from here includes the
            // whole of the pipeline's own delay.
            notifications.push_back(std::chrono::steady_clock::now());
        }
        std::weak_ptr<HostVideoPipeline> weak = deck.pipeline;
        deck.main->async([weak] {
            if (auto pipeline = weak.lock()) pipeline->scheduleDisplayRecovery();
        });
    });
    ASSERT_TRUE(changes);
    ASSERT_NE(test::addRandrMode(server.display(), 800, 600), 0u);
    auto configuration = platform::X11DisplayConfiguration::open(server.display());
    ASSERT_TRUE(configuration);
    std::optional<platform::DisplayMode> small;
    const uint32_t left = desk->atom("LEFT");  // the monitor on the output
    for (const auto& mode : configuration->allModes(left)) {
        if (mode.width == 800 && mode.height == 600) small = mode;
    }
    ASSERT_TRUE(small);
    {
        std::lock_guard guard(deck.lock);
        // Drops earlier lists, so that the count below covers only what arrives from here on.
        deck.lists.clear();
    }
    ConfigurationStep step;
    step.kind = ConfigurationStep::Kind::setMode;
    step.display = left;
    step.mode = *small;
    ASSERT_EQ(configuration->configure({step}, ConfigureScope::forAppOnly), 0);

    ASSERT_TRUE(deck.waitFor([&] { return !deck.lists.empty(); })) << "no recovery";
    // Well past another 0.7 s: still the one list of the one recovery.
    std::this_thread::sleep_for(1500ms);
    std::lock_guard guard(deck.lock);
    // Holding both locks cannot block the other threads for good: the notification callback takes
    // only this one and the message handler only the deck's.
    std::lock_guard noticedGuard(noticed);
    ASSERT_FALSE(notifications.empty());
    EXPECT_EQ(deck.lists.size(), 1u);
    // Measured from the last notification to the first list. With notifications at 0, 0.1 and 0.2
    // s, a list before 0.9 s fails the check, so a recovery timed from the first notification
    // would not pass.
    const double delay = std::chrono::duration<double>(deck.lists.front().first - notifications.back()).count();
    // Not before the settling delay; how late a busy machine brings it is no fault (the wait above bounds it).
    EXPECT_GE(delay, 0.7);
    EXPECT_EQ(deck.lists.front().second.displays.size(), 2u);
}

// A deck that does not draw the pointer sees the cursor in the picture, under
// the pointer; one that draws it itself (localCursor) gets positions instead
// and a picture without it.
TEST_F(X11MonitorsTest, TheCursorIsInThePictureOnlyForADeckThatDoesNotDrawIt) {
    desk->fill(0x808080, 0, 0, 960, 1080);
    // The centre of LEFT, far from (200, 200), where the test looks for plain background.
    desk->move(480, 540);
    X11Deck deck(scheduler, server.display());
    // The luma of 0x808080: 16 + 219 x 128 / 255 = 126.
    constexpr int grey = 126;
    deck.main->sync([&] {
        // Empty capabilities lack localCursor, so the cursor belongs in the picture. In both
        // halves of the test this call comes before the video starts.
        deck.pipeline->startCursorChannelIfSupported(deck.session->channel, ClientCapabilities{});
        deck.pipeline->setVideoStreaming(true);
    });
    EXPECT_TRUE(deck.waitFor([&] {
        // The plain spot at (200, 200) is the control: it shows that the marks at the pointer are
        // not coding noise.
        return deck.video.pictureWidth == 960 && deck.marked(480, 540, grey) > 5 && deck.marked(200, 200, grey) == 0;
    })) << "no cursor at the pointer in the picture";
    {
        std::lock_guard guard(deck.lock);
        EXPECT_TRUE(deck.positions.empty());
    }

    // The next session's deck draws the pointer itself.
    size_t epochs = 0;
    deck.main->sync([&] {
        deck.pipeline->stopVideo(true);
        std::lock_guard guard(deck.lock);
        // Read after stopVideo; the wait below asks for a larger count, so that the first
        // session's last picture, which the deck still holds, is not the one judged.
        epochs = deck.video.beginEpochs.size();
    });
    deck.main->sync([&] {
        deck.pipeline->startCursorChannelIfSupported(deck.session->channel, ClientCapabilities::localCursor);
        deck.pipeline->setVideoStreaming(true);
    });
    EXPECT_TRUE(deck.waitFor([&] {
        return deck.video.beginEpochs.size() > epochs && deck.video.pictureWidth == 960 &&
               deck.marked(480, 540, grey) == 0 && !deck.positions.empty();
    })) << "the cursor stayed in the picture";
    std::lock_guard guard(deck.lock);
    // 480 / 960 and 540 / 1080 are both one half, which a float holds exactly.
    EXPECT_EQ(deck.positions.back().x, 0.5f);
    EXPECT_EQ(deck.positions.back().y, 0.5f);
    EXPECT_TRUE(deck.positions.back().visible);
}

}  // namespace
}  // namespace tavelo
