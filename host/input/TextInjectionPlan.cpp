/*
 * Prepares text for injection by walking its grapheme clusters. segments() gathers clusters into a
 * run and sends it out when a line break or a cluster that no longer fits arrives, while route()
 * walks the same clusters just to look for a line break. chunkEnd() works apart from them on raw
 * UTF-8 bytes, and falls back from cluster boundaries to character boundaries when it must.
 * Nothing is kept between calls.
 */
#include "host/input/TextInjectionPlan.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace tavelo {

namespace {

// Calls visit(clusterUnits) for every grapheme cluster of the text, in order.
template <typename Visit>
void forEachCluster(std::string_view utf8, Visit&& visit) {
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    if (text.isEmpty()) return;
    // The view points into the buffer of text, so a visitor must copy whatever it keeps after the
    // walk.
    const std::u16string_view units(reinterpret_cast<const char16_t*>(text.getBuffer()),
                                    static_cast<size_t>(text.length()));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        // Without cluster data every code point is a cluster of its own.
        size_t i = 0;
        while (i < units.size()) {
            const size_t start = i;
            if (U16_IS_LEAD(units[i]) && i + 1 < units.size() && U16_IS_TRAIL(units[i + 1])) ++i;
            ++i;
            visit(units.substr(start, i - start));
        }
        return;
    }
    it->setText(text);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        visit(units.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
    }
}

// An unpaired surrogate is returned as it is and an empty cluster gives 0; neither counts as a
// line break.
char32_t firstScalar(std::u16string_view cluster) {
    if (cluster.size() >= 2 && U16_IS_LEAD(cluster[0]) && U16_IS_TRAIL(cluster[1])) {
        return static_cast<char32_t>(U16_GET_SUPPLEMENTARY(cluster[0], cluster[1]));
    }
    return cluster.empty() ? 0 : cluster[0];
}

}  // namespace

bool TextInjectionPlan::isLineBreakScalar(char32_t scalar) {
    switch (scalar) {
        case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0085: case 0x2028: case 0x2029:
            return true;
        default:
            return false;
    }
}

std::vector<TextInjectionSegment> TextInjectionPlan::oversizedClusterSegments(std::u16string_view units) {
    std::vector<TextInjectionSegment> out;
    size_t start = 0;
    while (start < units.size()) {
        size_t end = std::min(start + maxUnits, units.size());
        // A cut right after a lead surrogate would split its pair, so the lead moves to the next
        // piece. 45 units without surrogates give pieces of 20, 20 and 5.
        if (end < units.size() && U16_IS_LEAD(units[end - 1])) --end;
        out.push_back(TextInjectionSegment::unicode(std::u16string(units.substr(start, end - start))));
        start = end;
    }
    return out;
}

std::vector<TextInjectionSegment> TextInjectionPlan::segments(std::string_view utf8) {
    std::vector<TextInjectionSegment> out;
    std::u16string run;
    auto flush = [&] {
        if (!run.empty()) out.push_back(TextInjectionSegment::unicode(std::exchange(run, {})));
    };
    forEachCluster(utf8, [&](std::u16string_view cluster) {
        if (isLineBreakScalar(firstScalar(cluster))) {
            flush();
            out.push_back(TextInjectionSegment::newline());
        } else if (run.size() + cluster.size() <= maxUnits) {
            run.append(cluster);
        } else if (cluster.size() <= maxUnits) {
            // With 18 units in the run, a cluster of 4 would make 22, so the run goes out and the
            // cluster starts the next one.
            flush();
            run.assign(cluster);
        } else {
            flush();
            for (auto& piece : oversizedClusterSegments(cluster)) out.push_back(std::move(piece));
        }
    });
    flush();
    return out;
}

TextInjectionRoute TextInjectionPlan::route(std::string_view utf8, bool inputMethodSelected,
                                            bool frontmostAppPrefersPaste) {
    if (inputMethodSelected || frontmostAppPrefersPaste) return TextInjectionRoute::paste;
    bool lineBreak = false;
    forEachCluster(utf8, [&](std::u16string_view cluster) {
        if (isLineBreakScalar(firstScalar(cluster))) lineBreak = true;
    });
    return lineBreak ? TextInjectionRoute::paste : TextInjectionRoute::type;
}

size_t TextInjectionPlan::chunkEnd(std::string_view utf8, size_t from, size_t maxBytes) {
    if (from >= utf8.size() || utf8.size() - from <= maxBytes) return utf8.size();
    // With a limit of 0 the result could equal from, and a caller looping over chunks would not
    // advance.
    maxBytes = std::max<size_t>(maxBytes, 1);
    // A little past the limit, so that the boundary at it sees what follows.
    constexpr size_t lookahead = 64;
    const std::string_view part = utf8.substr(from, std::min(utf8.size() - from, maxBytes + lookahead));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> text(
        utext_openUTF8(nullptr, part.data(), static_cast<int64_t>(part.size()), &status), utext_close);
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_SUCCESS(status) && it) {
        it->setText(text.get(), status);
        if (U_SUCCESS(status)) {
            // preceding() finds the last boundary strictly before its argument, so the + 1 admits
            // one exactly at the limit. Offsets count UTF-8 bytes, because the iterator reads a
            // UText opened over them. With a limit of 10 and boundaries at 8 and 12 the result is
            // 8; a result of 0 means the first cluster alone is longer than the limit.
            const int32_t boundary = it->preceding(static_cast<int32_t>(maxBytes) + 1);
            if (boundary > 0) return from + static_cast<size_t>(boundary);
        }
    }
    // One cluster longer than the limit (or no cluster data): at the start of a character.
    auto continues = [&](size_t at) { return at < utf8.size() && (static_cast<unsigned char>(utf8[at]) & 0xC0) == 0x80; };
    size_t end = from + maxBytes;
    while (end > from && continues(end)) --end;
    // The first character alone exceeds the limit, so it is taken whole: a 3-byte character with a
    // limit of 2 ends at from + 3.
    if (end == from) {
        end = from + 1;
        while (continues(end)) ++end;
    }
    return end;
}

}  // namespace tavelo
