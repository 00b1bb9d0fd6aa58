/*
 * Checks the order of displays, the list built from them and the placement of a viewport in a 16:9
 * frame. Each check is a plain call with fixed input: the facts about a display come from
 * callbacks, so no display system is needed. Building the list relies on the same left-to-right
 * order, since fallback names are numbered by place.
 */
#include "host/video/DisplayListing.h"

#include <gtest/gtest.h>

#include <map>

namespace tavelo {
namespace {

std::vector<uint32_t> ids(const std::vector<ActiveDisplay>& displays) {
    std::vector<uint32_t> out;
    for (const auto& d : displays) out.push_back(d.displayID);
    return out;
}

// Left edges at most a point apart count as one column, where the smaller y goes first; otherwise
// the smaller x does. In the cycle case 2 goes before 1 as the higher of a column, then 3 is
// compared with 1, lies 1.6 pt to its right and stays last without meeting 2. Another sorting
// method could give another answer.
TEST(DisplayListingTest, LeftEdgesWithinAPointAreOrderedTopFirst) {
    struct Case {
        const char* what;
        std::vector<ActiveDisplay> system;
        std::vector<uint32_t> expected;
    } cases[] = {
        {"0.5 pt apart: the top one first", {{1, {0, 900, 1440, 900}}, {2, {0.5, 0, 1440, 900}}}, {2, 1}},
        {"1.5 pt apart: the left one first", {{1, {1.5, 0, 1440, 900}}, {2, {0, 900, 1440, 900}}}, {2, 1}},
        {"side by side", {{7, {1440, 0, 1920, 1080}}, {3, {0, 0, 1440, 900}}, {5, {-1280, 100, 1280, 800}}}, {5, 3, 7}},
        {"same place keeps the system's order", {{4, {0, 0, 800, 600}}, {2, {0, 0, 800, 600}}}, {4, 2}},
        // a and b, b and c share a column, a and c do not: the rule cycles and
        // the insertion sort settles on one answer.
        {"cycle", {{1, {0, 200, 100, 100}}, {2, {0.8, 100, 100, 100}}, {3, {1.6, 0, 100, 100}}}, {2, 1, 3}},
        {"none", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ids(DisplayListing::inListOrder(c.system)), c.expected);
    }
}

TEST(DisplayListingTest, ListNamesSizesAndFlags) {
    const std::vector<ActiveDisplay> active{
        {30, {3000, 0, 800, 600}}, {10, {0, 0, 1440, 900}}, {20, {1440, 0, 70000, 600}}};
    const std::map<uint32_t, std::string> names{{10, "Built-in"}};
    DisplayListing::DisplayFacts facts;
    // A display without a name gets "Display" and its place in the sorted list, counted from 1: ID
    // 20 is second and becomes "Display 2".
    facts.name = [&](uint32_t id) -> std::optional<std::string> {
        const auto it = names.find(id);
        return it == names.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // Sizes come from here and not from the bounds. 70000 and 66000 do not fit in 16 bits and are
    // cut to 65535.
    facts.pixelSize = [](uint32_t id) -> std::pair<int, int> {
        return id == 20 ? std::pair{70000, 66000} : std::pair{1440, 900};
    };
    facts.scale = [](uint32_t id) { return id == 10 ? 2.0f : 1.0f; };
    // The two IDs are the active display, 20, and the primary one, 10; they set separate flags.
    const DisplayList list = DisplayListing::build(active, 20, 10, facts);
    ASSERT_EQ(list.displays.size(), 3u);
    EXPECT_EQ(list.displays[0].name, "Built-in");
    EXPECT_EQ(list.displays[1].name, "Display 2");
    EXPECT_EQ(list.displays[2].name, "Display 3");
    EXPECT_EQ(list.displays[2].displayID, 30u);
    EXPECT_EQ(list.displays[1].width, 65535);
    EXPECT_EQ(list.displays[1].height, 65535);
    EXPECT_FLOAT_EQ(list.displays[0].scale, 2.0f);
    EXPECT_TRUE(list.displays[0].isPrimary);
    EXPECT_FALSE(list.displays[1].isPrimary);
    EXPECT_TRUE(list.displays[1].isActive);
    EXPECT_FALSE(list.displays[0].isActive);
}

TEST(DisplayListingTest, ViewportIsPlacedInsideTheSixteenByNineFrame) {
    // The picture fills the middle three quarters of the frame's width. A crop at x 0.5, width 0.5
    // lands at 0.125 + 0.5 * 0.75 = 0.5 with width 0.5 * 0.75 = 0.375.
    const VideoViewport content{0.125f, 0, 0.75f, 1};
    struct Case {
        const char* what;
        VideoViewport viewport;
        bool external;
        bool focus;
        VideoViewport expected;
    } cases[] = {
        {"output off", {0.5f, 0, 0.5f, 0.5f}, false, false, {0.5f, 0, 0.5f, 0.5f}},
        {"full picture unchanged", {0, 0, 1, 1}, true, false, {0, 0, 1, 1}},
        {"crop placed in the content", {0.5f, 0, 0.5f, 0.5f}, true, false, {0.5f, 0, 0.375f, 0.5f}},
        {"degenerate unchanged", {0.5f, 0.5f, 0.0005f, 0.5f}, true, false, {0.5f, 0.5f, 0.0005f, 0.5f}},
        {"focus mode places even the full picture", {0, 0, 1, 1}, true, true, {0.125f, 0, 0.75f, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto v = DisplayListing::geometryViewport(c.viewport, content, c.external, c.focus);
        EXPECT_FLOAT_EQ(v.x, c.expected.x);
        EXPECT_FLOAT_EQ(v.y, c.expected.y);
        EXPECT_FLOAT_EQ(v.width, c.expected.width);
        EXPECT_FLOAT_EQ(v.height, c.expected.height);
    }
}

}  // namespace
}  // namespace tavelo
