/*
 * Captures a display, or part of it, from the X root window into shared memory and hands converted
 * pictures to a delegate on a sample queue. A stream and its capture thread share a Worker:
 * startCapture() opens the display on the caller's thread, then run() captures at each tick,
 * compares with the last delivered picture and posts a picture or an idle sample. Configuration
 * and stop flag cross threads under the worker's mutex. Stopping from another thread joins the
 * capture thread, then drops connection, segments and queue, so a stopped stream does not start
 * again.
 */
#include "platform/linux/X11ScreenCapture.h"

#include "platform/linux/NV12Converter.h"
#include "platform/linux/X11Monitors.h"
#include "platform/linux/XcbReply.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>


namespace tavelo::platform {

namespace {

constexpr int errorConnection = -3900;
constexpr int errorNoSharedMemory = -3901;
constexpr int errorCapture = -3902;
constexpr int errorConfiguration = -3903;
// Limits the width and the height of the output picture, each on its own; the size of the X screen
// is not held to it.
constexpr int maximumOutputDimension = 16384;

// --- RAII wrappers -----------------------------------------------------------

struct ConnectionDeleter {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

using xcb::FreeDeleter;
using xcb::Reply;

// Filled from the connection's setup data, which the server sends once at connect time; a later
// resize of the screen does not show here until the display is opened again.
struct ScreenInfo {
    xcb_window_t root = 0;
    int width = 0;
    int height = 0;
    int depth = 0;
};

// Opens the display; empty when it cannot be opened.
Connection connect(const std::string& name, ScreenInfo& screen) {
    // xcb_connect stores the screen number that the display name asks for, so ":0.1" gives 1 and
    // the loop below steps once.
    int screenNumber = 0;
    Connection c(xcb_connect(name.empty() ? nullptr : name.c_str(), &screenNumber));
    // xcb_connect reports failure through the returned object and not by null, so the error state
    // has to be asked for as well.
    if (!c || xcb_connection_has_error(c.get())) return nullptr;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    // The name asked for a screen the server does not have.
    if (!it.rem) return nullptr;
    screen.root = it.data->root;
    screen.width = it.data->width_in_pixels;
    screen.height = it.data->height_in_pixels;
    screen.depth = it.data->root_depth;
    return c;
}

// MIT-SHM 1.2 or later (memfd segments).
bool hasSharedMemory(xcb_connection_t* c) {
    Reply<xcb_shm_query_version_reply_t> version(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    // 1.1 is refused; 1.2 and 2.0 pass. No reply counts as no shared memory.
    return version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 2));
}

// A memfd segment attached to the server and mapped here.
class SharedSegment {
public:
    static std::unique_ptr<SharedSegment> create(xcb_connection_t* c, size_t size) {
        int fd = memfd_create("tavelo-capture", MFD_CLOEXEC);
        if (fd < 0) return nullptr;
        // A new memfd has length zero, and touching a mapping beyond the file's end raises SIGBUS,
        // so the size is set before the mapping.
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
            close(fd);
            return nullptr;
        }
        void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (memory == MAP_FAILED) {
            close(fd);
            return nullptr;
        }
        // From here the segment's destructor unmaps the memory, also on the failure return below.
        // The descriptor is not its concern.
        std::unique_ptr<SharedSegment> segment(new SharedSegment(c, static_cast<uint8_t*>(memory), size));
        segment->id_ = xcb_generate_id(c);
        // xcb sends the descriptor and closes it.
        auto cookie = xcb_shm_attach_fd_checked(c, segment->id_, fd, 0);
        // Waits for the server's verdict. After an error attached_ stays false, so the destructor
        // unmaps without asking the server to detach an id it never took.
        Reply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
        if (error) return nullptr;
        segment->attached_ = true;
        return segment;
    }
    // Uses the connection the segment was made on, so a segment must be destroyed before that
    // connection is closed.
    ~SharedSegment() {
        if (attached_ && !xcb_connection_has_error(connection_)) xcb_shm_detach(connection_, id_);
        munmap(memory_, size_);
    }
    // A copy would detach and unmap the same memory twice.
    SharedSegment(const SharedSegment&) = delete;
    SharedSegment& operator=(const SharedSegment&) = delete;
    uint32_t id() const { return id_; }
    uint8_t* data() const { return memory_; }

private:
    SharedSegment(xcb_connection_t* c, uint8_t* memory, size_t size) : connection_(c), memory_(memory), size_(size) {}
    xcb_connection_t* connection_;
    uint8_t* memory_;
    size_t size_;
    uint32_t id_ = 0;
    bool attached_ = false;
};

// XFIXES 2 or later gives the cursor image.
bool hasCursorImages(xcb_connection_t* c) {
    // XFIXES wants the client to state the version it speaks, here 4.0, before its other requests;
    // the server answers with the version it will use.
    Reply<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    return version && version->major_version >= 2;
}

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

struct DisplayRect {
    uint32_t id = 0;
    Rect rect;
};

// The displays: one per active RandR 1.5 monitor in the server's order, its id
// the monitor's name atom, each its rectangle of the root window. Without RandR
// 1.5 monitors the whole root is the one display.
std::vector<DisplayRect> displayRects(xcb_connection_t* c, const ScreenInfo& screen) {
    std::vector<DisplayRect> rects;
    for (const auto& m : listX11Monitors(c, screen.root)) {
        // The part of the monitor inside the root window.
        const int x0 = std::clamp<int>(m.x, 0, screen.width);
        const int y0 = std::clamp<int>(m.y, 0, screen.height);
        const int x1 = std::clamp<int>(m.x + m.width, 0, screen.width);
        const int y1 = std::clamp<int>(m.y + m.height, 0, screen.height);
        // With a root 2560 wide, a monitor at x 1920 and 1280 wide is cut to x1 = 2560 and a width
        // of 640. One wholly outside stays in the list with a width or height of zero, and
        // Worker::open() refuses it.
        rects.push_back({m.id, {x0, y0, x1 - x0, y1 - y0}});
    }
    // mainDisplayID() answers with the same id in this case, so the id it gives is found here.
    if (rects.empty()) rects.push_back({x11WholeScreenDisplayID, {0, 0, screen.width, screen.height}});
    return rects;
}

// Unlike the wall clock, this one does not jump when the time is set, so presentation times do not
// run backwards.
int64_t monotonicNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Wraps the error without throwing it, for completions and delegate calls that take an
// exception_ptr; a null pointer there means success.
std::exception_ptr failure(int code, const std::string& what) {
    return std::make_exception_ptr(CaptureFailure(code, what));
}

// The timescale must be positive because run() divides by it. Both ways in, makeStream() and
// updateConfiguration(), check this before the worker sees the values.
bool validConfiguration(const CaptureConfiguration& config) {
    return config.width > 0 && config.height > 0 && config.width <= maximumOutputDimension &&
           config.height <= maximumOutputDimension && config.minimumFrameIntervalTimescale > 0;
}

}  // namespace

