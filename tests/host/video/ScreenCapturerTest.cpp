// The screen capturer over the simulated capture facility, on virtual time.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/runtime/VirtualScheduler.h"
#include "host/video/ScreenCapturer.h"
#include "platform/sim/SimScreenCapture.h"

namespace tavelo {
namespace {

using platform::CaptureFrameStatus;
using platform::CaptureRect;
using State = ScreenCapturer::StreamState;
using Target = ScreenCapturer::CaptureTarget;

// Runs the screen capturer against a simulated capture facility and checks the settings it hands
// down and what reaches its handlers. The fixture's handlers collect frames, states and stops, and
// its start helper runs the scheduler until the outcome is known. Tests then either advance the
// clock to get timed frames or inject samples and errors into a stream. Failures are armed on the
// facility before the call they should hit, and the scheduler has to run before collected results
// are read.
int status(CaptureFrameStatus s) { return static_cast<int>(s); }

class ScreenCapturerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Display 2 has an origin other than zero, so global and display-relative rectangles can
        // be told apart.
        facility->setDisplays({{1, {0, 0, 1440, 900}}, {2, {1440, 0, 1920, 1080}}});
        facility->setWindows({{77, {100, 100, 800, 600}}});
        capturer->setFrameHandler([this](const platform::PixelBuffer& frame, platform::MediaTime pts) {
            frames.push_back(frame);
            times.push_back(pts);
        });
        capturer->setStateHandler([this](State state) { states.push_back(state); });
        // Only the number of stops is kept; the error itself is dropped.
        capturer->setStopHandler([this](std::exception_ptr) { ++stops; });
    }

    // Starts and runs until the start completes; returns the error text or "".
    std::string start(Target target, int fps = 30, std::optional<CaptureRect> source = std::nullopt,
                      std::optional<CaptureRect> destination = std::nullopt, int width = 320, int height = 180) {
        // If the completion never runs, the caller gets this text and not the empty string that
        // means success.
        std::string result = "pending";
        // The completion writes to a local variable, so it has to run before this function
        // returns. The test that holds starts back therefore calls the capturer directly, with a
        // string that lives long enough.
        capturer->start(width, height, target, fps, source, destination, [&](std::exception_ptr error) {
            result = "";
            if (!error) return;
            try {
                // An exception_ptr gives access to its exception only by rethrowing it.
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                result = e.what();
            }
        });
        scheduler->runUntilIdle();
        return result;
    }

    // The newest stream; at least one must have been created. The shared pointer lets a test keep
    // a stream after another has replaced it.
    std::shared_ptr<platform::SimCaptureStream> lastStream() const { return facility->streams().back(); }

    // Members are initialised in the order of declaration: the facility needs the scheduler, and
    // the capturer needs both.
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<platform::SimScreenCapture> facility = platform::SimScreenCapture::create(scheduler);
    std::shared_ptr<ScreenCapturer> capturer = ScreenCapturer::create(facility, *scheduler);
    std::vector<platform::PixelBuffer> frames;
    std::vector<platform::MediaTime> times;
    std::vector<State> states;
    int stops = 0;
};

TEST(ScreenCapturerConfigurationTest, FrameRateClampAndFixedSettings) {
    // The rate is held between 24 and 60: 0 and 15 become 24, 30 stays, 120 becomes 60.
    for (auto [fps, timescale] : {std::pair{0, 24}, std::pair{15, 24}, std::pair{30, 30}, std::pair{120, 60}}) {
        auto config = ScreenCapturer::configuration({1280, 720, fps, {}, {}}, 0, 0, true);
        EXPECT_EQ(config.minimumFrameIntervalTimescale, timescale) << fps;
    }
    auto config = ScreenCapturer::configuration({1280, 720, 30, {}, {}}, 0, 0, false);
    EXPECT_EQ(config.width, 1280);
    EXPECT_EQ(config.height, 720);
    EXPECT_EQ(config.queueDepth, 3);
    EXPECT_EQ(config.pixelFormat, platform::pixelFormat420v);
    EXPECT_FALSE(config.showsCursor);
    EXPECT_EQ(config.colorMatrix, "ITU_R_709_2");
    EXPECT_FALSE(config.destinationRect || config.sourceRect || config.scalesToFit || config.backgroundColor);

    // A 4:3 picture centred in a 16:9 frame: (1920 - 1440) / 2 = 240 on each side. Giving a
    // destination is what turns on scaling and the background colour, which the plain
    // configuration above leaves unset.
    auto boxed = ScreenCapturer::configuration({1920, 1080, 30, {}, CaptureRect{240, 0, 1440, 1080}}, 0, 0, true);
    EXPECT_EQ(boxed.destinationRect, (CaptureRect{240, 0, 1440, 1080}));
    EXPECT_TRUE(boxed.preservesAspectRatio && boxed.scalesToFit);
    EXPECT_EQ(boxed.backgroundColor, 0xFF000000u);
}

