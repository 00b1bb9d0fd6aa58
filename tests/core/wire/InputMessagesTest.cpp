/*
 * Fixes the wire form of six input records: keys, mouse buttons, scroll phases, flings, gesture
 * phases and swipes. Golden byte strings pin field order, byte order and optional tails. Other
 * tests cover what decoding tolerates, such as extra bytes and nonzero booleans, and what it
 * refuses, namely unassigned enumerated values and short payloads. A refused value is reported
 * with the name of its type, and it is judged as it is read, before later fields are looked at.
 */
#include "core/wire/InputMessages.h"

#include <gtest/gtest.h>

#include "support/RecordChecks.h"

namespace tavelo {
namespace {

using test::decodeAll;
using test::decodeError;
using test::expectGolden;
using test::expectTruncatedBelow;

// The codes are compared with literals, so renumbering a message type fails here even if both ends
// of this code base agree on the new number.
TEST(InputMessages, ChannelAndTypeCodes) {
    EXPECT_EQ(rawValue(KeyEvent::messageType), 0x40);
    EXPECT_EQ(rawValue(MouseButtonEvent::messageType), 0x41);
    EXPECT_EQ(rawValue(ScrollPhaseEvent::messageType), 0x42);
    EXPECT_EQ(rawValue(ScrollFling::messageType), 0x43);
    EXPECT_EQ(rawValue(GesturePhaseEvent::messageType), 0x44);
    EXPECT_EQ(rawValue(GestureSwipe::messageType), 0x45);
    for (ChannelID c : {KeyEvent::channel, MouseButtonEvent::channel, ScrollPhaseEvent::channel, ScrollFling::channel,
                        GesturePhaseEvent::channel, GestureSwipe::channel}) {
        EXPECT_EQ(c, ChannelID::input);
    }
}

TEST(InputMessages, GoldenBytes) {
    // Key ID (2 bytes), down (1), modifiers (2), sequence number (4), most significant byte first.
    // The 00 40 is shiftLeft.
    expectGolden(KeyEvent{.keyID = KeyID::a, .down = true, .modifiers = KeyModifiers::shiftLeft, .seq = 7},
                 {0x00, 0x01, 0x01, 0x00, 0x40, 0x00, 0x00, 0x00, 0x07}, "key a down shift");
    // 0x8301 combines fn and caps lock (0x0300), commandLeft (0x0001) and the unassigned bit
    // 0x8000. The encoder must pass that last bit through rather than mask it.
    expectGolden(KeyEvent{.keyID = KeyID::inputSourceToggle, .down = false, .modifiers = KeyModifiers(0x8301),
                          .seq = 0xFFFFFFFF},
                 {0x00, 0xA0, 0x00, 0x83, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, "key with unassigned bits kept");
    // Here the modifiers come after the sequence number, unlike in KeyEvent, which is what lets a
    // six-byte form without them be decoded. The encoder still writes them when they are empty.
    expectGolden(MouseButtonEvent{.button = MouseButton::right, .down = false, .modifiers = {}, .seq = 2},
                 {0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00}, "right button up");
    // anyCommand is both sides together, 0x01 | 0x02, hence the trailing 00 03.
    expectGolden(MouseButtonEvent{.button = MouseButton::middle, .down = true, .modifiers = KeyModifiers::anyCommand,
                                  .seq = 0x01020304},
                 {0x02, 0x01, 0x01, 0x02, 0x03, 0x04, 0x00, 0x03}, "middle button with command");
    // A false momentum is encoded by leaving its byte out, giving five bytes; true adds a sixth
    // byte, 01.
    expectGolden(ScrollPhaseEvent{.phase = ScrollPhaseKind::ended, .seq = 9, .momentum = false},
                 {0x02, 0x00, 0x00, 0x00, 0x09}, "scroll ended");
    expectGolden(ScrollPhaseEvent{.phase = ScrollPhaseKind::ended, .seq = 9, .momentum = true},
                 {0x02, 0x00, 0x00, 0x00, 0x09, 0x01}, "scroll ended momentum");
    expectGolden(ScrollPhaseEvent{.phase = ScrollPhaseKind::mayBegin, .seq = 1, .momentum = false},
                 {0x04, 0x00, 0x00, 0x00, 0x01}, "scroll may begin");
    // The velocities are IEEE 754 single-precision floats, high byte first: 1.0 is 3F800000 and
    // -2.0 is C0000000.
    expectGolden(ScrollFling{.vx = 1.0f, .vy = -2.0f, .seq = 3},
                 {0x3F, 0x80, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}, "fling");
    expectGolden(GesturePhaseEvent{.gesture = GestureKind::pinch4, .phase = GesturePhaseKind::cancelled,
                                   .fingers = 4, .seq = 0x100},
                 {0x03, 0x03, 0x04, 0x00, 0x00, 0x01, 0x00}, "gesture phase");
    // Directions are signed bytes, so -1 travels as FF. The phase comes fourth, after both
    // directions.
    expectGolden(GestureSwipe{.fingers = 3, .dirX = -1, .dirY = 1, .phase = GesturePhaseKind::changed, .seq = 5},
                 {0x03, 0xFF, 0x01, 0x01, 0x00, 0x00, 0x00, 0x05}, "swipe left");
}

TEST(InputMessages, LenientForms) {
    // An older sender's 6-byte mouse button event has no modifiers.
    EXPECT_EQ(decodeAll<MouseButtonEvent>({0x01, 0x00, 0x00, 0x00, 0x00, 0x02}),
              (MouseButtonEvent{.button = MouseButton::right, .down = false, .modifiers = {}, .seq = 2}));
    // A single trailing byte is not enough for the modifiers.
    EXPECT_EQ(decodeAll<MouseButtonEvent>({0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x40}).modifiers, KeyModifiers());
    // An explicit zero means the same as a missing byte, and any nonzero value, here 0x7F, counts
    // as true.
    EXPECT_EQ(decodeAll<ScrollPhaseEvent>({0x02, 0x00, 0x00, 0x00, 0x09, 0x00}).momentum, false);
    EXPECT_EQ(decodeAll<ScrollPhaseEvent>({0x02, 0x00, 0x00, 0x00, 0x09, 0x7F}).momentum, true);
    // Any nonzero down byte is a press.
    EXPECT_TRUE(decodeAll<KeyEvent>({0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}).down);
    EXPECT_TRUE(decodeAll<MouseButtonEvent>({0x00, 0xFF, 0x00, 0x00, 0x00, 0x01}).down);
    // Bytes after the last field are ignored.
    EXPECT_EQ(decodeAll<GestureSwipe>({0x02, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0xEE, 0xEE}).seq, 1u);
    EXPECT_EQ(decodeAll<KeyEvent>({0x00, 0x1A, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x99}).keyID, KeyID::z);
}

TEST(InputMessages, EveryUnknownEnumeratedValueIsRefusedByName) {
    // A 32-bit counter is needed to get past 0xFFFF; a uint16_t would wrap and loop forever.
    for (uint32_t code = 0; code <= 0xFFFF; ++code) {
        // keyIDFromRaw serves as the reference: the decoder must accept exactly the codes it
        // accepts.
        const bool assigned = keyIDFromRaw(static_cast<uint16_t>(code)).has_value();
        // Everything after the two key ID bytes is valid, so a refusal can only come from the code
        // being swept.
        const Bytes payload{static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code), 1, 0, 0, 0, 0, 0, 1};
        if (assigned) {
            EXPECT_EQ(rawValue(decodeAll<KeyEvent>(payload).keyID), code);
        } else {
            // ASSERT ends the test at the first mismatch, where EXPECT would go on to report every
            // wrong code.
            ASSERT_EQ(decodeError<KeyEvent>(payload), WireError::invalidValue("KeyID")) << code;
        }
    }
    for (int byte = 0; byte <= 0xFF; ++byte) {
        const auto b = static_cast<uint8_t>(byte);
        SCOPED_TRACE(byte);
        // Assigned values run from 0 without gaps, so each threshold is the first unassigned
        // value: 3 for buttons, 5 for scroll phases, 4 for gesture kinds and phases. Adding an
        // enumerator means raising its threshold.
        if (byte >= 3) {
            EXPECT_EQ(decodeError<MouseButtonEvent>({b, 0, 0, 0, 0, 0, 0, 0}), WireError::invalidValue("MouseButton"));
        } else {
            EXPECT_EQ(decodeAll<MouseButtonEvent>({b, 0, 0, 0, 0, 0, 0, 0}).button, static_cast<MouseButton>(byte));
        }
        if (byte >= 5) {
            EXPECT_EQ(decodeError<ScrollPhaseEvent>({b, 0, 0, 0, 0}), WireError::invalidValue("ScrollPhaseKind"));
        } else {
            EXPECT_EQ(decodeAll<ScrollPhaseEvent>({b, 0, 0, 0, 0}).phase, static_cast<ScrollPhaseKind>(byte));
        }
        if (byte >= 4) {
            EXPECT_EQ(decodeError<GesturePhaseEvent>({b, 0, 2, 0, 0, 0, 0}), WireError::invalidValue("GestureKind"));
            // The gesture byte is held at a valid 0 while the phase is swept, because a bad
            // gesture would be reported first.
            EXPECT_EQ(decodeError<GesturePhaseEvent>({0, b, 2, 0, 0, 0, 0}),
                      WireError::invalidValue("GesturePhaseKind"));
            EXPECT_EQ(decodeError<GestureSwipe>({2, 0, 0, b, 0, 0, 0, 0}), WireError::invalidValue("GesturePhaseKind"));
        } else {
            EXPECT_EQ(decodeAll<GesturePhaseEvent>({b, 0, 2, 0, 0, 0, 0}).gesture, static_cast<GestureKind>(byte));
            EXPECT_EQ(decodeAll<GesturePhaseEvent>({0, b, 2, 0, 0, 0, 0}).phase, static_cast<GesturePhaseKind>(byte));
            EXPECT_EQ(decodeAll<GestureSwipe>({2, 0, 0, b, 0, 0, 0, 0}).phase, static_cast<GesturePhaseKind>(byte));
        }
    }
    // The named cases carry the values the other side sends.
    EXPECT_EQ(static_cast<int>(MouseButton::middle), 2);
    EXPECT_EQ(static_cast<int>(ScrollPhaseKind::mayBegin), 4);
    EXPECT_EQ(static_cast<int>(GestureKind::pinch4), 3);
    EXPECT_EQ(static_cast<int>(GesturePhaseKind::cancelled), 3);
}

TEST(InputMessages, EnumeratedBytesAreCheckedBeforeLaterFields) {
    // Both gesture bytes bad: the first one read is reported.
    EXPECT_EQ(decodeError<GesturePhaseEvent>({0x09, 0x09, 2, 0, 0, 0, 0}), WireError::invalidValue("GestureKind"));
    // A bad value is reported even when the fields after it are missing.
    EXPECT_EQ(decodeError<KeyEvent>({0x00, 0xA1}), WireError::invalidValue("KeyID"));
    // One byte is far too short for this record, yet the error names the button, not the missing
    // data.
    EXPECT_EQ(decodeError<MouseButtonEvent>({0x03}), WireError::invalidValue("MouseButton"));
    EXPECT_EQ(decodeError<ScrollPhaseEvent>({0x05}), WireError::invalidValue("ScrollPhaseKind"));
    EXPECT_EQ(decodeError<GestureSwipe>({2, 0, 0, 0x04}), WireError::invalidValue("GesturePhaseKind"));
}

TEST(InputMessages, ShortPayloadsAreTruncated) {
    // The bounds are the shortest accepted sizes, not the longest: 6 for a mouse button event,
    // which may grow to 8 with modifiers, and 5 for a scroll phase, which may grow to 6 with
    // momentum.
    expectTruncatedBelow<KeyEvent>({0, 1, 1, 0, 0, 0, 0, 0, 1}, 9);
    expectTruncatedBelow<MouseButtonEvent>({0, 1, 0, 0, 0, 1}, 6);
    expectTruncatedBelow<ScrollPhaseEvent>({0, 0, 0, 0, 1}, 5);
    // Two four-byte floats and a four-byte sequence number make 12.
    expectTruncatedBelow<ScrollFling>(Bytes(12, 0), 12);
    expectTruncatedBelow<GesturePhaseEvent>({0, 0, 2, 0, 0, 0, 1}, 7);
    expectTruncatedBelow<GestureSwipe>({2, 0, 0, 0, 0, 0, 0, 1}, 8);
}

}  // namespace
}  // namespace tavelo
