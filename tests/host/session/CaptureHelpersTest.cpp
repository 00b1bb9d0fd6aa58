/*
 * Checks the small decisions around screen capture and the hand-over of video state between
 * threads. The geometry helpers and the screen lookup are plain functions, run on fixed inputs
 * against expected results. The cursor sampling switch is driven through a sequence of input
 * changes, while a fixture records its callbacks and log lines as text to compare at the end. The
 * snapshot box is tested first for which sender a copied record yields and which frames it admits,
 * then with one thread replacing records while another copies them.
 */
#include "host/session/CaptureHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "host/session/VideoSubmitSnapshot.h"
#include "support/RecordingDiagnosticSink.h"

namespace tavelo {
namespace {

// The rows fix the tolerance from both sides: every edge may be off by 0.4 in either direction,
// while a single origin or size off by 0.5 already fails. A missing rectangle matches only another
// missing one, not a rectangle of zeros.
TEST(CaptureHelpers, RectangleCloseness) {
    using R = DisplayRect;
    struct Case {
        std::optional<R> a;
        std::optional<R> b;
        bool close;
    };
    // In the last row 900 - 800 = 100 and 650 - 600 = 50, so the flipped rectangle lands exactly
    // on the other one.
    const std::vector<Case> cases = {
        {R{100, 50, 800, 600}, R{100.4, 50.4, 800, 600}, true},
        {R{100, 50, 800, 600}, R{99.6, 49.6, 800.4, 599.6}, true},
        {R{100, 50, 800, 600}, R{100.5, 50, 800, 600}, false},
        {R{100, 50, 800, 600}, R{100, 50.5, 800, 600}, false},
        {R{100, 50, 800, 600}, R{100, 50, 800.5, 600}, false},
        {R{100, 50, 800, 600}, R{100, 50, 800, 599.5}, false},
        {R{100, 50, 800, 600}, std::nullopt, false},
        {std::nullopt, R{0, 0, 0, 0}, false},
        {std::nullopt, std::nullopt, true},
        // Compared in standardised form: negative sizes flip to their minimum edges.
        {R{900, 650, -800, -600}, R{100, 50, 800, 600}, true},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(captureRectsAreClose(cases[i].a, cases[i].b), cases[i].close) << "case " << i;
        // Swapping the arguments catches a difference taken without its sign: 100 - 100.5 is -0.5,
        // which would slip under a plain "less than" check in one order only.
        EXPECT_EQ(captureRectsAreClose(cases[i].b, cases[i].a), cases[i].close) << "case " << i << " swapped";
    }
}

TEST(CaptureHelpers, TopRightDisplay) {
    struct Case {
        std::string name;
        std::vector<ActiveDisplay> displays;
        uint32_t expected;
    };
    // The right edge is x plus width, and y grows downwards, so the smaller y is the upper
    // display. Edges at 1440 and 1440.5 count as level and y decides (-1080 beats 0); 1440 against
    // 1441.5 is not level, so the further edge wins whatever its height.
    const std::vector<Case> cases = {
        {"side by side at the same height", {{1, {0, 0, 1440, 900}}, {2, {1440, 0, 1920, 1080}}}, 2},
        {"right-hand one listed first", {{2, {1440, 0, 1920, 1080}}, {1, {0, 0, 1440, 900}}}, 2},
        {"right edges within 1 point, upper wins", {{1, {0, 0, 1440, 900}}, {3, {0.5, -1080, 1440, 1080}}}, 3},
        {"right edges both at 1920, upper wins", {{1, {0, 0, 1920, 1080}}, {2, {960, -900, 960, 900}}}, 2},
        {"right edge 1.5 points further wins although lower", {{3, {0, -1080, 1440, 1080}}, {1, {0, 0, 1441.5, 900}}}, 1},
        {"full tie keeps the earlier", {{7, {0, 0, 1440, 900}}, {8, {0, 0, 1440, 900}}}, 7},
        {"one display", {{5, {-1920, 0, 1920, 1080}}}, 5},
        {"no active display", {}, 42},
    };
    for (const auto& c : cases) {
        // 42 is the fallback and no row has a display with that ID, so it can only come back when
        // the list is empty.
        EXPECT_EQ(globalTopRightDisplayID(c.displays, 42), c.expected) << c.name;
    }
}

TEST(CaptureHelpers, AirPlayPickerViewport) {
    struct Case {
        StreamSize size;
        double targetWidth;
        double targetHeight;
        VideoViewport expected;
    };
    // The viewport is a fraction of the stream, held to its top right corner: a 640 wide target in
    // 1920 starts at 1280/1920 with y at 0. Targets larger than the stream are cut to the whole
    // picture, those of zero or less are raised to one pixel, and an empty stream gives the whole
    // picture instead of a division by zero.
    const std::vector<Case> cases = {
        {{1920, 1080}, 640, 360, {float(1280.0 / 1920), 0, float(640.0 / 1920), float(360.0 / 1080)}},
        {{1920, 1080}, 4000, 2000, {0, 0, 1, 1}},
        {{0, 0}, 640, 360, {0, 0, 1, 1}},
        {{1920, 1080}, 0, -5, {float(1919.0 / 1920), 0, float(1.0 / 1920), float(1.0 / 1080)}},
    };
    for (const auto& c : cases) {
        const auto v = airPlayPickerViewport(c.size, c.targetWidth, c.targetHeight);
        EXPECT_EQ(v, c.expected) << c.size.width << "x" << c.size.height << " target " << c.targetWidth;
    }
    // The first row again in decimals, so a slip in the table's own fractions would show.
    const auto v = airPlayPickerViewport({1920, 1080}, 640, 360);
    EXPECT_NEAR(v.x, 0.6667, 1e-4);
    EXPECT_EQ(v.y, 0.0f);
    EXPECT_NEAR(v.width, 0.3333, 1e-4);
    EXPECT_NEAR(v.height, 0.3333, 1e-4);
}

TEST(CaptureHelpers, ScreenLookupByScreenNumber) {
    // The text entry has the same digits as the real match and comes before it, so a lookup that
    // parsed strings would return 1 instead of 2.
    std::vector<HostScreen> screens(4);
    screens[0].deviceDescription["NSDeviceSize"] = std::string("1440x900");  // no number
    screens[1].deviceDescription["NSScreenNumber"] = std::string("69733382");  // not a number
    screens[2].deviceDescription["NSScreenNumber"] = int64_t{69733382};
    screens[3].deviceDescription["NSScreenNumber"] = 2.0;
    EXPECT_EQ(screenIndex(screens, 69733382), 2u);
    // The number is found whether it is stored as an integer or as a double.
    EXPECT_EQ(screenIndex(screens, 2), 3u);
    EXPECT_EQ(screenIndex(screens, 77), std::nullopt) << "a display that was just removed";
    EXPECT_EQ(screenIndex({}, 1), std::nullopt);
}

// The recorders are declared before the switch, so they exist when its callbacks are bound and are
// destroyed after it.
struct CursorSampling : ::testing::Test {
    test::RecordingDiagnosticSink log;
    std::vector<std::string> tracker;
    std::map<uint32_t, DisplayRect> bounds{{1, {0, 0, 1440, 900}}, {2, {1440, 0, 1920, 1080}}};
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& line : log.lines()) out.push_back(line.category + ": " + line.message);
        return out;
    }
    static std::string text(const DisplayRect& r) {
        return std::to_string(int(r.x)) + "," + std::to_string(int(r.y)) + "," + std::to_string(int(r.width)) + "," +
               std::to_string(int(r.height));
    }
    // An ID missing from the map yields a rectangle of zeros, so looking up a window's ID as a
    // display would show in the recorded start.
    CursorSamplingSwitch sampling{
        {[this](DisplayRect display, std::optional<DisplayRect> mapping, DisplayRect visible) {
             tracker.push_back("start " + text(display) + " map " + (mapping ? text(*mapping) : "none") + " visible " +
                               text(visible));
         },
         [this] { tracker.push_back("stop"); }},
        [this](uint32_t id) { return bounds[id]; },
        log};
};

