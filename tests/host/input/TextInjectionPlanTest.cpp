#include "host/input/TextInjectionPlan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavelo {
namespace {

using Segment = TextInjectionSegment;


std::string describe(const std::vector<Segment>& segments) {
    std::string out;
    for (const auto& segment : segments) {
        out += segment.kind == Segment::Kind::newline ? "NL" : "run(" + std::to_string(segment.units.size()) + ")";
        out += " ";
    }
    return out;
}

TEST(TextInjectionPlan, SegmentsOfTypicalTexts) {
    const std::string flag = "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3";  // 🇨🇳, two regional indicators, 4 units
    const struct Case {
        const char* name;
        std::string text;
        std::vector<Segment> expected;
    } cases[] = {
        {"three letters in one run", "abc", {Segment::unicode(u"abc")}},
        {"45 ASCII as 20, 20, 5", std::string(45, 'x'),
         {Segment::unicode(std::u16string(20, u'x')), Segment::unicode(std::u16string(20, u'x')),
          Segment::unicode(std::u16string(5, u'x'))}},
        {"19 letters and a flag as 19 and 4", std::string(19, 'a') + flag,
         {Segment::unicode(std::u16string(19, u'a')), Segment::unicode(u"\U0001F1E8\U0001F1F3")}},
        {"CR LF is one line break", "a\r\nb", {Segment::unicode(u"a"), Segment::newline(), Segment::unicode(u"b")}},
        {"each other terminator breaks a line", "\n\v\f\r\xC2\x85\xE2\x80\xA8\xE2\x80\xA9",
         std::vector<Segment>(7, Segment::newline())},
        {"line break alone", "\n", {Segment::newline()}},
        {"Chinese stays whole", "中文输入", {Segment::unicode(u"中文输入")}},
        {"empty text has no steps", "", {}},
        {"invalid UTF-8 reads as U+FFFD", "a\xFF", {Segment::unicode(u"a\uFFFD")}},
    };
    for (const auto& c : cases) {
        const auto segments = TextInjectionPlan::segments(c.text);
        EXPECT_EQ(segments, c.expected) << c.name << ": " << describe(segments);
    }
}

TEST(TextInjectionPlan, AClusterOverTwentyUnitsIsCutButNeverInsideASurrogatePair) {
    // "e" with 25 combining acute accents is one cluster of 26 units; behind it a
    // family emoji of 11 units joined by ZWJ makes a second cluster.
    std::string text = "e";
    for (int i = 0; i < 25; ++i) text += "\xCC\x81";
    const auto segments = TextInjectionPlan::segments("ab" + text);
    ASSERT_EQ(segments.size(), 3u) << describe(segments);
    EXPECT_EQ(segments[0], Segment::unicode(u"ab"));
    EXPECT_EQ(segments[1].units.size(), 20u);
    EXPECT_EQ(segments[2].units.size(), 6u);

    // Twelve astral scalars glued by combining marks: a cut at 20 units would
    // fall between a high and a low surrogate.
    std::u16string units = u"a";
    for (int i = 0; i < 12; ++i) units += u"\U0001D11E";  // 2 units each: unit 20 is a high surrogate
    const auto pieces = TextInjectionPlan::oversizedClusterSegments(units);
    size_t total = 0;
    for (const auto& piece : pieces) {
        ASSERT_FALSE(piece.units.empty());
        EXPECT_LE(piece.units.size(), TextInjectionPlan::maxUnits);
        EXPECT_FALSE(piece.units.back() >= 0xD800 && piece.units.back() <= 0xDBFF) << "cut after a high surrogate";
        total += piece.units.size();
    }
    EXPECT_EQ(total, units.size());
    EXPECT_EQ(pieces.front().units.size(), 19u);
}

TEST(TextInjectionPlan, RouteChoosesPasteForLineBreaksInputMethodsAndListedApps) {
    const struct Case {
        const char* text;
        bool inputMethod;
        bool appPrefersPaste;
        TextInjectionRoute expected;
    } cases[] = {
        {"abc", false, false, TextInjectionRoute::type},
        {"a\nb", false, false, TextInjectionRoute::paste},
        {"a\r\n", false, false, TextInjectionRoute::paste},
        {"line\xE2\x80\xA8sep", false, false, TextInjectionRoute::paste},
        {"a", true, false, TextInjectionRoute::paste},
        {"a", false, true, TextInjectionRoute::paste},
        {"中文", false, false, TextInjectionRoute::type},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TextInjectionPlan::route(c.text, c.inputMethod, c.appPrefersPaste), c.expected)
            << c.text << " input method " << c.inputMethod << " app " << c.appPrefersPaste;
    }
}

// A long text is typed a chunk at a time: the chunks, typed one after the
// other, make the text's runs exactly (no cluster cut, CR LF one line break).
TEST(TextInjectionPlan, ChunksOfALongTextEndAtClusterBoundaries) {
    const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // two regional indicators, one cluster
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    std::string text;
    for (int i = 0; i < 300; ++i) text += (i % 3 == 0 ? "e\xCC\x81" : "x") + std::string(i % 5 == 0 ? "\r\n" : "") +
                                          (i % 7 == 0 ? flag : "") + (i % 11 == 0 ? family + "中" : "");
    for (const size_t maxBytes : {1, 2, 7, 16, 64}) {
        SCOPED_TRACE(maxBytes);
        std::vector<TextInjectionSegment> chunked;
        size_t chunks = 0;
        for (size_t at = 0; at < text.size(); ++chunks) {
            const size_t end = TextInjectionPlan::chunkEnd(text, at, maxBytes);
            ASSERT_GT(end, at);
            ASSERT_LE(end, text.size());
            // Never inside a character, and longer than the limit only by the rest of one.
            if (end < text.size()) {
                EXPECT_NE(static_cast<unsigned char>(text[end]) & 0xC0, 0x80);
            }
            EXPECT_LE(end - at, std::max<size_t>(maxBytes, 4));
            for (auto& segment : TextInjectionPlan::segments(std::string_view(text).substr(at, end - at)))
                chunked.push_back(std::move(segment));
            at = end;
        }
        if (maxBytes >= family.size()) {
            // Runs may break differently at chunk ends; what they type may not.
            std::u16string whole, parts;
            size_t newlines = 0, chunkedNewlines = 0;
            for (const auto& segment : TextInjectionPlan::segments(text)) {
                whole += segment.units;
                newlines += segment.kind == TextInjectionSegment::Kind::newline;
            }
            for (const auto& segment : chunked) {
                parts += segment.units;
                chunkedNewlines += segment.kind == TextInjectionSegment::Kind::newline;
            }
            EXPECT_EQ(parts, whole);
            EXPECT_EQ(chunkedNewlines, newlines);
        }
        EXPECT_GE(chunks, text.size() / std::max<size_t>(maxBytes, 4));
    }
    EXPECT_EQ(TextInjectionPlan::chunkEnd("abc", 1, 5), 3u);
}

}  // namespace
}  // namespace tavelo
