/*
 * Paints a synthetic screen from a position and a time, and feeds it to capture streams whose
 * timing and failures a test controls. The facility creates the streams but keeps only weak
 * references to them, and a stream refers back weakly too. A started stream chains timers on its
 * sample queue, each one rendering a frame, passing it to the delegate and arming the next, while
 * completions and the stop report go through the facility's queue. Facility and stream have a lock
 * each, and neither is held while a delegate or completion runs, so those may call back in.
 */
#include "platform/sim/SimScreenCapture.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tavelo::platform {

namespace {

struct Pixel {
    uint8_t y, cb, cr;
};

// Luma runs from 16 to 235 and chroma 128 is neutral, as in video-range YCbCr, so the block is the
// one coloured thing in the picture.
constexpr Pixel black{16, 128, 128};
constexpr Pixel paper{235, 128, 128};
constexpr Pixel ink{40, 128, 128};
constexpr Pixel titleBar{180, 128, 128};
constexpr Pixel block{82, 90, 240};  // a saturated red
constexpr double blockWidth = 160;
constexpr double blockHeight = 120;
constexpr double blockSpeed = 300;  // points per second
constexpr int lineHeight = 18;
constexpr int cellWidth = 8;

// Scrambles two numbers into one hash. Unsigned arithmetic wraps by definition and no state is
// kept, so equal inputs give the same picture in each run.
uint32_t mix(uint32_t a, uint32_t b) {
    uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u + (a << 6) + (a >> 2));
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}

// The screen at a global point: a title bar, lines of glyph-like ink on paper,
// and the moving block.
Pixel screenAt(const ShareableDisplay& display, double gx, double gy, double blockX, double blockY) {
    // Tested first, so the block covers whatever lies beneath it. Its right and bottom edges are
    // exclusive.
    if (gx >= blockX && gx < blockX + blockWidth && gy >= blockY && gy < blockY + blockHeight) return block;
    double ly = gy - display.frame.y;
    if (ly < 24) return titleBar;
    auto x = static_cast<int64_t>(std::floor(gx));
    auto y = static_cast<int64_t>(std::floor(gy));
    auto line = static_cast<uint32_t>(y / lineHeight);
    int row = static_cast<int>(y % lineHeight);
    if (row < 4 || row > 14) return paper;
    auto cell = static_cast<uint32_t>(x / cellWidth);
    int column = static_cast<int>(x % cellWidth);
    if (column == 0 || column == 7) return paper;
    // Cells 0 to 5 of a group of seven share this hash, so a word is blanked as a whole when its
    // low three bits are zero. Cell 6 is the gap after the word.
    uint32_t word = mix(cell / 7, line);
    if ((word & 7) == 0 || cell % 7 == 6) return paper;  // spaces between words
    uint32_t glyph = mix(cell, line);
    // A 6 x 11 glyph pattern from the glyph's hash bits.
    uint32_t bits = mix(glyph, static_cast<uint32_t>(row));
    // Only columns 1 to 6 get here, so bits 1 to 6 of the row's hash choose between ink and paper.
    return (bits >> column) & 1 ? ink : paper;
}

}  // namespace