// --- The stream ----------------------------------------------------------------

class X11CaptureStream : public CaptureStream, public std::enable_shared_from_this<X11CaptureStream> {
public:
    X11CaptureStream(std::string displayName, uint32_t displayID, CaptureConfiguration configuration,
                     std::weak_ptr<CaptureStreamDelegate> delegate, std::shared_ptr<SerialQueue> sampleQueue)
        : worker_(std::make_shared<Worker>()) {
        worker_->displayName = std::move(displayName);
        worker_->displayID = displayID;
        worker_->configuration = std::move(configuration);
        worker_->delivery->delegate = std::move(delegate);
        worker_->sampleQueue = std::move(sampleQueue);
    }

    ~X11CaptureStream() override { stopWorker(); }

    // Called once, right after the stream is made and before anything runs.
    void attach() { worker_->delivery->stream = weak_from_this(); }

    void startCapture(Completion completion) override {
        if (thread_.joinable()) {
            if (completion) completion(nullptr);  // already running
            return;
        }
        // stopWorker() drops the queue through release(), so a missing queue marks a stream that
        // was stopped, even one that never ran.
        if (!worker_->sampleQueue) {
            if (completion) completion(failure(errorCapture, "the capture stream was stopped"));
            return;
        }
        // Runs on the caller's thread, before the capture thread exists, so a failure goes
        // straight to the completion and no thread is started.
        auto error = worker_->open();
        if (!error) {
            std::lock_guard lock(worker_->mutex);
            worker_->stopRequested = false;
            // The thread gets its own share of the worker and no pointer to the stream, so the
            // worker outlasts the stream if the thread has to be detached.
            thread_ = std::thread([worker = worker_]() { worker->run(); });
        }
        if (completion) completion(error);
    }

