#pragma once

#include <memory>

#include "core/video/VideoQualityPolicy.h"
#include "host/video/StreamSize.h"
#include "platform/DisplayConfig.h"

namespace tavelo {

// The stream-size tiers, largest first (raw values 0 to 3).
enum class StreamQuality : int { sharp = 0, native = 1, balanced = 2, constrained = 3 };

// The policy's tier of a quality and back: tier = 3 - raw value.
inline VideoResolutionTier resolutionTierOf(StreamQuality quality) {
    return static_cast<VideoResolutionTier>(3 - static_cast<int>(quality));
}
inline StreamQuality streamQualityOf(VideoResolutionTier tier) {
    return static_cast<StreamQuality>(3 - static_cast<int>(tier));
}
const char* toString(StreamQuality quality);

// Turns a quality tier and a display or a region of it into a stream pixel
// size; keeps no state of its own.
class DisplayModeController {
public:
    explicit DisplayModeController(std::shared_ptr<platform::DisplayConfig> displays)
        : displays_(std::move(displays)) {}

    // The largest width and height of a quality.
    static StreamSize cap(StreamQuality quality);

    // The whole display: its size, for sharp its backing size when larger,
    // fitted into the quality's cap. 1920 x 1080 for a display of no size.
    StreamSize preferredStreamSize(uint32_t displayID, StreamQuality quality) const;
    // A region of `regionWidth` x `regionHeight` points on the display, scaled
    // by the mode's backing factor and fitted into the quality's cap.
    StreamSize preferredRegionStreamSize(double regionWidth, double regionHeight, uint32_t displayID,
                                         StreamQuality quality) const;

    // Fits w x h into the cap without scaling up, each side at least 2 and even.
    static StreamSize fit(double width, double height, StreamQuality quality);

private:
    platform::DisplayModeReport mode(uint32_t displayID) const;
    std::shared_ptr<platform::DisplayConfig> displays_;
};

}  // namespace tavelo
