/*
 * Answers small geometry and display questions for screen capture and switches pointer sampling on
 * and off. The free functions keep no state and do not depend on each other's results.
 * CursorSamplingSwitch remembers whether sampling runs, so repeated refreshes with the same wish
 * neither restart the tracker nor log again.
 */
#include "host/session/CaptureHelpers.h"

#include <algorithm>
#include <cmath>

namespace tavelo {

// The origin moves before the sign flips, so the covered area stays the same: x 100 with width -30
// becomes x 70 with width 30.
DisplayRect DisplayRect::standardized() const {
    DisplayRect r = *this;
    if (r.width < 0) {
        r.x += r.width;
        r.width = -r.width;
    }
    if (r.height < 0) {
        r.y += r.height;
        r.height = -r.height;
    }
    return r;
}

bool captureRectsAreClose(const std::optional<DisplayRect>& a, const std::optional<DisplayRect>& b) {
    if (!a && !b) return true;
    if (!a || !b) return false;
    const DisplayRect l = a->standardized();
    const DisplayRect r = b->standardized();
    for (const auto& [p, q] : {std::pair{l.x, r.x}, {l.y, r.y}, {l.width, r.width}, {l.height, r.height}}) {
        // Written as a negated "less than" so that a NaN difference counts as not close. A
        // difference of exactly 0.5 is not close either.
        if (!(std::fabs(p - q) < 0.5)) return false;
    }
    return true;
}

uint32_t globalTopRightDisplayID(const std::vector<ActiveDisplay>& displays, uint32_t mainDisplayID) {
    if (displays.empty()) return mainDisplayID;
    const ActiveDisplay* best = &displays.front();
    for (size_t i = 1; i < displays.size(); ++i) {
        const ActiveDisplay& candidate = displays[i];
        const double bestMaxX = best->bounds.maxX();
        const double candidateMaxX = candidate.bounds.maxX();
        // Right edges at 3000 and 3000.5 count as one edge, so the smaller minY decides; without
        // the tolerance a fraction of a point would outweigh the height.
        if (std::fabs(bestMaxX - candidateMaxX) > 1.0) {
            if (candidateMaxX > bestMaxX) best = &candidate;
        } else if (candidate.bounds.minY() < best->bounds.minY()) {
            best = &candidate;
        }
    }
    return best->displayID;
}

VideoViewport airPlayPickerViewport(StreamSize size, double targetWidth, double targetHeight) {
    // The floor of 1 avoids a division by zero and keeps the upper clamp bound from falling below
    // the lower one.
    const double w = size.width > 0 ? double(size.width) : 1.0;
    const double h = size.height > 0 ? double(size.height) : 1.0;
    // NaN targets clamp to the lower bound.
    const double x = std::isnan(targetWidth) ? 1.0 : std::clamp(targetWidth, 1.0, w);
    const double y = std::isnan(targetHeight) ? 1.0 : std::clamp(targetHeight, 1.0, h);
    // For a 2000 by 1000 stream and a 500 by 250 target this gives x 0.75, y 0, width 0.25 and
    // height 0.25.
    return VideoViewport{float((w - x) / w), 0.0f, float(x / w), float(y / h)};
}

std::optional<size_t> screenIndex(const std::vector<HostScreen>& screens, uint32_t displayID) {
    for (size_t i = 0; i < screens.size(); ++i) {
        auto it = screens[i].deviceDescription.find("NSScreenNumber");
        if (it == screens[i].deviceDescription.end()) continue;
        // Stays empty for a bool, a string or a non-finite real, so such an entry matches no
        // display, not even number 0.
        std::optional<uint32_t> number;
        if (auto integer = std::get_if<int64_t>(&it->second)) number = static_cast<uint32_t>(*integer);
        if (auto real = std::get_if<double>(&it->second)) {
            if (std::isfinite(*real)) number = static_cast<uint32_t>(static_cast<int64_t>(*real));
        }
        if (number && *number == displayID) return i;
    }
    return std::nullopt;
}

void CursorSamplingSwitch::refresh(const Inputs& inputs) {
    if (!inputs.cursorChannelActive) {
        if (active_) {
            active_ = false;
            tracker_.stop();
            log_.recordRepeatable("cursor", "cursor sampling paused (no video)");
        }
        return;
    }
    // Only a change starts or stops the tracker; rectangles or a target that change while sampling
    // runs are not passed on.
    if (inputs.videoRequested == active_) return;
    active_ = inputs.videoRequested;
    if (!active_) {
        tracker_.stop();
        log_.recordRepeatable("cursor", "cursor sampling paused (no video)");
        return;
    }
    // A window target's id is not a display number, so the selected display supplies the bounds.
    const uint32_t display = inputs.captureTarget.kind == CaptureTarget::Kind::display ? inputs.captureTarget.id
                                                                                        : inputs.selectedDisplayID;
    const DisplayRect bounds = boundsOfDisplay_(display);
    // Without a source rectangle the whole display counts as visible.
    tracker_.start(bounds, inputs.videoInputMappingRect, inputs.captureSourceRect.value_or(bounds));
    log_.recordRepeatable("cursor", "cursor sampling started");
}

}  // namespace tavelo
