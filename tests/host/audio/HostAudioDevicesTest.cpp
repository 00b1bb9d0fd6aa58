/*
 * Checks how audio devices are selected, recognised, listed and watched, using hand-built device
 * records and a simulated audio system. The selection tests are plain calls on lists and UIDs. In
 * the monitor test a device change queues work on a virtual main queue and the callback runs when
 * the test drains it, so what an assertion sees depends on which side of the drain it stands.
 */
#include "host/audio/HostAudioDevices.h"

#include <gtest/gtest.h>

#include "base/runtime/VirtualScheduler.h"
#include "host/audio/HostAudioDeviceMonitor.h"
#include "platform/sim/SimAudioSystem.h"

namespace tavelo {
namespace {

namespace transport = platform::audio_transport;
using platform::AudioDevice;

// The UID doubles as the name, so a catalogue entry spells out just the properties that decide
// selection.
AudioDevice input(std::string uid, uint32_t type, int channels = 1, bool hidden = false) {
    AudioDevice device;
    device.uid = uid;
    device.name = uid;
    device.inputChannels = channels;
    device.isHidden = hidden;
    device.transportType = type;
    return device;
}

// Built-in inputs come first, then other known transports, then unknown ones, each group in
// catalogue order: usb.mic stays ahead of bluetooth.mic. Aggregate, virtual and hidden devices,
// those without input channels and the host's own UIDs drop out; com.tavelo.host.mic.other does so
// despite its built-in transport.
TEST(HostAudioDevices, FallbackMicrophonesAreRealInputsBuiltInFirst) {
    const std::vector<AudioDevice> catalogue{
        input("unknown.a", transport::unknown),
        input("usb.mic", transport::usb),
        input("aggregate", transport::aggregate),
        input("auto.aggregate", transport::autoAggregate),
        input("soundflower", transport::virtualDevice),
        input("unknown.b", transport::unknown),
        input("com.tavelo.host.mic", transport::unknown),
        input("com.tavelo.host.mic.other", transport::builtIn),
        input("com.tavelo.host.speaker.capture", transport::unknown, 2),
        input("hidden.builtin", transport::builtIn, 1, true),
        input("speakers", transport::builtIn, 0),
        input("builtin.mic", transport::builtIn),
        input("bluetooth.mic", transport::bluetooth),
    };
    EXPECT_EQ(host_audio::fallbackMicrophoneUIDs(catalogue),
              (std::vector<std::string>{"builtin.mic", "usb.mic", "bluetooth.mic", "unknown.a", "unknown.b"}));
}

TEST(HostAudioDevices, OwnDevices) {
    for (const char* uid : {"com.tavelo.host.mic", "com.tavelo.host.mic.feed", "com.tavelo.host.mic.x",
                            "com.tavelo.host.speaker", "com.tavelo.host.speaker.capture"}) {
        EXPECT_TRUE(host_audio::isOwnDevice(uid)) << uid;
    }
    // A microphone UID must match whole or continue with a dot, so com.tavelo.host.micro is
    // foreign. Speaker UIDs are stricter: the .capture suffix belongs, .other does not.
    for (const char* uid : {"com.tavelo.host.micro", "com.tavelo.host.speaker.other", "builtin.mic", ""}) {
        EXPECT_FALSE(host_audio::isOwnDevice(uid)) << uid;
    }
}

TEST(SimAudioSystem, ListsDevicesWithUIDsAndFindsJustInstalledOnesThroughThePlugIn) {
    auto audio = platform::SimAudioSystem::create();
    audio->addDevice({.uid = "", .name = "no uid", .inputChannels = 1});
    audio->addDevice({.uid = "nameless", .name = "", .inputChannels = 1});
    // A device without a UID is left out, while one without a name is listed under its UID.
    const auto listed = audio->allDevices();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "nameless");

    audio->installDriver();
    EXPECT_TRUE(audio->deviceID("com.tavelo.host.speaker.capture"));
    // The lookup count rises when a fresh install is found through the plug-in and must stay at 1
    // once the restarted service knows the device itself.
    EXPECT_EQ(audio->plugInLookups(), 1);
    audio->restartAudioService();
    EXPECT_TRUE(audio->deviceID("com.tavelo.host.speaker.capture"));
    EXPECT_EQ(audio->plugInLookups(), 1) << "known system-wide after the restart";
    EXPECT_FALSE(audio->deviceID("com.tavelo.host.absent"));
}

TEST(HostAudioDeviceMonitor, FiresOnTheMainQueueForWhatItWatchesUntilItGoes) {
    struct Case {
        HostAudioDeviceMonitor::Watch watch;
        // Device list changes and restarts fire under every watch setting, and each flag adds one:
        // {true, false} gives 2 + 1 = 3.
        int expected;  // of: device list, restart, default output, default input
    };
    for (const Case& c : {Case{{false, false}, 2}, Case{{true, false}, 3}, Case{{false, true}, 3},
                          Case{{true, true}, 4}}) {
        auto scheduler = VirtualScheduler::create();
        auto audio = platform::SimAudioSystem::create();
        // Added before the monitor exists, so it is not part of the count.
        audio->addDevice({.uid = "builtin.mic", .name = "Built-in", .inputChannels = 1});
        int fired = 0;
        auto monitor = std::make_unique<HostAudioDeviceMonitor>(*audio, scheduler->mainQueue(), c.watch, [&] { ++fired; });
        audio->addDevice({.uid = "usb.mic", .name = "USB", .inputChannels = 1});
        audio->restartAudioService();
        audio->setDefaultOutput(std::string("speakers"));
        audio->setDefaultInput("usb.mic");
        EXPECT_EQ(fired, 0) << "one main-queue turn later";
        scheduler->runUntilIdle();
        EXPECT_EQ(fired, c.expected);
        // This change happens while the monitor lives, but the monitor is destroyed before the
        // queue drains, so the pending callback must be dropped.
        audio->removeDevice("usb.mic");
        monitor.reset();
        scheduler->runUntilIdle();
        EXPECT_EQ(fired, c.expected);
    }
}

}  // namespace
}  // namespace tavelo
