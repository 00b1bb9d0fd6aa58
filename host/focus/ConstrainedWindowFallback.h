#pragma once

#include <optional>
#include <string>

#include "host/focus/FocusLayoutContext.h"

namespace tavelo {

// The size a window that refused the window focus size gets instead: the best
// size it can take that still shows the whole window in the usable area, with
// the window moved to the area's top-left corner. The move is made at once,
// the size once the move has settled; then size and position are watched
// until they settle, the window is moved back once if its application put it
// elsewhere, and whatever frame it keeps becomes its applied layout. At most
// two fallbacks per window. Main thread.
class ConstrainedWindowFallback {
public:
    static constexpr int maximumAttempts = 2;
    static constexpr double sizeTolerance = 2;
    static constexpr double alignmentTolerance = 3;
    static constexpr double quietDuration = 0.3;
    static constexpr double matchedWait = 0.3;
    static constexpr double unmatchedWait = 0.72;

    explicit ConstrainedWindowFallback(FocusLayoutContext& context) : context_(context) {}

    // `from` the window's frame; `minimumSize` a size it is known to need
    // (absent: `from`'s size). True when a fallback started.
    bool requestConstrainedWindowFallback(FocusRect from, std::optional<FocusSize> minimumSize, FocusSize requestedSize,
                                          const platform::AXElement& window, const std::string& windowKey,
                                          bool allowed);
    // Advances the stored target of the window.
    FocusedWindowLayoutOutcome verifyFocusedWindowExpansion(FocusedWindowExpansionTarget target,
                                                            FocusSize requestedSize, const platform::AXElement& window,
                                                            const std::string& windowKey);

private:
    FocusLayoutContext& context_;
};

}  // namespace tavelo
