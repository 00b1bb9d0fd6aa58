#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavelo {

// One step of typing a text: a run of UTF-16 code units carried by one key
// event pair, or a line break (a Return key press).
struct TextInjectionSegment {
    enum class Kind { unicode, newline };
    Kind kind = Kind::unicode;
    std::u16string units;  // 1 to maxUnits units for `unicode`; empty for `newline`

    static TextInjectionSegment unicode(std::u16string units) { return {Kind::unicode, std::move(units)}; }
    static TextInjectionSegment newline() { return {Kind::newline, {}}; }
    bool operator==(const TextInjectionSegment&) const = default;
};

// How a text reaches the front application: typed as Unicode key events or
// pasted through the pasteboard.
enum class TextInjectionRoute { type = 0, paste = 1 };

// Splits deck texts into typing runs and chooses between typing and pasting.
// Pure; grapheme clusters come from ICU.
class TextInjectionPlan {
public:
    static constexpr size_t maxUnits = 20;

    // Runs never exceed maxUnits units and never split a grapheme cluster, except
    // a single cluster longer than maxUnits, which is cut without splitting a
    // surrogate pair. Line-break clusters (CR LF is one) become `newline`.
    // Invalid UTF-8 reads as U+FFFD.
    static std::vector<TextInjectionSegment> segments(std::string_view utf8);

    // Where the first chunk of utf8[from...] ends (a byte offset): at most
    // maxBytes on, at a grapheme cluster boundary (CR LF stays whole); inside
    // a cluster longer than maxBytes, at a character. The end of the text when
    // the rest fits.
    static size_t chunkEnd(std::string_view utf8, size_t from, size_t maxBytes);

    // Paste when an input method is selected, the front application prefers it,
    // or the text holds a line break; type otherwise.
    static TextInjectionRoute route(std::string_view utf8, bool inputMethodSelected, bool frontmostAppPrefersPaste);

    // A cluster longer than maxUnits in runs of at most maxUnits units.
    static std::vector<TextInjectionSegment> oversizedClusterSegments(std::u16string_view units);

    // Whether a cluster whose first scalar is this one is a line break.
    static bool isLineBreakScalar(char32_t scalar);
};

}  // namespace tavelo