std::shared_ptr<NV12Frame> renderSimulatedScreen(const ShareableDisplay& display,
                                                 const CaptureConfiguration& configuration, double time) {
    // Sizes below 1 are raised to 1, so the frame has at least one pixel.
    auto frame = NV12Frame::make(std::max(configuration.width, 1), std::max(configuration.height, 1),
                                 chromaLayoutOf(configuration.pixelFormat));
    const bool planar = frame->chroma == ChromaLayout::planar;
    // The source rectangle is relative to the display's corner, not global; the display's origin
    // is added when sampling. Without one, the whole display is shown.
    CaptureRect region = configuration.sourceRect.value_or(CaptureRect{0, 0, display.frame.width, display.frame.height});
    CaptureRect area{0, 0, static_cast<double>(frame->width), static_cast<double>(frame->height)};
    if (configuration.destinationRect) {
        area = *configuration.destinationRect;
        if (configuration.preservesAspectRatio && region.width > 0 && region.height > 0) {
            // The smaller ratio makes the region fit both ways, and the rest is split evenly as
            // black bars. A 1920 x 1080 region in an 800 x 800 area scales by 0.4167 to 800 x 450,
            // placed 175 down.
            double scale = std::min(area.width / region.width, area.height / region.height);
            double w = region.width * scale;
            double h = region.height * scale;
            area = {area.x + (area.width - w) / 2, area.y + (area.height - h) / 2, w, h};
        }
    }
    // The block jumps back to the left edge once its right side would pass the display's. On a
    // 1920-wide display travel is 1760, so at 1 s the offset is 300 and at 6 s it is 1800 - 1760 =
    // 40. The lower bound of 1 keeps fmod from dividing by zero on narrow displays.
    double travel = std::max(display.frame.width - blockWidth, 1.0);
    double blockX = display.frame.x + std::fmod(time * blockSpeed, travel);
    double blockY = display.frame.y + std::min(200.0, std::max(display.frame.height - blockHeight, 0.0));

    // Maps an output pixel back to a global screen point; pixels outside the destination area are
    // black.
    auto sample = [&](int ox, int oy) -> Pixel {
        if (ox < area.x || oy < area.y || ox >= area.x + area.width || oy >= area.y + area.height) return black;
        if (area.width <= 0 || area.height <= 0) return black;
        // The half samples at the pixel's centre: with a 1920-wide region in a 960-wide area,
        // output column 0 reads source position 1.0.
        double lx = region.x + (ox - area.x + 0.5) * region.width / area.width;
        double ly = region.y + (oy - area.y + 0.5) * region.height / area.height;
        return screenAt(display, display.frame.x + lx, display.frame.y + ly, blockX, blockY);
    };
    for (int oy = 0; oy < frame->height; ++oy) {
        uint8_t* rowY = frame->rowY(oy);
        // Chroma has half the resolution in both directions, so odd rows have no chroma row and
        // the null pointer skips the write below.
        uint8_t* rowUV = (oy % 2 == 0) ? frame->rowUV(oy / 2) : nullptr;
        uint8_t* rowV = (oy % 2 == 0 && planar) ? frame->rowV(oy / 2) : nullptr;
        for (int ox = 0; ox < frame->width; ++ox) {
            Pixel p = sample(ox, oy);
            rowY[ox] = p.y;
            // Chroma comes from the top left pixel of each 2 x 2 group, without averaging. Planar
            // frames index it by ox / 2; interleaved ones put the pair at ox and ox + 1.
            if (rowUV && ox % 2 == 0) {
                if (planar) {
                    rowUV[ox / 2] = p.cb;
                    rowV[ox / 2] = p.cr;
                } else {
                    rowUV[ox] = p.cb;
                    rowUV[ox + 1] = p.cr;
                }
            }
        }
    }
    return frame;
}

// MARK: - Stream

SimCaptureStream::SimCaptureStream(std::shared_ptr<SimScreenCapture> owner, ShareableDisplay display,
                                   CaptureContentFilter filter, CaptureConfiguration configuration,
                                   std::weak_ptr<CaptureStreamDelegate> delegate,
                                   std::shared_ptr<SerialQueue> sampleQueue)
    : owner_(owner), display_(display), filter_(std::move(filter)), delegate_(std::move(delegate)),
      sampleQueue_(std::move(sampleQueue)), configuration_(std::move(configuration)) {}

