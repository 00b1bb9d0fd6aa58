// Encode latency from submission to access unit over x265, on screen-like
// content (the simulated display: text lines and a moving block, scrolling),
// and the cost of converting an X11 screen picture to NV12.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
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
    // The display is twice as tall as a picture so that the scrolled source rectangle stays inside
    // it. i / 10 is an integer division, so the offset moves in steps: pictures 0 to 9 start at
    // row 0, 10 to 19 at row 18, and picture 59 at row 90.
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

// Nearest-rank percentile for p between 0 and 1; the list comes by value because it is sorted
// here. For 120 values and p = 0.95 the position is 0.95 * 119 + 0.5 = 113.55, cut to index 113.
// An empty list gives 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
    return values[index];
}

// Submits one frame at a time and waits for its access unit before the next, so a latency holds no
// queueing behind earlier frames.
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
    // Returns the milliseconds from submission to the time stamped in the callback, which leaves
    // out the waking of this thread. `delivered` is read before the submission, so an output that
    // arrives before the wait begins still satisfies the condition.
    auto encodeOne = [&]() -> double {
        int before;
        {
            std::lock_guard lock(mutex);
            before = delivered;
        }
        auto submitAt = Clock::now();
        // The pictures repeat after 60 frames while the media time keeps rising, so the encoder
        // sees one continuous stream: frame 60 shows picture 0 again at 2.0 s.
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
    // The callback refers to the mutex, the condition variable and the counters, which are
    // destroyed before the encoder and the scheduler; both are therefore stopped here, while those
    // locals still exist.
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
        // The stride is four bytes per pixel with no padding, for example 5,120 for a width of
        // 1,280.
        auto frame = converter.convert(pixels.data(), static_cast<size_t>(width) * 4, width, height, config);
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(ConvertToNV12)->Args({1280, 720})->Args({1920, 1080})->Args({2048, 1280})->Unit(benchmark::kMillisecond);


// x265 settings compared on the same 1080p pictures (the simulated display,
// scrolling and with its moving block) at the host's rate settings for a 60 fps
// deck: per-frame latency from submission to the frame leaving the encoder
// (settings that hold frames back, such as more than one slice or frame
// thread, pay for it here), throughput, CPU per frame, the bit rate held and
// the luma PSNR of the decoded stream. Each variant changes the host's settings
// (the first) in what its name says.
struct Variant {
    const char* name;
    X265CompressionSession::Tuning tuning;
};

// The position in this table is the benchmark argument, 0 to 23, so inserting an entry renumbers
// those after it. Fields an entry leaves out keep the defaults of Tuning, and the designators must
// follow its declaration order.
const Variant variants[] = {
    {"host", {}},
    {"pools4", {.poolThreads = 4}},
    {"pools2", {.poolThreads = 2}},
    {"pools1", {.poolThreads = 1}},
    {"no_wavefront", {.wavefront = false}},
    {"slices1", {.slices = 1}},
    {"slices2", {.slices = 2}},
    {"slices4", {.slices = 4}},
    {"slices8", {.slices = 8}},
    {"slices4_no_wavefront", {.wavefront = false, .slices = 4}},
    {"frame_threads2", {.frameThreads = 2}},
    {"no_sao", {.sampleAdaptiveOffset = false}},
    {"full_sao", {.limitSampleAdaptiveOffset = false}},
    {"superfast", {.preset = "superfast"}},
    {"ctu16", {.ctuSize = 16}},
    {"ctu64", {.ctuSize = 64}},
    {"rd1", {.rdLevel = 1}},
    {"no_deblock", {.deblock = false}},
    {"parallel_modes", {.parallelModes = true}},
    {"parallel_motion", {.parallelMotion = true}},
    {"parallel_modes_motion", {.parallelModes = true, .parallelMotion = true}},
    {"search_range16", {.searchRange = 16}},
    {"sao_every_frame", {.sampleAdaptiveOffsetOnKeyFramesOnly = false}},
    {"pools4_rd1", {.poolThreads = 4, .rdLevel = 1}},
};

// FFmpeg's HEVC decoder over the session's length-prefixed units.
class LumaDecoder {
public:
    LumaDecoder() {
        context_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_HEVC));
        avcodec_open2(context_, nullptr, nullptr);
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~LumaDecoder() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }
    LumaDecoder(const LumaDecoder&) = delete;
    LumaDecoder& operator=(const LumaDecoder&) = delete;

    // Luma PSNR of the decoded unit against `source`; 0 when nothing decodes.
    double psnr(const EncodedSample& sample, const platform::NV12Frame& source) {
        // Rebuilds the unit as an Annex B stream: each NAL's four-byte length is replaced by the
        // start code 0 0 0 1, the form the decoder reads when it is given no extradata.
        std::vector<uint8_t> annexB;
        auto append = [&](const uint8_t* nal, size_t size) {
            annexB.insert(annexB.end(), {0, 0, 0, 1});
            annexB.insert(annexB.end(), nal, nal + size);
        };
        // Parameter sets come separately from the sample's data and must precede the pictures that
        // refer to them.
        if (sample.parameterSets) {
            append(sample.parameterSets->vps.data(), sample.parameterSets->vps.size());
            append(sample.parameterSets->sps.data(), sample.parameterSets->sps.size());
            append(sample.parameterSets->pps.data(), sample.parameterSets->pps.size());
        }
        const Bytes& unit = *sample.data;
        for (size_t at = 0; at + 4 <= unit.size();) {
            // The length is big-endian: bytes 0, 0, 1, 2 mean 258. Widening to size_t first keeps
            // the shift by 24 out of signed int.
            size_t length = (size_t{unit[at]} << 24) | (size_t{unit[at + 1]} << 16) | (size_t{unit[at + 2]} << 8) |
                            unit[at + 3];
            at += 4;
            if (at + length > unit.size()) break;
            append(unit.data() + at, length);
            at += length;
        }
        // The packet borrows the vector's memory and has no reference-counted buffer, so `annexB`
        // must live until avcodec_send_packet returns.
        packet_->data = annexB.data();
        packet_->size = static_cast<int>(annexB.size());
        // One packet in, one picture out: a decoder that needs more input also ends here with 0.
        // Units have to arrive in stream order, since inter-coded pictures refer to earlier ones.
        // avcodec_receive_frame itself releases the previous picture in frame_.
        if (avcodec_send_packet(context_, packet_) < 0 || avcodec_receive_frame(context_, frame_) < 0) return 0;
        double squared = 0;
        for (int row = 0; row < source.height; ++row) {
            const uint8_t* decoded = frame_->data[0] + static_cast<ptrdiff_t>(row) * frame_->linesize[0];
            for (int col = 0; col < source.width; ++col) {
                double d = double(decoded[col]) - source.rowY(row)[col];
                squared += d * d;
            }
        }
        double mse = squared / (double(source.width) * source.height);
        // Identical pictures would divide by zero, so they score 99. Otherwise a mean squared
        // error of 6.5025 gives 65025 / 6.5025 = 10000, which is 40 dB.
        return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
    }

