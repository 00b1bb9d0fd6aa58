/*
 * Converts between a sample rate with a channel count and the two-byte AAC-LC configuration, and
 * finds that configuration inside an encoder's magic cookie. The cookie path descends recursively
 * through nested descriptors until a tag 5 body, which goes to parse. parse unpacks the bit fields
 * and hands them to make, so both routes accept the same rates and channel counts. Nothing is kept
 * between calls.
 */
#include "host/audio/AudioSpecificConfig.h"

#include <algorithm>

namespace tavelo {

namespace {

constexpr uint8_t aacLowComplexity = 2;

// A descriptor length: up to four 7-bit groups, the high bit saying "more".
// Nothing when the enclosing descriptor (ending at `end`) ends inside it.
std::optional<size_t> readDescriptorLength(ByteView data, size_t& offset, size_t end) {
    // Bytes 0x81 0x05 give (1 << 7) | 5 = 133. A fourth byte ends the length even with its high
    // bit set, so the value stays within 28 bits.
    size_t length = 0;
    for (int i = 0; i < 4; ++i) {
        if (offset >= end) return std::nullopt;
        const uint8_t b = data[offset++];
        length = (length << 7) | (b & 0x7F);
        if ((b & 0x80) == 0) break;
    }
    return length;
}

// Walks the descriptors in [offset, end). `found` is set by a tag 5; the result
// is false when a length runs past the end.
bool walkDescriptors(ByteView data, size_t offset, size_t end, std::optional<AudioSpecificConfig>& found,
                     bool& sawTag5) {
    while (offset < end) {
        const uint8_t tag = data[offset++];
        const auto length = readDescriptorLength(data, offset, end);
        // Comparing with the bytes left, rather than adding first, keeps bodyEnd within end and
        // free of overflow.
        if (!length || *length > end - offset) return false;
        const size_t bodyEnd = offset + *length;
        switch (tag) {
        case 3: {  // ES descriptor: ES_ID, flags, optional fields, then nested descriptors
            size_t p = offset + 3;
            if (p > bodyEnd) return false;
            const uint8_t flags = data[offset + 2];
            if (flags & 0x80) p += 2;
            if (flags & 0x40) {
                if (p >= bodyEnd) return false;
                // The byte at p counts the optional bytes after it, so both are skipped.
                p += 1 + data[p];
            }
            if (flags & 0x20) p += 2;
            if (p > bodyEnd) return false;
            if (!walkDescriptors(data, p, bodyEnd, found, sawTag5)) return false;
            break;
        }
        case 4:  // decoder configuration: 13 fixed bytes, then nested descriptors
            if (offset + 13 > bodyEnd) return false;
            if (!walkDescriptors(data, offset + 13, bodyEnd, found, sawTag5)) return false;
            break;
        case 5:
            // Set before parsing, so a tag 5 with an unusable body still ends the walk, with found
            // empty.
            sawTag5 = true;
            found = AudioSpecificConfig::parse(data.subspan(offset, *length));
            return true;
        default:
            break;
        }
        if (sawTag5) return true;
        offset = bodyEnd;
    }
    return true;
}

}  // namespace

std::optional<uint8_t> AudioSpecificConfig::frequencyIndex(uint32_t sampleRate) {
    const auto it = std::find(sampleRates.begin(), sampleRates.end(), sampleRate);
    if (it == sampleRates.end()) return std::nullopt;
    return static_cast<uint8_t>(it - sampleRates.begin());
}

std::optional<AudioSpecificConfig> AudioSpecificConfig::make(uint32_t sampleRate, uint8_t channels) {
    if (!frequencyIndex(sampleRate) || channels < 1 || channels > maximumChannels) return std::nullopt;
    return AudioSpecificConfig{sampleRate, channels};
}

std::optional<AudioSpecificConfig> AudioSpecificConfig::parse(ByteView bytes) {
    if (bytes.size() < 2) return std::nullopt;
    const uint8_t objectType = bytes[0] >> 3;
    // The four-bit index straddles the bytes: 0x11 0x90 gives (1 << 1) | 1 = 3, so 48000 Hz, with
    // 2 channels.
    const uint8_t index = static_cast<uint8_t>(((bytes[0] & 0x07) << 1) | (bytes[1] >> 7));
    const uint8_t channels = (bytes[1] >> 3) & 0x0F;
    if (objectType != aacLowComplexity || index >= sampleRates.size()) return std::nullopt;
    return make(sampleRates[index], channels);
}

std::optional<AudioSpecificConfig> AudioSpecificConfig::extractFromMagicCookie(ByteView cookie) {
    std::optional<AudioSpecificConfig> found;
    bool sawTag5 = false;
    const bool complete = walkDescriptors(cookie, 0, cookie.size(), found, sawTag5);
    // A tag 5 that parse refused returns nothing here; the raw cookie is not tried in its place.
    if (complete && sawTag5) return found;
    return parse(cookie);
}

std::array<uint8_t, 2> AudioSpecificConfig::bytes() const {
    // A rate outside the table is written as index 15, which parse refuses.
    const uint8_t index = frequencyIndex(sampleRate).value_or(15);
    return {static_cast<uint8_t>((aacLowComplexity << 3) | (index >> 1)),
            static_cast<uint8_t>(((index & 1) << 7) | (channels << 3))};
}

}  // namespace tavelo
