/*
 * Checks the byte layout, limits and decoding rules of the microphone format, frame, status and
 * control records. Golden tests compare records with hand-written big-endian bytes in both
 * directions, and table tests feed byte strings to a decoder and compare the error or the fields.
 * The format record refuses an unknown codec, while status and control replace unknown enumeration
 * values with defaults. The last two tests send generated records through encoding and decoding
 * and sweep the raw values of the enumerated fields.
 */
#include "core/wire/MicrophoneMessages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

#include "support/RecordChecks.h"

namespace tavelo {
namespace {

using test::concat;
using test::decodeAll;
using test::decodeErrorIfAny;
using test::expectTruncatedBelow;
using test::u16;
using test::u32;

// One decoder input and its expected outcome. An empty error means the bytes must decode;
// otherwise the decoder must fail with an equal error.
struct Case {
    const char* name;
    Bytes bytes;
    std::optional<WireError> error;
};

// generation 3, AAC-ELD, 48 kHz, mono, 480 samples, no config.
const Bytes micFormatBase{0x00, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0xBB, 0x80, 0x01, 0x01, 0xE0, 0x00, 0x00};

// Builds the payload by hand instead of through the encoder, so a test can put out-of-range values
// in front of the decoder. The config length is fixed at 0, and tail starts right after it, where
// the optional name and flag belong.
Bytes micFormatBytes(uint8_t codec, uint32_t rate, uint8_t channels, uint16_t samples, const Bytes& tail = {}) {
    return concat({u32(3), {codec}, u32(rate), {channels}, u16(samples), u16(0), tail});
}

// The name and the flag are optional trailing fields, so a record with neither ends after the
// config. One record is changed step by step, and each block relies on the fields left by the
// block before.
TEST(MicFormat, GoldenBytesForEachTailForm) {
    MicFormat format{3, MicCodec::aacELD, 48'000, 1, 480, {}, std::nullopt, std::nullopt};
    EXPECT_EQ(encodedPayload(format), micFormatBase);
    EXPECT_EQ(decodeAll<MicFormat>(micFormatBase), format);

    format.sourceName = "A";
    EXPECT_EQ(encodedPayload(format), concat({micFormatBase, {0x00, 0x01, 0x41}}));
    EXPECT_EQ(decodeAll<MicFormat>(encodedPayload(format)), format);

    format.sourceName.reset();
    format.deckActive = true;
    // The flag follows the name, so a flag without a name needs a zero name length, 00 00, to hold
    // its place. Otherwise the decoder would read the flag as the start of a length.
    EXPECT_EQ(encodedPayload(format), concat({micFormatBase, {0x00, 0x00, 0x01}}));
    EXPECT_EQ(decodeAll<MicFormat>(encodedPayload(format)), format);

    format.sourceName = "Mic";
    format.deckActive = false;
    EXPECT_EQ(encodedPayload(format), concat({micFormatBase, {0x00, 0x03, 'M', 'i', 'c', 0x00}}));
    EXPECT_EQ(decodeAll<MicFormat>(encodedPayload(format)), format);

    // 480 samples at 48,000 per second last 480 / 48,000 = 0.01 seconds.
    EXPECT_DOUBLE_EQ(format.frameDuration(), 0.01);
    static_assert(MicFormat::messageType == MessageType::micFormat && MicFormat::channel == ChannelID::control);
}

// An empty name decodes as no name, with or without a flag behind it. A missing flag stays empty,
// which is distinct from false, and a flag byte of 7 reads as true.
TEST(MicFormat, TailDecoding) {
    struct TailCase {
        const char* name;
        Bytes tail;
        std::optional<std::string> sourceName;
        std::optional<bool> deckActive;
    };
    const TailCase cases[] = {
        {"none", {}, std::nullopt, std::nullopt},
        {"empty name", {0x00, 0x00}, std::nullopt, std::nullopt},
        {"empty name, flag 0", {0x00, 0x00, 0x00}, std::nullopt, false},
        {"empty name, flag 7", {0x00, 0x00, 0x07}, std::nullopt, true},
        {"name", {0x00, 0x02, 'h', 'i'}, "hi", std::nullopt},
        {"name and flag, then ignored bytes", {0x00, 0x01, 'x', 0x01, 0xEE, 0xFF}, "x", true},
    };
    for (const auto& c : cases) {
        const auto format = decodeAll<MicFormat>(concat({micFormatBase, c.tail}));
        EXPECT_EQ(format.sourceName, c.sourceName) << c.name;
        EXPECT_EQ(format.deckActive, c.deckActive) << c.name;
    }
}

TEST(MicFormat, ValueAndLimitTable) {
    // Accepted rates run from 8,000 to 192,000, channels from 1 to 8, and samples start at 1. The
    // codec is refused as soon as it is read, which the row that ends right after it proves. The
    // config and name lengths are checked against 256 before their bytes are read, so 257 with
    // nothing behind it reports the limit and not truncation.
    const Case cases[] = {
        {"lowest rate", micFormatBytes(2, 8'000, 1, 1), std::nullopt},
        {"highest rate, 8 channels", micFormatBytes(1, 192'000, 8, 0xFFFF), std::nullopt},
        {"rate below", micFormatBytes(1, 7'999, 1, 480), WireError::invalidValue("mic format")},
        {"rate above", micFormatBytes(1, 192'001, 1, 480), WireError::invalidValue("mic format")},
        {"no channels", micFormatBytes(1, 48'000, 0, 480), WireError::invalidValue("mic format")},
        {"nine channels", micFormatBytes(1, 48'000, 9, 480), WireError::invalidValue("mic format")},
        {"no samples", micFormatBytes(1, 48'000, 1, 0), WireError::invalidValue("mic format")},
        {"codec 0", micFormatBytes(0, 48'000, 1, 480), WireError::invalidValue("MicCodec")},
        {"codec 3", micFormatBytes(3, 48'000, 1, 480), WireError::invalidValue("MicCodec")},
        {"codec 3, nothing after", concat({u32(3), {3}}), WireError::invalidValue("MicCodec")},
        {"config at limit", concat({u32(3), {1}, u32(48'000), {1}, u16(480), u16(256), Bytes(256, 0xF8)}),
         std::nullopt},
        {"config over limit, no bytes", concat({u32(3), {1}, u32(48'000), {1}, u16(480), u16(257)}),
         WireError::invalidValue("mic codec config too large")},
        {"name at limit", micFormatBytes(1, 48'000, 1, 480, concat({u16(256), Bytes(256, 'n')})), std::nullopt},
        {"name over limit, no bytes", micFormatBytes(1, 48'000, 1, 480, u16(257)),
         WireError::invalidValue("mic source name")},
        {"name not UTF-8", micFormatBytes(1, 48'000, 1, 480, {0x00, 0x02, 0xC3, 0x28}),
         WireError::invalidValue("mic source name")},
        {"name cut short", micFormatBytes(1, 48'000, 1, 480, {0x00, 0x03, 'a'}), WireError::truncated()},
        {"single tail byte", micFormatBytes(1, 48'000, 1, 480, {0x00}), WireError::truncated()},
        // Truncation wins over a bad value: the values are judged after a full read.
        {"bad rate, single tail byte", micFormatBytes(1, 7'999, 1, 480, {0x00}), WireError::truncated()},
        {"bad rate, cut in the config", concat({u32(3), {1}, u32(1), {1}, u16(480), u16(2), {0xF8}}),
         WireError::truncated()},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeErrorIfAny<MicFormat>(c.bytes), c.error) << c.name;
}

// The payload has no length field: it is whatever follows the header, up to 32,768 bytes, and may
// be empty.
TEST(MicFrame, PayloadBoundsAndLayout) {
    // The last two words form one 64-bit field, high word first, that holds 11. The header is 4 +
    // 4 + 8 = 16 bytes.
    const Bytes header = concat({u32(9), u32(10), u32(0), u32(11)});
    const Case cases[] = {
        {"header only", header, std::nullopt},
        {"15 bytes", Bytes(header.begin(), header.end() - 1), WireError::truncated()},
        {"payload at limit", concat({header, Bytes(32'768, 1)}), std::nullopt},
        {"payload over limit", concat({header, Bytes(32'769, 1)}), WireError::invalidValue("mic frame too large")},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeErrorIfAny<MicFrame>(c.bytes), c.error) << c.name;

    const MicFrame frame{9, 10, 11, {0x01, 0x02, 0x03}};
    EXPECT_EQ(encodedPayload(frame), concat({header, {0x01, 0x02, 0x03}}));
    EXPECT_EQ(decodeAll<MicFrame>(concat({header, {0x01, 0x02, 0x03}})), frame);
    EXPECT_TRUE(decodeAll<MicFrame>(header).payload.empty());
    static_assert(MicFrame::messageType == MessageType::micFrame && MicFrame::channel == ChannelID::pointer);
}

TEST(MicStatus, GoldenBytesAndLenientEnumerations) {
    const MicStatus status{7, MicStatusState::unavailable, MicStatusReason::driverNotInstalled,
                           MicStatusFlags::typelessInstalled, "No driver"};
    // A 4-byte number, the state, a 2-byte reason, the flags, and text behind a 2-byte length: 4 +
    // 1 + 2 + 1 + 2 + 9 = 19 bytes.
    const Bytes expected = concat({u32(7), {0x00}, u16(1), {0x02}, u16(9), {'N', 'o', ' ', 'd', 'r', 'i', 'v', 'e', 'r'}});
    EXPECT_EQ(encodedPayload(status), expected);
    EXPECT_EQ(decodeAll<MicStatus>(expected), status);

    struct EnumCase {
        uint8_t state;
        uint16_t reason;
        MicStatusState expectedState;
        MicStatusReason expectedReason;
    };
    const EnumCase cases[] = {
        {0, 0, MicStatusState::unavailable, MicStatusReason::ok},
        {1, 3, MicStatusState::ready, MicStatusReason::typelessNotRunning},
        {2, 4, MicStatusState::active, MicStatusReason::unsupportedHost},
        {3, 5, MicStatusState::error, MicStatusReason::generic},
        {9, 200, MicStatusState::unavailable, MicStatusReason::generic},
        {255, 6, MicStatusState::unavailable, MicStatusReason::generic},
        {4, 0xFFFF, MicStatusState::unavailable, MicStatusReason::generic},
    };
    for (const auto& c : cases) {
        // 0xF8 sets only the five high bits, so the flags check fails if the decoder masks them
        // down to the three low bits that dictation uses.
        const auto decoded = decodeAll<MicStatus>(concat({u32(0), {c.state}, u16(c.reason), {0xF8}, u16(0)}));
        EXPECT_EQ(decoded.state, c.expectedState) << int(c.state);
        EXPECT_EQ(decoded.reason, c.expectedReason) << c.reason;
        EXPECT_EQ(decoded.flags.rawValue, 0xF8);  // every bit is kept
    }
    static_assert(MicStatus::messageType == MessageType::micStatus && MicStatus::channel == ChannelID::control);
}

// The text length is compared with 4,096 before the text is read. Text that is not UTF-8 gives the
// general "utf8" error, unlike the mic source name, which reports its own field.
TEST(MicStatus, TextLimits) {
    const Bytes head = concat({u32(1), {1}, u16(0), {7}});
    const Case cases[] = {
        {"text at limit", concat({head, u16(4'096), Bytes(4'096, 't')}), std::nullopt},
        {"text over limit, no bytes", concat({head, u16(4'097)}), WireError::invalidValue("mic status text too long")},
        {"text not UTF-8", concat({head, u16(1), {0x80}}), WireError::invalidValue("utf8")},
        {"text cut short", concat({head, u16(3), {'a'}}), WireError::truncated()},
        {"no text length", head, WireError::truncated()},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeErrorIfAny<MicStatus>(c.bytes), c.error) << c.name;
}

// Dictation needs all three low flag bits and a state of ready or active. The masks 0x03, 0x06 and
// 0x05 each lack one of those bits and fail; 0xFF passes, so the higher bits do not matter.
TEST(MicStatus, SupportsComputerDictation) {
    struct DictationCase {
        uint8_t flags;
        MicStatusState state;
        bool expected;
    };
    const DictationCase cases[] = {
        {0x07, MicStatusState::active, true},  {0x07, MicStatusState::ready, true},
        {0xFF, MicStatusState::ready, true},   {0x07, MicStatusState::error, false},
        {0x07, MicStatusState::unavailable, false}, {0x03, MicStatusState::ready, false},
        {0x06, MicStatusState::active, false}, {0x05, MicStatusState::active, false},
    };
    for (const auto& c : cases) {
        MicStatus status;
        status.flags = MicStatusFlags{c.flags};
        status.state = c.state;
        EXPECT_EQ(status.supportsComputerDictation(), c.expected) << int(c.flags) << " " << int(c.state);
    }
    EXPECT_EQ(MicStatusFlags::virtualMicInstalled | MicStatusFlags::typelessInstalled | MicStatusFlags::typelessRunning,
              MicStatusFlags::computerDictationReady);
}

// Codec, action and purpose start at 1, so a zero byte is not a value for them, while hotkey mode
// and status state start at 0.
TEST(MicEnumerations, RawValues) {
    for (int raw = 0; raw < 256; ++raw) {
        const auto b = static_cast<uint8_t>(raw);
        EXPECT_EQ(micCodecFromRaw(b).has_value(), raw == 1 || raw == 2) << raw;
        EXPECT_EQ(micControlActionFromRaw(b).has_value(), raw >= 1 && raw <= 3) << raw;
        EXPECT_EQ(micPurposeFromRaw(b).has_value(), raw == 1 || raw == 2) << raw;
        EXPECT_EQ(micHotkeyModeFromRaw(b).has_value(), raw <= 1) << raw;
        EXPECT_EQ(micStatusStateFromRaw(b).has_value(), raw <= 3) << raw;
    }
    EXPECT_EQ(micStatusReasonFromRaw(5), MicStatusReason::generic);
    EXPECT_FALSE(micStatusReasonFromRaw(6));
    // The reason is 16 bits wide. Cut down to its low byte, 0x0100 would become 0, which is the
    // valid reason ok.
    EXPECT_FALSE(micStatusReasonFromRaw(0x0100));
    EXPECT_EQ(micCodecFromRaw(2), MicCodec::pcmS16LE);
    EXPECT_EQ(micHotkeyModeFromRaw(0), MicHotkeyMode::hold);
}

TEST(MicControl, GoldenBytesAreFourteen) {
    const MicControl control{7, MicControlAction::stop, MicPurpose::dictation, MicControlFlags::switchDefaultInput,
                             KeyID::optionRight, MicHotkeyMode::hold, 100};
    // Session, action, purpose, flags, hotkey, mode and last sequence take 4 + 1 + 1 + 1 + 2 + 1 +
    // 4 = 14 bytes. 0x0063 is 99, the code of optionRight, and the final 0x64 is the sequence
    // number 100.
    const Bytes expected{0x00, 0x00, 0x00, 0x07, 0x02, 0x02, 0x01, 0x00, 0x63, 0x00, 0x00, 0x00, 0x00, 0x64};
    EXPECT_EQ(encodedPayload(control), expected);
    EXPECT_EQ(decodeAll<MicControl>(expected), control);
    static_assert(MicControl::messageType == MessageType::micControl && MicControl::channel == ChannelID::control);

    // A missing hotkey is written as 0, so the size stays at 14 and the mode and sequence number
    // keep their places.
    MicControl noKey = control;
    noKey.hotkey.reset();
    noKey.hotkeyMode = MicHotkeyMode::toggle;
    EXPECT_EQ(encodedPayload(noKey),
              (Bytes{0x00, 0x00, 0x00, 0x07, 0x02, 0x02, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x64}));

    expectTruncatedBelow<MicControl>(expected, expected.size());
    Bytes longer = expected;
    longer.push_back(0xAB);
    EXPECT_EQ(decodeAll<MicControl>(longer), control);
}

// An unknown action becomes cancel, an unknown purpose meeting, an unknown mode hold, and an
// unknown key code no hotkey. Each field falls back alone: the last row keeps start and dictation
// although 0xFFFF names no key.
TEST(MicControl, LenientDecoding) {
    struct LenientCase {
        uint8_t action, purpose, flags;
        uint16_t hotkey;
        uint8_t mode;
        MicControlAction expectedAction;
        MicPurpose expectedPurpose;
        std::optional<KeyID> expectedHotkey;
        MicHotkeyMode expectedMode;
    };
    const LenientCase cases[] = {
        {1, 1, 0x00, 99, 0, MicControlAction::start, MicPurpose::meeting, KeyID::optionRight, MicHotkeyMode::hold},
        {2, 2, 0x01, 96, 1, MicControlAction::stop, MicPurpose::dictation, KeyID::commandLeft, MicHotkeyMode::toggle},
        {3, 2, 0xFF, 104, 1, MicControlAction::cancel, MicPurpose::dictation, KeyID::fn, MicHotkeyMode::toggle},
        {0, 0, 0x80, 0, 9, MicControlAction::cancel, MicPurpose::meeting, std::nullopt, MicHotkeyMode::hold},
        {4, 3, 0x02, 27, 2, MicControlAction::cancel, MicPurpose::meeting, std::nullopt, MicHotkeyMode::hold},
        {255, 255, 0x00, 161, 255, MicControlAction::cancel, MicPurpose::meeting, std::nullopt, MicHotkeyMode::hold},
        {1, 2, 0x00, 0xFFFF, 0, MicControlAction::start, MicPurpose::dictation, std::nullopt, MicHotkeyMode::hold},
    };
    for (const auto& c : cases) {
        const Bytes bytes = concat({u32(0xCAFEF00D), {c.action, c.purpose, c.flags}, u16(c.hotkey), {c.mode}, u32(5)});
        const auto decoded = decodeAll<MicControl>(bytes);
        EXPECT_EQ(decoded.sessionID, 0xCAFEF00Du);
        EXPECT_EQ(decoded.action, c.expectedAction) << int(c.action);
        EXPECT_EQ(decoded.purpose, c.expectedPurpose) << int(c.purpose);
        EXPECT_EQ(decoded.flags.rawValue, c.flags);
        EXPECT_EQ(decoded.hotkey, c.expectedHotkey) << c.hotkey;
        EXPECT_EQ(decoded.hotkeyMode, c.expectedMode) << int(c.mode);
        EXPECT_EQ(decoded.lastSeq, 5u);
    }
}

// The stored key is effective only when the purpose is dictation and the key is in
// supportedHotkeys. Decoding does not apply this filter, so a control can carry fn and still have
// no effective hotkey.
TEST(MicControl, EffectiveHotkey) {
    MicControl control;
    control.purpose = MicPurpose::dictation;
    // Every supported key is effective for dictation; every other key is not.
    for (KeyID key : allKeyIDs) {
        control.hotkey = key;
        const bool supported = std::find(MicControl::supportedHotkeys.begin(), MicControl::supportedHotkeys.end(),
                                         key) != MicControl::supportedHotkeys.end();
        EXPECT_EQ(control.effectiveHotkey(), supported ? std::optional<KeyID>(key) : std::nullopt) << rawValue(key);
    }
    // Pins the order as well as the codes, so reordering supportedHotkeys fails here.
    const uint16_t supportedCodes[] = {99, 98, 97, 96, 101, 100, 103, 102};
    for (size_t i = 0; i < MicControl::supportedHotkeys.size(); ++i)
        EXPECT_EQ(rawValue(MicControl::supportedHotkeys[i]), supportedCodes[i]);

    control.hotkey = KeyID::optionRight;
    EXPECT_EQ(control.effectiveHotkey(), KeyID::optionRight);
    control.hotkey = KeyID::fn;
    EXPECT_EQ(control.effectiveHotkey(), std::nullopt);
    // No fallback to the default key.
    control.hotkey.reset();
    EXPECT_EQ(control.effectiveHotkey(), std::nullopt);
    // A supported key is put back first, so that only the change to meeting can empty the result.
    control.hotkey = KeyID::optionRight;
    control.purpose = MicPurpose::meeting;
    EXPECT_EQ(control.effectiveHotkey(), std::nullopt);
    EXPECT_EQ(MicControl::defaultHotkey, KeyID::optionRight);
}

TEST(MicrophoneMessages, GeneratedRecordsRoundTrip) {
    // The fixed seed lets the same build repeat a failing run. The ranges below stay inside what
    // the decoders accept, since other values would be refused or replaced by defaults and break
    // the comparison.
    std::mt19937 rng(1344);
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    auto bytes = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<uint8_t>(pick(0, 255));
        return b;
    };
    // Each piece is complete UTF-8, so joined text is valid too. The longest has 4 bytes, which
    // caps text(50) at 200 bytes, under the name limit of 256, and text(400) at 1,600, under the
    // status limit of 4,096.
    const std::string_view pieces[] = {"i", "Pad", " ", "\xC3\xA9", "\xF0\x9F\x8E\xA4", "#"};
    auto text = [&](uint32_t maxPieces) {
        std::string s;
        for (uint32_t i = pick(0, maxPieces); i > 0; --i) s += pieces[pick(0, 5)];
        return s;
    };
    for (int i = 0; i < 300; ++i) {
        MicFormat format{pick(0, 0xFFFFFFFF),
                         pick(0, 1) ? MicCodec::aacELD : MicCodec::pcmS16LE,
                         pick(8'000, 192'000),
                         static_cast<uint8_t>(pick(1, 8)),
                         static_cast<uint16_t>(pick(1, 0xFFFF)),
                         bytes(pick(0, 256)),
                         std::nullopt,
                         std::nullopt};
        if (pick(0, 1)) {
            std::string name = text(50);
            // An empty name would come back as no name and the records would differ, so an empty
            // draw leaves sourceName unset.
            if (!name.empty()) format.sourceName = name;
        }
        if (pick(0, 1)) format.deckActive = pick(0, 1) == 1;
        ASSERT_EQ(decodeAll<MicFormat>(encodedPayload(format)), format);

        // The high half takes the full 32-bit range and the low half 0 to 9, so losing or swapping
        // the halves would show.
        const MicFrame frame{pick(0, 0xFFFFFFFF), pick(0, 0xFFFFFFFF), (uint64_t(pick(0, 0xFFFFFFFF)) << 32) | pick(0, 9),
                             bytes(pick(0, 3'000))};
        ASSERT_EQ(decodeAll<MicFrame>(encodedPayload(frame)), frame);

        const MicStatus status{pick(0, 0xFFFFFFFF), static_cast<MicStatusState>(pick(0, 3)),
                               static_cast<MicStatusReason>(pick(0, 5)), MicStatusFlags{static_cast<uint8_t>(pick(0, 255))},
                               text(400)};
        ASSERT_EQ(decodeAll<MicStatus>(encodedPayload(status)), status);

        // About one control in four has no hotkey. The others use index 0 to 97 of allKeyIDs, so
        // the list needs at least 98 entries, and keys beyond that index are not drawn.
        const MicControl control{pick(0, 0xFFFFFFFF),
                                 static_cast<MicControlAction>(pick(1, 3)),
                                 static_cast<MicPurpose>(pick(1, 2)),
                                 MicControlFlags{static_cast<uint8_t>(pick(0, 255))},
                                 pick(0, 3) == 0 ? std::nullopt : std::optional<KeyID>(allKeyIDs[pick(0, 97)]),
                                 static_cast<MicHotkeyMode>(pick(0, 1)),
                                 pick(0, 0xFFFFFFFF)};
        const Bytes controlBytes = encodedPayload(control);
        EXPECT_EQ(controlBytes.size(), 14u);
        ASSERT_EQ(decodeAll<MicControl>(controlBytes), control);
    }
}

TEST(MicrophoneMessages, EveryEnumeratedValue) {
    for (int byte = 0; byte <= 0xFF; ++byte) {
        const auto b = static_cast<uint8_t>(byte);
        SCOPED_TRACE(byte);
        // The format refuses an unknown codec.
        const Bytes format = micFormatBytes(b, 48'000, 1, 480);
        if (byte == 1 || byte == 2) {
            EXPECT_EQ(decodeAll<MicFormat>(format).codec, static_cast<MicCodec>(byte));
        } else {
            EXPECT_EQ(decodeErrorIfAny<MicFormat>(format), WireError::invalidValue("MicCodec"));
        }
        // Control and status only inform: unknown values take their defaults.
        const auto control = decodeAll<MicControl>(concat({u32(1), {b, b, b}, u16(0), {b}, u32(2)}));
        EXPECT_EQ(control.action, byte == 1   ? MicControlAction::start
                                  : byte == 2 ? MicControlAction::stop
                                              : MicControlAction::cancel);
        EXPECT_EQ(control.purpose, byte == 2 ? MicPurpose::dictation : MicPurpose::meeting);
        EXPECT_EQ(control.flags.rawValue, b);
        EXPECT_EQ(control.hotkeyMode, byte == 1 ? MicHotkeyMode::toggle : MicHotkeyMode::hold);
        const auto status = decodeAll<MicStatus>(concat({u32(1), {b}, u16(0), {b}, u16(0)}));
        EXPECT_EQ(status.state, byte <= 3 ? static_cast<MicStatusState>(byte) : MicStatusState::unavailable);
        EXPECT_EQ(status.flags.rawValue, b);
    }
    // Reason and hotkey are two bytes wide, so the loop covers 65,536 values. The counter has 32
    // bits because a uint16_t would wrap to 0 after 0xFFFF and the loop would not end.
    for (uint32_t value = 0; value <= 0xFFFF; ++value) {
        const auto raw = static_cast<uint16_t>(value);
        const auto status = decodeAll<MicStatus>(concat({u32(1), {1}, u16(raw), {0}, u16(0)}));
        ASSERT_EQ(status.reason, value <= 5 ? static_cast<MicStatusReason>(value) : MicStatusReason::generic) << value;
        const auto control = decodeAll<MicControl>(concat({u32(1), {1, 2, 0}, u16(raw), {0}, u32(2)}));
        // keyIDFromRaw is the reference: a code it rejects must decode to no hotkey.
        ASSERT_EQ(control.hotkey, keyIDFromRaw(raw)) << value;
    }
}

}  // namespace
}  // namespace tavelo
