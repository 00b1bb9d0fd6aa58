#pragma once

#include <cstdint>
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

    // The largest picture decoded, in pixels (8192 x 8192): well above any
    // screen, and a bound on what one picture may take once decoded.
    static constexpr int64_t maximumPixels = int64_t{8192} * 8192;

    // A JPEG decoder goes over the whole picture for every frame header and
    // every scan, however little data each carries: a few megabytes of empty
    // progressive scans on a large picture are minutes of work. A picture has
    // one frame header (the pictures phones append after its end, such as a
    // gain map or a depth map, are not read), and encoders write at most a few
    // dozen scans (6 to 18 for the usual progressive scripts); even a script
    // that gave every coefficient of a colour picture its own first and
    // refining scan would stay under 400. Beyond these limits the picture is
    // refused before it is decoded: at 8192 x 8192 they hold a decode to a
    // few seconds.
    static constexpr int64_t maximumJPEGFrames = 4;
    static constexpr int64_t maximumJPEGScans = 500;
    struct JPEGPasses {
        int64_t frames = 0;
        int64_t scans = 0;
        bool operator==(const JPEGPasses&) const = default;
    };
    // Every frame header and start of scan a decoder could find in the first
    // picture (jpegLength), wherever it stands in it; only the application and
    // comment segments whose length fits are passed over.
    static JPEGPasses jpegPasses(ByteView data);
    // The bytes of the first picture, through its end-of-image marker, found
    // segment by segment (each by its length, a scan to the first marker that
    // is not a restart) as a decoder reads them; all of the data when there is
    // no such end. What follows (a video of a motion photo, a gain map, any
    // other trailer) is not part of the picture.
    static size_t jpegLength(ByteView data);

    // The bytes that are the picture: a JPEG without what follows its end,
    // a PNG or TIFF as it is. This is what decode() reads.
    static ByteView pictureBytes(ByteView data, Format format);

    // A PNG with only the chunks its pixels are made of: the signature, the
    // critical chunks (header, palette, image data, end) and the transparency,
    // up to the end chunk. Text, colour profiles and every other ancillary
    // chunk are left out, so the decoder inflates none of them: a compressed
    // text or profile of a few megabytes can inflate to gigabytes. What is not
    // a whole chunk is kept as it is (a decoder reads no chunk from it).
    static Bytes pngPixelChunks(ByteView data);

    struct Dimensions {
        int64_t width = 0;
        int64_t height = 0;
        int64_t pixels() const { return width * height; }
        bool operator==(const Dimensions&) const = default;
    };
    // The size the picture's header declares (PNG IHDR, the JPEG frame header,
    // the TIFF's first directory), read without decoding; nothing when the
    // header is not there or declares no size.
    static std::optional<Dimensions> dimensions(ByteView data, Format format);

    // Nothing when the data is not a picture of that format, declares more
    // than maximumPixels, or is a JPEG with more frame headers or scans than
    // the limits; all of it is read before anything is decoded.
    // Only the picture's bytes (pictureBytes), and of a PNG only the chunks
    // of its pixels (pngPixelChunks), reach the decoder.
    static std::optional<ClipboardImage> decode(ByteView data, Format format);

    ClipboardImage(ClipboardImage&&) noexcept;
    ClipboardImage& operator=(ClipboardImage&&) noexcept;
    ~ClipboardImage();

    int width() const;
    int height() const;
    // Nothing when the encoder fails.
    std::optional<Bytes> png() const;
    // About how large png() would be, from a sample of its rows (about 1/20
    // of the work); nothing when it cannot tell.
    std::optional<size_t> estimatedPNGBytes() const;
    static constexpr int estimateBands = 8;
    static constexpr int estimateBandRows = 8;
    std::optional<Bytes> jpeg(double compressionFactor) const;

private:
    struct Frame;
    explicit ClipboardImage(std::unique_ptr<Frame> frame);
    std::unique_ptr<Frame> frame_;
};

}  // namespace tavelo
