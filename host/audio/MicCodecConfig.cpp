/*
 * Reads and writes the nested tag-and-size records that wrap a decoder configuration. Reading
 * descends from tag 3 through 4 to 5, limiting each search to the enclosing body; writing builds
 * the same nesting from the innermost record outwards, because a size precedes its body.
 */
#include "host/audio/MicCodecConfig.h"

namespace tavelo::MicCodecConfig {

namespace {

struct Descriptor {
    size_t body = 0;
    size_t length = 0;
};

// The descriptor with `tag` at `offset`: tag byte, a size of 1 to 4 bytes of 7
// bits each (top bit = another byte follows), a body inside the data.
std::optional<Descriptor> descriptor(ByteView data, size_t offset, uint8_t tag) {
    if (offset >= data.size() || data[offset] != tag) return std::nullopt;
    size_t p = offset + 1;
    size_t length = 0;
    for (int i = 0;; ++i) {
        if (i == 4 || p >= data.size()) return std::nullopt;
        const uint8_t b = data[p++];
        // Bytes 81 00 give (1 << 7) | 0 = 128.
        length = (length << 7) | (b & 0x7F);
        if ((b & 0x80) == 0) break;
    }
    // `p` is at most the data size here, so subtracting cannot wrap, whereas adding a large length
    // to it might.
    if (length > data.size() - p) return std::nullopt;
    return Descriptor{p, length};
}

// Two bytes of body get the size 80 80 80 02. Four groups of seven bits hold sizes below 2^28,
// which `body` must respect.
void putDescriptor(Bytes& out, uint8_t tag, const Bytes& body) {
    const auto n = static_cast<uint32_t>(body.size());
    out.push_back(tag);
    out.push_back(static_cast<uint8_t>(0x80 | ((n >> 21) & 0x7F)));
    out.push_back(static_cast<uint8_t>(0x80 | ((n >> 14) & 0x7F)));
    out.push_back(static_cast<uint8_t>(0x80 | ((n >> 7) & 0x7F)));
    out.push_back(static_cast<uint8_t>(n & 0x7F));
    out.insert(out.end(), body.begin(), body.end());
}

}  // namespace

std::optional<Bytes> audioSpecificConfig(ByteView esds) {
    const auto es = descriptor(esds, 0, 3);
    if (!es) return std::nullopt;
    const size_t end = es->body + es->length;
    size_t p = es->body + 2;  // ES_ID
    if (p >= end) return std::nullopt;
    const uint8_t flags = esds[p++];
    if (flags & 0x80) p += 2;  // depends-on ES_ID
    if (flags & 0x40) {        // URL
        if (p >= end) return std::nullopt;
        // Skips the length byte and the text it counts. `p` may now lie past the end, so it is
        // checked again before use.
        p += 1 + esds[p];
    }
    if (flags & 0x20) p += 2;  // OCR ES_ID
    if (p >= end) return std::nullopt;
    const auto config = descriptor(esds.first(end), p, 4);
    if (!config || config->length < 13) return std::nullopt;
    const size_t configEnd = config->body + config->length;
    // The 13 fixed bytes skipped here are the ones esds() writes first into its decoder
    // configuration.
    const auto info = descriptor(esds.first(configEnd), config->body + 13, 5);
    if (!info || info->length == 0) return std::nullopt;
    return Bytes(esds.begin() + static_cast<std::ptrdiff_t>(info->body),
                 esds.begin() + static_cast<std::ptrdiff_t>(info->body + info->length));
}

Bytes esds(ByteView asc) {
    Bytes decoderConfig{0x40, 0x14, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    putDescriptor(decoderConfig, 5, Bytes(asc.begin(), asc.end()));
    Bytes es{0x00, 0x00, 0x00};
    putDescriptor(es, 4, decoderConfig);
    putDescriptor(es, 6, Bytes{0x02});
    Bytes out;
    putDescriptor(out, 3, es);
    return out;
}

}  // namespace tavelo::MicCodecConfig
