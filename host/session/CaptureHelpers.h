#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/wire/VideoMessages.h"
#include "host/video/StreamSize.h"
#include "platform/DiagnosticSink.h"

namespace tavelo {

// A rectangle in global display points (origin at the main display's top
// left, y growing downward).
struct DisplayRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    // Minimum edges and non-negative sizes.
    DisplayRect standardized() const;
    double minX() const { return standardized().x; }
    double minY() const { return standardized().y; }
    double maxX() const { return standardized().x + standardized().width; }
    bool operator==(const DisplayRect&) const = default;
};

// An active display and its bounds.
struct ActiveDisplay {
    uint32_t displayID = 0;
    DisplayRect bounds;
};

// A screen object of the window system: its device description ("NSScreenNumber"
// holds the display number) and its frame.
struct HostScreen {
    using Value = std::variant<int64_t, double, bool, std::string>;
    std::map<std::string, Value> deviceDescription;
    DisplayRect frame;
};

// Two capture rectangles count as the same when each of min-x, min-y, width
// and height differs by less than half a point. Two absent ones are close; an
// absent and a present one never are.
bool captureRectsAreClose(const std::optional<DisplayRect>& a, const std::optional<DisplayRect>& b);

// The display at the global top right: the largest right edge; right edges
// within 1 point of each other go to the higher display; on a full tie the
// earlier one stays. The main display when there is none.
uint32_t globalTopRightDisplayID(const std::vector<ActiveDisplay>& displays, uint32_t mainDisplayID);

// The normalised viewport of the top-right corner of a stream (where the
// menu-bar extras and the AirPlay picker are): `targetWidth` by `targetHeight`
// stream pixels, clamped to the stream. A zero stream size counts as 1 by 1.
VideoViewport airPlayPickerViewport(StreamSize size, double targetWidth, double targetHeight);

// The position in `screens` of the screen whose "NSScreenNumber" is
// `displayID`; none when no screen has it.
std::optional<size_t> screenIndex(const std::vector<HostScreen>& screens, uint32_t displayID);

// What the capture targets: one display, or one window (which lies on the
// selected display).
struct CaptureTarget {
    enum class Kind { display, window };
    Kind kind = Kind::display;
    uint32_t id = 0;
};

// Starts and stops cursor sampling together with the video while the deck
// draws the pointer itself (the cursor channel is on).
class CursorSamplingSwitch {
public:
    struct Inputs {
        bool cursorChannelActive = false;
        bool videoRequested = false;
        CaptureTarget captureTarget;
        uint32_t selectedDisplayID = 0;
        std::optional<DisplayRect> videoInputMappingRect;
        std::optional<DisplayRect> captureSourceRect;
    };
    struct Tracker {
        // displayBounds, mappingRect, visibleRect
        std::function<void(DisplayRect, std::optional<DisplayRect>, DisplayRect)> start;
        std::function<void()> stop;
    };
    using BoundsOfDisplay = std::function<DisplayRect(uint32_t displayID)>;

    CursorSamplingSwitch(Tracker tracker, BoundsOfDisplay boundsOfDisplay, platform::DiagnosticSink& log)
        : tracker_(std::move(tracker)), boundsOfDisplay_(std::move(boundsOfDisplay)), log_(log) {}

    // Main thread.
    void refresh(const Inputs& inputs);
    bool isActive() const { return active_; }

private:
    Tracker tracker_;
    BoundsOfDisplay boundsOfDisplay_;
    platform::DiagnosticSink& log_;
    bool active_ = false;
};

}  // namespace tavelo