// A scripted failure is claimed at the call, not when the start runs, so a held start keeps the
// failure meant for it. The stream counts as running only once the block on the facility's queue
// has executed.
void SimCaptureStream::startCapture(Completion completion) {
    auto owner = owner_.lock();
    if (!owner) return;
    auto failure = owner->takeFailure(owner->startFailure_);
    auto self = shared_from_this();
    auto run = [self, owner, failure, completion = std::move(completion)]() {
        owner->queue_->async([self, failure, completion]() {
            if (failure) {
                if (completion) completion(std::make_exception_ptr(CaptureFailure(-3802, *failure)));
                return;
            }
            uint64_t serial;
            {
                std::lock_guard lock(self->lock_);
                self->running_ = true;
                // A new serial retires timers left from an earlier run; otherwise a quick stop and
                // restart would leave two frame chains going.
                serial = ++self->runSerial_;
            }
            self->scheduleNextFrame(serial);
            if (completion) completion(nullptr);
        });
    };
    // The closure is passed as a copy, so it can still be called here when the facility declines
    // to hold it.
    if (!owner->holdStart(run)) run();
}

// The state changes at once on the caller's thread; only the completion waits for the queue. A
// frame that has already passed its running check can still arrive after this returns.
void SimCaptureStream::stopCapture(Completion completion) {
    {
        std::lock_guard lock(lock_);
        running_ = false;
        ++runSerial_;
        ++stopCount_;
    }
    auto owner = owner_.lock();
    if (!owner) return;
    owner->queue_->async([completion = std::move(completion)]() {
        if (completion) completion(nullptr);
    });
}

// The new configuration takes effect when the queued block runs. A scripted failure leaves both
// the current configuration and the list of applied updates untouched.
void SimCaptureStream::updateConfiguration(const CaptureConfiguration& configuration, Completion completion) {
    auto owner = owner_.lock();
    if (!owner) return;
    auto failure = owner->takeFailure(owner->updateFailure_);
    auto self = shared_from_this();
    owner->queue_->async([self, configuration, failure, completion = std::move(completion)]() {
        if (failure) {
            if (completion) completion(std::make_exception_ptr(CaptureFailure(-3805, *failure)));
            return;
        }
        {
            std::lock_guard lock(self->lock_);
            self->configuration_ = configuration;
            self->updates_.push_back(configuration);
        }
        if (completion) completion(nullptr);
    });
}

CaptureContentFilter SimCaptureStream::filter() const { return filter_; }

CaptureConfiguration SimCaptureStream::configuration() const {
    std::lock_guard lock(lock_);
    return configuration_;
}

std::vector<CaptureConfiguration> SimCaptureStream::appliedUpdates() const {
    std::lock_guard lock(lock_);
    return updates_;
}

bool SimCaptureStream::running() const {
    std::lock_guard lock(lock_);
    return running_;
}

int SimCaptureStream::stopCount() const {
    std::lock_guard lock(lock_);
    return stopCount_;
}

uint64_t SimCaptureStream::framesDelivered() const {
    std::lock_guard lock(lock_);
    return framesDelivered_;
}

// One clock reading serves as both timestamp and picture time, so a test can render the expected
// image from the sample's time. Must be called without lock_, since configuration() takes it and
// the mutex is not recursive.
CaptureSample SimCaptureStream::makeSample(int frameStatus, bool withImage) {
    CaptureSample sample;
    sample.frameStatus = frameStatus;
    auto owner = owner_.lock();
    double now = owner ? owner->clock_->uptime() : 0;
    sample.presentationTime = MediaTime::fromSeconds(now);
    if (withImage) sample.image = renderSimulatedScreen(display_, configuration(), now);
    return sample;
}

// Arms a single timer. The rate is read here, so after an update the frame already pending keeps
// its old delay, though it is rendered with the new configuration. A timescale of 60 waits 1/60 s;
// zero or less is treated as 1.
void SimCaptureStream::scheduleNextFrame(uint64_t serial) {
    int fps;
    {
        std::lock_guard lock(lock_);
        fps = std::max(configuration_.minimumFrameIntervalTimescale, 1);
    }
    // A weak reference lets a stream be destroyed while its timer is pending.
    std::weak_ptr<SimCaptureStream> weak = weak_from_this();
    sampleQueue_->asyncAfter(1.0 / fps, [weak, serial]() {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->lock_);
            // The serial is compared as well as the flag, because a restarted stream is running
            // again when the old timer fires.
            if (!self->running_ || self->runSerial_ != serial) return;
        }
        self->deliver(self->makeSample(static_cast<int>(CaptureFrameStatus::complete), true));
        self->scheduleNextFrame(serial);
    });
}

