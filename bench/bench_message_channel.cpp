// The sealed send paths of the message channel over a loopback pair, receiver
// included: 1200-byte video slices as datagrams (messages/s) and 64 KiB
// reliable frames (bytes/s).
#include <benchmark/benchmark.h>

#include "core/net/LoopbackTransport.h"
#include "core/channel/MessageChannel.h"
#include "base/runtime/VirtualScheduler.h"
#include "core/wire/VideoDatagram.h"

namespace {

using namespace tavelo;

// Both benchmarks drive this fixture the same way: the host channel sends a batch, running the
// shared virtual scheduler until idle lets the deck's handler take what arrives, and the handler
// adds up payload bytes. After the loop that total is checked against what was sent, so a run that
// loses data is reported as an error instead of a speed.
struct SealedPair {
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<MessageChannel> host;
    std::shared_ptr<MessageChannel> deck;
    int64_t received = 0;

    SealedPair() {
        auto [a, b] = LoopbackTransport::pair(*scheduler);
        host = MessageChannel::create(a, *scheduler);
        deck = MessageChannel::create(b, *scheduler);
        // The handler captures this, so a SealedPair must stay where it was constructed.
        deck->setOnMessage([this](const FrameHeader&, ByteReader& reader) { received += reader.remaining(); });
        const Bytes key(32, 0x42);
        // Both ends share one key but take opposite flags, false for the host and true for the
        // deck.
        host->installCipher(std::make_shared<SessionCipher>(key, false));
        deck->installCipher(std::make_shared<SessionCipher>(key, true));
    }
};

constexpr int batch = 64;

void SealedDatagramVideoSlices(benchmark::State& state) {
    SealedPair pair;
    VideoDatagram slice;
    slice.sliceCount = 40;
    // The payload gives up headerBytes so that header and payload together make the 1200 bytes
    // counted below.
    slice.payload = Bytes(1200 - VideoDatagram::headerBytes, 0x33);
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            slice.sliceIndex = static_cast<uint16_t>(i);
            pair.host->send(slice);
        }
        // Draining inside the timed loop makes the receiver's work part of the measurement.
        pair.scheduler->runUntilIdle();
    }
    // The total covers the whole run: 10 iterations must deliver 10 * 64 * 1200 = 768000 bytes.
    if (pair.received != static_cast<int64_t>(state.iterations()) * batch * 1200) state.SkipWithError("lost slices");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * batch * 1200);
}
BENCHMARK(SealedDatagramVideoSlices)->Name("MessageChannel/SealedDatagram/1200");

// A control-channel record carrying a block of bytes.
struct Block {
    TAVELO_WIRE_RECORD(appIcons);
    Bytes bytes;
    // No length prefix is written, so decode takes all that remains and the payload stays exactly
    // 65536 bytes.
    void encodePayload(ByteWriter& w) const { w.putData(bytes); }
    static Block decode(ByteReader& r) { return Block{r.getRemaining()}; }
    bool operator==(const Block&) const = default;
};

void SealedReliableFrames(benchmark::State& state) {
    SealedPair pair;
    const Block block{Bytes(65536, 0x44)};
    for (auto _ : state) {
        for (int i = 0; i < 8; ++i) pair.host->send(block);
        pair.scheduler->runUntilIdle();
    }
    if (pair.received != static_cast<int64_t>(state.iterations()) * 8 * 65536) state.SkipWithError("lost frames");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 8);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 8 * 65536);
}
BENCHMARK(SealedReliableFrames)->Name("MessageChannel/SealedReliable/65536");

}  // namespace
