#pragma once

#include <memory>

#include "host/focus/FocusLayoutVideo.h"
#include "host/video/HostVideoPipeline.h"

namespace tavelo {

// Window focus mode's side of screen streaming over the video pipeline's
// capture target control and its AirPlay picker mode: the layout pause, the
// whole-display capture, the crop to a focused window, and the picker mode
// that holds layouts off until a focus request ends it. Holds the pipeline
// weakly; does nothing once it is gone. Main thread.
class CaptureTargetFocusVideo final : public FocusLayoutVideo {
public:
    explicit CaptureTargetFocusVideo(std::weak_ptr<HostVideoPipeline> pipeline) : pipeline_(std::move(pipeline)) {}

    bool airPlayPickerModeActive() const override;
    void endAirPlayPickerMode() override;
    std::optional<uint64_t> focusLayoutVideoTransitionGeneration() const override;
    void beginFocusLayoutVideoTransition(uint64_t generation) override;
    void finishFocusLayoutVideoTransition(std::optional<uint64_t> generation) override;
    void setDisplayCaptureTarget(bool restartIfNeeded, bool preserveFocusedViewport) override;
    bool setFocusedDisplayViewport(FocusPoint windowPosition, FocusSize windowSize) override;
    void forgetFocusCaptureCanvases() override;
    std::optional<uint32_t> streamedDisplayID() const override;
    // The display the deck selected (the focus display while it is active).
    uint32_t selectedDisplayID() const;

private:
    std::weak_ptr<HostVideoPipeline> pipeline_;
};

// Nothing is streamed: no pause ever runs and no capture moves.
class NoFocusLayoutVideo final : public FocusLayoutVideo {
public:
    bool airPlayPickerModeActive() const override { return false; }
    std::optional<uint64_t> focusLayoutVideoTransitionGeneration() const override { return std::nullopt; }
    void beginFocusLayoutVideoTransition(uint64_t) override {}
    void finishFocusLayoutVideoTransition(std::optional<uint64_t>) override {}
    void setDisplayCaptureTarget(bool, bool) override {}
    bool setFocusedDisplayViewport(FocusPoint, FocusSize) override { return false; }
};

}  // namespace tavelo
