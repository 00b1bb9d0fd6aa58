#pragma once

#include <functional>
#include <optional>
#include <string>

#include "host/focus/ConstrainedWindowFallback.h"
#include "host/focus/FocusLayoutContext.h"
#include "host/focus/FocusPlatform.h"
#include "host/focus/FocusWindowChoice.h"
#include "host/focus/InitialResizeVerification.h"
#include "host/focus/SystemWindowZoom.h"

namespace tavelo {

// Where the frame of a laid-out window stands against its applied layout.
struct FocusedWindowFrameMatch {
    enum class Kind { matched, changed, unsettled };
    Kind kind = Kind::unsettled;
    FocusRect frame;  // matched and changed
    bool operator==(const FocusedWindowFrameMatch&) const = default;
};

// One layout attempt of window focus mode: finds the application's target
// window, leaves full screen or unminimises it, saves its frame once, moves
// and resizes it (the size after the move has settled, through the initial
// resize verifier), and once it has a usable frame crops the stream to it
// and centres the pointer on it. Main thread.
class FocusedWindowLayout {
public:
    FocusedWindowLayout(FocusLayoutContext& context, FocusPlatform platform, ConstrainedWindowFallback& fallback,
                        SystemWindowZoom& zoom, InitialResizeVerification& initial,
                        std::function<void(FocusPoint)> movePointer);

    // Called when the attempt took a window out of full screen.
    void setFullscreenLeftHandler(std::function<void()> handler) { fullscreenLeft_ = std::move(handler); }

    FocusedWindowLayoutOutcome applyFocusedWindowLayout(const platform::RunningApplication& app,
                                                        bool allowUnsettledCommit);
    FocusedWindowLayoutOutcome setFocusedWindow(FocusSize size, const platform::AXElement& window,
                                                const std::string& windowKey, bool allowExpansionAttempt);
    std::optional<FocusedWindowFrameMatch> focusedWindowFrameMatchingLastApplied(FocusSize size,
                                                                                 const platform::AXElement& window,
                                                                                 const std::string& windowKey);
    // Activates the application and brings the window (without one, its
    // target window) to the front; true when any step succeeded.
    bool raiseApplicationWindow(const platform::RunningApplication& app, std::optional<platform::AXElement> window,
                                bool allowUnminimize);
    void centerPointerInFocusedWindowIfNeeded(const std::string& windowKey, FocusPoint position, FocusSize size);
    bool isUserMinimizedFocusTarget(const platform::RunningApplication& app);

    FocusWindowChoice& choice() { return choice_; }

private:
    FocusedWindowLayoutOutcome commit(bool settled, const FocusedWindowLayoutOutcome& outcome,
                                      const platform::RunningApplication& app, const platform::AXElement& window,
                                      const std::string& windowKey, FocusSize size);
    FocusedWindowLayoutOutcome initialMove(FocusSize size, FocusSize resizeTarget, bool knownConstraint,
                                           std::optional<FocusSize> sizeRead, std::optional<FocusPoint> positionRead,
                                           const platform::AXElement& window, const std::string& windowKey);
    std::optional<platform::AXElement> targetWindow(const platform::RunningApplication& app,
                                                    platform::AXElement& appElement);

    FocusLayoutContext& context_;
    FocusPlatform platform_;
    ConstrainedWindowFallback& fallback_;
    SystemWindowZoom& zoom_;
    InitialResizeVerification& initial_;
    std::function<void(FocusPoint)> movePointer_;
    std::function<void()> fullscreenLeft_;
    FocusWindowChoice choice_;
};

}  // namespace tavelo
