#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "tests/host/audio/AudioTestSupport.h"
#include "tests/host/audio/PairedAudioHost.h"

namespace tavelo {
namespace {

// A 1 kHz tone played into the virtual speaker of a private sound server
// reaches a deck paired with the host over TCP on 127.0.0.1 as AAC that FFmpeg
// decodes back to 1 kHz (within 5 Hz, RMS within 0.05 of the tone's); another
// default output stops the stream and switching back restarts it under a new
// generation.
TEST(SystemAudio, AToneInTheVirtualSpeakerReachesThePairedDeck) {
    if (!test::PrivatePulseAudio::installed()) GTEST_SKIP() << "pulseaudio or pactl not installed";
    test::PrivatePulseAudio server;
    ASSERT_TRUE(server.ready()) << "the private pulseaudio did not come up";
    test::PairedAudioHost host(server);
    ASSERT_TRUE(host.pulse->connected());
    server.pactl("set-default-sink com.tavelo.host.speaker");

    // The tone plays before the deck asks, so every captured frame carries it.
    server.playTone("com.tavelo.host.speaker", 1000, 30);
    ASSERT_TRUE(test::eventually([&] { return !server.pactl("list short sink-inputs").empty(); }));

    ASSERT_TRUE(host.pairDeck(ClientCapabilities::audioPlayback | ClientCapabilities::hostNotices));
    auto& deck = *host.deck;
    EXPECT_EQ(host.onMain([&] { return host.services->streamer->status().kind; }),
              HostAudioStreamer::Status::Kind::waitingForDeck);
    deck.send(AudioStreamControl(true, 100));
    // A device change the host hears late (the default sink set above) starts
    // the stream again under a new generation: the last generation is measured.
    const auto framesOfLastGeneration = [&] {
        std::lock_guard guard(deck.lock);
        if (deck.formats.empty()) return size_t{0};
        const uint32_t generation = deck.formats.back().generation;
        size_t count = 0;
        for (auto& [index, frame] : deck.frames) count += deck.formats[index].generation == generation ? 1 : 0;
        return count;
    };
    ASSERT_TRUE(test::eventually([&] { return framesOfLastGeneration() >= 150; })) << "about 3 s of audio";
    EXPECT_EQ(host.onMain([&] { return host.services->streamer->status(); }),
              (HostAudioStreamer::Status{HostAudioStreamer::Status::Kind::streaming, 96}));

    {
        std::lock_guard guard(deck.lock);
        ASSERT_FALSE(deck.formats.empty());
        const AudioFormat format = deck.formats.back();
        EXPECT_EQ(format.sampleRate, 48'000u);
        EXPECT_EQ(format.channels, 2);
        EXPECT_EQ(format.samplesPerFrame, 1'024);
        EXPECT_EQ(format.codecConfig, (Bytes{0x11, 0x90}));
        std::vector<AudioFrame> frames;
        for (auto& [index, frame] : deck.frames)
            if (deck.formats[index].generation == format.generation) frames.push_back(frame);
        const auto decoded = test::decodeWithFFmpeg(format, frames, 0);
        ASSERT_EQ(decoded.size(), 2u);
        const auto& left = decoded[0];
        size_t start = 0;
        while (start < left.size() && std::fabs(left[start]) < 0.2F) ++start;
        ASSERT_LT(start + 48'000, left.size()) << "a second of tone after it began";
        const std::vector<float> second(left.begin() + static_cast<std::ptrdiff_t>(start + 4'800),
                                        left.begin() + static_cast<std::ptrdiff_t>(start + 48'000));
        EXPECT_NEAR(test::measuredFrequency(second, 48'000), 1'000, 5);
        EXPECT_NEAR(test::rms(second), 0.5 / std::sqrt(2.0), 0.05);
    }

    const uint32_t firstGeneration = [&] {
        std::lock_guard guard(deck.lock);
        return deck.formats.back().generation;
    }();
    server.pactl("set-default-sink test.output");
    EXPECT_TRUE(test::eventually([&] {
        return host.onMain([&] { return host.services->streamer->status().kind; }) ==
               HostAudioStreamer::Status::Kind::waitingForOutput;
    }));
    server.pactl("set-default-sink com.tavelo.host.speaker");
    EXPECT_TRUE(test::eventually([&] {
        std::lock_guard guard(deck.lock);
        return deck.formats.back().generation > firstGeneration && deck.frames.back().first == deck.formats.size() - 1;
    })) << "the stream starts again under a new generation";
}

// The seconds of a 0.5-amplitude tone in decoded audio: 10 ms windows whose
// RMS is that of the tone (silence and partial windows are not counted).
double toneSeconds(const std::vector<float>& left) {
    constexpr size_t window = 480;
    size_t windows = 0;
    for (size_t at = 0; at + window <= left.size(); at += window) {
        const std::vector<float> part(left.begin() + static_cast<std::ptrdiff_t>(at),
                                      left.begin() + static_cast<std::ptrdiff_t>(at + window));
        windows += std::fabs(test::rms(part) - 0.5 / std::sqrt(2.0)) < 0.05 ? 1 : 0;
    }
    return static_cast<double>(windows * window) / 48'000;
}

// With the virtual speaker idle, the deck switches sound off and on three
// times, and each time a 2 s tone starts once capture runs: every tone
// reaches the deck whole, the first of the session and the later ones alike.
// With every core busy, opening the encoders (the stream's and those that code
// the tone's first frame again) keeps the capture's reader from its ring for
// up to 1.7 s: the ring holds that, and the stream does not break.
TEST(SystemAudio, SoundStartingAfterTheDeckAsksArrivesWholeEveryTime) {
    if (!test::PrivatePulseAudio::installed()) GTEST_SKIP() << "pulseaudio or pactl not installed";
    test::PrivatePulseAudio server;
    ASSERT_TRUE(server.ready()) << "the private pulseaudio did not come up";
    test::PairedAudioHost host(server);
    ASSERT_TRUE(host.pulse->connected());
    // The streamer hears of the new default output before the deck asks:
    // its device monitor queued the news before this listener heard it.
    std::atomic<bool> outputChanged{false};
    auto subscription = host.pulse->subscribe([&](platform::AudioSystemChange change) {
        if (change == platform::AudioSystemChange::defaultOutput) outputChanged = true;
    });
    server.pactl("set-default-sink com.tavelo.host.speaker");
    ASSERT_TRUE(test::eventually([&] { return outputChanged.load(); }));
    host.onMain([] {});
    ASSERT_TRUE(host.pairDeck(ClientCapabilities::audioPlayback | ClientCapabilities::hostNotices));
    auto& deck = *host.deck;
    const auto status = [&] { return host.onMain([&] { return host.services->streamer->status().kind; }); };
    using Kind = HostAudioStreamer::Status::Kind;
    ASSERT_TRUE(test::eventually([&] { return status() == Kind::waitingForDeck; }));

    for (int trial = 1; trial <= 3; ++trial) {
        SCOPED_TRACE(trial);
        const size_t formatsBefore = [&] {
            std::lock_guard guard(deck.lock);
            return deck.formats.size();
        }();
        deck.send(AudioStreamControl(true, 100));
        ASSERT_TRUE(test::eventually([&] { return status() == Kind::streaming; }));
        server.playTone("com.tavelo.host.speaker", 1000, 2);
        // The player ends once the speaker has played the tone; half a second of
        // frames after that holds all of it.
        ASSERT_TRUE(test::eventually([&] { return !server.pactl("list short sink-inputs").empty(); }));
        ASSERT_TRUE(test::eventually([&] { return server.pactl("list short sink-inputs").empty(); }));
        const auto framesOfTrial = [&] {
            std::vector<std::pair<AudioFormat, std::vector<AudioFrame>>> streams;
            std::lock_guard guard(deck.lock);
            for (auto& [index, frame] : deck.frames) {
                if (index < formatsBefore) continue;
                if (streams.empty() || streams.back().first.generation != deck.formats[index].generation) {
                    streams.emplace_back(deck.formats[index], std::vector<AudioFrame>{});
                }
                streams.back().second.push_back(frame);
            }
            return streams;
        };
        const auto frameCount = [&] {
            size_t count = 0;
            for (auto& [format, frames] : framesOfTrial()) count += frames.size();
            return count;
        };
        // The capture may run behind the player on a busy machine: the tone is
        // all in once the deck has a quarter second of silence after it.
        const auto decodedTrial = [&] {
            std::vector<std::vector<float>> lefts;
            for (auto& [format, frames] : framesOfTrial()) {
                auto decoded = test::decodeWithFFmpeg(format, frames, 0);
                if (decoded.size() == 2) lefts.push_back(std::move(decoded[0]));
            }
            return lefts;
        };
        ASSERT_TRUE(test::eventually([&] {
            if (frameCount() == 0) return false;
            const auto lefts = decodedTrial();
            if (lefts.empty() || lefts.back().size() < 12'000 || toneSeconds(lefts.back()) == 0) return false;
            const std::vector<float> tail(lefts.back().end() - 12'000, lefts.back().end());
            return test::rms(tail) < 0.01;
        })) << "no silence after the tone";
        // One stream, without a break in its timing that would start another.
        EXPECT_EQ(framesOfTrial().size(), 1u);
        double seconds = 0;
        for (const auto& left : decodedTrial()) seconds += toneSeconds(left);
        // A capture that starts late on an idle speaker loses the tone's first
        // 0.6 s; a machine busy on every core still loses up to about 0.2 s.
        EXPECT_GT(seconds, 1.75) << "of the 2 s tone";
        EXPECT_LT(seconds, 2.01);

        deck.send(AudioStreamControl(false, 100));
        ASSERT_TRUE(test::eventually([&] { return status() == Kind::waitingForDeck; }));
    }
}

}  // namespace
}  // namespace tavelo