// Counts samples that carry an image, injected ones included, even if the delegate is gone. The
// lock is released before the delegate is called.
void SimCaptureStream::deliver(const CaptureSample& sample) {
    {
        std::lock_guard lock(lock_);
        if (sample.image) ++framesDelivered_;
    }
    if (auto delegate = delegate_.lock()) delegate->streamDidOutputSample(*this, sample);
}

// Does not look at running_, so samples can be sent before a start or after a stop.
void SimCaptureStream::inject(std::optional<int> frameStatus, bool withImage, CaptureSample::OutputType type) {
    auto self = shared_from_this();
    sampleQueue_->async([self, frameStatus, withImage, type]() {
        CaptureSample sample = self->makeSample(frameStatus.value_or(0), withImage);
        // Puts back the caller's optional: makeSample needs a number, but a sample without any
        // status must reach the delegate as such.
        sample.frameStatus = frameStatus;
        sample.outputType = type;
        self->deliver(sample);
    });
}

// Ends the frame chain at once and tells the delegate later on the facility's queue. stopCount_ is
// left alone, so it counts only stopCapture calls.
void SimCaptureStream::failWithError(const std::string& message) {
    {
        std::lock_guard lock(lock_);
        running_ = false;
        ++runSerial_;
    }
    auto owner = owner_.lock();
    if (!owner) return;
    auto self = shared_from_this();
    owner->queue_->async([self, message]() {
        if (auto delegate = self->delegate_.lock()) {
            delegate->streamDidStop(*self, std::make_exception_ptr(CaptureFailure(-3821, message)));
        }
    });
}

// MARK: - Facility

std::shared_ptr<SimScreenCapture> SimScreenCapture::create(std::shared_ptr<Scheduler> scheduler) {
    return std::shared_ptr<SimScreenCapture>(new SimScreenCapture(std::move(scheduler)));
}

// queue_ and clock_ are built from the member scheduler_, which is declared before them; the
// parameter has been moved from by then.
SimScreenCapture::SimScreenCapture(std::shared_ptr<Scheduler> scheduler)
    : scheduler_(std::move(scheduler)), queue_(scheduler_->makeQueue("sim.screencapture")), clock_(scheduler_->clock()) {
    displays_.push_back({1, {0, 0, 1920, 1080}});
}

// Hands out a scripted failure once. The slot must be one of this facility's own, as its lock_
// guards it, and the caller must not hold that lock.
std::optional<std::string> SimScreenCapture::takeFailure(std::optional<std::string>& slot) {
    std::lock_guard lock(lock_);
    auto failure = std::move(slot);
    // A moved-from optional still counts as holding a value, so without the reset the failure
    // would repeat with an unspecified message.
    slot.reset();
    return failure;
}

bool SimScreenCapture::holdStart(std::function<void()> run) {
    std::lock_guard lock(lock_);
    if (!holdStarts_) return false;
    heldStarts_.push_back(std::move(run));
    return true;
}

// Displays, windows and permission are copied at the call, so changes made before the completion
// runs do not show in its answer.
void SimScreenCapture::getShareableContent(ContentCompletion completion) {
    auto failure = takeFailure(contentFailure_);
    ShareableContent content;
    bool permitted;
    {
        std::lock_guard lock(lock_);
        content.displays = displays_;
        content.windows = windows_;
        permitted = permitted_;
    }
    queue_->async([content = std::move(content), failure, permitted, completion = std::move(completion)]() {
        // Missing permission wins over a scripted failure, which has been used up by this call all
        // the same.
        if (!permitted) return completion(std::nullopt, std::make_exception_ptr(CaptureFailure(-3801, "screen capture not permitted")));
        if (failure) return completion(std::nullopt, std::make_exception_ptr(CaptureFailure(-3800, *failure)));
        completion(content, nullptr);
    });
}

