#pragma once

#include <cstdint>
#include <optional>

#include "base/coding/ByteCoding.h"
#include "core/wire/WireProtocol.h"

namespace tavelo {

// The codec of the host's system-audio stream.
enum class AudioCodec : uint8_t {
    aacLC = 1,  // MPEG-4 AAC Low Complexity
};

std::optional<AudioCodec> audioCodecFromRaw(uint8_t raw);

// Host to deck: describes the encoded audio stream. Every AudioFrame names the
// generation of the format it was encoded with.
struct AudioFormat {
    TAVELO_WIRE_RECORD(audioFormat);
    static constexpr int64_t maximumCodecConfigBytes = 256;
    static constexpr uint32_t minimumSampleRate = 8'000;
    static constexpr uint32_t maximumSampleRate = 192'000;
    static constexpr uint8_t maximumChannels = 8;

    AudioCodec codec = AudioCodec::aacLC;
    uint32_t sampleRate = 0;       // samples per second per channel
    uint8_t channels = 0;
    uint16_t samplesPerFrame = 0;  // samples per channel in one AudioFrame
    Bytes codecConfig;             // for AAC-LC the MPEG-4 AudioSpecificConfig
    uint32_t generation = 0;

    void encodePayload(ByteWriter& w) const;
    static AudioFormat decode(ByteReader& r);
    bool operator==(const AudioFormat&) const = default;
};

// Deck to host: switches the system-audio stream on or off and sets its volume.
struct AudioStreamControl {
    TAVELO_WIRE_RECORD(audioStreamControl);
    static constexpr uint8_t maximumVolume = 100;

    bool enabled = false;
    uint8_t volume = 0;  // 0 ... maximumVolume

    AudioStreamControl() = default;
    // Stores the volume clamped to maximumVolume.
    AudioStreamControl(bool enabled, uint8_t volume);

    void encodePayload(ByteWriter& w) const;
    static AudioStreamControl decode(ByteReader& r);
    bool operator==(const AudioStreamControl&) const = default;
};

// Host to deck: one encoded audio packet. The payload runs to the end of the
// record, without a length field.
struct AudioFrame {
    TAVELO_WIRE_RECORD(audioFrame);
    static constexpr int64_t maximumPayloadBytes = 32'768;

    uint32_t generation = 0;
    uint32_t seq = 0;
    uint64_t timestampMicros = 0;  // presentation time of the packet's first sample
    Bytes payload;

    void encodePayload(ByteWriter& w) const;
    static AudioFrame decode(ByteReader& r);
    bool operator==(const AudioFrame&) const = default;
};

}  // namespace tavelo
