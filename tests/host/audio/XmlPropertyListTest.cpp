/*
 * Parses property list texts and checks both sides of what the parser accepts. One test reads a
 * document holding every kind of value and looks the entries up by key; the other feeds in
 * malformed or oversized texts, each of which must throw the parser's own error, and then confirms
 * that the nearest legal limits still pass.
 */
#include "host/audio/XmlPropertyList.h"

#include <gtest/gtest.h>

#include <string>

namespace tavelo {
namespace {

using Kind = PropertyListValue::Kind;

TEST(XmlPropertyList, ReadsEveryKindOfValue) {
    const std::string text =
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<!-- made by hand -->\n"
        "<plist version=\"1.0\">\n<dict>\n"
        "  <key>CFBundleShortVersionString</key> <string>1.10</string>\n"
        "  <key>Escaped &amp; &#x41;&#66;</key><string>&lt;a&gt; &quot;q&quot; &apos;s&apos; <![CDATA[<raw> & ]]>é\r\nx</string>\n"
        "  <key>Empty</key><string/>\n"
        "  <key>Count</key><integer> -42 </integer>\n"
        "  <key>Hex</key><integer>0x1F</integer>\n"
        "  <key>Ratio</key><real>2.5</real>\n"
        "  <key>On</key><true/>\n"
        "  <key>Off</key><false></false>\n"
        "  <key>When</key><date>2026-01-01T00:00:00Z</date>\n"
        "  <key>Blob</key><data>\n    AAEC\n    /w==\n  </data>\n"
        "  <key>List</key><array><string>a</string><!-- c --><array/><dict/></array>\n"
        "</dict>\n</plist>\n";
    const PropertyListValue plist = XmlPropertyList::parse(text);
    ASSERT_EQ(plist.kind, Kind::dictionary);
    ASSERT_EQ(plist.dictionary.size(), 11u);
    EXPECT_EQ(*plist.string("CFBundleShortVersionString"), "1.10");
    // Keys are decoded like values: &#x41; and &#66; turn "Escaped &amp; ..." into "Escaped & AB".
    // In the value, CDATA content stays literal, so <raw> is text and not an element, and the CR
    // LF pair arrives as a single LF.
    EXPECT_EQ(*plist.string("Escaped & AB"), "<a> \"q\" 's' <raw> & é\nx");
    EXPECT_EQ(*plist.string("Empty"), "");
    // Spaces around the number are ignored.
    EXPECT_EQ(plist.find("Count")->integer, -42);
    // Hexadecimal is accepted: 0x1F is 16 + 15 = 31.
    EXPECT_EQ(plist.find("Hex")->integer, 31);
    EXPECT_EQ(plist.find("Ratio")->real, 2.5);
    EXPECT_TRUE(plist.find("On")->boolean);
    EXPECT_EQ(plist.find("Off")->kind, Kind::boolean);
    EXPECT_FALSE(plist.find("Off")->boolean);
    // Dates are not converted; the text is kept as written.
    EXPECT_EQ(plist.find("When")->text, "2026-01-01T00:00:00Z");
    // Line breaks and indentation inside the base64 are skipped: AAEC gives 0, 1, 2 and /w== gives
    // 0xFF.
    EXPECT_EQ(plist.find("Blob")->data, (Bytes{0, 1, 2, 0xFF}));
    const PropertyListValue* list = plist.find("List");
    // The comment between the elements adds no entry, and the self-closed array and dictionary
    // count as empty values.
    ASSERT_EQ(list->array.size(), 3u);
    EXPECT_EQ(list->array[1].kind, Kind::array);
    EXPECT_EQ(list->array[2].kind, Kind::dictionary);
    // A typed lookup gives null when the key exists with another kind, just as a plain lookup does
    // for an absent key.
    EXPECT_EQ(plist.string("Count"), nullptr) << "not a string";
    EXPECT_EQ(plist.find("Missing"), nullptr);
    // The plist wrapper is optional; a single bare value is a whole document.
    EXPECT_EQ(XmlPropertyList::parse("<string>bare</string>").text, "bare");
}

TEST(XmlPropertyList, RefusesBadInputWithAReason) {
    std::string deep;
    // Running up to and including the maximum nests one level too deep, the smallest depth that
    // must be refused.
    for (size_t i = 0; i <= XmlPropertyList::maximumDepth; ++i) deep += "<array>";
    for (size_t i = 0; i <= XmlPropertyList::maximumDepth; ++i) deep += "</array>";
    // The text with an embedded NUL passes its length, 8 + 3 + 9 = 20, because a string built from
    // the bare literal would end at the NUL.
    const std::string cases[] = {
        "",
        "   ",
        "<plist>",
        "<plist/>",
        "<plist><string>a</string><string>b</string></plist>",
        "<string>a</string><string>b</string>",
        "<string>unterminated",
        "<string>a<b/></string>",
        "<strin>a</strin>",
        "<key>a</key>",
        "<dict><string>a</string></dict>",
        "<dict><key>a</key><string>1</string><key>a</key><string>2</string></dict>",
        "<dict><key>a</key></dict>",
        "<!DOCTYPE plist [<!ENTITY a \"aaaa\">]><string>&a;</string>",
        "<string>&foo;</string>",
        "<string>&#0;</string>",
        "<string>&#xD800;</string>",
        "<string>&#x110000;</string>",
        "<string>&amp</string>",
        std::string("<string>a\0b</string>", 20),
        "<string>\x01</string>",
        "<string>\xC3</string>",
        "<integer>12a</integer>",
        "<integer></integer>",
        "<integer>9223372036854775808</integer>",
        "<real>fast</real>",
        "<true>yes</true>",
        "<data>!!!!</data>",
        "<date/>",
        "<plist version=1.0><true/></plist>",
        "<plist version=\"1.0><true/></plist>",
        "<true/> trailing",
        "<array></dict>",
        "<!-- open",
        "<![CDATA[x]]>",
        deep,
        std::string(XmlPropertyList::maximumBytes + 1, ' '),
    };
    for (const auto& text : cases) {
        try {
            XmlPropertyList::parse(text);
            // A wrongly accepted text is recorded without leaving the loop, so the remaining cases
            // still run. The excerpt is cut to 80 characters because some cases are very long.
            ADD_FAILURE() << "accepted: " << text.substr(0, 80);
        } catch (const PropertyListError& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with("property list: ")) << error.what();
        }
    }
    // The negative range reaches one further than the positive: 9223372036854775808 is refused
    // above, but the same digits with a minus sign fit exactly.
    EXPECT_EQ(XmlPropertyList::parse("<integer>-9223372036854775808</integer>").integer, INT64_MIN);
    // The deepest nesting allowed still parses.
    std::string limit;
    for (size_t i = 0; i < XmlPropertyList::maximumDepth; ++i) limit += "<array>";
    for (size_t i = 0; i < XmlPropertyList::maximumDepth; ++i) limit += "</array>";
    EXPECT_EQ(XmlPropertyList::parse(limit).kind, Kind::array);
}

}  // namespace
}  // namespace tavelo
