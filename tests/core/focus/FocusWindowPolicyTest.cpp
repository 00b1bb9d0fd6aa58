#include "core/focus/FocusWindowPolicy.h"

#include <gtest/gtest.h>

namespace tavelo {
namespace {

using Candidate = FocusWindowCandidate;
using Role = Candidate::Role;
using Surface = Candidate::Surface;

// A plain document window: listed, on screen, standard, normal surface, with
// title and close button.
Candidate window(std::string id, int order, FocusSize size, Surface surface = Surface::normal) {
    Candidate c;
    c.id = std::move(id);
    c.order = order;
    c.isListedWindow = true;
    c.role = Role::standard;
    c.surface = surface;
    c.isOnScreen = true;
    c.isResizable = true;
    c.isMovable = true;
    c.hasCloseButton = true;
    c.hasTitle = true;
    c.size = size;
    return c;
}

Candidate focusedMain(Candidate c) {
    c.isFocused = true;
    c.isMain = true;
    return c;
}

std::optional<std::string> choose(const std::vector<Candidate>& list, std::optional<std::string> previous = {}) {
    return FocusWindowPolicy::selectedCandidateID(list, previous);
}

TEST(FocusWindowPolicy, NothingToChooseFrom) {
    EXPECT_EQ(choose({}), std::nullopt);
    EXPECT_EQ(choose({}, "1:window:1"), std::nullopt);
}

TEST(FocusWindowPolicy, WhatMakesAWindowIneligible) {
    struct Case {
        const char* name;
        void (*change)(Candidate&);
    };
    const Case cases[] = {
        {"minimized", [](Candidate& c) { c.isMinimized = true; }},
        {"off screen", [](Candidate& c) { c.isOnScreen = false; }},
        {"elevated (layer 3)", [](Candidate& c) { c.surface = Surface::elevated; }},
        {"no size", [](Candidate& c) { c.size.reset(); }},
        {"unusable size", [](Candidate& c) { c.size = FocusSize{1, 700}; }},
        {"floating", [](Candidate& c) { c.role = Role::floating; }},
        {"other role", [](Candidate& c) { c.role = Role::other; }},
        {"dialog not listed", [](Candidate& c) { c.isListedWindow = false; }},
        {"unknown surface and no flag",
         [](Candidate& c) {
             c.surface = Surface::unknown;
             c.isMain = c.isFocused = c.isListedWindow = false;
         }},
    };
    for (const auto& c : cases) {
        Candidate candidate = focusedMain(window("9:window:1", 0, {1000, 800}));
        if (std::string(c.name) == "dialog not listed") candidate.role = Role::dialog;
        c.change(candidate);
        EXPECT_EQ(choose({candidate}), std::nullopt) << c.name;
    }
    // A dialog that is both main and listed can be chosen.
    Candidate dialog = focusedMain(window("9:window:2", 0, {1000, 800}));
    dialog.role = Role::dialog;
    EXPECT_EQ(choose({dialog}), "9:window:2");
}

TEST(FocusWindowPolicy, SmallWindowsOfUnknownSurfaceAreAuxiliary) {
    // 300 x 200 with no window-server entry: an overlay, never chosen.
    Candidate small = focusedMain(window("5:window:7", 0, {300, 200}, Surface::unknown));
    EXPECT_EQ(choose({small}), std::nullopt);
    // The same window with a layer-0 entry is a real window.
    small.surface = Surface::normal;
    EXPECT_EQ(choose({small}), "5:window:7");

    // Against a large window: a mid-sized untitled window of unknown surface is auxiliary ...
    const Candidate big = window("5:window:1", 0, {1600, 1000});
    Candidate palette = focusedMain(window("5:window:2", 1, {500, 400}, Surface::unknown));
    palette.hasTitle = false;
    palette.hasCloseButton = false;
    EXPECT_EQ(choose({big, palette}), "5:window:1");
    // ... unless it has a title, can be moved and is listed.
    palette.hasTitle = true;
    EXPECT_EQ(choose({big, palette}), "5:window:2");
    palette.hasTitle = false;
    // A large share (>= 0.36) makes it primary, and then main wins.
    palette.size = FocusSize{1200, 800};
    EXPECT_EQ(choose({big, palette}), "5:window:2");
}

TEST(FocusWindowPolicy, MainThenFocusedThenAnyWindow) {
    Candidate a = window("3:window:1", 0, {1200, 800});
    Candidate b = window("3:window:2", 1, {800, 600});
    Candidate c = window("3:window:3", 2, {800, 600});
    b.isFocused = true;
    c.isMain = true;
    EXPECT_EQ(choose({a, b, c}), "3:window:3");
    c.isMain = false;
    EXPECT_EQ(choose({a, b, c}), "3:window:2");
    b.isFocused = false;
    EXPECT_EQ(choose({a, b, c}), "3:window:1");  // the largest scores highest
}

TEST(FocusWindowPolicy, EqualScoresGoToTheLowerOrderThenTheSmallerKey) {
    const Candidate first = window("7:window:20", 1, {1000, 800});
    const Candidate second = window("7:window:10", 2, {1000, 800});
    EXPECT_EQ(choose({second, first}), "7:window:20");
    const Candidate sameOrder = window("7:window:10", 1, {1000, 800});
    EXPECT_EQ(choose({first, sameOrder}), "7:window:10");
    EXPECT_EQ(choose({sameOrder, first}), "7:window:10");
}

TEST(FocusWindowPolicy, ACredibleRememberedWindowStaysUntilAnotherIsFocusedAndMain) {
    const Candidate remembered = window("4:window:1", 1, {900, 700});
    Candidate other = window("4:window:2", 0, {1600, 1000});
    other.isMain = true;  // scores far higher, but is not focused
    EXPECT_EQ(choose({remembered, other}), "4:window:2");
    EXPECT_EQ(choose({remembered, other}, "4:window:1"), "4:window:1");

    other.isFocused = true;
    EXPECT_EQ(choose({remembered, other}, "4:window:1"), "4:window:2");

    // A remembered window found only through the memory (no flag) counts when its surface is normal.
    Candidate unflagged = window("4:window:3", 20000, {900, 700});
    unflagged.isListedWindow = false;
    Candidate listed = window("4:window:4", 0, {1200, 900});
    EXPECT_EQ(choose({listed, unflagged}, "4:window:3"), "4:window:3");
    // ... and not when it is of unknown surface: it is then not even eligible.
    unflagged.surface = Surface::unknown;
    EXPECT_EQ(choose({listed, unflagged}, "4:window:3"), "4:window:4");
    // A remembered key that is not among the candidates is ignored.
    EXPECT_EQ(choose({listed}, "4:window:9"), "4:window:4");
}

TEST(FocusWindowPolicy, AFocusedWindowOfUnknownSurfaceIsCredibleByItsShare) {
    Candidate big = window("6:window:1", 0, {1600, 1000});
    big.isMain = true;
    Candidate focused = window("6:window:2", 1, {1000, 600}, Surface::unknown);
    focused.isListedWindow = false;
    focused.isFocused = true;
    focused.hasTitle = false;
    // 600000 / 1600000 = 0.375 >= 0.36: credible, kept.
    EXPECT_EQ(choose({big, focused}, "6:window:2"), "6:window:2");
    // Below that share it is not credible, and the main window is chosen.
    focused.size = FocusSize{900, 600};
    EXPECT_EQ(choose({big, focused}, "6:window:2"), "6:window:1");
}

}  // namespace
}  // namespace tavelo