TEST_F(CursorSampling, FollowsTheVideoWhileTheCursorChannelIsOn) {
    CursorSamplingSwitch::Inputs in;
    in.captureTarget = {CaptureTarget::Kind::display, 2};
    in.selectedDisplayID = 1;

    in.cursorChannelActive = false;
    sampling.refresh(in);  // off and already off: nothing
    EXPECT_TRUE(tracker.empty());
    EXPECT_TRUE(lines().empty());

    in.cursorChannelActive = true;
    in.videoRequested = true;
    sampling.refresh(in);
    // A restart here would add a second "start" to the list compared below.
    sampling.refresh(in);  // no change
    in.videoRequested = false;
    sampling.refresh(in);
    in.videoRequested = true;
    // 99 is no display, so the start must carry display 1's bounds, with the source rectangle as
    // the visible part.
    in.captureTarget = {CaptureTarget::Kind::window, 99};  // a window: the selected display's bounds
    in.captureSourceRect = DisplayRect{10, 20, 300, 200};
    in.videoInputMappingRect = DisplayRect{0, 0, 720, 450};
    sampling.refresh(in);
    EXPECT_TRUE(sampling.isActive());
    // Video is still requested, so the channel going off must be enough to stop sampling.
    in.cursorChannelActive = false;
    sampling.refresh(in);
    EXPECT_FALSE(sampling.isActive());

    EXPECT_EQ(tracker, (std::vector<std::string>{
                           "start 1440,0,1920,1080 map none visible 1440,0,1920,1080",
                           "stop",
                           "start 0,0,1440,900 map 0,0,720,450 visible 10,20,300,200",
                           "stop",
                       }));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                               "cursor: cursor sampling started",
                               "cursor: cursor sampling paused (no video)",
                               "cursor: cursor sampling started",
                               "cursor: cursor sampling paused (no video)",
                           }));
}

