/*
 * Keeps recent messages as finished text lines in a ring whose slots are overwritten in turn. The
 * entry count grows to the ring's size and stays there, which tells a reader whether the oldest
 * line is in slot 0 or in the slot to be written next.
 */
#include "core/deck/RecentEventBuffer.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "base/text/UnicodeText.h"

namespace tavelo {

// The ring is sized from the clamped capacity, which is declared first and so initialised first.
// At least one slot must exist, because the index arithmetic takes remainders by the slot count.
RecentEventBuffer::RecentEventBuffer(int capacity, int maximumMessageLength)
    : capacity_(std::max(capacity, 1)),
      maximumMessageLength_(std::max(maximumMessageLength, 32)),
      storage_(size_t(capacity_)) {}

std::string RecentEventBuffer::formatTimestamp(TimePoint time) {
    using namespace std::chrono;
    // Rounding down rather than toward zero keeps the time of day non-negative before 1970: half a
    // millisecond before the epoch reads 23:59:59.999.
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
    // Done before locking, so that a long message does not hold up other threads.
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
    // Empties the slots but keeps their number, which the remainders depend on.
    for (auto& slot : storage_) slot.reset();
    nextIndex_ = 0;
    entryCount_ = 0;
}

}  // namespace tavelo
