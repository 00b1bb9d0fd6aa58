/*
 * Samples the pointer on two independent timers: positions on a private queue, cursor pictures on
 * the main run loop. Starting, stopping and new rectangles come in on the main thread, and
 * whatever the position side reads is handed over as a task on its queue, so its fields need no
 * lock. The callbacks are the exception: both sides use them, so they sit behind a mutex and are
 * copied out before use. Each side remembers what it last sent and stays silent until that
 * changes, apart from the position's slow repeat.
 */
#include "host/video/CursorTracker.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "host/focus/PngEncoding.h"

namespace tavelo {

namespace {

// Writes eight bytes, lowest first. The fixed width keeps neighbouring values in the key from
// running into each other, and the unsigned cast keeps the shift free of sign bits.
void append(std::string& key, int64_t value) {
    for (int i = 0; i < 8; ++i) key.push_back(static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xFF));
}

bool contains(const DisplayRect& r, double x, double y, double slack) {
    return x >= r.x - slack && x <= r.x + r.width + slack && y >= r.y - slack && y <= r.y + r.height + slack;
}

}  // namespace

std::shared_ptr<CursorTracker> CursorTracker::create(Scheduler& scheduler,
                                                     std::shared_ptr<platform::CursorSource> source,
                                                     uint64_t hashSeed) {
    return std::shared_ptr<CursorTracker>(new CursorTracker(scheduler, std::move(source), hashSeed));
}

CursorTracker::CursorTracker(Scheduler& scheduler, std::shared_ptr<platform::CursorSource> source, uint64_t hashSeed)
    : queue_(scheduler.makeQueue("tavelo.host.cursor")),
      mainRunLoop_(scheduler.mainRunLoop()),
      clock_(scheduler.clock()),
      source_(std::move(source)),
      hashSeed_(hashSeed) {}

CursorTracker::~CursorTracker() = default;

void CursorTracker::setSendPosition(SendPosition send) {
    std::lock_guard guard(closuresLock_);
    closures_.sendPosition = std::move(send);
}

void CursorTracker::setSendShape(SendShape send) {
    std::lock_guard guard(closuresLock_);
    closures_.sendShape = std::move(send);
}

void CursorTracker::setLastAppliedInputSeq(std::function<uint32_t()> read) {
    std::lock_guard guard(closuresLock_);
    closures_.lastAppliedInputSeq = std::move(read);
}

void CursorTracker::setHasDatagramLane(std::function<bool()> read) {
    std::lock_guard guard(closuresLock_);
    closures_.hasDatagramLane = std::move(read);
}

// Hands out a copy so that callbacks run with the lock released; a callback may therefore call a
// setter without deadlock. A sample already under way can still use a callback that has just been
// replaced.
CursorTracker::Closures CursorTracker::closures() const {
    std::lock_guard guard(closuresLock_);
    return closures_;
}

void CursorTracker::storeRectangles(DisplayRect displayBounds, std::optional<DisplayRect> mappingRect,
                                    std::optional<DisplayRect> visibleRect) {
    const DisplayRect mapping = mappingRect.value_or(displayBounds);
    const DisplayRect visible = visibleRect.value_or(mapping);
    // Set directly rather than on the queue, because sampleShape reads it on this same thread,
    // right after this method returns in both callers.
    shapeDisplaySize_ = {mapping.width, mapping.height};
    std::weak_ptr<CursorTracker> weak = weak_from_this();
    queue_->async([weak, displayBounds, mapping, visible] {
        auto self = weak.lock();
        if (!self) return;
        self->displayBounds_ = displayBounds;
        self->mappingRect_ = mapping;
        self->visibleRect_ = visible;
        // Forgetting the last sample makes the next one count as new, even when its fractions are
        // the same under the new rectangles.
        self->lastSent_.reset();
    });
}

void CursorTracker::start(DisplayRect displayBounds, std::optional<DisplayRect> mappingRect,
                          std::optional<DisplayRect> visibleRect) {
    // Queues the removal of the old position timer ahead of the task below that creates its
    // successor; the other order would destroy the new timer. The rectangles are queued before
    // that task too, so the first sample already uses them.
    stop();
    // Each start begins with no pictures counted as sent, so every shape carries its picture
    // again. The position sequence number is not reset and runs on across starts.
    sentShapeIDs_.clear();
    lastShapeKey_.reset();
    lastAnnouncedDisplaySize_ = {0, 0};
    storeRectangles(displayBounds, mappingRect, visibleRect);
    std::weak_ptr<CursorTracker> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        // The tracker owns this timer, so a strong reference in its callback would be a cycle that
        // keeps both alive.
        self->positionTimer_ = std::make_unique<RepeatingTimer>(self->queue_, self->clock_, [weak] {
            if (auto tracker = weak.lock()) tracker->samplePosition();
        });
        self->positionTimer_->start(0, positionInterval);
    });
    shapeTimer_ = std::make_unique<RepeatingTimer>(mainRunLoop_, TimerMode::common, clock_, [weak] {
        if (auto tracker = weak.lock()) tracker->sampleShape();
    });
    shapeTimer_->start(shapeInterval, shapeInterval);
    sampleShape();
}

void CursorTracker::stop() {
    shapeTimer_.reset();
    std::weak_ptr<CursorTracker> weak = weak_from_this();
    // The position timer is destroyed on the queue that uses it, so a position may still go out
    // shortly after stop returns. The shape timer is gone at once.
    queue_->async([weak] {
        if (auto self = weak.lock()) self->positionTimer_.reset();
    });
}

void CursorTracker::updateDisplayBounds(DisplayRect displayBounds, std::optional<DisplayRect> mappingRect,
                                        std::optional<DisplayRect> visibleRect) {
    storeRectangles(displayBounds, mappingRect, visibleRect);
    sampleShape();
}

