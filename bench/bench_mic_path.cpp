// One second of the deck's AAC-ELD microphone audio through the host's whole
// microphone path — sealed frames opened, decoded, sequence-checked, pushed
// into the jitter buffer on the receiver's queue and pulled by the playout's
// render callback in 10 ms cycles — against the same frames decoded by
// FFmpeg's AAC decoder alone: the path should add little to the decoder.
// The two are compared by their medians over repetitions run in a shuffled,
// interleaved order, so that the machine's load moving between them does not
// decide the ratio; every repetition is kept in the JSON output.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/runtime/Scheduler.h"
#include "core/secure/SessionCipher.h"
#include "core/wire/Framing.h"
#include "core/wire/MicrophoneMessages.h"
#include "host/audio/HostMicPlayout.h"
#include "host/audio/HostMicReceiver.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

// Counts the allocations made while `counting` is set: the render callback must make none.
namespace {
std::atomic<bool> counting{false};
std::atomic<int64_t> allocations{0};
}  // namespace

void* operator new(size_t size) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace tavelo;

constexpr int framesPerSecond = 94;  // 512 samples at 48 kHz
const Bytes eldConfig{0xF8, 0xE6, 0x20, 0x00};

std::vector<Bytes> eldUnits() {
    std::ifstream in(std::string(TAVELO_SOURCE_DIR) + "/tests/host/audio/fixtures/eld_48k_mono_512.units",
                     std::ios::binary);
    const Bytes all(std::istreambuf_iterator<char>(in), {});
    std::vector<Bytes> units;
    for (size_t i = 0; i + 2 <= all.size();) {
        const size_t length = (static_cast<size_t>(all[i]) << 8) | all[i + 1];
        i += 2;
        if (i + length > all.size()) break;
        units.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(i), all.begin() + static_cast<std::ptrdiff_t>(i + length));
        i += length;
    }
    if (units.empty()) throw std::runtime_error("AAC-ELD fixture missing");
    std::vector<Bytes> second;
    for (int k = 0; k < framesPerSecond; ++k) second.push_back(units[static_cast<size_t>(k) % units.size()]);
    return second;
}

const Bytes sessionKey(32, 0x5A);

// The receiver's queue with its work run at once, and a clock the bench moves:
// what is measured is the microphone path, not a scheduler.
class InlineQueue final : public SerialQueue {
public:
    const std::string& label() const override { return label_; }
    void async(std::function<void()> work) override { work(); }
    std::shared_ptr<WorkItem> asyncAfter(double, std::function<void()> work) override {
        work();
        return std::make_shared<WorkItem>();
    }
    void sync(std::function<void()> work) override { work(); }
    bool isCurrent() const override { return true; }

private:
    std::string label_ = HostMicReceiver::queueLabel;
};

class ManualClock final : public Clock {
public:
    double uptime() const override { return now_; }
    WallTime now() const override { return WallTime{}; }
    void advance(double seconds) { now_ += seconds; }

private:
    double now_ = 1.0;
};

// The render side of one output unit, called by the bench in 10 ms cycles.
class BenchUnits final : public platform::AudioOutputUnits {
public:
    struct Unit final : platform::AudioOutputUnit {
        explicit Unit(BenchUnits* owner) : owner(owner) {}
        int32_t setCurrentDevice(uint32_t) override { return 0; }
        int32_t setInputFormat(const platform::AudioStreamFormat&) override { return 0; }
        int32_t setChannelMap(std::span<const int32_t>) override { return 0; }
        int32_t setRenderCallback(platform::AudioRenderProc p, void* c) override {
            owner->proc = p;
            owner->context = c;
            return 0;
        }
        int32_t initialize() override { return 0; }
        void uninitialize() override {}
        int32_t start() override { return 0; }
        void stop() override { owner->proc = nullptr; }
        BenchUnits* owner;
    };
    bool hasDeviceOutput() override { return true; }
    std::variant<std::unique_ptr<platform::AudioOutputUnit>, int32_t> makeUnit() override {
        return std::unique_ptr<platform::AudioOutputUnit>(std::make_unique<Unit>(this));
    }
    void render(std::vector<float>& out) {
        platform::AudioRenderBuffer buffer{out.data(), static_cast<uint32_t>(out.size() * sizeof(float))};
        proc(std::span(&buffer, 1), static_cast<uint32_t>(out.size()), context);
    }
    platform::AudioRenderProc proc = nullptr;
    void* context = nullptr;
};