    // Samples queued before the stop may still reach the delegate after the completion has run, as
    // long as the stream itself is alive.
    void stopCapture(Completion completion) override {
        stopWorker();
        if (completion) completion(nullptr);
    }

    void updateConfiguration(const CaptureConfiguration& configuration, Completion completion) override {
        if (!validConfiguration(configuration)) {
            if (completion) completion(failure(errorConfiguration, "invalid capture configuration"));
            return;
        }
        {
            std::lock_guard lock(worker_->mutex);
            // Replaced whole under the lock, since run() copies it under the same lock and must
            // not see half of it. Success means the configuration was accepted, not that a picture
            // with it exists yet.
            worker_->configuration = configuration;
            worker_->configurationChanged = true;
        }
        // Ends the wait for the next tick, so the change takes effect at once even at a low frame
        // rate.
        worker_->wake.notify_all();
        if (completion) completion(nullptr);
    }

private:
    // What a queued sample needs when it runs on the sample queue. It holds
    // neither the queue nor the worker: work that a queue keeps without ever
    // running it (a stopped scheduler) then keeps nothing else alive.
    struct Delivery {
        std::weak_ptr<CaptureStreamDelegate> delegate;
        std::weak_ptr<X11CaptureStream> stream;  // set once before capture starts
        // Samples posted but not yet begun on the queue; run() skips captures while this reaches
        // the queue depth.
        std::atomic<int> samplesQueued{0};
    };

    // State of the capture, apart from the stream so that it can outlive it. The fields below the
    // mutex's group carry no lock: open() sets them before the thread starts, and release() clears
    // them after the join.
    struct Worker {
        std::string displayName;
        uint32_t displayID = x11WholeScreenDisplayID;
        std::shared_ptr<SerialQueue> sampleQueue;
        const std::shared_ptr<Delivery> delivery = std::make_shared<Delivery>();

        std::mutex mutex;  // guards configuration, configurationChanged, stopRequested
        std::condition_variable wake;
        CaptureConfiguration configuration;
        // Starts out true so that the first pass of run() does not wait and counts as a new
        // geometry.
        bool configurationChanged = true;
        bool stopRequested = false;

        // Capture thread only (after open).
        Connection connection;
        ScreenInfo screen;
        Rect display;  // the captured display's rectangle of the root window
        bool cursorImages = false;
        // Two buffers with changing roles: segments[current] takes the next capture, the other
        // holds the last delivered picture for comparison.
        std::unique_ptr<SharedSegment> segments[2];
        int current = 0;
        bool havePrevious = false;
        Rect previousRegion;
        NV12Converter converter;

        std::exception_ptr open() {
            connection = connect(displayName, screen);
            if (!connection) return failure(errorConnection, "cannot open X display " + displayName);
            if (!hasSharedMemory(connection.get())) {
                return failure(errorNoSharedMemory, "X display offers no MIT-SHM 1.2");
            }
            // The rectangle is looked up once, here; a monitor moved or resized while the stream
            // runs is not followed.
            const auto displays = displayRects(connection.get(), screen);
            const auto found = std::find_if(displays.begin(), displays.end(),
                                            [&](const DisplayRect& d) { return d.id == displayID; });
            if (found == displays.end() || found->rect.width <= 0 || found->rect.height <= 0) {
                return failure(errorConfiguration, "no display " + std::to_string(displayID) + " on the X screen");
            }
            display = found->rect;
            cursorImages = hasCursorImages(connection.get());
            // Sized for the whole root at four bytes a pixel, so that a region chosen later by
            // updateConfiguration() fits without a new segment. A root of 1920 by 1080 takes
            // 8,294,400 bytes for each of the two.
            size_t bytes = static_cast<size_t>(screen.width) * static_cast<size_t>(screen.height) * 4;
            for (auto& segment : segments) {
                segment = SharedSegment::create(connection.get(), bytes);
                if (!segment) return failure(errorNoSharedMemory, "cannot attach a shared-memory segment");
            }
            return nullptr;
        }

