/*
 * Decodes one TIFF, PNG or JPEG picture held in memory and encodes it again as PNG or JPEG through
 * libav. Before a decoder is opened, decode cuts away bytes the pixels do not need, reads the
 * declared size straight from the headers and, for JPEG, counts frames and scans, so costly input
 * is refused while that is still cheap. The image then owns the decoded frame; the two encoders
 * and the PNG size estimate read it without changing it, converting a copy when they need another
 * pixel format.
 */
#include "host/input/ClipboardImage.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tavelo {

namespace {

struct CodecContextFree {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct SwsFree {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

AVCodecID decoderID(ClipboardImage::Format format) {
    switch (format) {
        case ClipboardImage::Format::tiff: return AV_CODEC_ID_TIFF;
        case ClipboardImage::Format::png: return AV_CODEC_ID_PNG;
        case ClipboardImage::Format::jpeg: return AV_CODEC_ID_MJPEG;
    }
    return AV_CODEC_ID_NONE;
}

// The frame in another pixel format; nothing on failure.
FramePtr converted(const AVFrame& source, AVPixelFormat format) {
    // Format and size must be set before av_frame_get_buffer, which works out the planes from
    // them. Source and target sizes are equal, so the scaler only changes the pixel format and
    // point sampling is enough.
    FramePtr out(av_frame_alloc());
    if (!out) return nullptr;
    out->format = format;
    out->width = source.width;
    out->height = source.height;
    if (av_frame_get_buffer(out.get(), 0) < 0) return nullptr;
    std::unique_ptr<SwsContext, SwsFree> sws(sws_getContext(source.width, source.height,
                                                            static_cast<AVPixelFormat>(source.format), source.width,
                                                            source.height, format, SWS_POINT, nullptr, nullptr, nullptr));
    if (!sws) return nullptr;
    // sws_scale returns the number of rows written; fewer than the full height would leave part of
    // the picture unset, so it counts as failure.
    if (sws_scale(sws.get(), source.data, source.linesize, 0, source.height, out->data, out->linesize) !=
        source.height) {
        return nullptr;
    }
    return out;
}

// Encodes a single frame into one packet. The frame must already be in a pixel format the encoder
// accepts. `qscale` matters only for MJPEG; PNG callers pass 0.
std::optional<Bytes> encode(const AVFrame& frame, AVCodecID codecID, int qscale) {
    const AVCodec* codec = avcodec_find_encoder(codecID);
    if (!codec) return std::nullopt;
    CodecContext context(avcodec_alloc_context3(codec));
    if (!context) return std::nullopt;
    context->width = frame.width;
    context->height = frame.height;
    context->pix_fmt = static_cast<AVPixelFormat>(frame.format);
    // An encoder needs a time base to open, even for one still picture.
    context->time_base = AVRational{1, 1};
    if (codecID == AV_CODEC_ID_MJPEG) {
        // Fixes the quantiser: with qmin equal to qmax, rate control has no room to choose
        // another. The value is also set on the frame below, in libav's lambda units.
        context->flags |= AV_CODEC_FLAG_QSCALE;
        context->global_quality = FF_QP2LAMBDA * qscale;
        context->qmin = context->qmax = qscale;
        context->color_range = AVCOL_RANGE_JPEG;
    }
    if (avcodec_open2(context.get(), codec, nullptr) < 0) return std::nullopt;
    // The clone shares the pixel buffers but has its own fields, so the timestamp and quality can
    // be set without touching the caller's const frame.
    FramePtr input(av_frame_clone(&frame));
    if (!input) return std::nullopt;
    input->pts = 0;
    if (codecID == AV_CODEC_ID_MJPEG) input->quality = FF_QP2LAMBDA * qscale;
    if (avcodec_send_frame(context.get(), input.get()) < 0) return std::nullopt;
    // The null frame marks the end of input, so an encoder that holds frames back still delivers
    // the packet.
    if (avcodec_send_frame(context.get(), nullptr) < 0) return std::nullopt;
    PacketPtr packet(av_packet_alloc());
    if (!packet || avcodec_receive_packet(context.get(), packet.get()) < 0) return std::nullopt;
    return Bytes(packet->data, packet->data + packet->size);
}

}  // namespace

struct ClipboardImage::Frame {
    FramePtr frame;
};

// The constructor, moves and destructor are defined here because unique_ptr needs the complete
// Frame type to delete it. A moved-from image holds no frame, so its size and encoders must not be
// used.
ClipboardImage::ClipboardImage(std::unique_ptr<Frame> frame) : frame_(std::move(frame)) {}
ClipboardImage::ClipboardImage(ClipboardImage&&) noexcept = default;
ClipboardImage& ClipboardImage::operator=(ClipboardImage&&) noexcept = default;
ClipboardImage::~ClipboardImage() = default;

int ClipboardImage::width() const { return frame_->frame->width; }
int ClipboardImage::height() const { return frame_->frame->height; }

// Maps 1.0 (best) to 2 and 0.0 to 31, clamping values outside that range. For 0.8: 0.2 * 29 = 5.8,
// rounded to 6, giving 8.
int ClipboardImage::jpegQuantiserScale(double compressionFactor) {
    const double clamped = std::clamp(compressionFactor, 0.0, 1.0);
    return 2 + static_cast<int>(std::lround((1.0 - clamped) * 29.0));
}

namespace {

// The caller must have checked that `at + bytes` lies within the data, and `bytes` may be at most
// 4. The bytes 0x01 0x02 give 258.
uint32_t bigEndian(ByteView data, size_t at, size_t bytes) {
    uint32_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value = (value << 8) | data[at + i];
    return value;
}

uint32_t tiffValue(ByteView data, size_t at, size_t bytes, bool littleEndian) {
    if (!littleEndian) return bigEndian(data, at, bytes);
    uint32_t value = 0;
    for (size_t i = bytes; i > 0; --i) value = (value << 8) | data[at + i - 1];
    return value;
}

std::optional<ClipboardImage::Dimensions> sized(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return std::nullopt;
    return ClipboardImage::Dimensions{width, height};
}

// The signature, then IHDR first: length 13, "IHDR", width, height.
std::optional<ClipboardImage::Dimensions> pngDimensions(ByteView data) {
    static constexpr uint8_t head[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    // 16 bytes of fixed head and 8 of width and height: anything under 24 bytes is refused before
    // the reads at 16 and 20.
    if (data.size() < sizeof head + 8 || std::memcmp(data.data(), head, sizeof head) != 0) return std::nullopt;
    return sized(bigEndian(data, 16, 4), bigEndian(data, 20, 4));
}

// The segments from the start of image up to the first frame header.
std::optional<ClipboardImage::Dimensions> jpegDimensions(ByteView data) {
    if (data.size() < 4 || data[0] != 0xFF || data[1] != 0xD8) return std::nullopt;
    size_t at = 2;
    while (at < data.size()) {
        if (data[at] != 0xFF) return std::nullopt;
        while (at < data.size() && data[at] == 0xFF) ++at;  // fill bytes
        if (at >= data.size()) return std::nullopt;
        const uint8_t marker = data[at++];
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no segment
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;            // end, or scan data before a frame
        if (at + 2 > data.size()) return std::nullopt;
        // The length counts its own two bytes but not the marker, so `at + length` is where the
        // next marker should start.
        const size_t length = bigEndian(data, at, 2);
        if (length < 2 || at + length > data.size()) return std::nullopt;
        // 0xC4, 0xC8 and 0xCC lie in the frame header range but are the Huffman table, a reserved
        // code and the arithmetic coding table.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // Length (2), precision (1), height (2) and width (2) make 7 bytes. Height comes first
            // in the segment, hence width at offset 5 and height at 3.
            if (length < 7) return std::nullopt;
            return sized(bigEndian(data, at + 5, 2), bigEndian(data, at + 3, 2));
        }
        at += length;
    }
    return std::nullopt;
}

// ImageWidth (256) and ImageLength (257) of the first directory.
std::optional<ClipboardImage::Dimensions> tiffDimensions(ByteView data) {
    if (data.size() < 8) return std::nullopt;
    bool little = false;
    if (data[0] == 'I' && data[1] == 'I') {
        little = true;
    } else if (data[0] != 'M' || data[1] != 'M') {
        return std::nullopt;
    }
    if (tiffValue(data, 2, 2, little) != 42) return std::nullopt;
    const size_t directory = tiffValue(data, 4, 4, little);
    // The first test keeps the subtraction from wrapping when the offset points past the end.
    if (directory > data.size() || data.size() - directory < 2) return std::nullopt;
    const size_t entries = tiffValue(data, directory, 2, little);
    uint32_t width = 0, height = 0;
    for (size_t i = 0; i < entries; ++i) {
        // An entry is 12 bytes: tag (2), type (2), count (4) and value (4). The count of entries
        // is 16 bits, so the loop is bounded, and a directory running past the data is refused as
        // a whole.
        const size_t entry = directory + 2 + i * 12;
        if (entry + 12 > data.size()) return std::nullopt;
        const uint32_t tag = tiffValue(data, entry, 2, little);
        const uint32_t type = tiffValue(data, entry + 2, 2, little);
        if (tag != 256 && tag != 257) continue;
        uint32_t value = 0;
        if (type == 3) {
            // A SHORT sits in the first two bytes of the value field in both byte orders, so
            // reading four would be wrong for big-endian files.
            value = tiffValue(data, entry + 8, 2, little);  // SHORT
        } else if (type == 4) {
            value = tiffValue(data, entry + 8, 4, little);  // LONG
        } else {
            return std::nullopt;
        }
        (tag == 256 ? width : height) = value;
    }
    // A missing tag leaves its value at 0, which `sized` refuses.
    return sized(width, height);
}

bool isJPEGFrameHeader(uint8_t marker) {
    // SOF0 to SOF15 (not DHT, JPG or DAC) and the JPEG-LS frame header.
    return (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) || marker == 0xF7;
}

}  // namespace

// Finds where the first picture ends, so bytes after it can be left out. FF D8 FF D9 followed by
// 100 other bytes gives 4. When there is no start marker, no end marker or a segment length that
// does not fit, the whole size is returned.
size_t ClipboardImage::jpegLength(ByteView data) {
    const size_t size = data.size();
    if (size < 2 || data[0] != 0xFF || data[1] != 0xD8) return size;
    size_t at = 2;
    for (;;) {
        // The next marker: 0xFF (any number of them) and a code byte. Bytes
        // that are none (a scan's data with its 0xFF 0x00 data bytes, or
        // anything between two segments) are passed over, as decoders do.
        while (at + 1 < size && (data[at] != 0xFF || data[at + 1] == 0xFF || data[at + 1] == 0x00)) ++at;
        if (at + 1 >= size) return size;
        const uint8_t marker = data[at + 1];
        at += 2;
        if (marker == 0xD9) return at;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // restarts and the like: no segment
        if (size - at < 2) return size;
        const size_t length = bigEndian(data, at, 2);
        if (length < 2 || length > size - at) return size;
        at += length;  // a start of scan is followed by its data
    }
}

// Returns a view into `data`, not a copy, so the caller's bytes must outlive it.
ByteView ClipboardImage::pictureBytes(ByteView data, Format format) {
    return format == Format::jpeg ? data.first(jpegLength(data)) : data;
}

// Copies the signature, the critical chunks and tRNS, and drops the other ancillary chunks, such
// as text and colour profiles, and whatever follows IEND. An IHDR of length 13 takes 12 + 13 = 25
// bytes, from 8 to 33. The signature is not compared here; in decode, pngDimensions does that on
// the result.
Bytes ClipboardImage::pngPixelChunks(ByteView data) {
    static constexpr size_t signature = 8;
    static constexpr size_t framing = 12;  // length, type and CRC
    const size_t size = data.size();
    size_t at = std::min(signature, size);
    Bytes out(data.begin(), data.begin() + static_cast<ptrdiff_t>(at));
    while (size - at >= framing) {
        const size_t length = bigEndian(data, at, 4);
        // `at` never passes `size` and the loop has ensured room for the framing, so neither
        // subtraction wraps.
        if (length > size - at - framing) break;
        const uint8_t* type = data.data() + at + 4;
        const size_t end = at + framing + length;
        // Bit 5 of the first letter (lower case) marks an ancillary chunk.
        const bool critical = (type[0] & 0x20) == 0;
        // tRNS is marked ancillary but holds transparency, so dropping it would change the pixels.
        if (critical || std::memcmp(type, "tRNS", 4) == 0) {
            out.insert(out.end(), data.begin() + static_cast<ptrdiff_t>(at),
                       data.begin() + static_cast<ptrdiff_t>(end));
        }
        at = end;
        if (std::memcmp(type, "IEND", 4) == 0) return out;
    }
    // Reached when no IEND was found or a chunk is cut short: the rest is kept as it stands, for
    // the decoder to judge.
    out.insert(out.end(), data.begin() + static_cast<ptrdiff_t>(at), data.end());
    return out;
}

ClipboardImage::JPEGPasses ClipboardImage::jpegPasses(ByteView whole) {
    const ByteView data = whole.first(jpegLength(whole));
    // Decoders find a marker as 0xFF (any number of them) and a code byte,
    // searching from where the segment before ended. Only the application
    // and comment segments are taken by their length here: every other
    // segment is searched through, since a decoder that reads less of it
    // than its length says goes on searching inside it. The search goes on
    // from the segment's last byte, where a decoder that stops one short
    // resumes.
    JPEGPasses passes;
    const size_t size = data.size();
    size_t at = 0;
    while (at + 1 < size) {
        if (data[at] != 0xFF || data[at + 1] == 0xFF || data[at + 1] == 0x00) {
            ++at;
            continue;
        }
        const uint8_t marker = data[at + 1];
        at += 2;
        if (isJPEGFrameHeader(marker)) {
            ++passes.frames;
        } else if (marker == 0xDA) {
            ++passes.scans;
            // The scan's data runs to the first marker that is not a restart;
            // 0xFF 0x00 is a data byte.
            while (at + 1 < size) {
                if (data[at] == 0xFF) {
                    size_t code = at + 1;
                    while (code < size && data[code] == 0xFF) ++code;
                    if (code >= size) break;
                    if (data[code] != 0x00 && (data[code] < 0xD0 || data[code] > 0xD7)) {
                        // Stops on the last 0xFF before the code, so the outer loop reads this
                        // marker and counts it if it is a frame or scan.
                        at = code - 1;
                        break;
                    }
                    at = code + 1;
                } else {
                    ++at;
                }
            }
        } else if ((marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE) {
            if (at + 2 <= size) {
                const size_t length = bigEndian(data, at, 2);
                // `at` is on the length field, so a length of 16 moves it 15 on, to the segment's
                // last byte. A length that does not fit moves nothing, and the search goes on
                // inside the segment.
                if (length >= 2 && at + length <= size) at += length - 1;
            }
        }
    }
    return passes;
}

std::optional<ClipboardImage::Dimensions> ClipboardImage::dimensions(ByteView data, Format format) {
    switch (format) {
        case Format::png: return pngDimensions(data);
        case Format::jpeg: return jpegDimensions(data);
        case Format::tiff: return tiffDimensions(data);
    }
    return std::nullopt;
}

// Gives the first picture in the data, or nothing on any failure. The order matters: trimming
// first, so that the checks and the decoder see the same bytes, then the limits, then the decoder.
std::optional<ClipboardImage> ClipboardImage::decode(ByteView data, Format format) {
    data = pictureBytes(data, format);
    Bytes pixelChunks;
    if (format == Format::png) {
        // `data` becomes a view of `pixelChunks`, which is why that buffer is declared outside
        // this block and must live until the packet is filled.
        pixelChunks = pngPixelChunks(data);
        data = pixelChunks;
    }
    // The packet size is an int and libav adds padding after it, so the sum must stay within
    // INT32_MAX.
    if (data.empty() || data.size() > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
        return std::nullopt;
    }
    const auto declared = dimensions(data, format);
    if (!declared || declared->pixels() > maximumPixels) return std::nullopt;
    // The pixel limit does not bound the work here: each scan of a progressive JPEG can cover the
    // whole picture again, so a small file can ask for many passes.
    if (format == Format::jpeg) {
        const JPEGPasses passes = jpegPasses(data);
        if (passes.frames > maximumJPEGFrames || passes.scans > maximumJPEGScans) return std::nullopt;
    }
    const AVCodec* codec = avcodec_find_decoder(decoderID(format));
    if (!codec) return std::nullopt;
    CodecContext context(avcodec_alloc_context3(codec));
    if (!context) return std::nullopt;
    context->thread_count = 1;
    // Whatever else the data holds (another frame header, a sub-image), the
    // decoder makes no picture above the limit either.
    context->max_pixels = maximumPixels;
    if (avcodec_open2(context.get(), codec, nullptr) < 0) return std::nullopt;
    PacketPtr packet(av_packet_alloc());
    // av_new_packet adds the zeroed padding that decoders may read past the end, which the
    // caller's buffer does not promise.
    if (!packet || av_new_packet(packet.get(), static_cast<int>(data.size())) < 0) return std::nullopt;
    std::memcpy(packet->data, data.data(), data.size());
    if (avcodec_send_packet(context.get(), packet.get()) < 0) return std::nullopt;
    // Ends the input so that a decoder holding its frame back releases it. The result is not
    // needed, as receiving the frame shows whether decoding worked.
    avcodec_send_packet(context.get(), nullptr);
    FramePtr frame(av_frame_alloc());
    if (!frame || avcodec_receive_frame(context.get(), frame.get()) < 0) return std::nullopt;
    if (frame->width <= 0 || frame->height <= 0) return std::nullopt;
    return ClipboardImage(std::make_unique<Frame>(Frame{std::move(frame)}));
}

namespace {

// The frame the PNG encoder reads: RGBA when the picture has alpha, else RGB.
AVPixelFormat pngFormat(const AVFrame& source) {
    // Decided by the pixel format, not the pixels: a fully opaque RGBA picture still becomes RGBA.
    // Both targets have 8 bits per channel, so deeper pictures are reduced.
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(source.format));
    const bool alpha = descriptor && (descriptor->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
    return alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
}

// Owns a zlib stream with the largest window (15, for 32 KiB). `open` tells whether initialisation
// worked, so only a started stream is ended. Copying is barred because zlib's state points back to
// its stream.
struct Deflater {
    z_stream stream{};
    bool open = false;
    Deflater() { open = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
    ~Deflater() {
        if (open) deflateEnd(&stream);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
};

}  // namespace

std::optional<Bytes> ClipboardImage::png() const {
    const AVFrame& source = *frame_->frame;
    const AVPixelFormat target = pngFormat(source);
    if (source.format == target) return encode(source, AV_CODEC_ID_PNG, 0);
    const FramePtr rgb = converted(source, target);
    if (!rgb) return std::nullopt;
    return encode(*rgb, AV_CODEC_ID_PNG, 0);
}

// Predicts the size of png() without running the encoder: sample rows are deflated and the result
// is scaled to the full height. It counts only the deflated data, not PNG chunk framing, so it is
// an estimate and not a bound.
std::optional<size_t> ClipboardImage::estimatedPNGBytes() const {
    const AVFrame& source = *frame_->frame;
    const AVPixelFormat target = pngFormat(source);
    FramePtr rgb;
    if (source.format != target) {
        rgb = converted(source, target);
        if (!rgb) return std::nullopt;
    }
    const AVFrame& frame = rgb ? *rgb : source;
    const int height = frame.height;
    const size_t rowBytes = static_cast<size_t>(frame.width) * (target == AV_PIX_FMT_RGBA ? 4 : 3);

    // Bands of whole rows spread evenly down the picture, each row with the
    // encoder's filter byte (none), deflated at the encoder's level. Deflate
    // only looks 32 KiB back, under three rows of a wide picture, so a band
    // compresses as it would inside the whole image.
    int bands = std::min(estimateBands, std::max(1, height / estimateBandRows));
    int rowsPerBand = std::min(estimateBandRows, height);
    // Bands that would cover the picture or overlap are replaced by one band over all rows, so no
    // row is counted twice.
    if (static_cast<int64_t>(bands) * rowsPerBand >= height) {
        bands = 1;
        rowsPerBand = height;
    }
    Deflater deflater;
    if (!deflater.open) return std::nullopt;
    Bytes row(rowBytes + 1, 0);
    Bytes out(deflateBound(&deflater.stream, static_cast<uLong>(row.size())) + 64);
    size_t compressed = 0;
    int sampled = 0;
    for (int band = 0; band < bands; ++band) {
        // The first band starts at row 0 and the last ends on the bottom row. With 5 bands of 20
        // rows in 1000, the starts are 0, 245, 490, 735 and 980. A single band starts at 0, and
        // the 64-bit product avoids overflow.
        const int first = static_cast<int>(static_cast<int64_t>(band) * (height - rowsPerBand) / std::max(1, bands - 1));
        for (int y = first; y < first + rowsPerBand; ++y, ++sampled) {
            // Byte 0 of `row` stays 0, the filter byte. Rows are stepped by linesize, which may
            // exceed rowBytes because of padding.
            std::memcpy(row.data() + 1, frame.data[0] + static_cast<ptrdiff_t>(y) * frame.linesize[0], rowBytes);
            deflater.stream.next_in = row.data();
            deflater.stream.avail_in = static_cast<uInt>(row.size());
            const bool last = band == bands - 1 && y == first + rowsPerBand - 1;
            // A full output buffer may mean more is pending, so deflate is called again until
            // space is left over. zlib holds data back between rows; Z_FINISH on the last row
            // brings it all out and into the count.
            do {
                deflater.stream.next_out = out.data();
                deflater.stream.avail_out = static_cast<uInt>(out.size());
                if (deflate(&deflater.stream, last ? Z_FINISH : Z_NO_FLUSH) == Z_STREAM_ERROR) return std::nullopt;
                compressed += out.size() - deflater.stream.avail_out;
            } while (deflater.stream.avail_out == 0 || (last && deflater.stream.avail_in > 0));
        }
    }
    if (sampled == 0) return std::nullopt;
    // 30,000 bytes from 100 sampled rows of 1000 give 300,000.
    return static_cast<size_t>(static_cast<double>(compressed) * height / sampled);
}

std::optional<Bytes> ClipboardImage::jpeg(double compressionFactor) const {
    // This format has full-range values, matching the range set in encode, and stores colour at
    // half resolution both ways. It has no alpha plane, so transparency is lost.
    const FramePtr yuv = converted(*frame_->frame, AV_PIX_FMT_YUVJ420P);
    if (!yuv) return std::nullopt;
    return encode(*yuv, AV_CODEC_ID_MJPEG, jpegQuantiserScale(compressionFactor));
}

}  // namespace tavelo
