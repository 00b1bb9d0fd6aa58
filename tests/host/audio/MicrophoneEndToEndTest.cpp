#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "MicTestSupport.h"
#include "base/runtime/ThreadScheduler.h"
#include "core/net/LoopbackTransport.h"
#include "host/audio/HostMicrophoneService.h"
#include "host/audio/KeyboardInjectorHotkeys.h"
#include "platform/linux/PulseAudioOutput.h"
#include "platform/linux/PulseAudioSystem.h"
#include "platform/sim/SimPermissions.h"
#include "platform/sim/SimSettings.h"
#include "support/PrivatePulseAudio.h"
#include "tests/host/audio/AudioTestSupport.h"

namespace tavelo {
namespace {

// What a recording client of the virtual microphone hears (left channel).
struct Recording {
    std::mutex lock;
    std::vector<float> samples;

    static void append(std::span<const platform::AudioCaptureBuffer> buffers, uint64_t, void* self) {
        auto* recording = static_cast<Recording*>(self);
        std::lock_guard guard(recording->lock);
        for (const auto& b : buffers) {
            const auto* f = static_cast<const float*>(b.data);
            const size_t n = b.byteSize / sizeof(float) / b.channels;
            for (size_t i = 0; i < n; ++i) recording->samples.push_back(f[i * b.channels]);
        }
    }
    // The longest stretch after the first loud sample, up to `length` samples.
    std::vector<float> loudStretch(size_t length) {
        std::lock_guard guard(lock);
        size_t start = 0;
        while (start < samples.size() && std::fabs(samples[start]) < 0.1F) ++start;
        const size_t end = std::min(samples.size(), start + length);
        return std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(start),
                                  samples.begin() + static_cast<std::ptrdiff_t>(end));
    }
};

// A deck over an in-process loopback channel sends a 48 kHz mono PCM tone; a
// client recording the virtual microphone of a private sound server hears it.
// A dictation that asks for it makes the virtual microphone the default input
// until its hotkey is released, then the previous input comes back.
TEST(MicrophoneEndToEnd, TheDecksToneReachesTheVirtualMicrophone) {
    if (!test::PrivatePulseAudio::installed()) GTEST_SKIP() << "pulseaudio or pactl not installed";
    test::PrivatePulseAudio server;
    ASSERT_TRUE(server.ready()) << "the private pulseaudio did not come up";

    auto scheduler = ThreadScheduler::create(2);
    auto main = scheduler->mainQueue();
    auto pulse = platform::PulseAudioSystem::create({.server = server.server()});
    ASSERT_TRUE(pulse->connected());
    const auto previousInput = pulse->defaultInputUID();
    ASSERT_TRUE(previousInput);
    ASSERT_NE(*previousInput, "com.tavelo.host.mic");

    auto [hostEnd, deckEnd] = LoopbackTransport::pair(*scheduler);
    auto hostChannel = MessageChannel::create(hostEnd, *scheduler);
    auto deckChannel = MessageChannel::create(deckEnd, *scheduler);
    std::mutex keysLock;
    std::vector<KeyEvent> keys;
    std::shared_ptr<HostMicrophoneService> service;
    constexpr uint64_t generation = 1;
    main->sync([&] {
        HostMicrophoneService::Environment env;
        env.scheduler = scheduler;
        env.devices = pulse;
        env.outputs = platform::PulseAudioOutputUnits::create({.server = server.server()}, pulse);
        env.permissions = std::make_shared<platform::SimPermissions>();
        env.settings = std::make_shared<platform::SimSettings>();
        env.hotkeys = std::make_shared<KeyboardInjectorHotkeys>(
            [&](const KeyEvent& e) {
                std::lock_guard guard(keysLock);
                keys.push_back(e);
            },
            nullptr);
        service = HostMicrophoneService::create(std::move(env));
        service->start();
        service->connectionActivated(generation);
    });
    std::weak_ptr<HostMicrophoneService> weakService = service;
    hostChannel->setOnMessage([weakService](const FrameHeader& header, ByteReader& reader) {
        auto s = weakService.lock();
        if (s && s->handles(header.type)) s->route(header, reader.unread(), generation);
    });
    hostChannel->start();
    deckChannel->start();
    main->sync([&] {
        ClientCapabilities capabilities;
        capabilities.insert(ClientCapabilities::microphoneUplink);
        service->sessionDidBegin(hostChannel, capabilities, generation);
    });

    const auto microphone = pulse->deviceID("com.tavelo.host.mic");
    ASSERT_TRUE(microphone);
    Recording recording;
    auto opened = pulse->open(*microphone, &Recording::append, &recording);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<platform::AudioCaptureProcHandle>>(opened));
    auto capture = std::move(std::get<std::unique_ptr<platform::AudioCaptureProcHandle>>(opened));
    ASSERT_EQ(capture->start(), 0);

