// Feeds arbitrary bytes to the input, pointer and cursor record decoders and
// drives the keyboard modifier state, the pointer motion accumulator and tracker
// and the cursor predictor with them. Only records or WireError may come out of
// a decoder, a decoded record must re-encode stably, and the value types must
// keep their invariants.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/deck/CursorPredictor.h"
#include "core/wire/CursorMessages.h"
#include "core/wire/InputMessages.h"
#include "core/wire/KeyboardModifierState.h"
#include "core/wire/PointerMessages.h"

namespace {

using namespace tavelo;

// Aborts instead of throwing, so a failed condition can't be swallowed by the catch in roundTrip.
void require(bool condition) {
    if (!condition) std::abort();
}

// Decodes one record; when that works, its encoding must decode to a record
// that encodes to the same bytes.
template <WireMessage M>
void roundTrip(ByteView input) {
    try {
        ByteReader reader(input);
        const M first = M::decode(reader);
        const Bytes encoded = encodedPayload(first);
        // The braces matter: with parentheses this line would declare a function named again.
        ByteReader again{ByteView(encoded)};
        const M second = M::decode(again);
        // The decoder has to use up everything the encoder wrote, or the two disagree about the
        // layout.
        require(again.isAtEnd());
        // Bytes are compared because a float field holding NaN would not equal itself.
        require(encodedPayload(second) == encoded);
    } catch (const WireError&) {
    }
}

// Reads fields from the input, giving zeros once it runs out.
class Source {
public:
    explicit Source(ByteView bytes) : bytes_(bytes) {}
    bool empty() const { return pos_ >= bytes_.size(); }
    // At the end pos_ stays where it is, so a record cut short is filled up with zeros and reading
    // never passes the view.
    uint8_t u8() { return empty() ? 0 : bytes_[pos_++]; }
    uint16_t u16() { return static_cast<uint16_t>((u8() << 8) | u8()); }
    uint32_t u32() { return (static_cast<uint32_t>(u16()) << 16) | u16(); }
    // The first byte ends up highest: 3F F0 followed by six zero bytes gives 1.0. Every bit
    // pattern is possible, so callers also get NaN, infinities and huge values.
    double f64() {
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | u8();
        return std::bit_cast<double>(bits);
    }
    float f32() { return std::bit_cast<float>(u32()); }

private:
    ByteView bytes_;
    size_t pos_ = 0;
};

// Each round takes four bytes: operation, key and two for the modifiers. One state lives through
// all rounds, so held keys pile up across operations.
void driveKeyboard(Source& in) {
    KeyboardModifierState state;
    while (!in.empty()) {
        const uint8_t op = in.u8();
        const KeyID key = allKeyIDs[in.u8() % allKeyIDs.size()];
        const KeyModifiers modifiers(in.u16());
        // The low four bits of op choose: 15 asks for a shortcut, 14 releases everything, the rest
        // are key events whose lowest bit means down. So 0x1F is a shortcut, 0x05 a press and 0x04
        // a release.
        if (op % 16 == 15) {
            const auto before = state;
            const auto events = state.shortcut(key, modifiers);
            // A shortcut hands back its events but must leave the tracked state as it was.
            require(state == before);
            // A lone event could not hold both a press and its release.
            require(events.empty() || events.size() >= 2);
        } else if (op % 16 == 14) {
            state.releaseAll();
            require(state == KeyboardModifierState());
        } else {
            // Read before handle, which may change whether the key is held.
            const bool wasHeld = state.isHeld(key);
            const auto events = state.handle(KeyEvent{.keyID = key, .down = (op & 1) != 0, .modifiers = modifiers});
            for (const auto& e : events) {
                if (e.kind() == KeyboardInjectionEvent::Kind::key) {
                    require(e.keyID() == key);
                    // Only a press of a key that was already down counts as a repeat.
                    require(e.isRepeat() == (e.down() && wasHeld));
                } else {
                    require(!e.isRepeat());
                }
            }
        }
        // Holds after every operation, not just at the end.
        require(state.injectedModifiers() == state.requiredModifiers());
    }
    state.releaseAll();
    require(state == KeyboardModifierState());
}

// Each full round takes 21 bytes: two doubles, a flag byte and a sequence number. The
// accumulator's running totals feed the tracker, as successive motion records would.
void drivePointer(Source& in) {
    PointerMotionAccumulator accumulator;
    PointerMotionTracker tracker;
    while (!in.empty()) {
        accumulator.add(in.f64(), in.f64());
        // The deltas may be NaN or infinite, yet what remains must stay a finite fraction below
        // one in size.
        require(std::isfinite(accumulator.residualX) && std::fabs(accumulator.residualX) < 1);
        require(std::isfinite(accumulator.residualY) && std::fabs(accumulator.residualY) < 1);
        const uint8_t flags = in.u8();
        const uint32_t seq = in.u32();
        // The sequence number comes straight from the input, so repeats and backward jumps reach
        // the tracker. Flag bit 0 is passed on; bit 1 resets the tracker afterwards.
        const auto movement = tracker.consume(
            PointerMotion{.seq = seq, .totalX = accumulator.totalX, .totalY = accumulator.totalY}, flags & 1);
        if (movement) require(std::isfinite(movement->dx) && std::isfinite(movement->dy));
        if (flags & 2) tracker.reset();
    }
}

// Mixes size changes, local moves and reports in any order on one predictor, checking its bounds
// after each step.
void drivePredictor(Source& in) {
    CursorPredictor predictor;
    while (!in.empty()) {
        switch (in.u8() % 4) {
        case 0:
            predictor.setDisplaySize(CursorPredictor::Size{in.f64(), in.f64()});
            break;
        case 1:
            predictor.applyLocalRelative(in.u32(), in.f64(), in.f64());
            break;
        case 2:
            predictor.applyLocalAbsolute(in.u32(), in.f64(), in.f64());
            break;
        default:
            predictor.applyReport(CursorPosition{
                .seq = in.u32(), .x = in.f32(), .y = in.f32(), .visible = in.u8() != 0,
                .lastAppliedInputSeq = in.u32()});
            break;
        }
        require(predictor.pending().size() <= CursorPredictor::maximumPending);
        if (const auto& p = predictor.position()) {
            // Comparisons with NaN are false, so this rejects a NaN coordinate as well as one
            // outside 0 to 1.
            require(p->x >= 0 && p->x <= 1 && p->y >= 0 && p->y <= 1);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte is the selector; without it, size - 1 would wrap around.
    if (size == 0) return 0;
    const ByteView rest(data + 1, size - 1);
    Source source(rest);
    // Values 0 to 13 decode a single record from rest, and the last three drive a stateful type
    // through source. A first byte of 32 leaves 15 and picks drivePointer.
    switch (data[0] % 17) {
    case 0: roundTrip<KeyEvent>(rest); break;
    case 1: roundTrip<MouseButtonEvent>(rest); break;
    case 2: roundTrip<ScrollPhaseEvent>(rest); break;
    case 3: roundTrip<ScrollFling>(rest); break;
    case 4: roundTrip<GesturePhaseEvent>(rest); break;
    case 5: roundTrip<GestureSwipe>(rest); break;
    case 6: roundTrip<MoveDelta>(rest); break;
    case 7: roundTrip<ScrollDelta>(rest); break;
    case 8: roundTrip<MagnifyDelta>(rest); break;
    case 9: roundTrip<RotateDelta>(rest); break;
    case 10: roundTrip<PointerPosition>(rest); break;
    case 11: roundTrip<PointerMotion>(rest); break;
    case 12: roundTrip<CursorPosition>(rest); break;
    case 13: roundTrip<CursorShape>(rest); break;
    case 14: driveKeyboard(source); break;
    case 15: drivePointer(source); break;
    default: drivePredictor(source); break;
    }
    return 0;
}
