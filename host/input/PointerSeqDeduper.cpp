/*
 * Decides whether a sequence number is new by sliding a bitmap of recent numbers forward whenever
 * a higher one arrives.
 */
#include "host/input/PointerSeqDeduper.h"

#include "core/wire/SequenceNumber.h"

namespace tavelo {

bool PointerSeqDeduper::accept(uint32_t sequence) {
    if (!receivedAny) {
        receivedAny = true;
        highest = sequence;
        bitmap.reset();
        bitmap.set(0);
        return true;
    }
    const int32_t distance = sequenceDistance(sequence, highest);
    if (distance >= 1) {
        if (distance >= windowBits) {
            bitmap.reset();
        } else {
            bitmap <<= static_cast<size_t>(distance);
        }
        highest = sequence;
        bitmap.set(0);
        return true;
    }
    // Widened before negating, since negating the lowest int32_t would overflow. With highest 13,
    // number 11 is 2 behind and tests bit 2.
    const int64_t behind = -static_cast<int64_t>(distance);
    if (behind >= windowBits || bitmap.test(static_cast<size_t>(behind))) return false;
    bitmap.set(static_cast<size_t>(behind));
    return true;
}

}  // namespace tavelo
