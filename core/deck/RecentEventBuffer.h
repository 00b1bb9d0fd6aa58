#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo {

// The deck's most recent events, each kept as one line "<ISO 8601 UTC time with
// milliseconds> <message>", in a ring of fixed size so that memory stays bounded.
// Any thread may call any member; one lock guards the ring.
class RecentEventBuffer {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    // A capacity below 1 becomes 1; a maximum message length below 32 becomes 32.
    RecentEventBuffer(int capacity, int maximumMessageLength);
    RecentEventBuffer(const RecentEventBuffer&) = delete;
    RecentEventBuffer& operator=(const RecentEventBuffer&) = delete;

    // Stores one line; the oldest line makes room when the ring is full. Line
    // breaks in the message become spaces, and the message is cut to the maximum
    // number of user-perceived characters (never inside one), with no ellipsis.
    void append(std::string_view message, TimePoint time);
    // The lines held, oldest first: a copy that later appends do not change.
    std::vector<std::string> snapshot() const;
    void removeAll();

    int capacity() const { return capacity_; }
    int maximumMessageLength() const { return maximumMessageLength_; }

    // "2026-12-13T14:56:07.123Z": UTC, milliseconds truncated toward the past.
    static std::string formatTimestamp(TimePoint time);
    // The message as it is stored: valid UTF-8 (ill-formed bytes become U+FFFD),
    // every line feed and then every carriage return replaced by a space, at most
    // `maximumCharacters` grapheme clusters.
    static std::string cleanedMessage(std::string_view message, int maximumCharacters);

private:
    const int capacity_;
    const int maximumMessageLength_;

    mutable std::mutex lock_;
    // Guarded by lock_.
    std::vector<std::optional<std::string>> storage_;
    size_t nextIndex_ = 0;
    size_t entryCount_ = 0;
};

}  // namespace tavelo
