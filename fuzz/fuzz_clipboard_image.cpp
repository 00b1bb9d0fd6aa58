// Feeds arbitrary bytes to the decoders a deck's clipboard image and the
// pasteboard's pictures go through (PNG, JPEG, TIFF), the JPEG frame and scan
// count that guards them, the search for a JPEG's end and the choice of a
// PNG's pixel chunks, and file URLs and file payloads to their parsers: nothing
// may crash, a decoded picture has a size and encodes again, a decoded JPEG is
// within the frame and scan limits, and neither a JPEG's picture bytes nor a
// PNG's pixel chunks are more than the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/wire/ClipboardMessages.h"
#include "host/input/ClipboardImage.h"
#include "host/input/ClipboardMaterializer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavelo;
    if (size == 0) return 0;
    // The first byte picks the decoder; the rest is the picture.
    const ByteView input(data + 1, size - 1);
    const auto format = static_cast<ClipboardImage::Format>(data[0] % 3);
    const auto passes = ClipboardImage::jpegPasses(input);
    if (ClipboardImage::jpegLength(input) > input.size()) std::abort();
    if (ClipboardImage::pngPixelChunks(input).size() > input.size()) std::abort();
    if (const auto image = ClipboardImage::decode(input, format)) {
        if (format == ClipboardImage::Format::jpeg && (passes.frames > ClipboardImage::maximumJPEGFrames ||
                                                       passes.scans > ClipboardImage::maximumJPEGScans)) {
            std::abort();
        }
        if (image->width() <= 0 || image->height() <= 0) std::abort();
        // Re-encoding is bounded to small pictures to keep each input quick.
        if (static_cast<int64_t>(image->width()) * image->height() <= 256 * 256 && !image->png()) std::abort();
    }
    (void)ClipboardMaterializer::pathOfFileURL(std::string_view(reinterpret_cast<const char*>(data), size));
    try {
        (void)ClipboardFilePayload::fromEncoded(ByteView(data, size));
    } catch (const WireError&) {
    }
    return 0;
}
