#pragma once

#include <string>

#include "host/focus/ConstrainedWindowFallback.h"
#include "host/focus/FocusLayoutContext.h"
#include "host/focus/SystemWindowZoom.h"

namespace tavelo {

// Carries out the size write the layout left for after its move, and judges
// it: once the move has settled the size is written ("after-move"), then the
// frame is watched until it stays put; the size the window kept teaches its
// known constraints, and the frame is accepted, or a window that settled
// short of the target in a way no containing size explains goes to the
// constrained fallback or a system zoom. Main thread.
class InitialResizeVerification {
public:
    static constexpr double positionTolerance = 3;
    static constexpr double sizeTolerance = 2;
    static constexpr double quietDuration = 0.3;
    static constexpr double metWait = 0.3;
    static constexpr double shortWait = 0.72;

    InitialResizeVerification(FocusLayoutContext& context, ConstrainedWindowFallback& fallback, SystemWindowZoom& zoom)
        : context_(context), fallback_(fallback), zoom_(zoom) {}

    FocusedWindowLayoutOutcome verifyPendingFocusedWindowConstraint(PendingFocusedWindowConstraint pending,
                                                                    FocusSize requestedSize,
                                                                    const platform::AXElement& window,
                                                                    const std::string& windowKey,
                                                                    bool allowExpansionAttempt);

private:
    FocusLayoutContext& context_;
    ConstrainedWindowFallback& fallback_;
    SystemWindowZoom& zoom_;
};

}  // namespace tavelo
