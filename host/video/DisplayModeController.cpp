/*
 * Computes stream sizes in two stages: the display's mode report gives a source size in pixels,
 * and fit shrinks that into the cap of the chosen quality. Whole displays and regions differ only
 * in how the source size is found.
 */
#include "host/video/DisplayModeController.h"

#include <algorithm>
#include <cmath>

namespace tavelo {

const char* toString(StreamQuality quality) {
    switch (quality) {
    case StreamQuality::sharp: return "sharp";
    case StreamQuality::native: return "native";
    case StreamQuality::balanced: return "balanced";
    case StreamQuality::constrained: return "constrained";
    }
    return "native";
}

StreamSize DisplayModeController::cap(StreamQuality quality) {
    switch (quality) {
    case StreamQuality::sharp: return {2752, 2064};
    case StreamQuality::native: return {2048, 1280};
    case StreamQuality::balanced: return {1600, 900};
    case StreamQuality::constrained: return {1280, 720};
    }
    return {2048, 1280};
}

platform::DisplayModeReport DisplayModeController::mode(uint32_t displayID) const {
    return displays_ ? displays_->currentMode(displayID) : platform::DisplayModeReport{};
}

StreamSize DisplayModeController::fit(double w, double h, StreamQuality quality) {
    const StreamSize limit = cap(quality);
    // The tighter side decides, and 1.0 prevents enlarging. At native quality 2560 x 1440 gives
    // ratios 0.8 and 0.89, so the result is 2048 x 1152.
    const double s = std::min({limit.width / w, limit.height / h, 1.0});
    auto side = [](double value, int maximum) {
        int v = std::clamp(static_cast<int>(std::lround(value)), 2, maximum);
        // Rounds odd values down, which keeps them within the cap; the lower bound of 2 is even,
        // so the result never drops below it.
        return v % 2 ? v - 1 : v;
    };
    return {side(s * w, limit.width), side(s * h, limit.height)};
}

StreamSize DisplayModeController::preferredStreamSize(uint32_t displayID, StreamQuality quality) const {
    const auto m = mode(displayID);
    double w = m.pixelsWide;
    double h = m.pixelsHigh;
    // Leaves early so that fit never divides by zero.
    if (w < 1 || h < 1) return {1920, 1080};
    if (quality == StreamQuality::sharp && m.modePixelWidth >= 1 && m.modePixelHeight >= 1) {
        w = std::max(w, static_cast<double>(m.modePixelWidth));
        h = std::max(h, static_cast<double>(m.modePixelHeight));
    }
    return fit(w, h, quality);
}

StreamSize DisplayModeController::preferredRegionStreamSize(double regionWidth, double regionHeight,
                                                            uint32_t displayID, StreamQuality quality) const {
    const auto m = mode(displayID);
    if (!(regionWidth >= 1) || !(regionHeight >= 1) || m.pixelsWide < 1) return {1920, 1080};
    double scale = 1.0;
    if (m.modePixelWidth >= 1 && m.modePixelHeight >= 1) {
        // A mode 5120 wide on a display reported as 2560 gives 2, so an 800 x 600 region becomes
        // 1600 x 1200 and, at balanced quality, 1200 x 900. The floor of 1 keeps a smaller mode
        // from shrinking the region.
        scale = std::max(static_cast<double>(m.modePixelWidth) / m.pixelsWide, 1.0);
    }
    const double w = std::round(regionWidth * scale);
    const double h = std::round(regionHeight * scale);
    if (w < 1 || h < 1) return {1920, 1080};
    return fit(w, h, quality);
}

}  // namespace tavelo
