#pragma once

#include <cstdint>
#include <optional>
#include <variant>

namespace tavelo {

// Admits the sequence numbers of one microphone stream: frames ahead are
// accepted (a small gap is concealed), late and repeated frames are refused, and
// a large jump back means the deck's sender restarted.
struct MicSequenceGate {
    // Gaps of up to this many frames ahead (12 missing) are concealed.
    static constexpr int32_t concealedGapLimit = 13;
    // Up to this far behind a frame is late; further back the sender restarted.
    static constexpr int32_t lateWindow = 1'000;

    struct Accept {
        int missing = 0;  // frames to conceal before this one
        bool operator==(const Accept&) const = default;
    };
    struct Late {
        bool operator==(const Late&) const = default;
    };
    using Verdict = std::variant<Accept, Late>;

    std::optional<uint32_t> lastSeq;

    Verdict admit(uint32_t seq);
};

}  // namespace tavelo
