/*
 * Judges each frame by its signed distance from the newest accepted one, which late frames leave
 * unchanged.
 */
#include "host/audio/MicSequenceGate.h"

#include "core/wire/SequenceNumber.h"

namespace tavelo {

MicSequenceGate::Verdict MicSequenceGate::admit(uint32_t seq) {
    if (!lastSeq) {
        lastSeq = seq;
        return Accept{0};
    }
    const int32_t d = sequenceDistance(seq, *lastSeq);
    if (d >= 1) {
        lastSeq = seq;
        // Distance 13 conceals 12 frames; 14 conceals none.
        return Accept{d <= concealedGapLimit ? d - 1 : 0};
    }
    if (d >= -lateWindow) return Late{};
    lastSeq = seq;
    return Accept{0};
}

}  // namespace tavelo