private:
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
};

// User plus system time of all threads of the process, so work on the encoder's pool threads is
// included; the caller takes a difference of two readings.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void X265Settings(benchmark::State& state) {
    const Variant& variant = variants[state.range(0)];
    state.SetLabel(variant.name);
    constexpr int fps = 60;
    constexpr int64_t kbps = 12'000;
    std::vector<platform::PixelBuffer> pictures;
    for (const auto& picture : screenPictures(1920, 1080, 60)) {
        // The layout the session reads as it is.
        auto planar = platform::NV12Frame::make(picture->width, picture->height, platform::ChromaLayout::planar);
        planar->y = picture->y;
        // Splits the interleaved chroma into two planes: in the planar layout rowUV holds the
        // first component and rowV the second. Column 3 comes from source bytes 6 and 7.
        for (int row = 0; row < picture->chromaHeight(); ++row) {
            for (int col = 0; col < picture->chromaWidth(); ++col) {
                planar->rowUV(row)[col] = picture->rowUV(row)[2 * col];
                planar->rowV(row)[col] = picture->rowUV(row)[2 * col + 1];
            }
        }
        pictures.push_back(planar);
    }
    int status = 0;
    auto session = X265CompressionSession::create(1920, 1080, true, variant.tuning, status);
    if (!session) {
        state.SkipWithError("x265 refuses these settings");
        return;
    }
    session->setAverageBitRate(kbps * 1000);
    // The average is in bits and this limit in bytes: 12,000,000 / 8 + 12,000,000 / 32 = 1,500,000
    // + 375,000 = 1,875,000, a quarter above the average rate.
    session->setDataRateLimit(kbps * 1000 / 8 + kbps * 1000 / 32, 1);
    // The last two arguments give one span in frames and in seconds: 120 frames at 60 fps are 2 s.
    session->setFrameRate(fps, fps * 2, 2);
    if (session->prepareToEncodeFrames() != compression_status::ok) {
        state.SkipWithError("x265 refuses these settings");
        return;
    }
    LumaDecoder decoder;
    std::vector<double> latencies;
    double bytes = 0, psnrSum = 0;
    int decoded = 0;
    int64_t index = 0;
    std::vector<int64_t> submitted;
    std::vector<Clock::time_point> submittedAt;
    double cpuBefore = cpuSeconds();
    auto wallBefore = Clock::now();
    for (auto _ : state) {
        auto start = Clock::now();
        int64_t picture = index % static_cast<int64_t>(pictures.size());
        // Recorded before the call, because the callback can run inside encodeFrame and looks up
        // its frame in both lists by output number; entries are therefore not removed.
        submitted.push_back(picture);
        submittedAt.push_back(start);
        // Multiplying before dividing keeps rounding from adding up: frame 1 is at 16,666,666 ns,
        // frame 60 at exactly 1,000,000,000.
        session->encodeFrame(pictures[static_cast<size_t>(picture)], platform::MediaTime::fromNanos(index * 1'000'000'000 / fps), {},
                             [&](EncodedSample sample) {
                                 if (!sample.data) return;
                                 bytes += static_cast<double>(sample.data->size());
                                 // Outputs come in submission order; a setting that holds a
                                 // frame back delivers it in a later call, and its latency
                                 // counts until then.
                                 size_t out = static_cast<size_t>(decoded);
                                 // Taken before the decoding below, so the PSNR work on this frame
                                 // is not part of its latency.
                                 latencies.push_back(
                                     std::chrono::duration<double, std::milli>(Clock::now() - submittedAt[out]).count());
                                 // Pausing the timer and updating these locals without a lock both
                                 // rely on the callback running on the benchmark's own thread.
                                 state.PauseTiming();
                                 double db = decoder.psnr(sample, *pictures[static_cast<size_t>(submitted[out])]);
                                 state.ResumeTiming();
                                 psnrSum += db;
                                 ++decoded;
                             });
        ++index;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
    double frames = static_cast<double>(index);
    state.counters["latency_p50_ms"] = percentile(latencies, 0.50);
    state.counters["latency_p95_ms"] = percentile(latencies, 0.95);
    state.counters["fps"] = frames / wall;
    state.counters["cpu_ms_per_frame"] = (cpuSeconds() - cpuBefore) * 1000 / frames;
    // Divides by the stream's duration, not the wall time: 3,000,000 bytes over 120 frames at 60
    // fps are 24,000,000 bits in 2 s, or 12,000 kbit/s.
    state.counters["kbps"] = bytes * 8 / (frames / fps) / 1000;
    state.counters["psnr_y_db"] = decoded ? psnrSum / decoded : 0;
    // The callbacks refer to the decoder and the vectors, which are destroyed before the session,
    // so encoding is completed while they still exist. The counters are already set and do not
    // change any more.
    session->completeFrames();
}
BENCHMARK(X265Settings)
    ->DenseRange(0, static_cast<int>(std::size(variants)) - 1)
    ->UseManualTime()
    ->Iterations(120)
    ->Unit(benchmark::kMillisecond);

// A bit-rate drop on the running 1080p stream, 6,000 to 1,500 kbit/s at
// 30 fps: the rate of the second before and of each of the three after it, the
// key frames it cost, and for comparison the same three seconds from a session
// opened at 1,500 kbit/s. The pictures change much every 2 s (their cycle
// starts again), the first time right at the drop.
void RateDrop(benchmark::State& state) {
    constexpr int fps = 30;
    std::vector<platform::PixelBuffer> pictures;
    for (const auto& picture : screenPictures(1920, 1080, 60)) pictures.push_back(picture);
    for (auto _ : state) {
        auto start = Clock::now();
        for (bool drop : {true, false}) {
            int status = 0;
            auto session = X265CompressionSession::create(1920, 1080, true, status);
            // Used before the session opens and again while it runs. At 1,500 kbit/s the byte
            // limit is 187,500 + 46,875 = 234,375.
            auto setRate = [&](int64_t kbps) {
                session->setAverageBitRate(kbps * 1000);
                session->setDataRateLimit(kbps * 1000 / 8 + kbps * 1000 / 32, 1);
            };
            setRate(drop ? 6000 : 1500);
            session->setFrameRate(fps, fps * 60, 60);
            if (session->prepareToEncodeFrames() != compression_status::ok) {
                state.SkipWithError("x265 did not open");
                return;
            }
            int64_t index = 0;
            int keyFrames = 0;
            // Encodes the next 30 frames and returns their size in kilobits, which is the rate in
            // kbit/s because they span one second. `index` runs on across calls, so time and
            // pictures continue; `bytes` ends with the call, so the callbacks must have run by
            // then.
            auto second = [&] {
                double bytes = 0;
                for (int i = 0; i < fps; ++i, ++index) {
                    session->encodeFrame(pictures[static_cast<size_t>(index) % pictures.size()],
                                         platform::MediaTime::fromNanos(index * 1'000'000'000 / fps), {},
                                         [&](EncodedSample sample) {
                                             if (!sample.data) return;
                                             bytes += static_cast<double>(sample.data->size());
                                             // A sample without a notSync value counts as a key
                                             // frame.
                                             keyFrames += sample.notSync.value_or(false) ? 0 : 1;
                                         });
                }
                return bytes * 8 / 1000;
            };
            // The first second holds the start of the stream and is discarded. With the next one
            // it uses up frames 0 to 59, so the drop meets picture 0 again.
            second();
            const double before = second();
            // Forgets the key frames from before the drop, so that the counter holds those of the
            // three seconds after it.
            keyFrames = 0;
            if (drop) setRate(1500);
            // Declarators are evaluated from left to right, so s1, s2 and s3 are consecutive
            // seconds.
            const double s1 = second(), s2 = second(), s3 = second();
            const std::string prefix = drop ? "kbps_" : "opened_at_1500_kbps_";
            if (drop) {
                state.counters["kbps_before"] = before;
                state.counters["key_frames_after"] = keyFrames;
            }
            state.counters[prefix + "1s_after"] = s1;
            state.counters[prefix + "2s_after"] = s2;
            state.counters[prefix + "3s_after"] = s3;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(RateDrop)->Name("RateDrop/1080p")->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
