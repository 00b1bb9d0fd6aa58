// Encode latency from submission to access unit over x265, on screen-like
// content (the simulated display: text lines and a moving block, scrolling),
// and the cost of converting an X11 screen picture to NV12.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/runtime/ThreadScheduler.h"
#include "host/video/VideoEncoder.h"
#include "host/video/X265CompressionSession.h"
#include "platform/linux/NV12Converter.h"
#include "platform/sim/SimScreenCapture.h"

namespace {

using namespace tavelo;
using Clock = std::chrono::steady_clock;

std::vector<platform::PixelBuffer> screenPictures(int width, int height, int count) {
    platform::ShareableDisplay display{1, {0, 0, static_cast<double>(width), static_cast<double>(height) * 2}};
    std::vector<platform::PixelBuffer> pictures;
    for (int i = 0; i < count; ++i) {
        platform::CaptureConfiguration config;
        config.width = width;
        config.height = height;
        // Mostly still text with a moving block; every tenth frame scrolls by a line.
        config.sourceRect = platform::CaptureRect{0, static_cast<double>((i / 10) * 18), static_cast<double>(width),
                                                  static_cast<double>(height)};
        pictures.push_back(platform::renderSimulatedScreen(display, config, i / 30.0));
    }
    return pictures;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
    return values[index];
}

void EncodeLatency(benchmark::State& state) {
    int width = static_cast<int>(state.range(0));
    int height = static_cast<int>(state.range(1));
    auto pictures = screenPictures(width, height, 60);
    auto scheduler = ThreadScheduler::create(4);
    auto encoder = VideoEncoder::create(*scheduler, std::make_shared<X265SessionFactory>(), nullptr);

    std::mutex mutex;
    std::condition_variable cv;
    int delivered = 0;
    Clock::time_point outAt;
    encoder->bindOutput([](const Bytes&, const Bytes&, const Bytes&) {},
                        [&](const Bytes&, platform::MediaTime, const VideoEncoder::EncodedFrameInfo&) {
                            std::lock_guard lock(mutex);
                            outAt = Clock::now();
                            ++delivered;
                            cv.notify_all();
                        });
    encoder->setup(width, height);
    encoder->setTargetBitrate(12000);

    std::vector<double> latencies;
    int frame = 0;
    auto encodeOne = [&]() -> double {
        int before;
        {
            std::lock_guard lock(mutex);
            before = delivered;
        }
        auto submitAt = Clock::now();
        encoder->encode(pictures[static_cast<size_t>(frame) % pictures.size()],
                        platform::MediaTime::fromSeconds(frame / 30.0), std::nullopt);
        ++frame;
        std::unique_lock lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return delivered > before; });
        return std::chrono::duration<double, std::milli>(outAt - submitAt).count();
    };
    for (int i = 0; i < 5; ++i) encodeOne();  // the session opens and settles

    for (auto _ : state) {
        double ms = encodeOne();
        latencies.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
    }
    state.counters["p50_ms"] = percentile(latencies, 0.50);
    state.counters["p95_ms"] = percentile(latencies, 0.95);
    state.counters["pools"] = x265PoolThreadCount();
    encoder->teardown();
    scheduler->shutdown();
}
BENCHMARK(EncodeLatency)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Args({2048, 1280})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(120);

// BGR0 screen pixels (what MIT-SHM returns) to NV12 of the same size.
void ConvertToNV12(benchmark::State& state) {
    int width = static_cast<int>(state.range(0));
    int height = static_cast<int>(state.range(1));
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>((i * 31) ^ (i >> 11));
    platform::CaptureConfiguration config;
    config.width = width;
    config.height = height;
    platform::NV12Converter converter;
    for (auto _ : state) {
        auto frame = converter.convert(pixels.data(), static_cast<size_t>(width) * 4, width, height, config);
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(ConvertToNV12)->Args({1280, 720})->Args({1920, 1080})->Args({2048, 1280})->Unit(benchmark::kMillisecond);

}  // namespace
