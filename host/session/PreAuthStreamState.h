#pragma once

#include <cstdint>
#include <optional>

#include "core/wire/AppMessages.h"
#include "core/wire/AudioMessages.h"
#include "core/wire/VideoMessages.h"

namespace tavelo {

// The stream requests a deck sends before it is authenticated, kept until the
// session is live and replayed once. Each field holds the latest request of
// its kind.
struct PreAuthStreamState {
    std::optional<uint32_t> bitrateHintKbps;
    std::optional<VideoStreamControl> videoStreamControl;
    bool keyframeRequested = false;
    std::optional<uint32_t> selectedDisplayID;
    std::optional<WindowFocusMode> windowFocusMode;
    std::optional<AudioStreamControl> audioStreamControl;

    bool isEmpty() const {
        return !bitrateHintKbps && !videoStreamControl && !keyframeRequested && !selectedDisplayID &&
               !windowFocusMode && !audioStreamControl;
    }
};

}  // namespace tavelo
