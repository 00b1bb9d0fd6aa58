// How long the deck waits for sound after it asks for it: the real host over a
// private sound server (pulseaudio), "Tavelo Speaker" the default output with
// nothing playing into it, and a deck paired over TCP on 127.0.0.1 that
// switches sound on and off ten times. Each start is timed from the deck's
// AudioStreamControl to the first AudioFrame it receives (capture start,
// the first 10 ms chunks and the encoder's delay). Counters: median_ms and
// worst_ms over the ten starts; the manual time is their median. Skips where
// pulseaudio is not installed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/host/audio/PairedAudioHost.h"
#include "support/PrivatePulseAudio.h"

namespace {

using namespace tavelo;

constexpr int starts = 10;

void AudioStartLatency(benchmark::State& state) {
    if (!test::PrivatePulseAudio::installed()) {
        state.SkipWithError("pulseaudio or pactl not installed");
        return;
    }
    test::PrivatePulseAudio server;
    if (!server.ready()) {
        state.SkipWithError("the private pulseaudio did not come up");
        return;
    }
    test::PairedAudioHost host(server);
    server.pactl("set-default-sink com.tavelo.host.speaker");
    if (!host.pairDeck(ClientCapabilities::audioPlayback)) {
        state.SkipWithError("the deck did not pair");
        return;
    }
    auto& deck = *host.deck;
    using Kind = HostAudioStreamer::Status::Kind;
    const auto status = [&] { return host.onMain([&] { return host.services->streamer->status().kind; }); };
    if (!test::eventually([&] { return status() == Kind::waitingForDeck; })) {
        state.SkipWithError("the host did not take the virtual speaker");
        return;
    }

    std::vector<double> milliseconds;
    for (auto _ : state) {
        std::vector<double> round;
        for (int i = 0; i < starts; ++i) {
            const size_t before = deck.frameCount();
            const auto asked = std::chrono::steady_clock::now();
            deck.send(AudioStreamControl(true, 100));
            while (deck.frameCount() == before &&
                   std::chrono::steady_clock::now() - asked < std::chrono::duration<double>(test::patience)) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            if (deck.frameCount() == before) {
                state.SkipWithError("no sound reached the deck");
                return;
            }
            round.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
            deck.send(AudioStreamControl(false, 100));
            test::eventually([&] { return status() == Kind::waitingForDeck; });
        }
        std::sort(round.begin(), round.end());
        state.SetIterationTime((round[starts / 2 - 1] + round[starts / 2]) / 2 / 1'000);
        milliseconds.insert(milliseconds.end(), round.begin(), round.end());
    }
    std::sort(milliseconds.begin(), milliseconds.end());
    const size_t n = milliseconds.size();
    state.counters["median_ms"] = (milliseconds[(n - 1) / 2] + milliseconds[n / 2]) / 2;
    state.counters["worst_ms"] = milliseconds.back();
}
BENCHMARK(AudioStartLatency)->Name("AudioStartLatency/idle-speaker")->UseManualTime()->Iterations(1)->Unit(
    benchmark::kMillisecond);

}  // namespace
