// The video path's per-frame work on one core. VideoSliceSeal: slicing, XOR
// parity, sealing and datagram framing of one access unit into one reused
// send buffer (what a batched datagram send hands to the socket). VideoReassemble:
// the deck's reassembly of one frame that lost 1 % of its datagrams (at most one
// per parity group, so every frame is repaired). Both report bytes of access
// unit per second and heap allocations per frame.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <set>

#include "core/deck/VideoReassembler.h"
#include "core/secure/SessionCipher.h"
#include "core/video/VideoSlicer.h"

// Counts heap allocations; the replacements pair malloc with free, which GCC
// cannot see through once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<int64_t> allocations{0};
}  // namespace

void* operator new(size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace tavelo;

Bytes randomUnit(size_t bytes) {
    std::mt19937 rng(static_cast<uint32_t>(bytes));
    Bytes unit(bytes);
    for (auto& b : unit) b = static_cast<uint8_t>(rng());
    return unit;
}

void VideoSliceSeal(benchmark::State& state) {
    const auto bytes = static_cast<size_t>(state.range(0));
    const auto parity = static_cast<int>(state.range(1));
    const Bytes unit = randomUnit(bytes);
    const VideoSlicer slicer;
    SessionCipher cipher(Bytes(32, 0x42), false);
    EncodedVideoFrame frame;
    Bytes wire;  // every sealed datagram of the frame, back to back
    std::vector<uint32_t> ends;
    uint32_t frameId = 0;
    int64_t allocationsInLoop = 0;
    for (auto _ : state) {
        const int64_t before = allocations.load(std::memory_order_relaxed);
        slicer.encodeFrame(unit, {++frameId, VideoFrameType::delta, frameId * 16'666'667ull, 0}, parity, frame);
        wire.clear();
        ends.clear();
        for (size_t i = 0; i < frame.count(); ++i) {
            wire.push_back(rawValue(VideoDatagram::channel));
            wire.push_back(rawValue(VideoDatagram::messageType));
            cipher.sealAppending(frame.datagram(i), SessionCipher::Stream::datagram, wire);
            ends.push_back(static_cast<uint32_t>(wire.size()));
        }
        benchmark::DoNotOptimize(wire.data());
        allocationsInLoop += allocations.load(std::memory_order_relaxed) - before;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    state.counters["datagrams"] = static_cast<double>(frame.count());
    state.counters["allocs/frame"] =
        static_cast<double>(allocationsInLoop) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(VideoSliceSeal)
    ->ArgsProduct({{125'000, 500'000}, {0, 4, 8}})
    ->ArgNames({"", ""})
    ->Name("VideoSliceSeal");

void VideoReassemble(benchmark::State& state) {
    const auto bytes = static_cast<size_t>(state.range(0));
    constexpr int parity = 4;
    const Bytes unit = randomUnit(bytes);
    const VideoSlicer slicer;
    auto datagrams = slicer.slice(unit, 0, VideoFrameType::delta, 0, 0);
    const size_t groups = VideoSlicer::groupCount(datagrams.size(), parity);
    auto parityDatagrams = slicer.parity(datagrams, parity);
    // 1 % of the datagrams lost, seeded, never two in one group.
    std::mt19937 rng(11);
    const size_t total = datagrams.size() + parityDatagrams.size();
    const size_t losses = std::max<size_t>(1, total / 100);
    std::set<size_t> lostGroups;
    std::set<size_t> lost;
    while (lost.size() < losses) {
        const size_t i = rng() % datagrams.size();
        if (lostGroups.insert(i % groups).second) lost.insert(i);
    }
    std::vector<VideoDatagram> kept;
    for (size_t i = 0; i < datagrams.size(); ++i) {
        if (!lost.contains(i)) kept.push_back(datagrams[i]);
    }
    kept.insert(kept.end(), parityDatagrams.begin(), parityDatagrams.end());

    VideoReassembler reassembler(8, 16, 0.1);
    uint32_t frameId = 0;
    int64_t allocationsInLoop = 0;
    for (auto _ : state) {
        ++frameId;
        for (auto& d : kept) d.frameId = frameId;
        size_t released = 0;
        const int64_t before = allocations.load(std::memory_order_relaxed);
        for (const auto& d : kept) {
            for (const auto& f : reassembler.add(d, frameId / 60.0)) released += f.data.size();
        }
        allocationsInLoop += allocations.load(std::memory_order_relaxed) - before;
        if (released != bytes) {
            state.SkipWithError("frame not released whole");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    state.counters["lost"] = static_cast<double>(losses);
    state.counters["allocs/frame"] =
        static_cast<double>(allocationsInLoop) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(VideoReassemble)->Arg(125'000)->Arg(500'000)->ArgName("")->Name("VideoReassemble");

}  // namespace
