#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/coding/ByteCoding.h"

namespace tavelo {

// The MPEG-4 AudioSpecificConfig of an AAC-LC stream as the deck receives it in
// AudioFormat: object type 2, a sampling-frequency index, a channel
// configuration, 1,024-sample frames and no extensions. Always two bytes; a
// longer configuration from the encoder is reduced to these two.
struct AudioSpecificConfig {
    // MPEG-4 Audio sampling-frequency table, indices 0-12 (96 kHz down to 7.35 kHz).
    static constexpr std::array<uint32_t, 13> sampleRates{96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                          22050, 16000, 12000, 11025, 8000,  7350};
    // Channel configurations 1-6 name 1-6 channels; 7 means eight channels
    // (7.1), which the two bytes could not describe truthfully, so it is refused.
    static constexpr uint8_t maximumChannels = 6;

    uint32_t sampleRate = 0;
    uint8_t channels = 0;

    // Nothing when the rate is not in the table or the channel count is not 1...6.
    static std::optional<AudioSpecificConfig> make(uint32_t sampleRate, uint8_t channels);
    // Reads the first two bytes: object type 2, index 0...12, channels 1...6.
    static std::optional<AudioSpecificConfig> parse(ByteView bytes);
    // Walks the MPEG-4 elementary-stream descriptors of an encoder's magic cookie
    // (an esds body) to its decoder-specific info. A cookie without one, or whose
    // lengths run past its end, is read as an AudioSpecificConfig itself.
    static std::optional<AudioSpecificConfig> extractFromMagicCookie(ByteView cookie);

    static std::optional<uint8_t> frequencyIndex(uint32_t sampleRate);

    std::array<uint8_t, 2> bytes() const;

    bool operator==(const AudioSpecificConfig&) const = default;
};

}  // namespace tavelo
