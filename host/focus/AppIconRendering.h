#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/coding/ByteCoding.h"
#include "platform/IconImages.h"

namespace tavelo {

// Turns an application's icon picture into the small PNG the deck's app list
// carries: a ladder of sizes, the larger ones with every channel coarsened to
// steps of 4, the first render of at most 60,000 bytes winning.
//
// One render scales the picture (small ones up, large ones down) so that its
// larger side is the step's size, with a Lanczos filter over colours with alpha
// multiplied in; a quantized render coarsens that premultiplied buffer; the
// PNG holds the result with alpha taken out of the colours again.
class AppIconRenderer {
public:
    // Straight-alpha RGBA picture in, PNG bytes out.
    using Encoder = std::function<std::optional<Bytes>(const platform::IconImage&)>;

    struct Step {
        double maxPixelSize;
        bool quantized;
    };
    static constexpr std::array<Step, 12> ladder{{{192, true},
                                                  {176, true},
                                                  {160, true},
                                                  {144, true},
                                                  {128, true},
                                                  {112, true},
                                                  {96, false},
                                                  {80, false},
                                                  {72, false},
                                                  {64, false},
                                                  {56, false},
                                                  {48, false}}};
    static constexpr size_t maximumPNGBytes = 60'000;

    // The PNG encoder of PngEncoding when none is given.
    explicit AppIconRenderer(Encoder encoder = {});

    // The first step's PNG of at most maximumPNGBytes; nothing when every step
    // fails or is too large.
    std::optional<Bytes> transportIconPNG(const platform::IconImage& image) const;
    // One render: nothing for a picture without pixels or when encoding fails.
    std::optional<Bytes> render(const platform::IconImage& image, double maxPixelSize, bool quantized) const;

    // The pixel size of a render: the picture scaled by the smaller of
    // maxPixelSize / width and maxPixelSize / height, each side at least 1.
    struct Size {
        int width;
        int height;
        bool operator==(const Size&) const = default;
    };
    static Size targetSize(int width, int height, double maxPixelSize);
    // `image` scaled to width x height, with alpha multiplied into the colours.
    static platform::IconImage scaledPremultiplied(const platform::IconImage& image, int width, int height);
    // (v + 2) AND 0x1FC, and 255 from 255 up: 0, 4, ..., 252 and 255 remain.
    static constexpr uint8_t quantized(uint8_t v) {
        const int q = (v + 2) & 0x1FC;
        return q >= 255 ? 255 : static_cast<uint8_t>(q);
    }
    static void quantize(Bytes& buffer);
    // Premultiplied in, straight out (a pixel without alpha becomes 0, 0, 0, 0).
    static platform::IconImage unpremultiplied(platform::IconImage image);

private:
    Encoder encoder_;
};

}  // namespace tavelo
