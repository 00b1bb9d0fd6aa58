#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "MicTestSupport.h"
#include "tests/host/audio/AudioTestSupport.h"
#include "tests/host/audio/PairedAudioHost.h"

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

// A deck paired with the host over TCP on 127.0.0.1 sends a 48 kHz mono PCM
// tone; a client recording the virtual microphone of a private sound server
// hears it. A dictation that asks for it makes the virtual microphone the
// default input until its hotkey is released, and the previous input comes
// back 0.4 s after the release.
TEST(MicrophoneEndToEnd, ThePairedDecksToneReachesTheVirtualMicrophone) {
    if (!test::PrivatePulseAudio::installed()) GTEST_SKIP() << "pulseaudio or pactl not installed";
    test::PrivatePulseAudio server;
    ASSERT_TRUE(server.ready()) << "the private pulseaudio did not come up";
    test::PairedAudioHost host(server);
    auto& pulse = host.pulse;
    ASSERT_TRUE(pulse->connected());
    const auto previousInput = pulse->defaultInputUID();
    ASSERT_TRUE(previousInput);
    ASSERT_NE(*previousInput, "com.tavelo.host.mic");

    ASSERT_TRUE(host.pairDeck(ClientCapabilities::microphoneUplink));
    auto& deck = *host.deck;
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard guard(deck.lock);
        return !deck.micStatuses.empty();
    }));
    {
        std::lock_guard guard(deck.lock);
        EXPECT_EQ(deck.micStatuses.front().state, MicStatusState::ready) << "the availability announced at the start";
    }

    const auto microphone = pulse->deviceID("com.tavelo.host.mic");
    ASSERT_TRUE(microphone);
    Recording recording;
    auto opened = pulse->open(*microphone, &Recording::append, &recording);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<platform::AudioCaptureProcHandle>>(opened));
    auto capture = std::move(std::get<std::unique_ptr<platform::AudioCaptureProcHandle>>(opened));
    ASSERT_EQ(capture->start(), 0);

    auto format = test::pcmFormat(1);
    format.deckActive = true;
    deck.send(format);
    MicControl start;
    start.sessionID = 21;
    start.action = MicControlAction::start;
    start.purpose = MicPurpose::dictation;
    start.flags = MicControlFlags::switchDefaultInput;
    start.hotkey = KeyID::optionRight;
    deck.send(start);
    ASSERT_TRUE(test::eventually([&] { return pulse->defaultInputUID() == "com.tavelo.host.mic"; }));

    // Two seconds of a 440 Hz tone, paced like a microphone: one 10 ms frame at a time.
    constexpr uint32_t frames = 200;
    for (uint32_t seq = 1; seq <= frames; ++seq) {
        deck.send(test::pcmFrame(1, seq, 480, 440, 48'000, static_cast<int64_t>(seq - 1) * 480, 0.5));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(pulse->defaultInputUID(), "com.tavelo.host.mic") << "the input stays switched during the dictation";
    MicControl stop = start;
    stop.action = MicControlAction::stop;
    stop.lastSeq = frames;
    deck.send(stop);

    auto& keys = host.services->keys;
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard guard(host.services->lock);
        return keys.size() == 2;
    })) << "the hotkey went down and up";
    ASSERT_TRUE(test::eventually([&] { return pulse->defaultInputUID() == previousInput; }));
    const double restoredBy = host.scheduler->clock()->uptime();
    {
        std::lock_guard guard(host.services->lock);
        EXPECT_TRUE(keys[0].first.down);
        EXPECT_FALSE(keys[1].first.down);
        // The restore waits 0.4 s after the release (clock readings 10 ms apart at most).
        EXPECT_GE(restoredBy - keys[1].second, 0.39);
    }
    {
        std::lock_guard guard(deck.lock);
        ASSERT_GE(deck.micStatuses.size(), 3U);
        const auto& active = deck.micStatuses[deck.micStatuses.size() - 2];
        EXPECT_EQ(active.sessionID, 21U);
        EXPECT_EQ(active.state, MicStatusState::active);
        EXPECT_EQ(deck.micStatuses.back().sessionID, 21U);
        EXPECT_EQ(deck.micStatuses.back().state, MicStatusState::ready) << "the idle status at the release";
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
}

}  // namespace
}  // namespace tavelo
