// Feeds arbitrary microphone payloads to the decoder: the first byte picks the
// stream (AAC-ELD at 48 kHz, or PCM at several rates and channel counts), the rest
// is split into frames at 0xFF 0xFE markers. Decoding must never fail, every
// result must be finite, and PCM must produce exactly the expected count at 48 kHz.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "host/audio/MicAudioDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavelo;
    if (size < 1) return 0;
    MicFormat format;
    format.generation = 1;
    switch (data[0] % 4) {
    case 0:
        format.codec = MicCodec::aacELD;
        format.sampleRate = 48'000;
        format.channels = 1;
        format.samplesPerFrame = 512;
        format.codecConfig = {0xF8, 0xE6, 0x20, 0x00};
        break;
    case 1:
        format.codec = MicCodec::aacELD;
        format.sampleRate = 48'000;
        format.channels = 1;
        format.samplesPerFrame = 480;  // no config: described by the format
        break;
    case 2:
        format.codec = MicCodec::pcmS16LE;
        format.sampleRate = 48'000;
        format.channels = static_cast<uint8_t>(1 + (data[0] >> 2) % 8);
        format.samplesPerFrame = 480;
        break;
    default:
        format.codec = MicCodec::pcmS16LE;
        format.sampleRate = 8'000 + 1'000u * (data[0] >> 2);
        format.channels = 2;
        format.samplesPerFrame = 160;
        break;
    }
    MicAudioDecoder decoder(format);
    const uint8_t* begin = data + 1;
    const uint8_t* end = data + size;
    while (begin <= end) {
        const uint8_t marker[] = {0xFF, 0xFE};
        const uint8_t* cut = std::search(begin, end, std::begin(marker), std::end(marker));
        const ByteView frame(begin, static_cast<size_t>(cut - begin));
        const auto samples = decoder.decode(frame);
        if (samples) {
            for (float v : *samples)
                if (!std::isfinite(v)) std::abort();
            if (format.codec == MicCodec::pcmS16LE && format.sampleRate == 48'000 &&
                samples->size() != frame.size() / (2u * format.channels))
                std::abort();
        }
        if (cut == end) break;
        begin = cut + 2;
    }
    return 0;
}
