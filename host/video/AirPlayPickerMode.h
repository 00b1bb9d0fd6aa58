#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime/Scheduler.h"
#include "core/wire/VideoMessages.h"
#include "host/session/CaptureHelpers.h"
#include "host/video/CaptureTargetControl.h"
#include "host/video/DisplayModeController.h"
#include "host/video/StreamSize.h"
#include "platform/ControlCenterOpener.h"

namespace tavelo {

// The AirPlay picker mode: the stream zooms onto the top-right corner of the
// desktop at the deck's pixel size, the pointer goes there and Control Center
// opens, so that the user picks Screen Mirroring in the enlarged menu-bar area
// on the deck. It lasts until the deck selects a display or the session ends.
// Main queue, except Control Center, which opens on its own serial queue.
class AirPlayPickerMode : public std::enable_shared_from_this<AirPlayPickerMode> {
public:
    static constexpr double retargetDelay = 0.35;
    static constexpr uint16_t minimumTargetWidth = 160;
    static constexpr uint16_t minimumTargetHeight = 120;
    static constexpr const char* openFailedStatus = "Open Screen Mirroring from the enlarged top-right menu bar area.";

    struct Target {
        uint32_t display = 0;
        StreamSize streamSize;
        VideoViewport viewport;
        bool operator==(const Target&) const = default;
    };

    // The pipeline and session as the mode sees them.
    class Host {
    public:
        virtual ~Host() = default;
        virtual std::vector<ActiveDisplay> activeDisplays() const = 0;
        virtual uint32_t mainDisplayID() const = 0;
        // The stream quality, balanced instead of sharp or native for a legacy tablet.
        virtual StreamQuality effectiveStreamQuality() const = 0;
        virtual StreamSize preferredStreamSize(uint32_t displayID, StreamQuality quality) const = 0;
        virtual uint64_t windowFocusGeneration() const = 0;
        virtual bool hasSessionChannel() const = 0;
        // Sets the encoder's force-key-frame flag when a video sender exists.
        virtual void requestKeyframeIfStreaming() = 0;
        // Moves the pointer to a global point.
        virtual void movePointer(double x, double y) = 0;
        virtual void setStatus(const std::string& text) = 0;
        virtual void recordDiagnostic(const std::string& category, const std::string& message) = 0;
        // A line the deck causes with each request it sends (DiagnosticSink::recordRepeatable).
        virtual void recordRepeatableDiagnostic(const std::string& category, const std::string& message) {
            recordDiagnostic(category, message);
        }
    };

    // `opener` none: Control Center never opens.
    AirPlayPickerMode(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<platform::ControlCenterOpener> opener,
                      Host& host, CaptureTargetControl& captureTargets);
    AirPlayPickerMode(const AirPlayPickerMode&) = delete;
    AirPlayPickerMode& operator=(const AirPlayPickerMode&) = delete;

    // The deck's ShowAirPlayPicker; the work runs asynchronously on the main queue.
    void open(uint16_t targetWidth, uint16_t targetHeight);
    // Applies the mode's capture for the deck's size.
    void applyViewport(uint16_t targetWidth, uint16_t targetHeight, bool centerPointer);
    Target target(uint16_t targetWidth, uint16_t targetHeight) const;
    // The top-right w x h stream pixels (raised to 160 x 120, limited to the stream).
    static VideoViewport viewport(StreamSize streamSize, double targetWidth, double targetHeight);
    // The global point at the centre of the viewport on the display.
    static FocusPoint viewportCentre(const VideoViewport& viewport, const DisplayRect& displayBounds);
    void centerPointerInViewport(const VideoViewport& viewport, uint32_t display);
    // A display selection, the end or replacement of the session.
    void leave();

    bool active() const { return active_; }
    uint64_t generation() const { return generation_; }
    uint16_t targetWidth() const { return targetWidth_; }
    uint16_t targetHeight() const { return targetHeight_; }

private:
    void enter(uint16_t targetWidth, uint16_t targetHeight);
    void openControlCenter();

    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<SerialQueue> mainQueue_;
    std::shared_ptr<platform::ControlCenterOpener> opener_;
    Host& host_;
    CaptureTargetControl& captureTargets_;
    std::shared_ptr<SerialQueue> scriptQueue_;  // made on first use

    bool active_ = false;
    uint16_t targetWidth_ = 0;
    uint16_t targetHeight_ = 0;
    uint64_t generation_ = 0;
};

}  // namespace tavelo
