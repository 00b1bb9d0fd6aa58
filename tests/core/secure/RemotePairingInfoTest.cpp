/*
 * Pins down how a pairing record is built, printed and read back. make() takes a host name, a
 * fingerprint and a code, cleans them, and gives an empty optional when the fingerprint or the
 * code cannot be used; clipboardText() turns the record into text and parse() goes the other way.
 * Three tables vary one input of make() while the other two stay valid, so a refusal can only come
 * from the input under test. The later tests start from text and cover line breaks, field order,
 * look-alike letters and the size limit.
 */
#include "core/secure/RemotePairingInfo.h"

#include <gtest/gtest.h>

#include "core/secure/PairingCrypto.h"

namespace tavelo {
namespace {

constexpr const char* kFingerprint = "ba7816bf8f01cfea";

// The optional is dereferenced without a check, so these three inputs must stay ones that make()
// accepts.
RemotePairingInfo sample() { return *RemotePairingInfo::make("Studio Mac", kFingerprint, "ABCDE-12345"); }

TEST(RemotePairingInfoTest, TextFormIsFourLinesWithoutATrailingBreak) {
    // The code is stored without its hyphen; the text and the display form put it back after the
    // fifth symbol.
    EXPECT_EQ(sample().clipboardText(), "Tavelo\nName: Studio Mac\nHost ID: ba7816bf8f01cfea\nCode: ABCDE-12345");
    EXPECT_EQ(sample().pairingCode(), "ABCDE12345");
    EXPECT_EQ(sample().displayPairingCode(), "ABCDE-12345");
}

TEST(RemotePairingInfoTest, FingerprintsAreNormalisedOrRefused) {
    struct Case {
        std::string input;
        std::optional<std::string> stored;
    };
    // Case, colons, spaces and hyphens do not matter, but exactly 16 hex digits must remain. A dot
    // or a letter past f refuses the whole input instead of being skipped.
    const Case cases[] = {
        {"ba7816bf8f01cfea", "ba7816bf8f01cfea"},
        {"BA7816BF8F01CFEA", "ba7816bf8f01cfea"},
        {"BA:78:16:BF:8F:01:CF:EA", "ba7816bf8f01cfea"},
        {"ba78 16bf-8f01 cfea", "ba7816bf8f01cfea"},
        {"ba7816bf8f01cfe", std::nullopt},    // 15 digits
        {"ba7816bf8f01cfeaa", std::nullopt},  // 17 digits
        {"ba7816bf8f01cfeg", std::nullopt},
        {"ba7816bf.8f01cfea", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto info = RemotePairingInfo::make("Mac", c.input, "ABCDE-12345");
        // A refused input becomes nullopt here, so one comparison serves both kinds of row and an
        // empty info is not read.
        EXPECT_EQ(info ? std::optional(info->fingerprint()) : std::nullopt, c.stored) << c.input;
    }
}

TEST(RemotePairingInfoTest, CodesAreNormalisedOrRefused) {
    struct Case {
        std::string input;
        std::optional<std::string> stored;
    };
    const Case cases[] = {
        {"ABCDE-12345", "ABCDE12345"},
        {"abcde-12345", "ABCDE12345"},
        {"abcde12345", "ABCDE12345"},
        {"ABCDE 12345", "ABCDE12345"},
        {" abcde\t-\n12345 ", "ABCDE12345"},
        {"IL0O1-ilo00", "1100111000"},
        {"ABCDU-12345", std::nullopt},      // U is not a code symbol
        {"ABCD-12345", std::nullopt},       // nine symbols
        {"ABCDEF-12345", std::nullopt},     // eleven symbols
        {"ABCDE_12345", std::nullopt},      // "_" is not typed in a code
        {"ABCDE.12345", std::nullopt},
        {"ABCD\xC3\x89-12345", std::nullopt},  // a non-ASCII letter
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto info = RemotePairingInfo::make("Mac", kFingerprint, c.input);
        EXPECT_EQ(info ? std::optional(info->pairingCode()) : std::nullopt, c.stored) << c.input;
    }
}

TEST(RemotePairingInfoTest, HostNamesAreCleaned) {
    const std::string long130(130, 'x');
    // These 129 characters are cut to 128, which leaves the space last; trimming it leaves 127.
    const std::string longWithSpace = std::string(127, 'y') + " z";  // cut after the space, then trimmed
    // Some literals are split because a hex escape takes in the hex digits that follow it:
    // unsplit, the d of "dio" would become part of the escape.
    const std::pair<std::string, std::string> cases[] = {
        {"Studio Mac", "Studio Mac"},
        {"  Studio \n  Mac  ", "Studio Mac"},
        {"Studio\r\n\tMac", "Studio Mac"},
        {"   ", "Computer"},
        {"", "Computer"},
        {"\x01\x7F\xE2\x80\x8B", "Computer"},       // controls and a zero-width space (format)
        {"Stu\x01" "dio", "Studio"},                 // a dropped control does not add a space
        {"A\xC2\xA0\xE3\x80\x80" "B", "A B"},        // no-break and ideographic spaces fold
        {"Caf\xC3\xA9 \xF0\x9F\x8D\xB5", "Caf\xC3\xA9 \xF0\x9F\x8D\xB5"},
        {long130, std::string(128, 'x')},
        {longWithSpace, std::string(127, 'y')},
    };
    for (const auto& [input, expected] : cases) {
        auto info = RemotePairingInfo::make(input, kFingerprint, "ABCDE-12345");
        // No name in the table is a reason to refuse; one with nothing visible left falls back to
        // "Computer".
        ASSERT_TRUE(info) << input;
        EXPECT_EQ(info->hostName(), expected) << input;
    }
}

TEST(RemotePairingInfoTest, ParseReadsBackWhatItWrote) {
    for (int i = 0; i < 50; ++i) {
        // The name needs cleaning: for i = 7 it is stored as "Mac number 7". parse() must leave
        // that cleaned form as it is, or the two records would differ.
        auto info = RemotePairingInfo::make(" Mac  number\n" + std::to_string(i) + "\xE2\x80\x8B",
                                            PairingCrypto::fingerprint(Bytes(1, static_cast<uint8_t>(i))),
                                            PairingCrypto::randomPairingCode());
        ASSERT_TRUE(info);
        EXPECT_EQ(RemotePairingInfo::parse(info->clipboardText()), info);
    }
}

TEST(RemotePairingInfoTest, ParseTable) {
    const auto expected = sample();
    struct Case {
        std::string text;
        bool accepted;
        // Rows that leave this out expect the sample's code.
        std::string code = "ABCDE12345";  // the stored code when accepted
    };
    // Two of the refused rows repeat a field and lack another, so they have the right number of
    // lines: counting lines is not enough, each label must appear once.
    const Case cases[] = {
        {"Tavelo\nName: Studio Mac\nHost ID: ba7816bf8f01cfea\nCode: ABCDE-12345", true},
        {"Tavelo\nCode: ABCDE-12345\nHost ID: ba7816bf8f01cfea\nName: Studio Mac", true},
        {"Tavelo\r\nName: Studio Mac\r\nHost ID: ba7816bf8f01cfea\r\nCode: ABCDE-12345\r\n", true},
        {"\n\nTavelo\n\n  Name  :   Studio Mac  \n\tHost ID:BA:78:16:BF:8F:01:CF:EA\n\nCode:abcde 12345\n\n", true},
        {"Tavelo\rName: Studio Mac\rHost ID: ba7816bf8f01cfea\rCode: ABCDE-12345", true},
        {"Tavelo\xE2\x80\xA8Name: Studio Mac\xC2\x85Host ID: ba7816bf8f01cfea\x0B" "Code: ABCDE-12345", true},
        // Look-alike letters typed for the digits 1 and 0, in either case.
        {"Tavelo\nName: Studio Mac\nHost ID: ba7816bf8f01cfea\nCode: abcde-ILz4o", true, "ABCDE11Z40"},
        {"Tavelo\nCode: ABCDE lI0Oo\nName: Studio Mac\nHost ID: BA78 16BF 8F01 CFEA", true, "ABCDE11000"},
        {"Tavelo\nName: Studio Mac\nHost ID: ba7816bf8f01cfea\nCode: ABCDE_12345", false},
        {"Tavelo\nName: Studio Mac\nHost ID: ba7816bf8f01cfea\nHost ID: ba7816bf8f01cfea", false},
        {"tavelo\nName: Studio Mac\nHost ID: ba7816bf8f01cfea\nCode: ABCDE-12345", false},
        {"Tavelo\nName: Studio Mac\nHost ID: ba7816bf8f01cfea\nCode: ABCDE-12345\nExtra: 1", false},
        {"Tavelo\nName: Studio Mac\nHost ID: ba7816bf8f01cfea", false},
        {"Tavelo\nName: Studio Mac\nName: Other\nCode: ABCDE-12345", false},
        {"Tavelo\nname: Studio Mac\nHost ID: ba7816bf8f01cfea\nCode: ABCDE-12345", false},
        {"Tavelo\nName Studio Mac\nHost ID: ba7816bf8f01cfea\nCode: ABCDE-12345", false},
        {"Tavelo\nName: Studio Mac\nHostID: ba7816bf8f01cfea\nCode: ABCDE-12345", false},
        {"Tavelo\nName: Studio Mac\nHost ID: ba7816bf8f01cfe\nCode: ABCDE-12345", false},
        {"Tavelo\nName: Studio Mac\nHost ID: ba7816bf8f01cfea\nCode: ABCDU-12345", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto parsed = RemotePairingInfo::parse(c.text);
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.text;
        if (parsed) {
            EXPECT_EQ(parsed->hostName(), expected.hostName()) << c.text;
            EXPECT_EQ(parsed->fingerprint(), expected.fingerprint()) << c.text;
            EXPECT_EQ(parsed->pairingCode(), c.code) << c.text;
        }
    }
}

TEST(RemotePairingInfoTest, AValueMayHoldAColon) {
    // The label ends at the first colon; later ones belong to the value.
    auto parsed = RemotePairingInfo::parse("Tavelo\nName: Mac: Studio\nHost ID: ba7816bf8f01cfea\nCode: ABCDE-12345");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->hostName(), "Mac: Studio");
}

TEST(RemotePairingInfoTest, TextsOver4096BytesAreRefused) {
    const std::string base = "Tavelo\nName: Studio Mac\nHost ID: ba7816bf8f01cfea\nCode: ABCDE-12345";
    // The base is 67 bytes, so 4029 line breaks are added. Blank lines are otherwise ignored,
    // which leaves length as the only reason to refuse the text that is one byte longer.
    const std::string at4096 = base + std::string(4096 - base.size(), '\n');
    ASSERT_EQ(at4096.size(), 4096u);
    EXPECT_TRUE(RemotePairingInfo::parse(at4096));
    EXPECT_FALSE(RemotePairingInfo::parse(at4096 + "\n"));
}

}  // namespace
}  // namespace tavelo
