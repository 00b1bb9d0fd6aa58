#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo {

// Counts the lines of one kind that come faster than a session ever needs
// them, so that a peer repeating a request cannot fill the log with one line
// and push out everything else. A line's kind is its category and its message
// with every run of digits set aside: sizes, counts and identifiers differ from
// one request to the next, the words do not.
//
// A kind writes a burst of up to `burstLines` lines as they come and gains one
// line back every `refillSeconds`, so the few lines of an ordinary session all
// stay. Past that its lines are counted, and a second after the first counted
// one a single line gives the last of them with how many came. A flood of one
// kind thus writes about one line a second, whatever its rate.
//
// Not thread-safe: its owner holds a lock around every call.
class RepeatedLineCounter {
public:
    static constexpr double burstLines = 10;
    static constexpr double refillSeconds = 6.0;
    static constexpr double windowSeconds = 1.0;
    // Kinds are few (one or two per place that writes such lines); past this
    // many, a kind idle for `forgetAfterSeconds` is forgotten, and while none
    // is, a new kind is counted with the others of its category.
    static constexpr size_t maximumKinds = 64;
    static constexpr double forgetAfterSeconds = 60.0;

    struct Line {
        std::string category;
        std::string message;
        bool operator==(const Line&) const = default;
    };

    struct Verdict {
        bool writeNow = false;
        // When the line was the first counted since its kind's last summary:
        // in how many seconds `summarize(kind)` is due.
        std::optional<double> summaryDueIn;
        std::string kind;
    };

    Verdict offer(std::string_view category, std::string_view message, double now);
    // The line that says how many of `kind` were counted, when any were.
    std::optional<Line> summarize(const std::string& kind);
    // Every line still owed, for a log that is about to stop.
    std::vector<Line> summarizeAll();

    static std::string kindOf(std::string_view category, std::string_view message);

private:
    struct Kind {
        std::string category;
        std::string lastMessage;
        double allowance = burstLines;
        double lastSeen = 0;
        size_t counted = 0;
    };
    static Line summaryOf(Kind& kind);
    void forgetIdleKinds(double now);

    std::map<std::string, Kind> kinds_;
};

}  // namespace tavelo
