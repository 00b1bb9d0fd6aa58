#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "base/runtime/RepeatingTimer.h"
#include "base/runtime/Scheduler.h"
#include "core/wire/CursorMessages.h"
#include "host/session/CaptureHelpers.h"
#include "platform/CursorSource.h"

namespace tavelo {

// Samples the pointer for a deck that draws it itself: a position every 8 ms
// on its own queue (sent when it changed, repeated every 0.5 s while it rests,
// at most 30 a second without a datagram lane), and the cursor's image every
// 0.12 s on the main run loop in every mode (its picture sent once per shape
// and start, later announcements of the same shape without it).
class CursorTracker : public std::enable_shared_from_this<CursorTracker> {
public:
    static constexpr double positionInterval = 0.008;
    static constexpr double shapeInterval = 0.12;
    static constexpr double restingRepeat = 0.5;
    static constexpr double reliableLaneInterval = 1.0 / 30;
    // The pointer counts as visible this far outside the visible rectangle.
    static constexpr double visibleSlack = 1;
    static constexpr size_t hashedPixelSamples = 257;

    using SendPosition = std::function<void(const CursorPosition&)>;
    using SendShape = std::function<void(const CursorShape&)>;

    // `hashSeed` seeds the shape keys (chosen once per run of the host).
    static std::shared_ptr<CursorTracker> create(Scheduler& scheduler, std::shared_ptr<platform::CursorSource> source,
                                                 uint64_t hashSeed);
    ~CursorTracker();
    CursorTracker(const CursorTracker&) = delete;
    CursorTracker& operator=(const CursorTracker&) = delete;

    // Main thread. The mapping rectangle (what the stream shows; positions are
    // fractions of it) defaults to the display's bounds, the visible rectangle
    // to the mapping rectangle.
    void start(DisplayRect displayBounds, std::optional<DisplayRect> mappingRect, std::optional<DisplayRect> visibleRect);
    void stop();
    // New rectangles without restarting; the shape is sampled once at once.
    void updateDisplayBounds(DisplayRect displayBounds, std::optional<DisplayRect> mappingRect,
                             std::optional<DisplayRect> visibleRect);

    // Set on the main thread, called from both threads.
    void setSendPosition(SendPosition send);
    void setSendShape(SendShape send);
    void setLastAppliedInputSeq(std::function<uint32_t()> read);
    void setHasDatagramLane(std::function<bool()> read);

    bool isSampling() const { return shapeTimer_ != nullptr; }  // main thread

private:
    CursorTracker(Scheduler& scheduler, std::shared_ptr<platform::CursorSource> source, uint64_t hashSeed);
    void storeRectangles(DisplayRect displayBounds, std::optional<DisplayRect> mappingRect,
                         std::optional<DisplayRect> visibleRect);
    void samplePosition();  // cursor queue
    void sampleShape();     // main thread

    struct Closures {
        SendPosition sendPosition;
        SendShape sendShape;
        std::function<uint32_t()> lastAppliedInputSeq;
        std::function<bool()> hasDatagramLane;
    };
    Closures closures() const;

    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<MainRunLoop> mainRunLoop_;
    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<platform::CursorSource> source_;
    const uint64_t hashSeed_;

    mutable std::mutex closuresLock_;
    Closures closures_;

    // Cursor queue.
    std::unique_ptr<RepeatingTimer> positionTimer_;
    uint32_t seq_ = 0;
    struct Sent {
        float x = 0;
        float y = 0;
        bool visible = false;
        uint32_t applied = 0;
        bool operator==(const Sent&) const = default;
    };
    std::optional<Sent> lastSent_;
    double lastSentUptime_ = 0;
    DisplayRect displayBounds_;
    DisplayRect mappingRect_;
    DisplayRect visibleRect_;

    // Main thread.
    std::unique_ptr<RepeatingTimer> shapeTimer_;
    std::set<uint32_t> sentShapeIDs_;
    std::optional<uint64_t> lastShapeKey_;
    std::pair<double, double> lastAnnouncedDisplaySize_{0, 0};
    std::pair<double, double> shapeDisplaySize_{0, 0};
};

}  // namespace tavelo
