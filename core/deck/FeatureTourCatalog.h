#pragma once

#include <string>
#include <vector>

namespace tavelo {

// One lesson of the deck's guided feature tour: the controls it highlights and
// the texts of its card (Simplified Chinese only).
struct FeatureTourLesson {
    std::string id;
    // Identifier of the chapter the lesson belongs to.
    std::string chapter;
    // The card's heading.
    std::string title;
    // The one-line task the user is asked to do.
    std::string instruction;
    // The explanation below the task.
    std::string detail;
    // A short label naming the gesture to use.
    std::string gesture;
    // Identifiers of the deck controls the lesson highlights.
    std::vector<std::string> targets;

    bool operator==(const FeatureTourLesson&) const = default;
};

struct FeatureTourChapter {
    std::string id;
    std::string title;
    bool operator==(const FeatureTourChapter&) const = default;
};

// The tour's fixed chapters and lessons, in tour order.
struct FeatureTourCatalog {
    FeatureTourCatalog() = delete;

    static const std::vector<FeatureTourChapter>& chapters();
    static const std::vector<FeatureTourLesson>& all();

    // The lessons to offer for the number of displays the host reports: all of
    // them, except "displays" while there are fewer than two.
    static std::vector<FeatureTourLesson> lessons(int displays);
};

}  // namespace tavelo
