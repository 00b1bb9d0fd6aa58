/*
 * Drives microphone playout against simulated output units and checks which units it builds, how
 * it cleans up and what it renders. Starting playout on a device sets up a unit whose render
 * callback pulls from the shared jitter buffer; the simulation records each unit and can make a
 * chosen setup step fail. Rendering happens when a test asks for a cycle, so buffered audio and
 * virtual time must be prepared first.
 */
#include "host/audio/HostMicPlayout.h"

#include <gtest/gtest.h>

#include "base/runtime/VirtualScheduler.h"
#include "platform/sim/SimAudioOutput.h"
#include "platform/sim/SimAudioSystem.h"

namespace tavelo::test {
namespace {

using Step = platform::SimAudioOutputUnits::Step;

struct PlayoutFixture {
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<MicPlayoutBuffer> buffer = std::make_shared<MicPlayoutBuffer>();
    std::shared_ptr<platform::SimAudioOutputUnits> units = platform::SimAudioOutputUnits::create();
    std::shared_ptr<platform::SimAudioSystem> audio = platform::SimAudioSystem::create();
    std::vector<std::string> logged;
    // Declared last and so destroyed first, while the log vector that its callback writes to still
    // exists.
    std::unique_ptr<HostMicPlayout> playout;

    PlayoutFixture() {
        playout = std::make_unique<HostMicPlayout>(HostMicPlayout::Options{
            buffer, units, audio, scheduler->clock(), [this](const std::string& line) { logged.push_back(line); }});
    }
    uint32_t addOutput(const std::string& uid, int channels) {
        platform::AudioDevice device;
        device.uid = uid;
        device.name = uid;
        device.outputChannels = channels;
        return audio->addDevice(device);
    }
};

TEST(HostMicPlayout, OneUnitPerDeviceAndAMonoSourceOnEveryChannel) {
    PlayoutFixture f;
    const uint32_t mono = f.addOutput("feed", 1);
    const uint32_t stereo = f.addOutput("speakers", 2);
    f.playout->start(mono);
    // Starting again on the same device keeps the running unit. Moving to another device disposes
    // of the old unit and builds a second one.
    f.playout->start(mono);
    ASSERT_EQ(f.units->units().size(), 1U);
    f.playout->start(stereo);
    const auto units = f.units->units();
    ASSERT_EQ(units.size(), 2U);
    EXPECT_TRUE(units[0].disposed);
    EXPECT_EQ(units[0].channelMap, std::nullopt);
    EXPECT_EQ(units[1].device, stereo);
    // The source is mono, so both device channels take source channel 0. The mono device above
    // needs no map and gets none.
    EXPECT_EQ(units[1].channelMap, (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(units[1].format, (platform::AudioStreamFormat{48'000, 1}));
    EXPECT_TRUE(units[1].started);
    EXPECT_EQ(f.playout->deviceID(), stereo);
}

TEST(HostMicPlayout, AFailingStageDisposesOfTheUnitAndIsNamed) {
    struct Case {
        Step step;
        std::string description;
    };
    // Each setup step fails in turn with the same status, so the description alone has to tell
    // where it broke.
    const Case cases[] = {
        {Step::makeUnit, "new HAL output unit (OSStatus -50)"},
        {Step::currentDevice, "bind device 100 (OSStatus -50)"},
        {Step::inputFormat, "stream format (OSStatus -50)"},
        {Step::renderCallback, "render callback (OSStatus -50)"},
        {Step::initialize, "initialize (OSStatus -50)"},
        {Step::start, "start (OSStatus -50)"},
    };
    for (const auto& c : cases) {
        PlayoutFixture f;
        const uint32_t feed = f.addOutput("feed", 1);
        // The expected text for the binding step contains device 100, so the simulated numbering
        // is pinned here.
        ASSERT_EQ(feed, 100U);
        f.units->fail(c.step, -50);
        try {
            f.playout->start(feed);
            ADD_FAILURE() << "started despite " << c.description;
        } catch (const HostMicPlayout::PlayoutError& error) {
            EXPECT_EQ(error.description(), c.description);
        }
        EXPECT_FALSE(f.playout->running());
        // Also covers a late failure such as start: a unit that got that far must be uninitialized
        // as well as disposed of.
        for (const auto& unit : f.units->units()) {
            EXPECT_TRUE(unit.disposed) << c.description;
            EXPECT_FALSE(unit.initialized) << c.description;
        }
    }
    PlayoutFixture f;
    // With no output component to build from, start must throw the same error type as a failed
    // step.
    f.units->removeComponent();
    EXPECT_THROW(f.playout->start(f.addOutput("feed", 1)), HostMicPlayout::PlayoutError);
}

TEST(HostMicPlayout, ARefusedChannelMapOnlyLogs) {
    PlayoutFixture f;
    f.units->fail(Step::channelMap, -10851);
    // Two channels are needed here, because a mono device sets no map and would never reach the
    // failing step. A refused map costs channel placement, not playout.
    f.playout->start(f.addOutput("speakers", 2));
    EXPECT_TRUE(f.playout->running());
    EXPECT_EQ(f.logged.front(), "microphone channel map not applied (-10851)");
}

TEST(HostMicPlayout, RendersTheJitterBufferIntoTheFirstBufferAndSilenceIntoTheRest) {
    PlayoutFixture f;
    f.playout->start(f.addOutput("feed", 1));
    // The samples are constant despite the name, so the expected cycle is the same wherever in the
    // buffer reading begins.
    const std::vector<float> ramp = [] {
        std::vector<float> v(1'920);
        for (size_t i = 0; i < v.size(); ++i) v[i] = 0.5F;
        return v;
    }();
    f.buffer->withState([&](MicJitterBuffer& b) { b.push(ramp, 1, 1, 0, 0.0); });
    f.scheduler->advance(0.2);  // past the start delay after the last push
    // Asks for two buffers of 256 samples. The source fills the first, and the second must be
    // written with zeros rather than left as it was.
    const auto cycle = f.units->render(256, 2);
    ASSERT_TRUE(cycle);
    EXPECT_EQ((*cycle)[0], std::vector<float>(256, 0.5F));
    EXPECT_EQ((*cycle)[1], std::vector<float>(256, 0.0F));
}

TEST(HostMicPlayout, StopWithoutAUnitDoesNothing) {
    PlayoutFixture f;
    f.playout->stop();
    EXPECT_TRUE(f.logged.empty());
    f.playout->start(f.addOutput("feed", 1));
    f.playout->stop();
    EXPECT_EQ(f.logged, (std::vector<std::string>{"microphone playout started device=100", "microphone playout stopped"}));
    // With the unit gone there is nothing to run a cycle, so render returns no result.
    EXPECT_FALSE(f.units->render(16));
}

}  // namespace
}  // namespace tavelo::test
