#pragma once

#include <memory>
#include <optional>

#include "base/coding/ByteCoding.h"

namespace tavelo {

// One decoded picture of the pasteboard and its re-encodings, through FFmpeg
// (TIFF, PNG and JPEG decoders; PNG and JPEG encoders).
//
// A JPEG compression factor f (0 = smallest, 1 = best) is encoded with the
// fixed quantiser scale 2 + round((1 - f) x 29), so 0.88, 0.72, 0.56 and 0.42
// become the scales 5, 10, 15 and 19 (2 is FFmpeg's finest, 31 its coarsest).
class ClipboardImage {
public:
    enum class Format { tiff, png, jpeg };

    // The compression factors tried, in order, when the PNG is too large.
    static constexpr double jpegCompressionFactors[] = {0.88, 0.72, 0.56, 0.42};
    static int jpegQuantiserScale(double compressionFactor);

    // Nothing when the data is not a picture of that format.
    static std::optional<ClipboardImage> decode(ByteView data, Format format);

    ClipboardImage(ClipboardImage&&) noexcept;
    ClipboardImage& operator=(ClipboardImage&&) noexcept;
    ~ClipboardImage();

    int width() const;
    int height() const;
    // Nothing when the encoder fails.
    std::optional<Bytes> png() const;
    std::optional<Bytes> jpeg(double compressionFactor) const;

private:
    struct Frame;
    explicit ClipboardImage(std::unique_ptr<Frame> frame);
    std::unique_ptr<Frame> frame_;
};

}  // namespace tavelo
