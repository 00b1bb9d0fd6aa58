#include <gtest/gtest.h>

#include <atomic>

#include <cmath>
#include <mutex>

#include "base/runtime/ThreadScheduler.h"
#include "core/net/LoopbackTransport.h"
#include "host/audio/DeviceAudioCapturer.h"
#include "host/audio/FFmpegAACEncoder.h"
#include "host/audio/HostAudioStreamer.h"
#include "platform/linux/PulseAudioSystem.h"
#include "support/PrivatePulseAudio.h"
#include "tests/host/audio/AudioTestSupport.h"

namespace tavelo {
namespace {

// What the deck end of the channel received.
struct DeckInbox {
    std::mutex lock;
    std::vector<AudioFormat> formats;
    std::vector<std::pair<size_t, AudioFrame>> frames;  // with the index of the format before them

    size_t frameCount() {
        std::lock_guard guard(lock);
        return frames.size();
    }
    size_t formatCount() {
        std::lock_guard guard(lock);
        return formats.size();
    }
};

// A 1 kHz tone played into the virtual speaker of a private sound server
// reaches a deck over an in-process channel as AAC that FFmpeg decodes back to
// 1 kHz (within 5 Hz); another default output stops the stream and switching
// back restarts it under a new generation.
TEST(SystemAudio, AToneInTheVirtualSpeakerReachesTheDeck) {
    if (!test::PrivatePulseAudio::installed()) GTEST_SKIP() << "pulseaudio or pactl not installed";
    test::PrivatePulseAudio server;
    ASSERT_TRUE(server.ready()) << "the private pulseaudio did not come up";

    auto scheduler = ThreadScheduler::create(2);
    auto main = scheduler->mainQueue();
    auto pulse = platform::PulseAudioSystem::create({.server = server.server()});
    ASSERT_TRUE(pulse->connected());
    server.pactl("set-default-sink com.tavelo.host.speaker");

    auto [hostEnd, deckEnd] = LoopbackTransport::pair(*scheduler);
    auto hostChannel = MessageChannel::create(hostEnd, *scheduler);
    auto deckChannel = MessageChannel::create(deckEnd, *scheduler);
    DeckInbox inbox;
    deckChannel->setOnMessage([&inbox](const FrameHeader& header, ByteReader& reader) {
        std::lock_guard guard(inbox.lock);
        if (header.type == MessageType::audioFormat) inbox.formats.push_back(AudioFormat::decode(reader));
        if (header.type == MessageType::audioFrame) {
            inbox.frames.emplace_back(inbox.formats.size() - 1, AudioFrame::decode(reader));
        }
    });

    std::shared_ptr<HostAudioStreamer> streamer;
    main->sync([&] {
        HostAudioStreamer::Options options;
        options.mainQueue = main;
        options.capturer = std::make_shared<DeviceAudioCapturer>(pulse, pulse, *scheduler);
        options.defaultOutputUID = [pulse] { return pulse->defaultOutputUID(); };
        options.monitoredDevices = pulse;
        options.encoderFactory = FFmpegAACEncoder::factory();
        streamer = HostAudioStreamer::create(std::move(options));
    });
    std::weak_ptr<HostAudioStreamer> weakStreamer = streamer;
    std::weak_ptr<MessageChannel> weakHost = hostChannel;
    hostChannel->setOnMessage([main, weakStreamer, weakHost](const FrameHeader& header, ByteReader& reader) {
        if (header.type != MessageType::audioStreamControl) return;
        const auto control = AudioStreamControl::decode(reader);
        main->async([weakStreamer, weakHost, control] {
            auto s = weakStreamer.lock();
            if (s) s->handleStreamControl(control, weakHost.lock());
        });
    });
    hostChannel->start();
    deckChannel->start();

    // The tone plays before the deck asks, so every captured frame carries it.
    server.playTone("com.tavelo.host.speaker", 1000, 30);
    ASSERT_TRUE(test::eventually([&] { return !server.pactl("list short sink-inputs").empty(); }));

    ClientCapabilities capabilities;
    capabilities.insert(ClientCapabilities::audioPlayback);
    main->sync([&] { streamer->sessionDidBegin(hostChannel, capabilities, false); });
    deckChannel->send(AudioStreamControl(true, 100));
    ASSERT_TRUE(test::eventually([&] {
        bool capturing = false;
        main->sync([&] { capturing = streamer->capturing(); });
        return capturing;
    }));
    ASSERT_TRUE(test::eventually([&] { return inbox.frameCount() >= 150; })) << "about 3 s of audio";

    {
        std::lock_guard guard(inbox.lock);
        ASSERT_FALSE(inbox.formats.empty());
        const AudioFormat format = inbox.formats.front();
        EXPECT_EQ(format.sampleRate, 48'000u);
        EXPECT_EQ(format.channels, 2);
        EXPECT_EQ(format.samplesPerFrame, 1'024);
        EXPECT_EQ(format.codecConfig, (Bytes{0x11, 0x90}));
        std::vector<AudioFrame> frames;
        for (auto& [index, frame] : inbox.frames)
            if (inbox.formats[index].generation == format.generation) frames.push_back(frame);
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
        std::lock_guard guard(inbox.lock);
        return inbox.formats.back().generation;
    }();
    server.pactl("set-default-sink test.output");
    EXPECT_TRUE(test::eventually([&] {
        bool waiting = false;
        main->sync([&] { waiting = streamer->status().kind == HostAudioStreamer::Status::Kind::waitingForOutput; });
        return waiting;
    }));
    server.pactl("set-default-sink com.tavelo.host.speaker");
    EXPECT_TRUE(test::eventually([&] {
        std::lock_guard guard(inbox.lock);
        return inbox.formats.back().generation > firstGeneration && inbox.frames.back().first == inbox.formats.size() - 1;
    })) << "the stream starts again under a new generation";

    main->sync([&] { streamer.reset(); });
    hostChannel->stop();
    deckChannel->stop();
    // A delivery still queued at shutdown would hold its transport, whose queue
    // holds the scheduler: a marker sent last through the pair's one queue
    // arrives once every earlier delivery has run.
    std::atomic<bool> drained{false};
    deckEnd->setOnReliableBytes([&drained](Bytes) { drained = true; });
    hostEnd->sendReliable(Bytes{});
    EXPECT_TRUE(test::eventually([&] { return drained.load(); }));
    scheduler->shutdown();
}

}  // namespace
}  // namespace tavelo
