#pragma once

#include <cstdint>
#include <optional>

#include "core/wire/SequenceNumber.h"

namespace tavelo {

// The sequence rules between the deck's absolute pointer positions and its
// relative moves. Sequence numbers are compared by their wrap-safe distance.

// The newest sequence number of any applied pointer position change, absolute or
// relative. An absolute position must be newer than it to apply.
struct PointerPositionSequenceGate {
    std::optional<uint32_t> lastPositionSequence;

    // False (and nothing changes) when the position is not newer than the last change.
    bool acceptAbsolute(uint32_t sequence) {
        if (lastPositionSequence && !isSequenceAfter(sequence, *lastPositionSequence)) return false;
        lastPositionSequence = sequence;
        return true;
    }
    void noteRelative(uint32_t sequence) {
        if (!lastPositionSequence || isSequenceAfter(sequence, *lastPositionSequence)) lastPositionSequence = sequence;
    }
    void reset() { lastPositionSequence.reset(); }

    bool operator==(const PointerPositionSequenceGate&) const = default;
};

// The sequence number of the newest applied absolute position: a relative move
// sent before it is stale, because the position already includes it.
struct PointerAbsoluteSequenceBarrier {
    std::optional<uint32_t> lastAbsoluteSequence;

    bool acceptsMove(uint32_t sequence) const {
        return !lastAbsoluteSequence || isSequenceAfter(sequence, *lastAbsoluteSequence);
    }
    void noteAbsolute(uint32_t sequence) { lastAbsoluteSequence = sequence; }
    void reset() { lastAbsoluteSequence.reset(); }

    bool operator==(const PointerAbsoluteSequenceBarrier&) const = default;
};

}  // namespace tavelo