std::shared_ptr<CaptureStream> SimScreenCapture::makeStream(const CaptureContentFilter& filter,
                                                            const CaptureConfiguration& configuration,
                                                            std::weak_ptr<CaptureStreamDelegate> delegate,
                                                            std::shared_ptr<SerialQueue> sampleQueue) {
    // This failure is thrown straight to the caller, unlike the others, which arrive through a
    // completion.
    if (auto failure = takeFailure(addOutputFailure_)) throw CaptureFailure(-3812, *failure);
    // Stays default-constructed when the filter matches no display or window. Geometry is copied,
    // so later setDisplays or setWindows calls do not move an existing stream's picture.
    ShareableDisplay shown;
    {
        std::lock_guard lock(lock_);
        if (filter.kind == CaptureContentFilter::Kind::display) {
            auto it = std::find_if(displays_.begin(), displays_.end(),
                                   [&](const ShareableDisplay& d) { return d.displayID == filter.id; });
            if (it != displays_.end()) shown = *it;
        } else {
            auto it = std::find_if(windows_.begin(), windows_.end(),
                                   [&](const ShareableWindow& w) { return w.windowNumber == filter.id; });
            // A window is rendered as if it were a display with the window's frame.
            if (it != windows_.end()) shown = {it->windowNumber, it->frame};
        }
    }
    auto stream = std::shared_ptr<SimCaptureStream>(new SimCaptureStream(
        shared_from_this(), shown, filter, configuration, std::move(delegate), std::move(sampleQueue)));
    std::lock_guard lock(lock_);
    streams_.push_back(stream);
    return stream;
}

bool SimScreenCapture::canCapture() {
    std::lock_guard lock(lock_);
    return permitted_;
}

void SimScreenCapture::setDisplays(std::vector<ShareableDisplay> displays) {
    std::lock_guard lock(lock_);
    displays_ = std::move(displays);
}

void SimScreenCapture::setWindows(std::vector<ShareableWindow> windows) {
    std::lock_guard lock(lock_);
    windows_ = std::move(windows);
}

void SimScreenCapture::setPermitted(bool permitted) {
    std::lock_guard lock(lock_);
    permitted_ = permitted;
}

// Arms one failure for the next getShareableContent call; arming again before then replaces the
// message. The other failNext methods work alike, each with its own slot.
void SimScreenCapture::failNextShareableContent(const std::string& message) {
    std::lock_guard lock(lock_);
    contentFailure_ = message;
}

void SimScreenCapture::failNextAddOutput(const std::string& message) {
    std::lock_guard lock(lock_);
    addOutputFailure_ = message;
}

void SimScreenCapture::failNextStart(const std::string& message) {
    std::lock_guard lock(lock_);
    startFailure_ = message;
}

void SimScreenCapture::failNextUpdate(const std::string& message) {
    std::lock_guard lock(lock_);
    updateFailure_ = message;
}

// Turning this off affects later starts only; those already held still wait for
// releaseHeldStarts().
void SimScreenCapture::setHoldStarts(bool hold) {
    std::lock_guard lock(lock_);
    holdStarts_ = hold;
}

// Runs the held starts in the order they were made. They are swapped out first so that they run
// without the lock. The hold flag stays as it is, so new starts are still held while it is set.
void SimScreenCapture::releaseHeldStarts() {
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lock(lock_);
        held.swap(heldStarts_);
    }
    for (auto& run : held) run();
}

// Returns live streams in creation order; expired entries are skipped but stay in streams_.
std::vector<std::shared_ptr<SimCaptureStream>> SimScreenCapture::streams() const {
    std::lock_guard lock(lock_);
    std::vector<std::shared_ptr<SimCaptureStream>> alive;
    for (const auto& weak : streams_) {
        if (auto stream = weak.lock()) alive.push_back(stream);
    }
    return alive;
}

}  // namespace tavelo::platform
