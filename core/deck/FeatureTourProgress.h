#pragma once

#include <exception>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace tavelo {

// The user's way through the feature tour, saved by the deck as JSON:
// {"currentID":"…","seen":[…],"tried":[…],"finished":false}; "currentID" is left
// out when the tour is not running and may be missing or null on reading.
struct FeatureTourProgress {
    // The JSON is not an object with "seen" and "tried" (arrays of texts),
    // "finished" (a Boolean) and an optional text "currentID".
    class DecodingError : public std::exception {
    public:
        explicit DecodingError(const char* what) : what_(what) {}
        const char* what() const noexcept override { return what_; }

    private:
        const char* what_;
    };

    // The lesson being shown; nothing when the tour is not running.
    std::optional<std::string> currentID;
    // Lessons the user has opened.
    std::set<std::string> seen;
    // Lessons whose task the user has carried out.
    std::set<std::string> tried;
    // The user went through to the end.
    bool finished = false;

    // Shows a lesson: it becomes current and seen, and the tour is no longer finished.
    void select(const std::string& id);
    // The current lesson's task was carried out; nothing for any other lesson.
    void recordAttempt(const std::string& id);
    // Ends the tour; what was seen and tried stays.
    void finish();

    // The lesson to show now: the current one when available; else the first
    // available lesson after it in `order`; else the first of `available`.
    std::optional<std::string> resolvedID(std::span<const std::string> available,
                                          std::span<const std::string> order) const;

    std::string encodedJSON() const;
    static FeatureTourProgress decode(std::string_view json);

    bool operator==(const FeatureTourProgress&) const = default;
};

}  // namespace tavelo
