/*
 * Codes the audio records: the stream's format, the deck's on/off and volume control, and the
 * encoded packets. Format and packets are tied together by the generation number that both carry.
 * Sizes are checked before the bytes are taken from the reader, and encodePayload writes the
 * fields without checking them.
 */
#include "core/wire/AudioMessages.h"

#include <algorithm>

namespace tavelo {

std::optional<AudioCodec> audioCodecFromRaw(uint8_t raw) {
    // Only listed codecs are accepted, so a new enumerator also needs a case here before
    // AudioFormat::decode lets it through.
    if (raw == static_cast<uint8_t>(AudioCodec::aacLC)) return AudioCodec::aacLC;
    return std::nullopt;
}

void AudioFormat::encodePayload(ByteWriter& w) const {
    w.putU8(static_cast<uint8_t>(codec));
    w.putU32(sampleRate);
    w.putU8(channels);
    w.putU16(samplesPerFrame);
    w.putVarData16(codecConfig);
    w.putU32(generation);
}

AudioFormat AudioFormat::decode(ByteReader& r) {
    AudioFormat f;
    auto codec = audioCodecFromRaw(r.getU8());
    if (!codec) throw WireError::invalidValue("AudioCodec");
    f.codec = *codec;
    f.sampleRate = r.getU32();
    f.channels = r.getU8();
    f.samplesPerFrame = r.getU16();
    const uint16_t configLength = r.getU16();
    // Bounds the length before the bytes are fetched, which is why the length is read by itself.
    if (configLength > maximumCodecConfigBytes) throw WireError::invalidValue("audio codec config too large");
    f.codecConfig = r.getBytes(configLength);
    f.generation = r.getU32();
    // The values are judged only once the whole record has been read, so a short
    // payload reports truncation first.
    if (f.sampleRate < minimumSampleRate || f.sampleRate > maximumSampleRate || f.channels < 1 ||
        f.channels > maximumChannels || f.samplesPerFrame == 0)
        throw WireError::invalidValue("audio format");
    return f;
}

AudioStreamControl::AudioStreamControl(bool enabledValue, uint8_t volumeValue)
    : enabled(enabledValue), volume(std::min(volumeValue, maximumVolume)) {}

void AudioStreamControl::encodePayload(ByteWriter& w) const {
    w.putBool(enabled);
    w.putU8(volume);
}

AudioStreamControl AudioStreamControl::decode(ByteReader& r) {
    const bool enabled = r.getBool();
    const uint8_t volume = r.getU8();
    return AudioStreamControl(enabled, volume);
}

void AudioFrame::encodePayload(ByteWriter& w) const {
    w.putU32(generation);
    w.putU32(seq);
    w.putU64(timestampMicros);
    // Has no length field, so it must stay the last field written.
    w.putData(payload);
}

AudioFrame AudioFrame::decode(ByteReader& r) {
    AudioFrame f;
    f.generation = r.getU32();
    f.seq = r.getU32();
    f.timestampMicros = r.getU64();
    // Whatever is left is the payload, so the limit is applied to the remaining bytes before they
    // are taken.
    if (r.remaining() > maximumPayloadBytes) throw WireError::invalidValue("audio frame too large");
    f.payload = r.getRemaining();
    return f;
}

}  // namespace tavelo