TEST_F(ScreenCapturerTest, SourceRectangleBecomesRelativeToTheCapturedDisplay) {
    ASSERT_EQ(start(Target::display(2), 30, CaptureRect{1540, 50, 800, 600}), "");
    // The origin of display 2 is subtracted: 1540 - 1440 = 100, and 50 - 0 = 50.
    EXPECT_EQ(lastStream()->configuration().sourceRect, (CaptureRect{100, 50, 800, 600}));
    EXPECT_EQ(lastStream()->filter().id, 2u);

    // A window target keeps the rectangle as given.
    ASSERT_EQ(start(Target::window(77), 30, CaptureRect{1540, 50, 800, 600}), "");
    EXPECT_EQ(lastStream()->configuration().sourceRect, (CaptureRect{1540, 50, 800, 600}));
    EXPECT_EQ(lastStream()->filter().kind, platform::CaptureContentFilter::Kind::window);

    // A display that has gone: the first display is captured, with its origin.
    ASSERT_EQ(start(Target::display(9), 30, CaptureRect{40, 50, 800, 600}), "");
    EXPECT_EQ(lastStream()->filter().id, 1u);
    EXPECT_EQ(lastStream()->configuration().sourceRect, (CaptureRect{40, 50, 800, 600}));
}

TEST_F(ScreenCapturerTest, DeliversCompleteFramesOfTheRequestedSizeAtTheFrameInterval) {
    ASSERT_EQ(start(Target::display(1), 15), "");
    scheduler->advance(1.0);
    // 15 fps is raised to 24: one frame every 1/24 s.
    EXPECT_EQ(frames.size(), 24u);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0]->width, 320);
    EXPECT_EQ(frames[0]->height, 180);
    EXPECT_NE(frames[0]->y, frames[5]->y);  // the block moves
    EXPECT_NEAR(times[1].seconds() - times[0].seconds(), 1.0 / 24, 1e-6);
    // All these frames give a single report, since a state is reported only when it changes.
    EXPECT_EQ(states, std::vector<State>{State::active});
}