        // Once the capture thread has ended: the display connection, its
        // segments and the sample queue go at once, not with the stream. A
        // stopped stream that is still referenced (by work a stopped scheduler
        // keeps without running it) then holds no queue, and through it no
        // scheduler that could hold the stream in turn.
        void release() {
            // Segments go before the connection, because their destructor sends the detach request
            // over it.
            for (auto& segment : segments) segment.reset();
            connection.reset();
            sampleQueue.reset();
            havePrevious = false;
        }

        Rect sourceRegion(const CaptureConfiguration& config) const {
            // The source rectangle is relative to the display's origin.
            if (!config.sourceRect) return display;
            const auto& r = *config.sourceRect;
            const int right = display.x + display.width;
            const int bottom = display.y + display.height;
            // Rounds outwards so that partly covered pixels are included. For a display at x 1920,
            // r.x 10.5 and r.width 100.2 give x0 = 1930 and x1 = 1920 + 111 = 2031, a width of
            // 101. The clamps leave at least one pixel even for a rectangle outside the display;
            // they need a display of nonzero size, which open() has checked.
            int x0 = std::clamp(display.x + static_cast<int>(std::floor(r.x)), display.x, right - 1);
            int y0 = std::clamp(display.y + static_cast<int>(std::floor(r.y)), display.y, bottom - 1);
            int x1 = std::clamp(display.x + static_cast<int>(std::ceil(r.x + r.width)), x0 + 1, right);
            int y1 = std::clamp(display.y + static_cast<int>(std::ceil(r.y + r.height)), y0 + 1, bottom);
            return {x0, y0, x1 - x0, y1 - y0};
        }