    auto format = test::pcmFormat(1);
    format.deckActive = true;
    deckChannel->send(format);
    MicControl start;
    start.sessionID = 21;
    start.action = MicControlAction::start;
    start.purpose = MicPurpose::dictation;
    start.flags = MicControlFlags::switchDefaultInput;
    start.hotkey = KeyID::optionRight;
    deckChannel->send(start);
    ASSERT_TRUE(test::eventually([&] { return pulse->defaultInputUID() == "com.tavelo.host.mic"; }));

    // Two seconds of a 440 Hz tone, paced like a microphone: one 10 ms frame at a time.
    constexpr uint32_t frames = 200;
    for (uint32_t seq = 1; seq <= frames; ++seq) {
        deckChannel->send(test::pcmFrame(1, seq, 480, 440, 48'000, static_cast<int64_t>(seq - 1) * 480, 0.5));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(pulse->defaultInputUID(), "com.tavelo.host.mic") << "the input stays switched during the dictation";
    MicControl stop = start;
    stop.action = MicControlAction::stop;
    stop.lastSeq = frames;
    deckChannel->send(stop);

    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard guard(keysLock);
        return keys.size() == 2;
    })) << "the hotkey went down and up";
    EXPECT_TRUE(test::eventually([&] { return pulse->defaultInputUID() == previousInput; }));
    {
        std::lock_guard guard(keysLock);
        EXPECT_TRUE(keys[0].down);
        EXPECT_FALSE(keys[1].down);
    }

    ASSERT_TRUE(test::eventually([&] { return recording.loudStretch(48'000).size() >= 48'000; }))
        << "a second of tone recorded";
    // A loaded machine may leave gaps of silence (underruns); some 100 ms
    // window without one carries the tone unchanged.
    const auto tone = recording.loudStretch(48'000);
    bool intact = false;
    for (size_t at = 0; !intact && at + 4'800 <= tone.size(); at += 480) {
        const std::vector<float> window(tone.begin() + static_cast<std::ptrdiff_t>(at),
                                        tone.begin() + static_cast<std::ptrdiff_t>(at + 4'800));
        intact = std::fabs(test::rms(window) - 0.5 / std::sqrt(2.0)) < 0.05 &&
                 std::fabs(test::measuredFrequency(window, 48'000) - 440) < 2;
    }
    EXPECT_TRUE(intact) << "no 100 ms of a 440 Hz tone at amplitude 0.5";

    capture.reset();
    main->sync([&] {
        service->sessionDidEnd();
        service->prepareForTermination();
        service.reset();
    });
    hostChannel->stop();
    deckChannel->stop();
    std::atomic<bool> drained{false};
    deckEnd->setOnReliableBytes([&drained](Bytes) { drained = true; });
    hostEnd->sendReliable(Bytes{});
    EXPECT_TRUE(test::eventually([&] { return drained.load(); }));
    scheduler->shutdown();
}

}  // namespace
}  // namespace tavelo
