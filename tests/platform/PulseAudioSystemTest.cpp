/*
 * Runs the audio system object against a private PulseAudio server in each test, changes that
 * server with pactl or by stopping or pausing it, and compares what the object reports with what
 * the server lists. Notices come through a subscribed listener into a locked list, which the tests
 * poll until the expected change is there. Where cleanup is checked, the object lives in an inner
 * block, so its destructor has run before the server is asked again.
 */
#include "platform/linux/PulseAudioSystem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "support/PrivatePulseAudio.h"
#include "support/RecordingDiagnosticSink.h"

namespace tavelo::platform {
namespace {

using test::PrivatePulseAudio;

// This has to be a macro: GTEST_SKIP and ASSERT_TRUE return from the function they stand in, which
// must be the test itself, and the server variable declared here is used by the rest of the test.
// Standing first in the test, it also makes the server outlive the objects declared after it.
#define REQUIRE_PULSEAUDIO()                                                              \
    if (!PrivatePulseAudio::installed()) GTEST_SKIP() << "pulseaudio or pactl not installed"; \
    PrivatePulseAudio server;                                                             \
    ASSERT_TRUE(server.ready()) << "the private pulseaudio did not come up"

// Returns a copy, so the result does not depend on the list staying alive; nullopt when no uid is
// exactly equal.
std::optional<AudioDevice> find(const std::vector<AudioDevice>& devices, const std::string& uid) {
    for (const auto& device : devices)
        if (device.uid == uid) return device;
    return std::nullopt;
}

// Counts occurrences rather than lines, resuming one character past each match. Callers end a
// device name with a tab, the column separator of pactl's short lists, so that
// com.tavelo.host.speaker does not also match com.tavelo.host.speaker.capture.
int lines(const std::string& text, const std::string& fragment) {
    int count = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
    return count;
}

// Gathers notices under a lock, so the thread that delivers them and the test thread can share the
// list. The listener holds a bare pointer to this object, so declare it before the subscription:
// locals are destroyed in reverse order, and the subscription then goes first.
struct Changes {
    std::mutex lock;
    std::vector<AudioSystemChange> seen;
    bool has(AudioSystemChange change) {
        std::lock_guard guard(lock);
        return std::find(seen.begin(), seen.end(), change) != seen.end();
    }
    size_t count(AudioSystemChange change) {
        std::lock_guard guard(lock);
        return static_cast<size_t>(std::count(seen.begin(), seen.end(), change));
    }
    void clear() {
        std::lock_guard guard(lock);
        seen.clear();
    }
    std::function<void(AudioSystemChange)> listener() {
        return [this](AudioSystemChange change) {
            std::lock_guard guard(lock);
            seen.push_back(change);
        };
    }
};

// The driver's four devices appear in the user's server as the server itself
// lists them, carry the records the host reads, and go again at the end.
TEST(PulseAudioSystem, LoadsTheDriverDevicesAndUnloadsThemAtTheEnd) {
    REQUIRE_PULSEAUDIO();
    {
        auto system = PulseAudioSystem::create({.server = server.server()});
        ASSERT_TRUE(system->connected());
        // One module for each device: null sinks for the speaker and the microphone's feed, remap
        // sources for the speaker's capture and the microphone.
        EXPECT_EQ(system->loadedModules().size(), 4u);

        const std::string sinks = server.pactl("list short sinks");
        const std::string sources = server.pactl("list short sources");
        EXPECT_NE(sinks.find("com.tavelo.host.speaker\tmodule-null-sink.c\tfloat32le 2ch 48000Hz"), std::string::npos)
            << sinks;
        EXPECT_NE(sinks.find("com.tavelo.host.mic.feed\tmodule-null-sink.c\tfloat32le 1ch 48000Hz"), std::string::npos)
            << sinks;
        EXPECT_NE(sources.find("com.tavelo.host.speaker.capture\tmodule-remap-source.c\tfloat32le 2ch 48000Hz"),
                  std::string::npos)
            << sources;
        EXPECT_NE(sources.find("com.tavelo.host.mic\tmodule-remap-source.c\tfloat32le 1ch 48000Hz"), std::string::npos)
            << sources;

        const auto devices = system->allDevices();
        const auto speaker = find(devices, "com.tavelo.host.speaker");
        const auto capture = find(devices, "com.tavelo.host.speaker.capture");
        const auto mic = find(devices, "com.tavelo.host.mic");
        // PulseAudio gives a sink a monitor source named after it, so test.output brings this one
        // along without a module of its own.
        const auto monitor = find(devices, "test.output.monitor");
        const auto output = find(devices, "test.output");
        ASSERT_TRUE(speaker && capture && mic && monitor && output);
        EXPECT_EQ(speaker->name, "Tavelo Speaker");
        EXPECT_EQ(speaker->outputChannels, 2);
        EXPECT_EQ(speaker->inputChannels, 0);
        EXPECT_EQ(speaker->transportType, audio_transport::virtualDevice);
        EXPECT_EQ(capture->inputChannels, 2);
        EXPECT_EQ(capture->transportType, audio_transport::virtualDevice);
        EXPECT_EQ(mic->name, "Tavelo Microphone");
        EXPECT_EQ(mic->inputChannels, 1);
        // The inner wiring is hidden from a device list: a sink's monitor, the source that
        // captures the speaker and the sink that feeds the microphone. The speaker and the
        // microphone stay visible.
        EXPECT_TRUE(monitor->isHidden);
        EXPECT_TRUE(capture->isHidden);
        EXPECT_TRUE(find(devices, "com.tavelo.host.mic.feed")->isHidden);
        EXPECT_FALSE(speaker->isHidden);
        EXPECT_FALSE(mic->isHidden);
        EXPECT_EQ(output->name, "Test Output");
        EXPECT_EQ(system->deviceID("com.tavelo.host.speaker.capture"), capture->id);
        // PulseAudio numbers sinks and sources separately, so one of each may share an index;
        // their ids here must differ all the same.
        EXPECT_NE(speaker->id, capture->id);
        EXPECT_EQ(system->describe(mic->id), mic);
        EXPECT_FALSE(system->deviceID("com.tavelo.host.absent"));
    }
    // Asked after the block has ended, so this sees what the destructor left. The surviving
    // test.output shows that the listing works and that unloading stopped at the driver's devices.
    const std::string after = server.pactl("list short sinks") + server.pactl("list short sources");
    EXPECT_EQ(after.find("com.tavelo"), std::string::npos) << after;
    EXPECT_NE(after.find("test.output"), std::string::npos);
}

TEST(PulseAudioSystem, LeavesDevicesItDidNotLoad) {
    REQUIRE_PULSEAUDIO();
    // The speaker's name is taken before the object exists, so it loads three modules instead of
    // four and the name stays unique.
    server.pactl("load-module module-null-sink sink_name=com.tavelo.host.speaker");
    {
        auto system = PulseAudioSystem::create({.server = server.server()});
        EXPECT_EQ(system->loadedModules().size(), 3u);
        EXPECT_EQ(lines(server.pactl("list short sinks"), "com.tavelo.host.speaker\t"), 1);
    }
    // Unloading covers only what the object loaded itself: the speaker from before stays, the
    // microphone goes.
    const std::string after = server.pactl("list short sinks") + server.pactl("list short sources");
    EXPECT_EQ(lines(after, "com.tavelo.host.speaker\t"), 1) << after;
    EXPECT_EQ(after.find("com.tavelo.host.mic"), std::string::npos) << after;
}

TEST(PulseAudioSystem, DefaultsAndTheirChangeNotices) {
    REQUIRE_PULSEAUDIO();
    auto system = PulseAudioSystem::create({.server = server.server()});
    Changes changes;
    // Subscribed before anything changes, so that no notice can be missed.
    auto subscription = system->subscribe(changes.listener());

    server.pactl("set-default-sink com.tavelo.host.speaker");
    EXPECT_TRUE(test::eventually([&] { return changes.has(AudioSystemChange::defaultOutput); }));
    EXPECT_EQ(system->defaultOutputUID(), "com.tavelo.host.speaker");

    // Set through the object itself, the new default is readable at once, while its notice still
    // has to be waited for.
    EXPECT_TRUE(system->setDefaultInput("com.tavelo.host.mic"));
    EXPECT_EQ(system->defaultInputUID(), "com.tavelo.host.mic");
    EXPECT_TRUE(test::eventually([&] { return changes.has(AudioSystemChange::defaultInput); }));
    EXPECT_FALSE(system->setDefaultInput("com.tavelo.host.speaker"));  // an output
    EXPECT_FALSE(system->setDefaultInput("com.tavelo.host.absent"));

    // Once the list change is announced, a lookup by uid must already find the new sink.
    server.pactl("load-module module-null-sink sink_name=test.second");
    EXPECT_TRUE(test::eventually([&] { return changes.has(AudioSystemChange::deviceList); }));
    EXPECT_TRUE(system->deviceID("test.second"));
}

TEST(PulseAudioSystem, ALostServerIsARestartAndNoServerMeansNoDevices) {
    REQUIRE_PULSEAUDIO();
    auto log = std::make_shared<test::RecordingDiagnosticSink>();
    auto system = PulseAudioSystem::create({.server = server.server()}, log);
    // Shows that the empty lists further down come from losing the server.
    ASSERT_FALSE(system->allDevices().empty());
    Changes changes;
    auto subscription = system->subscribe(changes.listener());
    server.stop();
    EXPECT_TRUE(test::eventually([&] { return changes.has(AudioSystemChange::serviceRestarted); }));
    // Nine calls meet the missing server, so the count below can tell one message for the whole
    // outage from one for each call.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(system->allDevices().empty());
        EXPECT_FALSE(system->defaultOutputUID());
        EXPECT_FALSE(system->deviceID("com.tavelo.host.speaker"));
    }
    int noServer = 0;
    for (const auto& line : log->lines()) noServer += line.message.starts_with("no sound server") ? 1 : 0;
    EXPECT_EQ(noServer, 1);
}

// A server stopped with SIGSTOP keeps its socket open and answers nothing.
// Whatever request meets it first gives up at the deadline and counts the
// server as lost (a restart); later calls find no devices at once. When the
// server runs again it is announced, its devices are back, and the ones this
// object loaded still go at the end.
TEST(PulseAudioSystem, AStoppedServerCountsAsLostAndIsFoundWhenItRunsAgain) {
    REQUIRE_PULSEAUDIO();
    auto log = std::make_shared<test::RecordingDiagnosticSink>();
    {
        auto system = PulseAudioSystem::create({.server = server.server()}, log);
        ASSERT_TRUE(system->connected());
        const auto capture = system->deviceID("com.tavelo.host.speaker.capture");
        ASSERT_TRUE(capture);
        struct Case {
            const char* first;
            std::function<bool()> fails;  // the first request, true when it gave up
        };
        // The last case captures this by reference, so it is declared ahead of the cases and must
        // be filled in each round before that case runs.
        std::unique_ptr<AudioCaptureProcHandle> handle;
        const AudioCaptureProc ignore = [](std::span<const AudioCaptureBuffer>, uint64_t, void*) {};
        const Case cases[] = {
            {"list the devices", [&] { return system->allDevices().empty(); }},
            {"set the default input", [&] { return !system->setDefaultInput("com.tavelo.host.mic"); }},
            {"start a capture", [&] { return handle->start() != 0; }},
        };
        // The rounds share one system object, so each starts from the recovery of the one before.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.first);
            // Opened while the server still answers, as only the start should meet the pause. The
            // capture id was read before the first outage and must still open the device after
            // each recovery.
            auto opened = system->open(*capture, ignore, nullptr);
            ASSERT_TRUE(std::holds_alternative<std::unique_ptr<AudioCaptureProcHandle>>(opened));
            handle = std::move(std::get<std::unique_ptr<AudioCaptureProcHandle>>(opened));
            Changes changes;
            auto subscription = system->subscribe(changes.listener());

            server.pause();
            // On a thread of its own: a call that waits for the server for good
            // fails the test instead of hanging it.
            auto calls = std::async(std::launch::async, [&] {
                // The case's own request goes first, so that it is the one to run into the
                // silence.
                const bool firstFailed = c.fails();
                return firstFailed && system->allDevices().empty() && !system->defaultOutputUID() &&
                       !system->setDefaultInput("com.tavelo.host.mic") && !system->connected();
            });
            const bool returned = calls.wait_for(std::chrono::duration<double>(test::patience)) == std::future_status::ready;
            // Read before the server resumes, so a restart seen here can only come from the loss
            // and not from the reconnection.
            const bool restarted = changes.has(AudioSystemChange::serviceRestarted);
            // The reconnection may be announced as soon as the server runs again.
            const size_t announced = changes.count(AudioSystemChange::serviceRestarted);
            // Resuming must come before the assertion: the future of std::async blocks in its
            // destructor until the call ends, so leaving the test with the server paused could
            // hang it.
            server.resume();
            ASSERT_TRUE(returned) << "a call waited for the stopped server";
            EXPECT_TRUE(calls.get()) << "every call gave up while the server was stopped";
            EXPECT_TRUE(restarted);
            handle.reset();

            // Running again: announced once more, and its devices are back.
            EXPECT_TRUE(test::eventually(
                [&] { return changes.count(AudioSystemChange::serviceRestarted) > announced; }));
            EXPECT_TRUE(test::eventually([&] { return system->deviceID("com.tavelo.host.speaker").has_value(); }));
        }
        // After three outages the count is still four, so recovering has not added a second set.
        EXPECT_EQ(system->loadedModules().size(), 4u);
    }
    const std::string after = server.pactl("list short sinks") + server.pactl("list short sources");
    EXPECT_EQ(after.find("com.tavelo"), std::string::npos) << after;
    // Each round makes several calls during the pause but may log one loss, which gives 3 for
    // three cases.
    int lost = 0;
    for (const auto& line : log->lines()) lost += line.message.find("counted as lost") != std::string::npos ? 1 : 0;
    EXPECT_EQ(lost, 3);
}

}  // namespace
}  // namespace tavelo::platform