        // Blends the pointer (premultiplied ARGB from XFIXES) into the captured
        // region, which lies packed at the start of `pixels`.
        void drawCursor(uint8_t* pixels, const Rect& region) {
            xcb_connection_t* c = connection.get();
            Reply<xcb_xfixes_get_cursor_image_reply_t> cursor(
                xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
            if (!cursor) return;
            const uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
            // The reported position is the hot spot's, in root coordinates. With x 500, xhot 4 and
            // a region starting at 480, the image begins at column 16 of the region. The result
            // may be negative when the pointer overlaps an edge, hence the tests per row and
            // column.
            int left = cursor->x - cursor->xhot - region.x;
            int top = cursor->y - cursor->yhot - region.y;
            for (int row = 0; row < cursor->height; ++row) {
                int y = top + row;
                if (y < 0 || y >= region.height) continue;
                for (int col = 0; col < cursor->width; ++col) {
                    int x = left + col;
                    if (x < 0 || x >= region.width) continue;
                    uint32_t argb = image[static_cast<size_t>(row) * cursor->width + col];
                    uint32_t alpha = argb >> 24;
                    if (alpha == 0) continue;
                    uint8_t* px = pixels + (static_cast<size_t>(y) * region.width + x) * 4;
                    // The cursor's colours are already multiplied by alpha, so just the picture
                    // below is scaled. With alpha 128, cursor value 100 and picture value 200:
                    // keep is 127, 200 * 127 / 255 is 99, and the result is 199. The minimum stops
                    // a sum above 255 from wrapping in the byte.
                    uint32_t keep = 255 - alpha;
                    px[0] = static_cast<uint8_t>(std::min<uint32_t>(255, (argb & 0xFF) + px[0] * keep / 255));
                    px[1] = static_cast<uint8_t>(std::min<uint32_t>(255, ((argb >> 8) & 0xFF) + px[1] * keep / 255));
                    px[2] = static_cast<uint8_t>(std::min<uint32_t>(255, ((argb >> 16) & 0xFF) + px[2] * keep / 255));
                }
            }
        }

        void post(CaptureSample sample) {
            // Counted before the work is queued; otherwise the queue could run it and subtract
            // first.
            delivery->samplesQueued.fetch_add(1);
            sampleQueue->async([delivery = delivery, sample = std::move(sample)]() {
                // Subtracted before the delegate is looked up, so a sample dropped because the
                // stream or delegate is gone does not hold a place in the queue depth.
                delivery->samplesQueued.fetch_sub(1);
                auto owner = delivery->stream.lock();
                auto target = delivery->delegate.lock();
                if (owner && target) target->streamDidOutputSample(*owner, sample);
            });
        }

        void postStop(const std::string& message) {
            // Goes through the same queue as the samples, behind those already posted, and is not
            // counted against the queue depth.
            sampleQueue->async([delivery = delivery, message]() {
                auto owner = delivery->stream.lock();
                auto target = delivery->delegate.lock();
                if (owner && target) target->streamDidStop(*owner, failure(errorCapture, message));
            });
        }

        // Each pass waits for its tick, takes a copy of the configuration, captures into the
        // current segment and posts at most one sample. The loop ends on a stop request or a lost
        // connection.
        void run() {
            using Clock = std::chrono::steady_clock;
            auto next = Clock::now();
            bool first = true;
            while (true) {
                CaptureConfiguration config;
                {
                    std::unique_lock lock(mutex);
                    wake.wait_until(lock, next, [this] { return stopRequested || configurationChanged; });
                    if (stopRequested) return;
                    if (configurationChanged) {
                        configurationChanged = false;
                        first = true;  // a new geometry always gives a picture
                    }
                    // A copy, so that the lock is not held during the capture and
                    // updateConfiguration() need not wait for it.
                    config = configuration;
                }
                // The timescale acts as frames per second: 60 gives 16,666,666 ns.
                auto interval = std::chrono::nanoseconds(1'000'000'000 / config.minimumFrameIntervalTimescale);
                // Ticks that were missed are dropped, not made up in a burst: with next at 100 ms,
                // an interval of 16 ms and the clock at 150 ms, next becomes 150 and not 116. It
                // is moved on before the checks below, so a pass that ends early has still used
                // its tick.
                next = std::max(next + interval, Clock::now());

                // A consumer that fell behind by the queue depth skips this frame.
                if (delivery->samplesQueued.load() >= std::max(config.queueDepth, 1)) continue;

                Rect source = sourceRegion(config);
                auto& segment = segments[current];
                xcb_connection_t* c = connection.get();
                // ~0u asks for all planes, and the final 0 is the offset in the segment, so the
                // region lies at its start whatever its position on the screen.
                auto cookie = xcb_shm_get_image(c, screen.root, static_cast<int16_t>(source.x),
                                                static_cast<int16_t>(source.y), static_cast<uint16_t>(source.width),
                                                static_cast<uint16_t>(source.height), ~0u,
                                                XCB_IMAGE_FORMAT_Z_PIXMAP, segment->id(), 0);
                // Taking the error here keeps it out of the connection's event queue, which this
                // code does not read.
                xcb_generic_error_t* rawError = nullptr;
                Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(c, cookie, &rawError));
                Reply<xcb_generic_error_t> error(rawError);
                // Tested before the reply: a lost connection gives no reply either, and would
                // otherwise be retried at each tick without end.
                if (xcb_connection_has_error(c)) {
                    postStop("X display connection lost");
                    return;
                }
                if (!reply || error) continue;  // the region may be moving off screen; try again

                // The server wrote the region as rows of source.width pixels at the
                // start of the segment. The pointer is not part of it.
                if (config.showsCursor && cursorImages) drawCursor(segment->data(), source);
                int64_t pts = monotonicNanos();
                size_t rowBytes = static_cast<size_t>(source.width) * 4;
                size_t bytes = rowBytes * static_cast<size_t>(source.height);
                // The regions must match before the bytes are compared, because rows are packed to
                // the region's width and the same bytes would mean other pixels at another size.
                // The comparison covers just the region's bytes, not the rest of the segment.
                bool unchanged = !first && havePrevious && previousRegion == source &&
                                 std::memcmp(segment->data(), segments[1 - current]->data(), bytes) == 0;
                first = false;
                if (unchanged) {
                    // An idle sample carries a status and a time but no image. `current` stays, so
                    // the next capture overwrites this segment and the last delivered picture
                    // remains for comparison.
                    CaptureSample idle;
                    idle.frameStatus = static_cast<int>(CaptureFrameStatus::idle);
                    idle.presentationTime = MediaTime::fromNanos(pts);
                    post(std::move(idle));
                    continue;
                }
                auto frame = converter.convert(segment->data(), rowBytes, source.width, source.height, config);
                // Without a picture (every pooled one still held downstream) the
                // next capture is compared with the last picture delivered.
                if (!frame) continue;
                havePrevious = true;
                previousRegion = source;
                // The segment just captured becomes the reference, and the older one takes the
                // next capture.
                current = 1 - current;

                CaptureSample sample;
                sample.frameStatus = static_cast<int>(CaptureFrameStatus::complete);
                sample.image = std::move(frame);
                sample.presentationTime = MediaTime::fromNanos(pts);
                post(std::move(sample));
            }
        }
    };

