/*
 * Runs a cursor tracker against a simulated pointer and a virtual clock, and checks the positions
 * and shapes it hands out. The fixture installs callbacks that append to two vectors, with the
 * clock's uptime stored beside each position. A test sets the pointer or cursor on the source,
 * starts the tracker, advances the scheduler and then reads the vectors. Time moves with the
 * scheduler and not with the wall clock, so counts and gaps can be checked closely.
 */
#include "host/video/CursorTracker.h"

#include <gtest/gtest.h>

#include "base/runtime/VirtualScheduler.h"
#include "platform/sim/SimCursorSource.h"

namespace tavelo {
namespace {

using platform::SimCursorSource;

class CursorTrackerTest : public ::testing::Test {
protected:
    // Has to stay above the tracker: members are built in this order and the tracker is created
    // from the scheduler. They are destroyed in reverse, so the fixture lets go of the tracker
    // first.
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<SimCursorSource> source = std::make_shared<SimCursorSource>();
    std::shared_ptr<CursorTracker> tracker = CursorTracker::create(*scheduler, source, 0x5eed);
    std::vector<std::pair<double, CursorPosition>> positions;
    std::vector<CursorShape> shapes;
    // Read afresh by the lane callback on each call, so a test switches lanes just by assigning
    // it.
    bool datagrams = true;
    const DisplayRect display{0, 0, 1440, 900};