void MicPath(benchmark::State& state) {
    const auto units = eldUnits();
    MicFormat format;
    format.generation = 1;
    format.codec = MicCodec::aacELD;
    format.sampleRate = 48'000;
    format.channels = 1;
    format.samplesPerFrame = 512;
    format.codecConfig = eldConfig;
    ByteWriter formatRecord;
    format.encodePayload(formatRecord);

    auto clock = std::make_shared<ManualClock>();
    auto buffer = std::make_shared<MicPlayoutBuffer>();
    HostMicReceiver::Options options;
    options.buffer = buffer;
    options.queue = std::make_shared<InlineQueue>();
    options.clock = clock;
    auto receiver = HostMicReceiver::create(std::move(options));
    auto output = std::make_shared<BenchUnits>();
    HostMicPlayout playout({buffer, output, nullptr, clock, {}});
    playout.start(1);
    std::vector<float> cycle(480);
    const FrameHeader frameHeader{MicFrame::channel, MessageType::micFrame, 0};
    receiver->beginSession(1);
    receiver->route(FrameHeader{MicFormat::channel, MessageType::micFormat, 0}, formatRecord.data(), 1);

    // One stream for the whole run: each iteration is its next second.
    SessionCipher deck(sessionKey, true);
    SessionCipher host(sessionKey, false);
    std::vector<Bytes> sealed(units.size());
    uint32_t seq = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < units.size(); ++i) {
            MicFrame frame;
            frame.generation = 1;
            frame.seq = ++seq;
            frame.payload = units[i];
            ByteWriter w;
            frame.encodePayload(w);
            sealed[i] = deck.seal(w.data(), SessionCipher::Stream::reliable);
        }
        state.ResumeTiming();
        for (size_t i = 0; i < sealed.size(); ++i) {
            const auto plain = host.openInPlace(sealed[i], SessionCipher::Stream::reliable);
            receiver->route(frameHeader, ByteView(plain.data(), plain.size()), 1);
            // About 10.7 ms of audio per frame: one render cycle each, a second one every third.
            clock->advance(0.0107);
            counting = true;
            output->render(cycle);
            if (i % 3 == 2) output->render(cycle);
            counting = false;
        }
        benchmark::DoNotOptimize(cycle.data());
    }
    state.counters["renderAllocations"] = static_cast<double>(allocations.load());
    if (allocations.load() != 0) state.SkipWithError("the render callback allocated");
    state.SetLabel("1 s of 48 kHz mono AAC-ELD per iteration");
}
BENCHMARK(MicPath)->Name("MicPath/eld-1s")->Unit(benchmark::kMillisecond);

void FFmpegEld(benchmark::State& state) {
    const auto units = eldUnits();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->extradata = static_cast<uint8_t*>(av_mallocz(eldConfig.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(eldConfig.begin(), eldConfig.end(), context->extradata);
    context->extradata_size = static_cast<int>(eldConfig.size());
    if (avcodec_open2(context, codec, nullptr) != 0) {
        state.SkipWithError("the AAC decoder refused the configuration");
        avcodec_free_context(&context);
        return;
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (auto _ : state) {
        for (const auto& unit : units) {
            av_new_packet(packet, static_cast<int>(unit.size()));
            std::copy(unit.begin(), unit.end(), packet->data);
            avcodec_send_packet(context, packet);
            av_packet_unref(packet);
            while (avcodec_receive_frame(context, frame) == 0) {
                benchmark::DoNotOptimize(frame->extended_data[0]);
                av_frame_unref(frame);
            }
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
}
BENCHMARK(FFmpegEld)->Name("FFmpegEld/1s")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Ten interleaved repetitions, their statistics shown, unless the command
    // line says otherwise (given as flags, the names stay as registered).
    static char repetitions[] = "--benchmark_repetitions=10";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_display_aggregates_only=true";
    std::vector<char*> args(argv, argv + argc);
    args.insert(args.begin() + 1, {repetitions, interleave, aggregates});
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
