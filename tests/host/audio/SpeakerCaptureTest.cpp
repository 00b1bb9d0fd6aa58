#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <new>
#include <thread>

#include "base/runtime/ThreadScheduler.h"
#include "base/runtime/VirtualScheduler.h"
#include "host/audio/DeviceAudioCapturer.h"
#include "host/audio/SpeakerCaptureBuffer.h"
#include "platform/sim/SimAudioSystem.h"
#include "support/TestEnvironment.h"

// Counts the allocations of the calling thread while `counting` is set.
namespace {
thread_local bool counting = false;
thread_local int allocations = 0;
}  // namespace

namespace {
void* counted(std::size_t size) noexcept {
    if (counting) ++allocations;
    return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

// Every unaligned form, so that each allocation pairs with its own release.
void* operator new(std::size_t size) {
    if (void* p = counted(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = counted(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace tavelo {
namespace {

using platform::AudioCaptureBuffer;

// `frames` frames whose left sample is 1000 + i and right sample -(1000 + i).
struct Signal {
    std::vector<float> left, right, interleaved;
    explicit Signal(int frames, int first = 0) {
        for (int i = 0; i < frames; ++i) {
            left.push_back(static_cast<float>(1000 + first + i));
            right.push_back(-static_cast<float>(1000 + first + i));
            interleaved.push_back(left.back());
            interleaved.push_back(right.back());
        }
    }
};

AudioCaptureBuffer bufferOf(const std::vector<float>& samples, uint32_t channels) {
    return {channels, static_cast<uint32_t>(samples.size() * sizeof(float)), samples.data()};
}

std::vector<float> readAll(SpeakerCaptureBuffer& ring, std::vector<uint64_t>* times = nullptr) {
    std::vector<float> all, chunk;
    while (auto micros = ring.read(chunk)) {
        all.insert(all.end(), chunk.begin(), chunk.end());
        if (times) times->push_back(*micros);
    }
    return all;
}

TEST(SpeakerCaptureBuffer, InterleavedAndTwoBufferStereoGiveTheSameChunksAndMonoIsDuplicated) {
    const Signal signal(3000);
    SpeakerCaptureBuffer interleaved, planar, mono;
    const AudioCaptureBuffer one[] = {bufferOf(signal.interleaved, 2)};
    const AudioCaptureBuffer two[] = {bufferOf(signal.left, 1), bufferOf(signal.right, 1)};
    const AudioCaptureBuffer single[] = {bufferOf(signal.left, 1)};
    interleaved.write(one, 5'000'000);
    planar.write(two, 5'000'000);
    mono.write(single, 5'000'000);

    std::vector<uint64_t> timesA, timesB;
    const auto a = readAll(interleaved, &timesA);
    const auto b = readAll(planar, &timesB);
    EXPECT_EQ(a, signal.interleaved);
    EXPECT_EQ(a, b);
    EXPECT_EQ(timesA, timesB);
    EXPECT_EQ(timesA, (std::vector<uint64_t>{5'000, 5'000 + 2048 * 1'000'000 / 48'000}));
    const auto m = readAll(mono);
    ASSERT_EQ(m.size(), 6000u);
    for (size_t i = 0; i < 3000; ++i) {
        EXPECT_EQ(m[2 * i], signal.left[i]);
        EXPECT_EQ(m[2 * i + 1], signal.left[i]);
    }
}

// Opening an encoder takes a busy machine most of a second, and the reader
// encodes: it loses audio only once it is the whole ring, four seconds, behind.
TEST(SpeakerCaptureBuffer, AReaderFourSecondsBehindLosesTheOldestAudio) {
    SpeakerCaptureBuffer ring;
    ASSERT_EQ(SpeakerCaptureBuffer::capacity, 4 * 48'000);
    int64_t written = 0;
    uint64_t hostNanos = 1'000'000'000;
    for (int i = 0; i < 410; ++i, written += 480, hostNanos += 10'000'000) {  // 4.1 s of 10 ms callbacks
        const Signal signal(480, static_cast<int>(written));
        const AudioCaptureBuffer one[] = {bufferOf(signal.interleaved, 2)};
        ring.write(one, hostNanos);
        if (written + 480 == 4 * 48'000) {
            EXPECT_EQ(ring.readFrame(), 0) << "nothing lost with four seconds unread";
        }
    }
    EXPECT_EQ(ring.writtenFrame(), written);
    EXPECT_EQ(ring.readFrame(), written - 4 * 48'000);
    std::vector<float> chunk;
    const auto micros = ring.read(chunk);
    ASSERT_TRUE(micros);
    EXPECT_EQ(chunk[0], static_cast<float>(1000 + written - 4 * 48'000));
    // The first unread frame lies 0.1 s after the first written one, 4 s before the last callback ended.
    const uint64_t lastAnchorMicros = (hostNanos - 10'000'000) / 1'000;
    EXPECT_EQ(*micros, lastAnchorMicros - (4 * 48'000LL - 480) * 1'000'000 / 48'000);
}

// A sound server's client thread hands over a backlog of callbacks at once; a
// read that holds the lock meanwhile loses none of them: the next callback that
// gets the lock writes them first, and the stream's timing has no gap.
TEST(SpeakerCaptureBuffer, CallbacksThatFindTheLockBusyReachTheRingWithTheNext) {
    SpeakerCaptureBuffer ring;
    const Signal all(480 * 5);
    const auto part = [&](int i) {
        return Signal(480, 480 * i);
    };
    const Signal s0 = part(0), s1 = part(1), s2 = part(2), s3 = part(3), s4 = part(4);
    const AudioCaptureBuffer a[] = {bufferOf(s0.interleaved, 2)};
    const AudioCaptureBuffer b[] = {bufferOf(s1.left, 1), bufferOf(s1.right, 1)};  // two buffers of one channel
    const AudioCaptureBuffer c[] = {bufferOf(s2.interleaved, 2)};
    const AudioCaptureBuffer d[] = {bufferOf(s3.interleaved, 2)};
    const AudioCaptureBuffer e[] = {bufferOf(s4.interleaved, 2)};
    ring.write(a, 10'000'000);
    {
        auto held = ring.holdLock();
        std::thread writer([&] {
            ring.write(b, 20'000'000);
            ring.write(c, 30'000'000);
            ring.write(d, 40'000'000);
        });
        writer.join();
    }
    ring.write(e, 50'000'000);
    std::vector<uint64_t> times;
    EXPECT_EQ(readAll(ring, &times), all.interleaved);
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[0], 10'000u);
    EXPECT_EQ(times[1], 10'000u + 2'048u * 1'000'000 / 48'000);

    // More than a second held: the oldest goes, and the capture times follow.
    SpeakerCaptureBuffer busy;
    const Signal second(48'000 + 960);
    std::vector<AudioCaptureBuffer> chunks;
    for (size_t i = 0; i < second.interleaved.size(); i += 960) {
        chunks.push_back(AudioCaptureBuffer{2, 960 * sizeof(float), second.interleaved.data() + i});
    }
    {
        auto held = busy.holdLock();
        std::thread writer([&] {
            for (size_t i = 0; i + 1 < chunks.size(); ++i) busy.write(std::span(&chunks[i], 1), (i + 1) * 10'000'000);
        });
        writer.join();
    }
    busy.write(std::span(&chunks.back(), 1), chunks.size() * 10'000'000);
    EXPECT_EQ(busy.writtenFrame() - busy.readFrame(), 48'000 + 480);
    std::vector<float> chunk;
    const auto micros = busy.read(chunk);
    ASSERT_TRUE(micros);
    // The held second lost the first callback: the reader starts at the
    // second, timed 20 ms.
    EXPECT_EQ(chunk[0], 1000.0F + 480);
    EXPECT_EQ(*micros, 20'000u);
}

TEST(SpeakerCaptureBuffer, TheWriterAllocatesNothing) {
    SpeakerCaptureBuffer ring;
    const Signal signal(512);
    const AudioCaptureBuffer two[] = {bufferOf(signal.left, 1), bufferOf(signal.right, 1)};
    counting = true;
    allocations = 0;
    delete new int(1);  // the counter sees this thread's allocations
    ASSERT_EQ(allocations, 1);
    allocations = 0;
    for (int i = 0; i < 200; ++i) ring.write(two, static_cast<uint64_t>(i) * 10'000'000);
    counting = false;
    EXPECT_EQ(allocations, 0);
}

TEST(DeviceAudioCapturer, WithoutTheDriverStartFailsAtOnceAndRegistersNothing) {
    auto scheduler = VirtualScheduler::create();
    auto audio = platform::SimAudioSystem::create();
    DeviceAudioCapturer capturer(audio, audio, *scheduler);
    EXPECT_EQ(capturer.start([](std::span<const float>, uint64_t) {}),
              "请在 Tavelo Host 窗口中更新虚拟音频设备，以启用 Tavelo Speaker。");
    EXPECT_EQ(audio->registeredProcs(), 0u);
    EXPECT_EQ(scheduler->pendingCount(), 0u);
}

TEST(DeviceAudioCapturer, RegistrationAndStartFailuresLeaveNothingBehind) {
    auto scheduler = VirtualScheduler::create();
    auto audio = platform::SimAudioSystem::create();
    audio->installDriver();
    DeviceAudioCapturer capturer(audio, audio, *scheduler);
    audio->failOpen(-50);
    EXPECT_EQ(capturer.start([](std::span<const float>, uint64_t) {}), "无法打开 Tavelo 扬声器采集（-50）。");
    audio->failOpen(0);
    audio->failStart(1852797029);
    EXPECT_EQ(capturer.start([](std::span<const float>, uint64_t) {}), "无法启动 Tavelo 扬声器采集（1852797029）。");
    EXPECT_EQ(audio->registeredProcs(), 0u);
}

TEST(DeviceAudioCapturer, DrainsEveryTenMillisecondsThroughTheJustInstalledDevice) {
    auto scheduler = VirtualScheduler::create();
    auto audio = platform::SimAudioSystem::create();
    audio->installDriver();
    const uint32_t device = *audio->deviceID("com.tavelo.host.speaker.capture");
    DeviceAudioCapturer capturer(audio, audio, *scheduler);
    std::vector<float> received;
    std::vector<uint64_t> times;
    for (int round = 0; round < 10; ++round) {
        received.clear();
        ASSERT_EQ(capturer.start([&](std::span<const float> samples, uint64_t micros) {
                      received.insert(received.end(), samples.begin(), samples.end());
                      times.push_back(micros);
                  }),
                  std::nullopt);
        EXPECT_EQ(audio->registeredProcs(), 1u);
        const Signal signal(480);
        const AudioCaptureBuffer one[] = {bufferOf(signal.interleaved, 2)};
        audio->deliver(device, one, 7'000'000'000);
        scheduler->advance(0.010);
        EXPECT_EQ(received, signal.interleaved);
        capturer.stop();
        audio->deliver(device, one, 7'010'000'000);
        scheduler->advance(0.050);
        EXPECT_EQ(received.size(), 960u) << "nothing reaches the handler after stop";
    }
    EXPECT_EQ(audio->registeredProcs(), 0u);
    EXPECT_GE(audio->plugInLookups(), 10) << "the driver's devices are found through its plug-in";
}

// A busy machine runs the 10 ms timer tenths of a second late while the
// sound server's thread keeps writing: one tick empties a full ring, so the
// audio is late but whole.
TEST(DeviceAudioCapturer, ALateTickEmptiesAFullRing) {
    auto scheduler = VirtualScheduler::create();
    auto audio = platform::SimAudioSystem::create();
    audio->installDriver();
    const uint32_t device = *audio->deviceID("com.tavelo.host.speaker.capture");
    DeviceAudioCapturer capturer(audio, audio, *scheduler);
    std::vector<float> received;
    ASSERT_EQ(capturer.start([&](std::span<const float> samples, uint64_t) {
                  received.insert(received.end(), samples.begin(), samples.end());
              }),
              std::nullopt);
    scheduler->advance(0.0);  // the first tick finds nothing
    std::vector<float> sent;
    uint64_t hostTime = 1'000'000'000;
    for (int late : {95, 60, 99}) {  // callbacks of 10 ms before the next tick runs
        for (int i = 0; i < late; ++i) {
            const Signal signal(480, static_cast<int>(sent.size() / 2));
            const AudioCaptureBuffer one[] = {bufferOf(signal.interleaved, 2)};
            audio->deliver(device, one, hostTime += 10'000'000);
            sent.insert(sent.end(), signal.interleaved.begin(), signal.interleaved.end());
        }
        scheduler->advance(DeviceAudioCapturer::drainInterval);
        ASSERT_EQ(received.size(), sent.size()) << "after " << late * 10 << " ms without a tick";
    }
    EXPECT_EQ(received, sent);
    capturer.stop();
}

TEST(DeviceAudioCapturer, StopDuringADrainReturnsAfterItsReceiveCalls) {
    auto scheduler = ThreadScheduler::create(2);
    auto audio = platform::SimAudioSystem::create();
    audio->installDriver();
    const uint32_t device = *audio->deviceID("com.tavelo.host.speaker.capture");
    std::mutex lock;
    std::condition_variable changed;
    bool inReceive = false, release = false;
    std::atomic<int> finishedReceives{0};
    {
        DeviceAudioCapturer capturer(audio, audio, *scheduler);
        ASSERT_EQ(capturer.start([&](std::span<const float>, uint64_t) {
                      std::unique_lock guard(lock);
                      inReceive = true;
                      changed.notify_all();
                      changed.wait(guard, [&] { return release; });
                      ++finishedReceives;
                  }),
                  std::nullopt);
        const Signal signal(480);
        const AudioCaptureBuffer one[] = {bufferOf(signal.interleaved, 2)};
        // The real-time write only tries the ring's lock and drops a buffer
        // that meets a drain holding it: deliver until one is drained.
        {
            std::unique_lock guard(lock);
            uint64_t hostTime = 1'000;
            ASSERT_TRUE(test::eventually(
                [&] {
                    if (inReceive) return true;
                    guard.unlock();
                    audio->deliver(device, one, hostTime += 10'000'000);
                    guard.lock();
                    return changed.wait_for(guard, std::chrono::milliseconds(20), [&] { return inReceive; });
                },
                60));
        }
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            capturer.stop();
            stopped = true;
        });
        // The stop waits for the drain; the drain waits for this test to let it go.
        EXPECT_FALSE(test::eventually([&] { return stopped.load(); }, 0.2));
        {
            std::lock_guard guard(lock);
            release = true;
        }
        changed.notify_all();
        stopper.join();
        EXPECT_EQ(finishedReceives.load(), 1);
    }
    scheduler->shutdown();
}

}  // namespace
}  // namespace tavelo
