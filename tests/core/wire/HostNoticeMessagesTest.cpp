/*
 * Pins the byte layout and decoding rules of HostNotice and DeckAction. Payloads are written out
 * as literal bytes or built by noticeBytes, which takes raw integers and so can produce values the
 * enumerations do not name. They go through decodeAll or decodeErrorIfAny, and encodedPayload is
 * compared with the same literals, so a matching change to encoder and decoder still fails. Later
 * tests sweep the full range of the enumerated fields and round-trip generated records.
 */
#include "core/wire/HostNoticeMessages.h"

#include <gtest/gtest.h>

#include <random>

#include "support/RecordChecks.h"

namespace tavelo {
namespace {

using test::concat;
using test::decodeAll;
using test::decodeErrorIfAny;
using test::expectTruncatedBelow;
using test::u16;

// Writes the fields in wire order: severity (1 byte), code (2), text length (2), text, action (2),
// identifier (4), which makes 11 bytes around the text. The size is narrowed to 16 bits, so the
// text must stay below 65,536 bytes for the prefix to be true.
Bytes noticeBytes(uint8_t severity, uint16_t code, const Bytes& text, uint16_t action, uint32_t id,
                  std::optional<uint16_t> declaredLength = std::nullopt) {
    ByteWriter w;
    w.putU8(severity);
    w.putU16(code);
    w.putU16(declaredLength.value_or(static_cast<uint16_t>(text.size())));
    w.putData(text);
    w.putU16(action);
    w.putU32(id);
    return w.take();
}

TEST(HostNotice, GoldenAudioWithdrawal) {
    const HostNotice notice{HostNoticeSeverity::warning, HostNoticeCode::audioUnavailable, "", HostNoticeAction::none,
                            0x61756469};
    // Severity 01, code 00 08, text length 00 00, action 00 00, then the identifier. Integers go
    // out most significant byte first.
    const Bytes golden = {0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x61, 0x75, 0x64, 0x69};
    EXPECT_EQ(encodedPayload(notice), golden);
    EXPECT_EQ(decodeAll<HostNotice>(golden), notice);
    // This identifier is four ASCII letters rather than a number derived from the code.
    EXPECT_EQ(Bytes(golden.end() - 4, golden.end()), (Bytes{'a', 'u', 'd', 'i'}));
}

TEST(HostNotice, GoldenWithTextAndButton) {
    const HostNotice notice{HostNoticeSeverity::error, HostNoticeCode::screenRecordingPermissionMissing,
                            "No \xC3\xA9", HostNoticeAction::openHostSettings, 1};
    // The length prefix counts UTF-8 bytes, not characters: the text has four characters, but the
    // last takes two bytes, so the prefix is 00 05.
    const Bytes golden = {0x02, 0x00, 0x01, 0x00, 0x05, 'N', 'o', ' ', 0xC3, 0xA9, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(encodedPayload(notice), golden);
    EXPECT_EQ(decodeAll<HostNotice>(golden), notice);
    // Bytes after the identifier are ignored.
    Bytes longer = golden;
    longer.push_back(0x77);
    EXPECT_EQ(decodeAll<HostNotice>(longer), notice);
}

TEST(HostNotice, UnknownValuesDegrade) {
    // Severity 7, code 0x0100 and action 5 are all unassigned. Each falls back to its own default,
    // and the rest of the notice survives instead of the payload being refused.
    auto n = decodeAll<HostNotice>(noticeBytes(7, 0x0100, {'x'}, 5, 3));
    EXPECT_EQ(n.severity, HostNoticeSeverity::info);
    EXPECT_EQ(n.code, HostNoticeCode::generic);
    EXPECT_EQ(n.action, HostNoticeAction::none);
    EXPECT_EQ(n.text, "x");
    EXPECT_EQ(n.noticeID, 3u);
    struct Case {
        uint8_t severity;
        uint16_t code, action;
        HostNoticeSeverity s;
        HostNoticeCode c;
        HostNoticeAction a;
    };
    // The rows sit on both sides of the assigned ranges: code 8 is kept and 9 becomes generic. The
    // last row shows the fallbacks are independent, since code 5 is kept between a bad severity
    // and a bad action.
    const Case cases[] = {
        {0, 0, 0, HostNoticeSeverity::info, HostNoticeCode::generic, HostNoticeAction::none},
        {1, 8, 1, HostNoticeSeverity::warning, HostNoticeCode::audioUnavailable, HostNoticeAction::moveToConsole},
        {2, 9, 2, HostNoticeSeverity::error, HostNoticeCode::generic, HostNoticeAction::openHostSettings},
        {3, 0xFFFF, 3, HostNoticeSeverity::info, HostNoticeCode::generic, HostNoticeAction::none},
        {0xFF, 5, 0xFFFF, HostNoticeSeverity::info, HostNoticeCode::capturingRdpSession, HostNoticeAction::none},
    };
    for (const auto& c : cases) {
        auto d = decodeAll<HostNotice>(noticeBytes(c.severity, c.code, {}, c.action, 0));
        EXPECT_EQ(d.severity, c.s) << int(c.severity);
        EXPECT_EQ(d.code, c.c) << c.code;
        EXPECT_EQ(d.action, c.a) << c.action;
    }
}

TEST(HostNotice, TextLimits) {
    Bytes atLimit(4096, 'a');
    // Multi-byte characters right up to the limit are accepted too.
    atLimit[4094] = 0xC3;
    // C3 A9 is one two-byte character whose last byte is byte 4,096, so the text ends exactly on
    // the limit.
    atLimit[4095] = 0xA9;
    auto notice = decodeAll<HostNotice>(noticeBytes(0, 1, atLimit, 0, 1));
    EXPECT_EQ(notice.text.size(), 4096u);

    struct Case {
        const char* name;
        Bytes payload;
        WireError expected;
    };
    // The limit is tested before the available data. 0x1001 (4,097) declared with nothing behind
    // it is too long, while 0x1000 (4,096) with one byte present passes the limit and is then
    // truncated. C0 80 is an overlong form and ED A0 80 a surrogate, both invalid in UTF-8.
    const Case cases[] = {
        {"4,097 bytes present", noticeBytes(0, 1, Bytes(4097, 'a'), 0, 1),
         WireError::invalidValue("host notice text too long")},
        // The bound is judged before the bytes are read: none need be there.
        {"4,097 declared, none present", Bytes{0x00, 0x00, 0x01, 0x10, 0x01},
         WireError::invalidValue("host notice text too long")},
        {"65,535 declared", Bytes{0x00, 0x00, 0x01, 0xFF, 0xFF}, WireError::invalidValue("host notice text too long")},
        {"4,096 declared, one present", Bytes{0x00, 0x00, 0x01, 0x10, 0x00, 'a'}, WireError::truncated()},
        {"malformed UTF-8", noticeBytes(0, 1, {'a', 0xC0, 0x80}, 0, 1), WireError::invalidValue("utf8")},
        {"surrogate", noticeBytes(0, 1, {0xED, 0xA0, 0x80}, 0, 1), WireError::invalidValue("utf8")},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeErrorIfAny<HostNotice>(c.payload), c.expected) << c.name;
}

TEST(HostNotice, EveryShortPayloadIsTruncated) {
    // No field is optional, so the bound is the full size: 11 fixed bytes plus 2 of text.
    const Bytes full = noticeBytes(1, 2, {'h', 'i'}, 2, 2);
    expectTruncatedBelow<HostNotice>(full, full.size());
}

TEST(HostNotice, IdentifierRules) {
    // For the first four codes the identifier equals the code's value. Audio is the exception: its
    // code is 8, but its identifier is the four-letter value.
    EXPECT_EQ(HostNotice::noticeIDFor(HostNoticeCode::screenRecordingPermissionMissing), 1u);
    EXPECT_EQ(HostNotice::noticeIDFor(HostNoticeCode::accessibilityPermissionMissing), 2u);
    EXPECT_EQ(HostNotice::noticeIDFor(HostNoticeCode::encoderRestarted), 6u);
    EXPECT_EQ(HostNotice::noticeIDFor(HostNoticeCode::captureBackendDegraded), 7u);
    EXPECT_EQ(HostNotice::noticeIDFor(HostNoticeCode::audioUnavailable), 0x61756469u);

    const auto removal = HostNotice::withdrawal(HostNoticeCode::encoderRestarted, 6);
    EXPECT_EQ(removal, (HostNotice{HostNoticeSeverity::info, HostNoticeCode::encoderRestarted, "",
                                   HostNoticeAction::none, 6}));
    // Withdrawal is recognised from the decoded fields, so it has to survive the wire. The next
    // check differs only in its text, which shows that a non-empty text makes it an ordinary
    // notice.
    EXPECT_TRUE(decodeAll<HostNotice>(encodedPayload(removal)).isWithdrawal());
    EXPECT_FALSE((HostNotice{HostNoticeSeverity::info, HostNoticeCode::encoderRestarted, "x", HostNoticeAction::none,
                             6})
                     .isWithdrawal());
}

TEST(DeckAction, GoldenAndNoticeCode) {
    // Two bytes of action, then four of identifier.
    const Bytes golden = {0x00, 0x02, 0x00, 0x00, 0x00, 0x01};
    const DeckAction action{HostNoticeAction::openHostSettings, 1};
    EXPECT_EQ(encodedPayload(action), golden);
    EXPECT_EQ(decodeAll<DeckAction>(golden), action);
    struct Case {
        uint32_t noticeID;
        std::optional<HostNoticeCode> code;
    };
    // noticeCode() reads the identifier as a code and gives nothing when it is out of range.
    // 0x00010001 would turn into 1 if it were narrowed to 16 bits before the range check. The
    // audio notice's own identifier also yields no code, so this does not invert noticeIDFor.
    const Case cases[] = {
        {1, HostNoticeCode::screenRecordingPermissionMissing},
        {2, HostNoticeCode::accessibilityPermissionMissing},
        {8, HostNoticeCode::audioUnavailable},
        {9, std::nullopt},
        {0xFFFF, std::nullopt},
        {0x00010001, std::nullopt},
        {0x61756469, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ((DeckAction{HostNoticeAction::openHostSettings, c.noticeID}.noticeCode()), c.code) << c.noticeID;
}

TEST(DeckAction, LenientActionAndTruncation) {
    // An unknown action becomes none, but the identifier 9 is still delivered.
    EXPECT_EQ(decodeAll<DeckAction>({0x00, 0x05, 0, 0, 0, 9}), (DeckAction{HostNoticeAction::none, 9}));
    EXPECT_EQ(decodeAll<DeckAction>({0x00, 0x01, 0, 0, 0, 9, 0xAA}), (DeckAction{HostNoticeAction::moveToConsole, 9}));
    EXPECT_EQ(decodeErrorIfAny<DeckAction>({0x00, 0x02, 0x00, 0x00, 0x00}), WireError::truncated());
    EXPECT_EQ(decodeErrorIfAny<DeckAction>({}), WireError::truncated());
}

TEST(HostNoticeRecords, TypesAndChannels) {
    // These are checked at compile time, so a mismatch stops the build instead of failing a test
    // run.
    static_assert(HostNotice::messageType == MessageType::hostNotice);
    static_assert(DeckAction::messageType == MessageType::deckAction);
    static_assert(HostNotice::channel == ChannelID::control && DeckAction::channel == ChannelID::control);
    static_assert(HostNotice::maximumTextBytes == 4096);
}

TEST(HostNoticeRecords, GeneratedRoundTrips) {
    // The seed is fixed, so a failure reported for some i can be reproduced.
    std::mt19937_64 rng(0x0071CE);
    // Each piece is a complete UTF-8 sequence of one to four bytes, so any concatenation stays
    // valid. At most 199 pieces of 4 bytes give 796 bytes, well under the text limit.
    static const char* pieces[] = {"a", " ", "\xE5\xB1\x8F", "\xC3\xBC", "\xF0\x9F\x94\x8A", "!"};
    for (int i = 0; i < 400; ++i) {
        std::string text;
        for (size_t n = rng() % 200; n > 0; --n) text += pieces[rng() % 6];
        // The moduli keep the values in the assigned ranges 0 to 2, 0 to 8 and 0 to 2. A value
        // outside them would decode to a default and break the equality below.
        const HostNotice notice{static_cast<HostNoticeSeverity>(rng() % 3), static_cast<HostNoticeCode>(rng() % 9),
                                text, static_cast<HostNoticeAction>(rng() % 3), static_cast<uint32_t>(rng())};
        const Bytes bytes = encodedPayload(notice);
        ASSERT_EQ(bytes.size(), 11 + text.size());
        ASSERT_EQ(decodeAll<HostNotice>(bytes), notice) << i;
        const DeckAction action{static_cast<HostNoticeAction>(rng() % 3), static_cast<uint32_t>(rng())};
        ASSERT_EQ(decodeAll<DeckAction>(encodedPayload(action)), action) << i;
    }
}

TEST(HostNoticeRecords, EveryEnumeratedValueDegradesToItsDefault) {
    // The counter is wider than the field because a uint8_t would wrap from 0xFF to 0 and the loop
    // would not end.
    for (int severity = 0; severity <= 0xFF; ++severity) {
        const auto expected = severity == 1   ? HostNoticeSeverity::warning
                              : severity == 2 ? HostNoticeSeverity::error
                                              : HostNoticeSeverity::info;
        EXPECT_EQ(decodeAll<HostNotice>(noticeBytes(static_cast<uint8_t>(severity), 1, {}, 0, 0)).severity, expected)
            << severity;
    }
    for (uint32_t value = 0; value <= 0xFFFF; ++value) {
        const auto raw = static_cast<uint16_t>(value);
        // Code and action share one raw value, so a single pass covers both fields. With 5, for
        // example, the code is kept while the action falls back to none.
        const auto notice = decodeAll<HostNotice>(noticeBytes(0, raw, {}, raw, 0));
        EXPECT_EQ(notice.code, value <= 8 ? static_cast<HostNoticeCode>(value) : HostNoticeCode::generic) << value;
        const auto expectedAction = value <= 2 ? static_cast<HostNoticeAction>(value) : HostNoticeAction::none;
        ASSERT_EQ(notice.action, expectedAction) << value;
        ASSERT_EQ(decodeAll<DeckAction>(concat({u16(raw), {0, 0, 0, 1}})).action, expectedAction) << value;
    }
}

}  // namespace
}  // namespace tavelo