void CursorTracker::samplePosition() {
    DisplayRect r = mappingRect_;
    // Written as a negated comparison so that NaN is refused as well as zero and negative sizes;
    // the divisions below rely on this.
    if (!(r.width > 0) || !(r.height > 0)) r = displayBounds_;
    if (!(r.width > 0) || !(r.height > 0)) return;
    const auto location = source_->pointerLocation();
    if (!location) return;
    const Closures c = closures();
    const double now = clock_->uptime();
    // Tested before anything is recorded, so a movement held back here is picked up by a later
    // tick. With exact 8 ms ticks the 33.3 ms limit is first passed at the fifth, 40 ms after the
    // last send. Without a lane callback there is no limit.
    if (c.hasDatagramLane && !c.hasDatagramLane() && now - lastSentUptime_ < reliableLaneInterval) return;
    bool visible = false;
    // The source is asked about visibility only when the pointer is inside the rectangle, and no
    // answer counts as visible.
    if (contains(visibleRect_, location->x, location->y, visibleSlack)) {
        visible = source_->cursorVisible().value_or(true);
    }
    Sent sample;
    // For a rectangle starting at 100 and 200 wide, x = 150 gives 0.25, while x = 350 gives 1.25
    // and is clamped to 1.
    sample.x = static_cast<float>(std::clamp((location->x - r.x) / r.width, 0.0, 1.0));
    sample.y = static_cast<float>(std::clamp((location->y - r.y) / r.height, 0.0, 1.0));
    sample.visible = visible;
    sample.applied = c.lastAppliedInputSeq ? c.lastAppliedInputSeq() : 0;
    // The comparison includes the applied input number, so a newly applied input is reported at
    // once even if the pointer did not move.
    if (lastSent_ && *lastSent_ == sample && now - lastSentUptime_ < restingRepeat) return;
    lastSent_ = sample;
    lastSentUptime_ = now;
    ++seq_;
    if (c.sendPosition) c.sendPosition(CursorPosition{seq_, sample.x, sample.y, sample.visible, sample.applied});
}

void CursorTracker::sampleShape() {
    const Closures c = closures();
    if (!c.sendShape || !(shapeDisplaySize_.first > 0) || !(shapeDisplaySize_.second > 0)) return;
    const auto cursor = source_->currentCursor();
    if (!cursor) {
        // Without a cursor, a shape holding nothing but the display size is sent, once for each
        // change of that size.
        if (lastAnnouncedDisplaySize_ != shapeDisplaySize_) {
            lastAnnouncedDisplaySize_ = shapeDisplaySize_;
            CursorShape none;
            none.displayWidth = static_cast<float>(shapeDisplaySize_.first);
            none.displayHeight = static_cast<float>(shapeDisplaySize_.second);
            c.sendShape(none);
        }
        return;
    }
    if (!(cursor->width > 0) || !(cursor->height > 0) || cursor->width > CursorShape::maximumSide ||
        cursor->height > CursorShape::maximumSide) {
        return;
    }
    const auto& pixels = cursor->pixels;
    // The sides are tested for being positive first, since a negative one would become huge in the
    // size_t product. A 32 x 32 picture must have exactly 4096 bytes.
    if (pixels.width <= 0 || pixels.height <= 0 ||
        pixels.rgba.size() != static_cast<size_t>(pixels.width) * static_cast<size_t>(pixels.height) * 4) {
        return;
    }
    std::string keyBytes;
    append(keyBytes, static_cast<int64_t>(hashSeed_));
    append(keyBytes, pixels.width);
    append(keyBytes, pixels.height);
    for (const double v : {cursor->width, cursor->height, cursor->hotspotX, cursor->hotspotY}) {
        // Sizes and hotspot enter in whole tenths: 16.04 and 16.0 both give 160 and count as the
        // same.
        append(keyBytes, static_cast<int64_t>(v * 10));
    }
    const size_t n = pixels.rgba.size();
    // Spreads the samples over the whole picture: 4096 bytes give a step of 15 and 274 samples.
    // Below 257 bytes the step is 1, because a step of 0 would never end the loop.
    const size_t step = n >= hashedPixelSamples ? n / hashedPixelSamples : 1;
    for (size_t i = 0; i < n; i += step) keyBytes.push_back(static_cast<char>(pixels.rgba[i]));
    const uint64_t key = std::hash<std::string_view>{}(keyBytes);

    if (lastShapeKey_ == key && lastAnnouncedDisplaySize_ == shapeDisplaySize_) return;
    // Recorded before encoding, so a picture that fails to encode or is too large is not encoded
    // again on every tick.
    lastShapeKey_ = key;
    lastAnnouncedDisplaySize_ = shapeDisplaySize_;
    // Setting the lowest bit keeps the ID from ever being zero.
    const uint32_t shapeID = static_cast<uint32_t>(key) | 1u;

    CursorShape shape;
    shape.shapeID = shapeID;
    shape.hotspotX = static_cast<float>(cursor->hotspotX);
    shape.hotspotY = static_cast<float>(cursor->hotspotY);
    shape.width = static_cast<float>(cursor->width);
    shape.height = static_cast<float>(cursor->height);
    shape.displayWidth = static_cast<float>(shapeDisplaySize_.first);
    shape.displayHeight = static_cast<float>(shapeDisplaySize_.second);
    if (!sentShapeIDs_.count(shapeID)) {
        auto png = PngEncoding::encode(pixels);
        if (!png || png->size() > CursorShape::maximumPNGBytes) return;
        sentShapeIDs_.insert(shapeID);
        shape.png = std::move(*png);
    }
    c.sendShape(shape);
}

}  // namespace tavelo
