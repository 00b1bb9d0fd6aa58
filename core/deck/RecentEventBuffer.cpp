#include "core/deck/RecentEventBuffer.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "base/text/UnicodeText.h"

namespace tavelo {

namespace {

struct BreakIteratorClose {
    void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};
struct TextClose {
    void operator()(UText* text) const { utext_close(text); }
};

// The byte length of the first `count` scalars of valid UTF-8: the fallback cut
// when the break iterator is unavailable.
size_t scalarPrefixLength(std::string_view text, size_t count) {
    size_t position = 0;
    for (size_t seen = 0; seen < count && position < text.size(); ++seen) {
        ++position;
        while (position < text.size() && (uint8_t(text[position]) & 0xC0) == 0x80) ++position;
    }
    return position;
}

// The byte length of the first `count` grapheme clusters of valid UTF-8.
size_t graphemePrefixLength(std::string_view text, size_t count) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, TextClose> utext(
        utext_openUTF8(nullptr, text.data(), int64_t(text.size()), &status));
    if (U_FAILURE(status)) return scalarPrefixLength(text, count);
    std::unique_ptr<UBreakIterator, BreakIteratorClose> iterator(
        ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
    if (U_FAILURE(status)) return scalarPrefixLength(text, count);
    ubrk_setUText(iterator.get(), utext.get(), &status);
    if (U_FAILURE(status)) return scalarPrefixLength(text, count);
    int32_t boundary = ubrk_first(iterator.get());
    for (size_t seen = 0; seen < count; ++seen) {
        const int32_t next = ubrk_next(iterator.get());
        if (next == UBRK_DONE) return text.size();
        boundary = next;
    }
    // Boundaries of a UTF-8 UText are byte offsets.
    return std::min(size_t(boundary), text.size());
}

}  // namespace

RecentEventBuffer::RecentEventBuffer(int capacity, int maximumMessageLength)
    : capacity_(std::max(capacity, 1)),
      maximumMessageLength_(std::max(maximumMessageLength, 32)),
      storage_(size_t(capacity_)) {}

std::string RecentEventBuffer::formatTimestamp(TimePoint time) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(time);
    const auto day = floor<days>(ms);
    const year_month_day date(day);
    const hh_mm_ss<milliseconds> clock(ms - day);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                  int(clock.minutes().count()), int(clock.seconds().count()), int(clock.subseconds().count()));
    return text;
}

std::string RecentEventBuffer::cleanedMessage(std::string_view message, int maximumCharacters) {
    std::string text = encodeUtf8(decodeUtf8(message));
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    const size_t limit = size_t(std::max(maximumCharacters, 0));
    // Every character takes at least one byte.
    if (text.size() > limit) text.resize(graphemePrefixLength(text, limit));
    return text;
}

void RecentEventBuffer::append(std::string_view message, TimePoint time) {
    std::string cleaned = cleanedMessage(message, maximumMessageLength_);
    const std::lock_guard guard(lock_);
    std::string line = formatTimestamp(time);
    line += ' ';
    line += cleaned;
    storage_[nextIndex_] = std::move(line);
    nextIndex_ = (nextIndex_ + 1) % storage_.size();
    entryCount_ = std::min(storage_.size(), entryCount_ + 1);
}

std::vector<std::string> RecentEventBuffer::snapshot() const {
    const std::lock_guard guard(lock_);
    std::vector<std::string> lines;
    lines.reserve(entryCount_);
    const size_t first = entryCount_ == storage_.size() ? nextIndex_ : 0;
    for (size_t i = 0; i < entryCount_; ++i) {
        const auto& slot = storage_[(first + i) % storage_.size()];
        if (slot) lines.push_back(*slot);
    }
    return lines;
}

void RecentEventBuffer::removeAll() {
    const std::lock_guard guard(lock_);
    for (auto& slot : storage_) slot.reset();
    nextIndex_ = 0;
    entryCount_ = 0;
}

}  // namespace tavelo
