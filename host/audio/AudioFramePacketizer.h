#pragma once

#include <cstdint>
#include <optional>
#include <variant>

namespace tavelo {

// Stamps the encoder's packets with a generation, a sequence number and a
// presentation time, and judges whether each captured chunk continues the
// timeline. All times are microseconds.
struct AudioFramePacketizer {
    // Drift below this keeps the timeline as it is.
    static constexpr int64_t continuityToleranceMicros = 2'000;

    struct Continuous {
        bool operator==(const Continuous&) const = default;
    };
    // The chunk was off by less than a frame: the base moves by the drift.
    struct Shifted {
        int64_t driftMicros = 0;
        bool operator==(const Shifted&) const = default;
    };
    // The chunk was off by a frame or more: the timeline starts again.
    struct Discontinuity {
        int64_t driftMicros = 0;
        bool operator==(const Discontinuity&) const = default;
    };
    using InputVerdict = std::variant<Continuous, Shifted, Discontinuity>;

    struct Stamp {
        uint32_t seq = 0;
        uint64_t timestampMicros = 0;
    };

    double sampleRate = 48'000;
    int samplesPerFrame = 1'024;
    uint32_t generation = 0;
    uint32_t nextSeq = 0;
    std::optional<uint64_t> baseTimestampMicros;
    int64_t framesFedSinceBase = 0;
    int64_t packetsSinceBase = 0;

    // A packetizer at the start of a generation: sequence 0, no base.
    static AudioFramePacketizer starting(double sampleRate, uint32_t generation);

    InputVerdict noteInput(int64_t frames, uint64_t timestampMicros);
    // The stamp of the next packet; advances the packet count and the sequence
    // number (wrapping). Dropped packets take a stamp too, so the deck sees the gap.
    Stamp stampNextPacket();
};

}  // namespace tavelo
