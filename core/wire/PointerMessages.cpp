/*
 * Encodes the pointer records and converts between movements and running totals. On the deck, add
 * turns each movement into whole units of 1/256 point and keeps the remainder; the totals travel
 * in PointerMotion, and on the host consume subtracts the last accepted totals from the new ones.
 * Totals wrap at 32 bits on both sides, so they are added and subtracted as unsigned numbers.
 */
#include "core/wire/PointerMessages.h"

#include <cmath>

#include "core/wire/SequenceNumber.h"

namespace tavelo {

void MoveDelta::encodePayload(ByteWriter& w) const {
    w.putU32(seq);
    w.putF32(dx);
    w.putF32(dy);
}

MoveDelta MoveDelta::decode(ByteReader& r) {
    MoveDelta m;
    m.seq = r.getU32();
    m.dx = r.getF32();
    m.dy = r.getF32();
    return m;
}

void ScrollDelta::encodePayload(ByteWriter& w) const {
    w.putU32(seq);
    w.putF32(dx);
    w.putF32(dy);
}

ScrollDelta ScrollDelta::decode(ByteReader& r) {
    ScrollDelta s;
    s.seq = r.getU32();
    s.dx = r.getF32();
    s.dy = r.getF32();
    return s;
}

void MagnifyDelta::encodePayload(ByteWriter& w) const {
    w.putU32(seq);
    w.putF32(magnification);
}

MagnifyDelta MagnifyDelta::decode(ByteReader& r) {
    MagnifyDelta m;
    m.seq = r.getU32();
    m.magnification = r.getF32();
    return m;
}

void RotateDelta::encodePayload(ByteWriter& w) const {
    w.putU32(seq);
    w.putF32(rotationDegrees);
}

RotateDelta RotateDelta::decode(ByteReader& r) {
    RotateDelta d;
    d.seq = r.getU32();
    d.rotationDegrees = r.getF32();
    return d;
}

void PointerPosition::encodePayload(ByteWriter& w) const {
    w.putU32(seq);
    w.putF32(x);
    w.putF32(y);
}

PointerPosition PointerPosition::decode(ByteReader& r) {
    PointerPosition p;
    p.seq = r.getU32();
    p.x = r.getF32();
    p.y = r.getF32();
    return p;
}

void PointerMotion::encodePayload(ByteWriter& w) const {
    w.putU32(seq);
    w.putI32(totalX);
    w.putI32(totalY);
}

PointerMotion PointerMotion::decode(ByteReader& r) {
    PointerMotion m;
    m.seq = r.getU32();
    m.totalX = r.getI32();
    m.totalY = r.getI32();
    return m;
}

static_assert(WireMessage<MoveDelta> && WireMessage<ScrollDelta> && WireMessage<MagnifyDelta> &&
              WireMessage<RotateDelta> && WireMessage<PointerPosition> && WireMessage<PointerMotion>);

namespace {

void accumulate(double points, int32_t& total, double& residual) {
    // A movement of 0.3 points scales to 76.8: 76 goes to the total and 0.8 stays. The next 0.3
    // gives 77.6, so 77 is added and the total is 153, where dropping fractions would give 152.
    const double scaled = points * PointerMotion::unitsPerPoint + residual;
    // NaN, infinities and overflow of the scaling would poison the residual and
    // make the integer conversion below undefined: such input moves nothing.
    if (!std::isfinite(scaled)) return;
    // trunc rounds toward zero, so the residual keeps the sign of the movement and stays below one
    // unit in size.
    const double whole = std::trunc(scaled);
    residual = scaled - whole;
    // The total is a wrapping 32-bit counter, so only whole modulo 2^32 matters;
    // fmod is exact and keeps the conversion in range for any finite value.
    const double wrapped = std::fmod(whole, 4294967296.0);
    // Converting a negative double straight to unsigned is undefined, hence the step through
    // int64_t: -3 becomes 4294967293, and adding that modulo 2^32 subtracts 3.
    const auto step = static_cast<uint32_t>(static_cast<int64_t>(wrapped));
    total = static_cast<int32_t>(static_cast<uint32_t>(total) + step);
}

// a - b for totals that wrap in 32 bits.
int32_t wrappingDifference(int32_t a, int32_t b) {
    // A total going from 2147483647 to -2147483648 gives 1. The result is the true movement only
    // while that stays within the signed 32-bit range, about 8.4 million points.
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

}  // namespace

void PointerMotionAccumulator::add(double dx, double dy) {
    accumulate(dx, totalX, residualX);
    accumulate(dy, totalY, residualY);
}

std::optional<PointerMotionTracker::Movement> PointerMotionTracker::consume(const PointerMotion& motion, bool apply) {
    // The first record is accepted whatever its number; later a stale or repeated one leaves the
    // state untouched.
    if (receivedAny && !isSequenceAfter(motion.seq, lastSeq)) return std::nullopt;
    const int32_t previousX = lastX;
    const int32_t previousY = lastY;
    lastSeq = motion.seq;
    lastX = motion.totalX;
    lastY = motion.totalY;
    receivedAny = true;
    // Tested after the state is updated, so motion made while apply is false is discarded: with
    // totals 256, 512 (not applied) and 768, the last yields 1 point, not 2.
    if (!apply) return std::nullopt;
    const double dx = wrappingDifference(motion.totalX, previousX) / PointerMotion::unitsPerPoint;
    const double dy = wrappingDifference(motion.totalY, previousY) / PointerMotion::unitsPerPoint;
    if (dx == 0 && dy == 0) return std::nullopt;
    return Movement{dx, dy};
}

}  // namespace tavelo
