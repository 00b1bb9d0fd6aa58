/*
 * Decides for each line whether it is written at once or counted, with a separate allowance for
 * each kind. The owner passes lines to offer, and when a verdict carries a delay it calls
 * summarize with the returned key after that time. Summarizing resets the count, which lets the
 * kind write directly again.
 */
#include "host/session/RepeatedLineCounter.h"

#include <algorithm>

namespace tavelo {

// Each run of digits becomes one '#', so "sent 12 of 4096" and "sent 7 of 80" both give "sent # of
// #". The newline keeps category and message apart.
std::string RepeatedLineCounter::kindOf(std::string_view category, std::string_view message) {
    std::string kind(category);
    kind += '\n';
    bool inNumber = false;
    for (const char c : message) {
        const bool digit = c >= '0' && c <= '9';
        if (!digit) {
            kind += c;
        } else if (!inNumber) {
            kind += '#';
        }
        inNumber = digit;
    }
    return kind;
}

RepeatedLineCounter::Verdict RepeatedLineCounter::offer(std::string_view category, std::string_view message,
                                                        double now) {
    std::string key = kindOf(category, message);
    auto it = kinds_.find(key);
    if (it == kinds_.end() && kinds_.size() >= maximumKinds) {
        forgetIdleKinds(now);
        // The shared entry is added even at the limit, so the map can exceed maximumKinds by such
        // entries.
        if (kinds_.size() >= maximumKinds) {
            // Too many kinds at once: this one shares the count of its category.
            key = std::string(category) + '\n';
            it = kinds_.find(key);
        }
    }
    if (it == kinds_.end()) it = kinds_.emplace(key, Kind{std::string(category), {}, burstLines, now, 0}).first;
    Kind& kind = it->second;
    // An allowance of 0.5 seen again 9 s later becomes 2. A clock that steps back adds nothing.
    kind.allowance = std::min(burstLines, kind.allowance + std::max(0.0, now - kind.lastSeen) / refillSeconds);
    kind.lastSeen = now;
    // While counted lines await their summary, new ones are counted too, even if the allowance has
    // recovered.
    if (kind.counted == 0 && kind.allowance >= 1) {
        kind.allowance -= 1;
        return {true, std::nullopt, std::move(key)};
    }
    kind.lastMessage = std::string(message);
    // Only the first counted line returns a delay, so each batch gets one summary.
    if (++kind.counted > 1) return {false, std::nullopt, std::move(key)};
    return {false, windowSeconds, std::move(key)};
}

std::optional<RepeatedLineCounter::Line> RepeatedLineCounter::summarize(const std::string& kind) {
    auto it = kinds_.find(kind);
    if (it == kinds_.end() || it->second.counted == 0) return std::nullopt;
    return summaryOf(it->second);
}

std::vector<RepeatedLineCounter::Line> RepeatedLineCounter::summarizeAll() {
    std::vector<Line> lines;
    for (auto& [key, kind] : kinds_) {
        if (kind.counted > 0) lines.push_back(summaryOf(kind));
    }
    return lines;
}

RepeatedLineCounter::Line RepeatedLineCounter::summaryOf(Kind& kind) {
    Line line{kind.category,
              kind.lastMessage + " (" + std::to_string(kind.counted) + " more like this in the last second)"};
    kind.counted = 0;
    kind.lastMessage.clear();
    return line;
}

void RepeatedLineCounter::forgetIdleKinds(double now) {
    // Kinds with a pending count stay, or their summary would be lost. After 60 s idle a kind has
    // regained all 10 lines, so starting it afresh changes nothing.
    std::erase_if(kinds_, [now](const auto& entry) {
        return entry.second.counted == 0 && now - entry.second.lastSeen >= forgetAfterSeconds;
    });
}

}  // namespace tavelo
