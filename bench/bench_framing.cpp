/*
 * Measures how fast FrameParser splits one contiguous run of 64 encoded frames of equal payload
 * size back into frames. The stream is built once, before timing, and its length, frame overhead
 * included, sets the byte rate.
 */
#include <benchmark/benchmark.h>

#include "core/wire/Framing.h"

namespace {

using tavelo::Bytes;

void FrameParser_Stream(benchmark::State& state) {
    const size_t payloadSize = static_cast<size_t>(state.range(0));
    Bytes stream;
    for (int i = 0; i < 64; ++i) {
        Bytes frame = tavelo::Framing::encodeReliableRaw(tavelo::ChannelID::video, tavelo::MessageType::videoSlice, 0,
                                                         Bytes(payloadSize, static_cast<uint8_t>(i)));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    for (auto _ : state) {
        // A new parser per pass, so no buffered bytes carry over; building it and appending are
        // timed too.
        tavelo::FrameParser parser(tavelo::Framing::maximumFrameLength);
        parser.append(stream);
        size_t frames = 0;
        while (auto f = parser.nextFrame()) ++frames;
        benchmark::DoNotOptimize(frames);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(FrameParser_Stream)->Arg(1200)->Arg(65536);

}  // namespace
