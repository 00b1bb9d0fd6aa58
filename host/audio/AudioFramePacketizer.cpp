/*
 * Derives packet times from a base timestamp plus a count of samples, not from the capture clock
 * of each chunk. noteInput must see a chunk before its packets are stamped, because it sets or
 * moves the base that stampNextPacket reads.
 */
#include "host/audio/AudioFramePacketizer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tavelo {

AudioFramePacketizer AudioFramePacketizer::starting(double sampleRate, uint32_t generation) {
    AudioFramePacketizer p;
    p.sampleRate = sampleRate;
    p.generation = generation;
    return p;
}

AudioFramePacketizer::InputVerdict AudioFramePacketizer::noteInput(int64_t frames, uint64_t timestampMicros) {
    if (!baseTimestampMicros) {
        baseTimestampMicros = timestampMicros;
        framesFedSinceBase = frames;
        packetsSinceBase = 0;
        return Continuous{};
    }
    // Rounding the total since the base, not each chunk, keeps rounding errors from adding up.
    const auto expected = static_cast<int64_t>(*baseTimestampMicros) +
                          static_cast<int64_t>(std::round(static_cast<double>(framesFedSinceBase) * 1e6 / sampleRate));
    const int64_t drift = static_cast<int64_t>(timestampMicros) - expected;
    if (std::llabs(drift) < continuityToleranceMicros) {
        framesFedSinceBase += frames;
        return Continuous{};
    }
    // At 48 kHz a frame is 21333 µs: a drift of 1999 is ignored, 5000 shifts the base and 21333
    // restarts the timeline.
    const auto frameDuration = static_cast<int64_t>(std::round(samplesPerFrame * 1e6 / sampleRate));
    if (std::llabs(drift) >= frameDuration) {
        baseTimestampMicros = timestampMicros;
        framesFedSinceBase = frames;
        packetsSinceBase = 0;
        return Discontinuity{drift};
    }
    // Both counts go on, so later stamps move by exactly the drift.
    baseTimestampMicros = static_cast<uint64_t>(std::max<int64_t>(static_cast<int64_t>(*baseTimestampMicros) + drift, 0));
    framesFedSinceBase += frames;
    return Shifted{drift};
}

AudioFramePacketizer::Stamp AudioFramePacketizer::stampNextPacket() {
    // std::round rounds halves away from zero.
    const auto offset = static_cast<uint64_t>(
        std::round(static_cast<double>(packetsSinceBase) * samplesPerFrame * 1e6 / sampleRate));
    const Stamp stamp{nextSeq, baseTimestampMicros.value_or(0) + offset};
    ++packetsSinceBase;
    ++nextSeq;  // wraps
    return stamp;
}

}  // namespace tavelo
