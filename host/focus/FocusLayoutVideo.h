#pragma once

#include <cstdint>
#include <optional>

#include "core/focus/FocusGeometry.h"

namespace tavelo {

// What the window layout asks of screen streaming: pausing video while
// windows move, and where the capture points. Main thread.
class FocusLayoutVideo {
public:
    virtual ~FocusLayoutVideo() = default;

    // While the AirPlay picker mode is on no window layout runs.
    virtual bool airPlayPickerModeActive() const = 0;
    // The window focus generation whose layout pause runs; absent when none does.
    virtual std::optional<uint64_t> focusLayoutVideoTransitionGeneration() const = 0;
    // Pauses video for `generation` (re-arming the pause's own 3.0 s end when
    // one runs already).
    virtual void beginFocusLayoutVideoTransition(uint64_t generation) = 0;
    // Ends the running pause, only when it is `generation`'s (any pause
    // without one); deferred while a capture-region change is in flight.
    virtual void finishFocusLayoutVideoTransition(std::optional<uint64_t> generation) = 0;
    // Captures the whole display, keeping the focused crop when
    // `preserveFocusedViewport` and the mode is on.
    virtual void setDisplayCaptureTarget(bool restartIfNeeded, bool preserveFocusedViewport) = 0;
    // Crops the stream to the visible part of the window; false, changing
    // nothing, when that part of the focus display is narrower or lower than
    // 40 pt or empty.
    virtual bool setFocusedDisplayViewport(FocusPoint windowPosition, FocusSize windowSize) = 0;

    // Window focus mode's other wishes of streaming (none by default).
    // Ends the AirPlay picker mode (its pending re-target is dropped).
    virtual void endAirPlayPickerMode() {}
    // The focus capture planner forgets its remembered canvases.
    virtual void forgetFocusCaptureCanvases() {}
    // The display the stream shows; none when unknown.
    virtual std::optional<uint32_t> streamedDisplayID() const { return std::nullopt; }
};

}  // namespace tavelo
