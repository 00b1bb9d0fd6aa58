#pragma once

#include <cstdint>
#include <optional>

#include "base/coding/ByteCoding.h"
#include "core/wire/WireProtocol.h"

namespace tavelo {

// Continuous pointer input on the pointer channel. These records may travel as
// datagrams and so be lost, duplicated or reordered: each carries the deck's
// sequence number. No field is range-checked when decoding.

// A relative pointer movement in points: u32 seq, f32 dx, f32 dy.
struct MoveDelta {
    TAVELO_WIRE_RECORD(moveDelta);
    uint32_t seq = 0;
    float dx = 0;
    float dy = 0;

    void encodePayload(ByteWriter& w) const;
    static MoveDelta decode(ByteReader& r);
    bool operator==(const MoveDelta&) const = default;
};

// A continuous scroll amount: u32 seq, f32 dx, f32 dy.
struct ScrollDelta {
    TAVELO_WIRE_RECORD(scrollDelta);
    uint32_t seq = 0;
    float dx = 0;
    float dy = 0;

    void encodePayload(ByteWriter& w) const;
    static ScrollDelta decode(ByteReader& r);
    bool operator==(const ScrollDelta&) const = default;
};

// One pinch step: u32 seq, f32 magnification.
struct MagnifyDelta {
    TAVELO_WIRE_RECORD(magnifyDelta);
    uint32_t seq = 0;
    float magnification = 0;

    void encodePayload(ByteWriter& w) const;
    static MagnifyDelta decode(ByteReader& r);
    bool operator==(const MagnifyDelta&) const = default;
};

// One rotation step in degrees: u32 seq, f32 rotationDegrees.
struct RotateDelta {
    TAVELO_WIRE_RECORD(rotateDelta);
    uint32_t seq = 0;
    float rotationDegrees = 0;

    void encodePayload(ByteWriter& w) const;
    static RotateDelta decode(ByteReader& r);
    bool operator==(const RotateDelta&) const = default;
};

// An absolute position as fractions 0...1 of the streamed picture: u32 seq, f32 x, f32 y.
struct PointerPosition {
    TAVELO_WIRE_RECORD(pointerPosition);
    uint32_t seq = 0;
    float x = 0;
    float y = 0;

    void encodePayload(ByteWriter& w) const;
    static PointerPosition decode(ByteReader& r);
    bool operator==(const PointerPosition&) const = default;
};

// The deck's cumulative motion in 1/256 point, wrapping in 32 bits: u32 seq,
// i32 totalX, i32 totalY. A lost record costs no motion: the next one's totals
// include it.
struct PointerMotion {
    TAVELO_WIRE_RECORD(pointerMotion);
    static constexpr double unitsPerPoint = 256.0;
    uint32_t seq = 0;
    int32_t totalX = 0;
    int32_t totalY = 0;

    void encodePayload(ByteWriter& w) const;
    static PointerMotion decode(ByteReader& r);
    bool operator==(const PointerMotion&) const = default;
};

// Deck side: sums relative movements into the totals sent in PointerMotion,
// carrying the fractions of a unit over to the next movement.
struct PointerMotionAccumulator {
    int32_t totalX = 0;
    int32_t totalY = 0;
    double residualX = 0;
    double residualY = 0;

    // Adds one movement in points. A non-finite component (or one whose scaled
    // value overflows) is ignored on its axis; a huge finite one wraps the total
    // as the 32-bit counter it is.
    void add(double dx, double dy);

    bool operator==(const PointerMotionAccumulator&) const = default;
};

// Host side: turns received PointerMotion totals back into movements, dropping
// older or repeated records.
struct PointerMotionTracker {
    struct Movement {
        double dx = 0;
        double dy = 0;
        bool operator==(const Movement&) const = default;
    };

    uint32_t lastSeq = 0;
    int32_t lastX = 0;
    int32_t lastY = 0;
    bool receivedAny = false;

    // Takes a received record; apply says whether motion may be applied now.
    // A newer record's totals are absorbed either way; the movement since the
    // previous accepted record is returned only when apply is true and nonzero.
    std::optional<Movement> consume(const PointerMotion& motion, bool apply);
    void reset() { *this = PointerMotionTracker{}; }

    bool operator==(const PointerMotionTracker&) const = default;
};

}  // namespace tavelo
