/*
 * Builds PCM stream descriptions and tone frames for the microphone tests, and hands encoded
 * messages straight to a receiver without a network connection.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "base/coding/ByteCoding.h"
#include "core/wire/Framing.h"
#include "core/wire/MicrophoneMessages.h"
#include "host/audio/HostMicReceiver.h"

namespace tavelo::test {

// A 48 kHz (or `rate`) mono PCM stream description of `generation`.
inline MicFormat pcmFormat(uint32_t generation, uint32_t rate = 48'000, uint16_t samplesPerFrame = 480) {
    MicFormat format;
    format.generation = generation;
    format.codec = MicCodec::pcmS16LE;
    format.sampleRate = rate;
    format.channels = 1;
    format.samplesPerFrame = samplesPerFrame;
    return format;
}

// One frame of a PCM tone: `count` samples from sample `first`.
inline MicFrame pcmFrame(uint32_t generation, uint32_t seq, int count = 480, double frequency = 440,
                         double rate = 48'000, int64_t first = 0, double amplitude = 0.25) {
    MicFrame frame;
    frame.generation = generation;
    frame.seq = seq;
    ByteWriter w;
    for (int i = 0; i < count; ++i) {
        // Time runs from `first`, not from the frame start, so consecutive frames join without a
        // jump in phase: at 48 kHz, `first` = 480 begins at 0.01 s.
        const double t = static_cast<double>(first + i) / rate;
        const auto v = static_cast<int16_t>(std::lround(amplitude * 32767 * std::sin(2 * std::numbers::pi * frequency * t)));
        // The unsigned copy keeps the bit pattern of negative samples, so the low byte and then
        // the high byte can be written as pcmS16LE requires.
        const auto u = static_cast<uint16_t>(v);
        w.putU8(static_cast<uint8_t>(u & 0xFF));
        w.putU8(static_cast<uint8_t>(u >> 8));
    }
    frame.payload = w.take();
    return frame;
}

template <typename M>
void routeTo(HostMicReceiver& receiver, const M& message, uint64_t session) {
    ByteWriter w;
    message.encodePayload(w);
    // The header comes from the message type's own constants, so it always matches the payload
    // encoded above.
    receiver.route(FrameHeader{M::channel, M::messageType, 0}, w.data(), session);
}

}  // namespace tavelo::test
