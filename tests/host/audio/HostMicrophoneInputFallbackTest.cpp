/*
 * Checks which device the fallback makes the system's default input when one of the program's own
 * virtual devices holds that place. Each test builds a simulated audio system with the driver
 * installed and a fallback made from a stored previous uid; most of them then set the default
 * input and call `observeSystemInput` or `restore`. The outcome is read from the simulated default
 * input, `restorePending` and the uids collected in `saved`.
 */
#include "host/audio/HostMicrophoneInputFallback.h"

#include <gtest/gtest.h>

#include "platform/sim/SimAudioSystem.h"

namespace tavelo::test {
namespace {

using platform::AudioDevice;
namespace transport = platform::audio_transport;

struct FallbackFixture {
    std::shared_ptr<platform::SimAudioSystem> audio = platform::SimAudioSystem::create();
    std::vector<std::string> saved;

    FallbackFixture() { audio->installDriver(); }
    void addMicrophone(const std::string& uid, uint32_t transportType) {
        AudioDevice device;
        device.uid = uid;
        device.name = uid;
        device.inputChannels = 1;
        device.transportType = transportType;
        audio->addDevice(device);
    }
    HostMicrophoneInputFallback make(std::optional<std::string> previous) {
        // The save callback captures `this`, so the fixture has to outlive the fallback made from
        // it.
        return HostMicrophoneInputFallback(audio, std::move(previous), [this](const std::string& uid) {
            saved.push_back(uid);
        });
    }
};

TEST(HostMicrophoneInputFallback, OwnDefaultInputIsLeftToADeckAndRestoredWithoutOne) {
    for (bool deck : {true, false}) {
        FallbackFixture f;
        f.addMicrophone("usb.mic", transport::usb);
        auto fallback = f.make("usb.mic");
        ASSERT_TRUE(f.audio->setDefaultInput("com.tavelo.host.mic"));
        fallback.deckAvailable = deck;
        fallback.observeSystemInput();
        EXPECT_EQ(f.audio->defaultInputUID(), deck ? "com.tavelo.host.mic" : "usb.mic");
        EXPECT_FALSE(fallback.restorePending);
    }
}

TEST(HostMicrophoneInputFallback, RemembersTheRealInputAndSavesItOnce) {
    FallbackFixture f;
    f.addMicrophone("builtin.mic", transport::builtIn);
    f.addMicrophone("usb.mic", transport::usb);
    auto fallback = f.make("usb.mic");
    ASSERT_TRUE(f.audio->setDefaultInput("builtin.mic"));
    // Set by hand to show that seeing a real input as the default cancels a restore that was still
    // waiting.
    fallback.restorePending = true;
    fallback.observeSystemInput();
    fallback.observeSystemInput();
    EXPECT_EQ(fallback.previousInputUID(), "builtin.mic");
    EXPECT_EQ(f.saved, std::vector<std::string>{"builtin.mic"});
    EXPECT_FALSE(fallback.restorePending);
}

TEST(HostMicrophoneInputFallback, AnUnpluggedPreviousInputGivesWayToTheFirstFallback) {
    FallbackFixture f;
    f.addMicrophone("usb.mic", transport::usb);
    f.addMicrophone("builtin.mic", transport::builtIn);
    // This uid is never added, so it cannot be restored. `usb.mic` was added first and still loses
    // to `builtin.mic`, so the order of adding does not decide.
    auto fallback = f.make("gone.mic");
    ASSERT_TRUE(f.audio->setDefaultInput("com.tavelo.host.mic"));
    fallback.restore();
    EXPECT_EQ(f.audio->defaultInputUID(), "builtin.mic");
    EXPECT_FALSE(fallback.restorePending);
    EXPECT_EQ(fallback.previousInputUID(), "gone.mic");
}

TEST(HostMicrophoneInputFallback, OnlyOwnDevicesLeaveTheRestorePending) {
    FallbackFixture f;
    auto fallback = f.make(std::nullopt);
    // No microphone was added, so there is nothing to switch to: the default stays and the restore
    // is kept for later.
    ASSERT_TRUE(f.audio->setDefaultInput("com.tavelo.host.mic.feed"));
    fallback.observeSystemInput();
    EXPECT_TRUE(fallback.restorePending);
    EXPECT_EQ(f.audio->defaultInputUID(), "com.tavelo.host.mic.feed");
}

TEST(HostMicrophoneInputFallback, AStoredOwnDeviceIsNoPreviousInput) {
    FallbackFixture f;
    EXPECT_EQ(f.make("com.tavelo.host.speaker.capture").previousInputUID(), std::nullopt);
    EXPECT_EQ(f.make("usb.mic").previousInputUID(), "usb.mic");
}

}  // namespace
}  // namespace tavelo::test
