#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/NV12Frame.h"
#include "platform/ScreenCapture.h"

struct SwsContext;

namespace tavelo::platform {

// Converts X11 screen pixels (B, G, R, unused) into NV12 frames with libswscale:
// BT.709, video range, scaled to the configuration's size and, with a
// destination rectangle, letterboxed on black. The conversion runs on a few
// threads of swscale's own. Keeps its scaler between calls of one geometry.
class NV12Converter {
public:
    NV12Converter();
    ~NV12Converter();
    NV12Converter(const NV12Converter&) = delete;
    NV12Converter& operator=(const NV12Converter&) = delete;

    // `width` x `height` pixels, rows `stride` bytes apart. Empty on failure.
    std::shared_ptr<NV12Frame> convert(const uint8_t* pixels, size_t stride, int width, int height,
                                       const CaptureConfiguration& configuration);

    struct Area {
        int x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Area&) const = default;
    };
    // Where a `sourceWidth` x `sourceHeight` picture lands in the output.
    static Area destinationArea(const CaptureConfiguration& configuration, int sourceWidth, int sourceHeight);

private:
    bool prepare(int sourceWidth, int sourceHeight, const Area& destination);

    SwsContext* scaler_ = nullptr;
    int sourceWidth_ = 0;
    int sourceHeight_ = 0;
    Area destination_;
    int threads_;
};

}  // namespace tavelo::platform
