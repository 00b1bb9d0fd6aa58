#pragma once

#include <memory>
#include <optional>
#include <string>

#include "host/focus/ConstrainedWindowFallback.h"
#include "host/focus/FocusLayoutContext.h"
#include "platform/EventPoster.h"

namespace tavelo {

// The zoom a window that takes neither the window focus size nor a
// constrained size gets, as its title bar's zoom control would give it:
// through "AXZoomed" when settable, else (for targets that need portrait
// recovery) a synthetic double-click on the title bar. The zoomed frame is
// judged once still for 0.3 s: one that fills most of the usable area (or is
// reported zoomed) is accepted, after the constrained fallback had one more
// chance; one that does not is given up 0.8 s after the request. One zoom per
// window. Main thread.
class SystemWindowZoom {
public:
    static constexpr double stillTolerance = 4;
    static constexpr double stillDuration = 0.3;
    static constexpr double giveUpAfter = 0.8;
    static constexpr double qualifyingFraction = 0.84;

    SystemWindowZoom(FocusLayoutContext& context, ConstrainedWindowFallback& fallback,
                     std::shared_ptr<platform::EventPoster> poster)
        : context_(context), fallback_(fallback), poster_(std::move(poster)) {}

    // True when a zoom started and is pending.
    bool requestSystemWindowZoom(FocusRect from, FocusSize requestedSize, const platform::AXElement& window,
                                 const std::string& windowKey, bool allowed);
    // Two left clicks (click states 1 and 2) on the frame's title bar, the
    // pointer put back after; false when the frame is 160 pt wide or 40 pt
    // tall or less, or no poster exists.
    bool performTitlebarDoubleClick(FocusRect frame);
    // None when no zoom is pending for the window and size.
    std::optional<FocusedWindowLayoutOutcome> verifyPendingSystemZoom(FocusSize requestedSize,
                                                                      const platform::AXElement& window,
                                                                      const std::string& windowKey,
                                                                      bool allowFallbackAttempt);

private:
    FocusLayoutContext& context_;
    ConstrainedWindowFallback& fallback_;
    std::shared_ptr<platform::EventPoster> poster_;
};

}  // namespace tavelo