// Only complete samples deliver a frame, and only changes of state are reported. A started sample
// counts as active but brings no frame; idle, missing and unknown statuses do nothing.
TEST_F(ScreenCapturerTest, FrameStatusTable) {
    struct Case {
        const char* name;
        // Plain integers in place of the enum allow a sample without a status and one with an
        // unknown value.
        std::vector<std::optional<int>> statuses;
        std::vector<State> reported;
        size_t delivered;
    };
    const Case cases[] = {
        {"complete twice", {status(CaptureFrameStatus::complete), status(CaptureFrameStatus::complete)}, {State::active}, 2},
        {"blank blank complete",
         {status(CaptureFrameStatus::blank), status(CaptureFrameStatus::blank), status(CaptureFrameStatus::complete)},
         {State::blank, State::active},
         1},
        {"idle", {status(CaptureFrameStatus::idle)}, {}, 0},
        {"started then suspended then stopped",
         {status(CaptureFrameStatus::started), status(CaptureFrameStatus::suspended), status(CaptureFrameStatus::stopped)},
         {State::active, State::suspended, State::stopped},
         0},
        {"no status attachment", {std::nullopt}, {}, 0},
        {"unknown status", {42}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a new stream, and the reported state begins afresh with it: the fourth
        // case expects active again although the second ended in it.
        ASSERT_EQ(start(Target::display(1), 24), "");
        frames.clear();
        states.clear();
        // Frames of the timer stay out of the way: the test drives the samples.
        for (const auto& s : c.statuses) lastStream()->inject(s);
        scheduler->runUntilIdle();
        EXPECT_EQ(states, c.reported);
        EXPECT_EQ(frames.size(), c.delivered);
    }
}

TEST_F(ScreenCapturerTest, SamplesOfOtherOutputsAndOfStaleStreamsReachNoHandler) {
    ASSERT_EQ(start(Target::display(1)), "");
    // Kept here because lastStream() returns the replacement after the second start.
    auto old = lastStream();
    // The status is complete, so only the audio output type can be the reason that no frame
    // arrives.
    old->inject(status(CaptureFrameStatus::complete), true, platform::CaptureSample::OutputType::audio);
    scheduler->runUntilIdle();
    EXPECT_TRUE(frames.empty());

    ASSERT_EQ(start(Target::display(2)), "");  // replaces the stream without stopping it
    frames.clear();
    states.clear();
    old->inject(status(CaptureFrameStatus::complete));
    old->inject(status(CaptureFrameStatus::blank));
    // The three calls would add a frame, a state and a stop if the capturer still listened to the
    // replaced stream.
    old->failWithError("gone");
    scheduler->runUntilIdle();
    EXPECT_TRUE(frames.empty());
    EXPECT_TRUE(states.empty());
    EXPECT_EQ(stops, 0);
}

TEST_F(ScreenCapturerTest, StopDuringStartStopsTheNewStreamAndDeliversNothing) {
    facility->setHoldStarts(true);
    std::string result = "pending";
    capturer->start(320, 180, Target::display(1), 30, {}, {}, [&](std::exception_ptr e) { result = e ? "error" : ""; });
    scheduler->runUntilIdle();
    EXPECT_EQ(result, "pending");
    auto stream = lastStream();
    // The stop comes while the start is still held, so the capturer has to remember it and act
    // once the start goes through.
    capturer->stop();
    facility->releaseHeldStarts();
    // At 30 fps, half a second would bring about 15 frames if the stream were still running.
    scheduler->advance(0.5);
    // The start still completes, and without an error, although its stream is stopped.
    EXPECT_EQ(result, "");
    // More than one stop is accepted; what counts is that the stream was stopped at all.
    EXPECT_GE(stream->stopCount(), 1);
    EXPECT_FALSE(stream->running());
    EXPECT_TRUE(frames.empty());
    EXPECT_FALSE(capturer->hasStream());
}

// Goes through the points where a start can fail, each with its own message. The displays are put
// back after the empty list, because the later cases need one to get as far as their own failure.
TEST_F(ScreenCapturerTest, StartFailures) {
    EXPECT_EQ(start(Target::window(5)), "window 5 not found");
    facility->setDisplays({});
    EXPECT_EQ(start(Target::display(1)), "no display to capture");
    facility->setDisplays({{1, {0, 0, 1440, 900}}});
    facility->failNextShareableContent("content unavailable");
    EXPECT_EQ(start(Target::display(1)), "content unavailable");
    facility->failNextAddOutput("output refused");
    EXPECT_EQ(start(Target::display(1)), "output refused");
    // A stream whose output was refused is not kept.
    EXPECT_FALSE(capturer->hasStream());
    facility->failNextStart("start refused");
    EXPECT_EQ(start(Target::display(1)), "start refused");
    EXPECT_FALSE(capturer->hasStream());
    EXPECT_FALSE(capturer->profile());
    facility->setPermitted(false);
    EXPECT_FALSE(start(Target::display(1)).empty());
}

TEST_F(ScreenCapturerTest, ReconfigurationsRunInCallOrderEvenAfterAFailure) {
    ASSERT_EQ(start(Target::display(1)), "");
    // Armed for one update, so of the three requests below only the first is refused.
    facility->failNextUpdate("update refused");
    std::vector<std::string> results;
    auto record = [&](std::string name) {
        return [&results, name](bool applied, std::exception_ptr error) {
            // An error takes precedence over the applied flag; without one, the flag tells applied
            // from not applied.
            results.push_back(name + (error ? ":error" : applied ? ":applied" : ":not applied"));
        };
    };
    ScreenCapturer::StreamProfile first{640, 360, 30, {}, {}};
    ScreenCapturer::StreamProfile second{800, 450, 30, {}, {}};
    ScreenCapturer::StreamProfile third{1024, 576, 60, CaptureRect{10, 10, 500, 500}, {}};
    // The three calls are made without running the scheduler in between, so they wait together and
    // their order is really tested.
    capturer->reconfigure(first, record("first"));
    capturer->reconfigure(second, record("second"));
    capturer->reconfigure(third, record("third"));
    scheduler->runUntilIdle();
    EXPECT_EQ(results, (std::vector<std::string>{"first:error", "second:applied", "third:applied"}));
    // The refused update is not listed, so index 0 is the second request and index 1 the third.
    auto updates = lastStream()->appliedUpdates();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].width, 800);
    EXPECT_EQ(updates[1].width, 1024);
    EXPECT_EQ(updates[1].minimumFrameIntervalTimescale, 60);
    EXPECT_EQ(capturer->profile(), third);
    frames.clear();
    scheduler->advance(0.1);
    ASSERT_FALSE(frames.empty());
    // The frames, too, have the size of the last request, not just the stored profile.
    EXPECT_EQ(frames.back()->width, 1024);
}