    void SetUp() override {
        scheduler->advance(10);
        tracker->setSendPosition([this](const CursorPosition& p) { positions.emplace_back(scheduler->uptime(), p); });
        tracker->setSendShape([this](const CursorShape& s) { shapes.push_back(s); });
        tracker->setHasDatagramLane([this] { return datagrams; });
        tracker->setLastAppliedInputSeq([] { return 41u; });
        // The middle of the 1440 x 900 display, which is why the resting test expects 0.5 and 0.5.
        source->setPointer(platform::DesktopPoint{720, 450});
    }
    void TearDown() override {
        // Stop first, then drain: whatever is still queued runs while the vectors captured through
        // this are alive.
        tracker->stop();
        scheduler->runUntilIdle();
    }
};

TEST_F(CursorTrackerTest, RestingPointerRepeatsEveryHalfSecond) {
    tracker->start(display, std::nullopt, std::nullopt);
    scheduler->advance(2.1);
    // The sends fall near 0, 0.504, 1.008, 1.512 and 2.016 s; a sixth would come at about 2.52 s,
    // after the 2.1 s have passed.
    ASSERT_EQ(positions.size(), 5u);  // at once, then at the first tick 0.5 s after each
    EXPECT_EQ(positions[0].second, (CursorPosition{1, 0.5f, 0.5f, true, 41}));
    for (size_t i = 1; i < positions.size(); ++i) {
        // Ticks are 8 ms apart: the 62nd comes at 0.496 s, too early for a repeat, so the 63rd at
        // 0.504 s sends it.
        EXPECT_NEAR(positions[i].first - positions[i - 1].first, 0.504, 0.005);
        EXPECT_EQ(positions[i].second.seq, positions[i - 1].second.seq + 1);
    }
}

TEST_F(CursorTrackerTest, MovingPointerOnTheReliableLaneIsCappedAtThirtyASecond) {
    for (const bool lane : {true, false}) {
        SCOPED_TRACE(lane ? "datagram lane" : "reliable lane");
        datagrams = lane;
        positions.clear();
        tracker->start(display, std::nullopt, std::nullopt);
        for (int i = 0; i < 125; ++i) {  // one second of motion
            // One point further before every tick, so no tick finds the pointer at rest.
            source->setPointer(platform::DesktopPoint{100.0 + i, 100});
            scheduler->advance(CursorTracker::positionInterval);
        }
        tracker->stop();
        scheduler->runUntilIdle();
        if (lane) {
            EXPECT_GE(positions.size(), 120u);
        } else {
            // One send at once plus thirty in the second gives 31. Sends wait for an 8 ms tick, so
            // a gap of 33.3 ms stretches to 40 ms and the count drops to about 25, the lower
            // bound.
            EXPECT_LE(positions.size(), 31u);
            EXPECT_GE(positions.size(), 25u);
            for (size_t i = 1; i < positions.size(); ++i) {
                EXPECT_GE(positions[i].first - positions[i - 1].first, CursorTracker::reliableLaneInterval - 1e-9);
            }
        }
    }
}

TEST_F(CursorTrackerTest, VisibilityFollowsTheVisibleRectangleGrownByAPoint) {
    // Spans x from 100 to 500, so with the extra point 99.5 still counts as inside and 98 does
    // not. The expected x and y stay fractions of the whole display, clamped to 0..1: -5 gives 0
    // and 950 / 900 gives 1.
    const DisplayRect visible{100, 100, 400, 300};
    struct Case {
        const char* what;
        platform::DesktopPoint at;
        std::optional<bool> systemVisible;
        bool expectedVisible;
        float x, y;
    } cases[] = {
        {"inside", {300, 250}, std::nullopt, true, 300.0f / 1440, 250.0f / 900},
        {"half a point left", {99.5, 250}, std::nullopt, true, 99.5f / 1440, 250.0f / 900},
        {"two points left", {98, 250}, std::nullopt, false, 98.0f / 1440, 250.0f / 900},
        {"hidden by the system", {300, 250}, false, false, 300.0f / 1440, 250.0f / 900},
        {"off the mapping too", {-5, 950}, std::nullopt, false, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        positions.clear();
        source->setPointer(c.at);
        source->setVisible(c.systemVisible);
        tracker->start(display, std::nullopt, visible);
        // Shorter than a tick, so only the position sent by the start itself is recorded, although
        // the previous case's run was not stopped.
        scheduler->advance(0.001);
        ASSERT_EQ(positions.size(), 1u);
        EXPECT_EQ(positions[0].second.visible, c.expectedVisible);
        EXPECT_FLOAT_EQ(positions[0].second.x, c.x);
        EXPECT_FLOAT_EQ(positions[0].second.y, c.y);
    }
}

TEST_F(CursorTrackerTest, ShapeImageIsSentOncePerShapeAndStart) {
    const auto arrow = SimCursorSource::solidCursor(16, 0x000000FF, 1, 1);
    const auto beam = SimCursorSource::solidCursor(12, 0x202020FF, 6, 6);
    source->setCursor(arrow);
    tracker->start(display, std::nullopt, std::nullopt);
    scheduler->advance(0.13);
    source->setCursor(beam);
    scheduler->advance(0.12);
    source->setCursor(arrow);
    scheduler->advance(0.12);
    ASSERT_EQ(shapes.size(), 3u);
    EXPECT_FALSE(shapes[0].png.empty());
    EXPECT_FALSE(shapes[1].png.empty());
    EXPECT_NE(shapes[1].shapeID, shapes[0].shapeID);
    EXPECT_EQ(shapes[2].shapeID, shapes[0].shapeID);
    // The arrow was already sent in this run, so its ID alone is enough the second time.
    EXPECT_TRUE(shapes[2].png.empty());
    // The low bit is set in a real shape's ID, so it cannot be 0, the ID reported when there is no
    // cursor.
    EXPECT_EQ(shapes[0].shapeID & 1u, 1u);
    EXPECT_EQ(shapes[0].hotspotX, 1);
    EXPECT_EQ(shapes[0].displayWidth, 1440);

    // Another capture size: announced again without the picture.
    tracker->updateDisplayBounds(display, DisplayRect{0, 0, 1024, 704}, std::nullopt);
    // The clock has not moved since the update: the announcement goes out within the call.
    ASSERT_EQ(shapes.size(), 4u);
    EXPECT_EQ(shapes[3].shapeID, shapes[0].shapeID);
    EXPECT_TRUE(shapes[3].png.empty());
    EXPECT_EQ(shapes[3].displayWidth, 1024);
    // A new start sends the picture again.
    tracker->start(display, std::nullopt, std::nullopt);
    ASSERT_EQ(shapes.size(), 5u);
    EXPECT_FALSE(shapes[4].png.empty());
    // An unchanged shape is not repeated, unlike a resting position.
    scheduler->advance(1);
    EXPECT_EQ(shapes.size(), 5u);
}

TEST_F(CursorTrackerTest, OversizedOrMissingCursor) {
    source->setCursor(SimCursorSource::solidCursor(600, 0xFFFFFFFF));
    tracker->start(display, std::nullopt, std::nullopt);
    scheduler->advance(1);
    EXPECT_TRUE(shapes.empty());

    source->setCursor(std::nullopt);
    scheduler->advance(1);
    ASSERT_EQ(shapes.size(), 1u);  // the display size, once
    EXPECT_EQ(shapes[0].shapeID, 0u);
    EXPECT_TRUE(shapes[0].png.empty());
    EXPECT_EQ(shapes[0].displayHeight, 900);
}

}  // namespace
}  // namespace tavelo