    void stopWorker() {
        {
            std::lock_guard lock(worker_->mutex);
            // Set under the mutex so that the change cannot fall between the thread's test of the
            // flag and its sleep, where the notification would be lost.
            worker_->stopRequested = true;
        }
        worker_->wake.notify_all();
        if (thread_.joinable()) {
            // A thread that joins itself would deadlock. release() is skipped on this path, as
            // run() is still on the stack and uses the connection.
            if (thread_.get_id() == std::this_thread::get_id()) {
                thread_.detach();  // the thread holds the worker until it returns
                return;
            }
            // Waits for a capture in progress to finish its pass; the flag is looked at once per
            // pass.
            thread_.join();
        }
        // After the join, since the capture thread uses what is released here without a lock.
        worker_->release();
    }

    std::shared_ptr<Worker> worker_;
    std::thread thread_;
};

// --- The facility --------------------------------------------------------------

std::optional<uint32_t> X11ScreenCapture::mainDisplayID(const std::string& displayName) {
    ScreenInfo screen;
    auto connection = connect(displayName, screen);
    if (!connection) return std::nullopt;
    // Kept in a variable because mainX11Monitor() returns a pointer into it.
    const auto monitors = listX11Monitors(connection.get(), screen.root);
    if (const auto* main = mainX11Monitor(monitors)) return main->id;
    return x11WholeScreenDisplayID;
}

std::shared_ptr<X11ScreenCapture> X11ScreenCapture::create(std::string displayName,
                                                           std::shared_ptr<DiagnosticSink> diagnostics) {
    return std::shared_ptr<X11ScreenCapture>(new X11ScreenCapture(std::move(displayName), std::move(diagnostics)));
}

X11ScreenCapture::X11ScreenCapture(std::string displayName, std::shared_ptr<DiagnosticSink> diagnostics)
    : displayName_(std::move(displayName)), diagnostics_(std::move(diagnostics)) {}

void X11ScreenCapture::log(const std::string& message) {
    if (diagnostics_) diagnostics_->record("capture", message);
}

// Opens a connection of its own for the query and calls the completion before returning, once on
// either path. The rectangles are in pixels of the root window.
void X11ScreenCapture::getShareableContent(ContentCompletion completion) {
    ScreenInfo screen;
    auto connection = connect(displayName_, screen);
    if (!connection) {
        log("X display unavailable");
        completion(std::nullopt, failure(errorConnection, "cannot open X display " + displayName_));
        return;
    }
    ShareableContent content;
    for (const auto& d : displayRects(connection.get(), screen)) {
        const Rect& r = d.rect;
        content.displays.push_back({d.id, {double(r.x), double(r.y), double(r.width), double(r.height)}});
    }
    completion(std::move(content), nullptr);
}

std::shared_ptr<CaptureStream> X11ScreenCapture::makeStream(const CaptureContentFilter& filter,
                                                            const CaptureConfiguration& configuration,
                                                            std::weak_ptr<CaptureStreamDelegate> delegate,
                                                            std::shared_ptr<SerialQueue> sampleQueue) {
    // Errors in the request are thrown here, while those of the display reach startCapture()'s
    // completion. The display id is not looked up until then, so an unknown id still yields a
    // stream.
    if (filter.kind != CaptureContentFilter::Kind::display) {
        throw CaptureFailure(errorConfiguration, "window capture is not offered on X11");
    }
    if (!validConfiguration(configuration) || !sampleQueue) {
        throw CaptureFailure(errorConfiguration, "invalid capture configuration");
    }
    auto stream = std::make_shared<X11CaptureStream>(displayName_, filter.id, configuration, std::move(delegate),
                                                     std::move(sampleQueue));
    // The stream cannot do this in its constructor, where no shared_ptr owns it yet and
    // weak_from_this() is empty. Without the link post() would find no owner and drop each sample.
    stream->attach();
    return stream;
}

bool X11ScreenCapture::canCapture() {
    ScreenInfo screen;
    auto connection = connect(displayName_, screen);
    // The order matters: `screen` is filled in just when the connection succeeds. No segment is
    // attached as a trial, so startCapture() can still fail after a yes.
    return connection && hasSharedMemory(connection.get()) && screen.depth == 24;
}

}  // namespace tavelo::platform