TEST_F(ScreenCapturerTest, FailedReconfigurationKeepsTheRequestedProfile) {
    ASSERT_EQ(start(Target::display(1)), "");
    facility->failNextUpdate("update refused");
    ScreenCapturer::StreamProfile wanted{640, 360, 30, {}, {}};
    capturer->reconfigure(wanted, [](bool, std::exception_ptr) {});
    scheduler->runUntilIdle();
    // The profile is what was last asked for, even though the platform refused it and the stream
    // did not take it over.
    EXPECT_EQ(capturer->profile(), wanted);
}

TEST_F(ScreenCapturerTest, ReconfigureWithoutAStreamReturnsFalseWithoutThePlatform) {
    // The optional tells a callback that never ran from one that reported false.
    std::optional<bool> result;
    capturer->reconfigure({640, 360, 30, {}, {}}, [&](bool applied, std::exception_ptr) { result = applied; });
    scheduler->runUntilIdle();
    EXPECT_EQ(result, false);
    EXPECT_TRUE(facility->streams().empty());
}

TEST_F(ScreenCapturerTest, PlatformStopCallsTheStopHandlerOnceAndSilencesTheStream) {
    ASSERT_EQ(start(Target::display(1)), "");
    auto stream = lastStream();
    // The platform ends the stream here, without any stop from the capturer.
    stream->failWithError("display asleep");
    scheduler->runUntilIdle();
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(capturer->hasStream());
    frames.clear();
    states.clear();
    stream->inject(status(CaptureFrameStatus::complete));
    // A second failure of the same stream must not count as another stop.
    stream->failWithError("again");
    scheduler->runUntilIdle();
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(frames.empty());
    EXPECT_TRUE(states.empty());
}

TEST_F(ScreenCapturerTest, DeactivatedStreamIsHandedBackAndSilenced) {
    ASSERT_EQ(start(Target::display(1)), "");
    // The caller receives the stream, and the capturer no longer has one to stop.
    auto detached = capturer->deactivateStream();
    ASSERT_TRUE(detached);
    EXPECT_EQ(detached.get(), lastStream().get());
    frames.clear();
    // Long enough for about six frames at 30 fps.
    scheduler->advance(0.2);
    EXPECT_TRUE(frames.empty());
    bool stopped = false;
    capturer->stop([&] { stopped = true; });  // nothing left to stop
    // The scheduler is not run in between: with nothing to stop, the completion is called at once.
    EXPECT_TRUE(stopped);
}

TEST_F(ScreenCapturerTest, CursorFlagAppliesAtTheNextStartOrReconfigure) {
    capturer->setShowsCursor(false);
    ASSERT_EQ(start(Target::display(1)), "");
    EXPECT_FALSE(lastStream()->configuration().showsCursor);
    capturer->setShowsCursor(true);
    // The setter alone leaves the running stream as it is; the flag is read when the next
    // configuration is built.
    EXPECT_FALSE(lastStream()->configuration().showsCursor);
    // Size and rate are those of the running stream, so the cursor flag is the only thing that
    // changes.
    capturer->reconfigure({320, 180, 30, {}, {}}, [](bool, std::exception_ptr) {});
    scheduler->runUntilIdle();
    EXPECT_TRUE(lastStream()->configuration().showsCursor);
}

}  // namespace
}  // namespace tavelo
