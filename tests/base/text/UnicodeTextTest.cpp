/*
 * Checks how UTF-8 text is decoded, sorted into character classes, trimmed and made fit for
 * display. Ill-formed bytes come out as U+FFFD, and not as an error, in decoding, trimming and
 * display alike, so output can differ from input even where nothing else had to change. The tests
 * share no state and can run in any order.
 */
#include "base/text/UnicodeText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavelo {
namespace {

TEST(UnicodeTextTest, DecodesUtf8AndReplacesIllFormedPieces) {
    EXPECT_EQ(decodeUtf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8D\xB5"), (std::u32string{U'a', 0xE9, 0x20AC, 0x1F375}));
    // The two bytes give two marks, because C0 can start no well-formed sequence and AF is then a
    // stray continuation byte. The surrogate and the cut-short sequence below give one mark for
    // the whole piece.
    EXPECT_EQ(decodeUtf8("\xC0\xAF" "x"), (std::u32string{0xFFFD, 0xFFFD, U'x'}));  // overlong lead
    EXPECT_EQ(decodeUtf8("\xED\xA0\x80"), (std::u32string{0xFFFD}));                 // surrogate
    EXPECT_EQ(decodeUtf8("\xE2\x82"), (std::u32string{0xFFFD}));                     // cut short
    EXPECT_EQ(encodeUtf8(decodeUtf8("a\xC3\xA9\xF0\x9F\x8D\xB5")), "a\xC3\xA9\xF0\x9F\x8D\xB5");
}

TEST(UnicodeTextTest, Classes) {
    for (char32_t c : {U'\t', U'\n', U'\r', U' ', char32_t(0x85), char32_t(0xA0), char32_t(0x2028), char32_t(0x3000)}) {
        EXPECT_TRUE(isWhitespaceOrNewline(c)) << std::hex << uint32_t(c);
    }
    for (char32_t c : {U'a', char32_t(0x200B), char32_t(0x00)}) EXPECT_FALSE(isWhitespaceOrNewline(c));
    EXPECT_TRUE(isNewline(0x2029));
    EXPECT_FALSE(isNewline(U'\t'));
    EXPECT_TRUE(isWhitespace(U'\t'));
    EXPECT_FALSE(isWhitespace(U'\n'));
    for (char32_t c : {char32_t(0x01), char32_t(0x7F), char32_t(0x9F), char32_t(0xAD), char32_t(0x200B), char32_t(0xFEFF),
                       char32_t(0xE0001)}) {
        EXPECT_TRUE(isControlOrFormat(c)) << std::hex << uint32_t(c);
    }
    EXPECT_FALSE(isControlOrFormat(U'a'));
    // An accented letter, a combining mark, an ideograph, an Arabic-Indic digit and a Roman
    // numeral count too, so comparing with ASCII ranges would not do.
    for (char32_t c : {U'a', U'Z', U'7', char32_t(0xE9), char32_t(0x301), char32_t(0x4E2D), char32_t(0x661), char32_t(0x2167)}) {
        EXPECT_TRUE(isLetterMarkOrNumber(c)) << std::hex << uint32_t(c);
    }
    for (char32_t c : {U'-', U' ', U'.', U'/', char32_t(0x1F375), char32_t(0x10FFFF)}) {
        EXPECT_FALSE(isLetterMarkOrNumber(c)) << std::hex << uint32_t(c);
    }
}

TEST(UnicodeTextTest, TrimsWhiteSpaceAndLineBreaksAtBothEndsOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"abc", "abc"},
        {"\xE3\x80\x80 a b\xE2\x80\xA8\n", "a b"},  // ideographic space, line separator
        {"\xC2\xA0\xE4\xB8\xAD\xE6\x96\x87 \t", "\xE4\xB8\xAD\xE6\x96\x87"},
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space is not white space
        {" \xC3(", "\xEF\xBF\xBD("},
    };
    // In the last pair the space is trimmed and the lone C3 comes back as U+FFFD, so trimming does
    // not hand the broken byte on.
    for (const auto& [text, expected] : cases) EXPECT_EQ(trimmingWhitespaceAndNewlines(text), expected) << text;
}

}  // namespace
}  // namespace tavelo

namespace tavelo {
namespace {

TEST(UnicodeTextTest, DisplaySafeReplacesWhatCouldForgeOrReorderLines) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    // One replaced character leaves one mark, whatever its length in bytes: C2 9B becomes a single
    // U+FFFD. Tab is kept although it is a control character.
    const std::vector<Case> cases = {
        {"Ada's iPad", "Ada's iPad"},
        {"tab\tkept", "tab\tkept"},
        {"a\nstatus: pairing PIN: 123456", "a" + r + "status: pairing PIN: 123456"},
        {"cr\rlf", "cr" + r + "lf"},
        {"\x1b[2J\x07\x08", r + "[2J" + r + r},
        {"del\x7f", "del" + r},
        {"nel\xC2\x85", "nel" + r},
        {"c1\xC2\x9B", "c1" + r},
        {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls" + r + "ps" + r},
        {"rlo\xE2\x80\xAEgnp.exe", "rlo" + r + "gnp.exe"},
        {"iso\xE2\x81\xA6x\xE2\x81\xA9", "iso" + r + "x" + r},
        {"\xE6\x88\x91\xE7\x9A\x84 iPad \xF0\x9F\x98\x80", "\xE6\x88\x91\xE7\x9A\x84 iPad \xF0\x9F\x98\x80"},
        {"bad\xFF", "bad" + r},
    };
    for (const auto& c : cases) EXPECT_EQ(displaySafe(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tavelo