struct Sender {
    int acknowledged = 0;
};
// Needs no members: the tests tell channels apart by address, and two live objects never share
// one.
struct Channel {};
using Snapshot = VideoSubmitSnapshot<Sender, Channel>;

TEST(VideoSubmitSnapshot, ReadersCheckTheirCopyAgainstWhatTheyWereBoundWith) {
    auto sender = std::make_shared<Sender>();
    auto channel = std::make_shared<Channel>();
    auto oldChannel = std::make_shared<Channel>();
    VideoSubmitSnapshotBox<Snapshot> box;
    EXPECT_EQ(box.copy().generation, 0u);
    EXPECT_EQ(box.copy().acknowledgementTarget(channel.get()), nullptr) << "empty at first";

    box.replace(Snapshot{7, true, sender, sender, channel, 1920, 1080});
    const Snapshot copy = box.copy();
    EXPECT_EQ(copy.acknowledgementTarget(channel.get()), sender);
    EXPECT_EQ(copy.acknowledgementTarget(oldChannel.get()), nullptr) << "an acknowledgement on a replaced channel";
    EXPECT_EQ(copy.recoveryRequestTarget(channel.get()), sender);
    // Each refusal below changes one argument of this accepted call, so it shows which check
    // turned the frame away.
    EXPECT_TRUE(copy.admitsFrame(7, sender.get(), channel.get(), 1920, 1080));
    EXPECT_FALSE(copy.admitsFrame(6, sender.get(), channel.get(), 1920, 1080));
    EXPECT_FALSE(copy.admitsFrame(7, sender.get(), oldChannel.get(), 1920, 1080));
    EXPECT_FALSE(copy.admitsFrame(7, nullptr, channel.get(), 1920, 1080));
    EXPECT_FALSE(copy.admitsFrame(7, sender.get(), channel.get(), 1280, 720)) << "a frame of the old size";

    // With video not requested, recovery requests and frames are refused, but acknowledgements
    // still reach the sender.
    box.replace(Snapshot{8, false, sender, sender, channel, 0, 0});
    EXPECT_EQ(box.copy().recoveryRequestTarget(channel.get()), nullptr) << "video not requested";
    EXPECT_EQ(box.copy().acknowledgementTarget(channel.get()), sender);
    EXPECT_FALSE(box.copy().admitsFrame(8, sender.get(), channel.get(), 640, 480));
    // Only the flag differs from the record before, so the refusal above came from the flag and
    // not from the zero size.
    box.replace(Snapshot{8, true, sender, sender, channel, 0, 0});
    EXPECT_TRUE(box.copy().admitsFrame(8, sender.get(), channel.get(), 640, 480)) << "no running size: any size";

    box.setLastClientKeyframeRequestUptime(12.5);
    EXPECT_EQ(box.lastClientKeyframeRequestUptime(), 12.5);
}

// Each record ties its size to its generation: 5 must come with 5 by 10. A copy mixing two records
// breaks that and is counted. The reader may run before the first replacement, so the empty record
// has to satisfy the rule too, with zeros.
TEST(VideoSubmitSnapshot, ConcurrentReadersSeeWholeRecords) {
    VideoSubmitSnapshotBox<Snapshot> box;
    auto channel = std::make_shared<Channel>();
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            const Snapshot s = box.copy();
            if (s.width != int(s.generation) || s.height != int(s.generation) * 2) ++torn;
        }
    });
    for (int i = 1; i <= 20000; ++i) box.replace(Snapshot{uint64_t(i), true, nullptr, {}, channel, i, i * 2});
    // Has to come before the join, since the reader loops until it sees the flag.
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace tavelo
