// The host's per-frame cost after the encoder, against the encode itself, for
// one 1080p frame of the simulated display:
//   HostFramePath/1080p: pacing gate -> video sender -> slices -> XOR parity ->
//                        session seal -> UDP socket on loopback
//   X265Encode/1080p:    the x265 encode of the same picture sequence.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "core/channel/MessageChannel.h"
#include "base/runtime/VirtualScheduler.h"
#include "host/video/VideoLink.h"
#include "host/video/VideoPacingGate.h"
#include "host/video/VideoSender.h"
#include "host/video/X265CompressionSession.h"
#include "platform/sim/SimScreenCapture.h"

namespace {

using namespace tavelo;

// Picture i shows the simulated display at i / 30 s, so the pictures are successive moments of a
// 30 fps sequence. Both benchmarks take their input from here, which keeps their figures
// comparable.
std::vector<platform::PixelBuffer> screenPictures(int count) {
    platform::ShareableDisplay display{1, {0, 0, 1920, 1080}};
    platform::CaptureConfiguration config;
    config.width = 1920;
    config.height = 1080;
    std::vector<platform::PixelBuffer> pictures;
    for (int i = 0; i < count; ++i) pictures.push_back(platform::renderSimulatedScreen(display, config, i / 30.0));
    return pictures;
}

// Datagrams go out of a connected UDP socket to a loopback port nobody reads
// fast (the kernel drops what overflows, as on a real link).
class UdpSocketTransport final : public Transport {
public:
    UdpSocketTransport() {
        sink_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sender_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port in address is 0, so bind takes a free one and getsockname writes the chosen
        // number back into address. connect needs that number, so the order of the three calls
        // matters.
        if (sink_ < 0 || sender_ < 0 || ::bind(sink_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(sink_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::connect(sender_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("loopback UDP unavailable");
        }
    }
    ~UdpSocketTransport() override {
        ::close(sender_);
        ::close(sink_);
    }
    void setOnReliableBytes(BytesHandler) override {}
    void setOnDatagramBytes(BytesHandler) override {}
    void setOnState(StateHandler) override {}
    bool supportsDatagrams() const override { return true; }
    int64_t reliableBacklogBytes() const override { return 0; }
    void sendReliable(Bytes) override {}
    void sendDatagram(Bytes bytes) override {
        ::send(sender_, bytes.data(), bytes.size(), MSG_DONTWAIT);
        // Counts attempts: the result of send is not looked at, so a datagram the kernel refuses
        // is included.
        ++datagrams;
    }
    void start() override {}
    void stop() override {}
    void detachDatagramLane() override {}
    int64_t datagrams = 0;

private:
    // Bound but never read. It keeps the port open, because sends to a closed loopback port would
    // start failing with ECONNREFUSED on the connected sender.
    int sink_ = -1;
    int sender_ = -1;
};

// The sender's encoder side: nothing to do in this path.
class IdleEncoder final : public VideoSenderEncoder {
public:
    void bindOutput(FormatHandler, AccessUnitHandler) override {}
    void forgetLTRAcknowledgements() override {}
    void acknowledgeLTR(int64_t) override {}
    void requestKeyframe() override {}
    void requestRecovery() override {}
};

// Access units of the simulated screen as x265 makes them (the first is the key frame).
std::vector<Bytes> encodedUnits(int count) {
    int status = 0;
    auto session = X265CompressionSession::create(1920, 1080, true, status);
    session->setAverageBitRate(20'000'000);
    // 30 fps, with at most 60 frames or 2 s between key frames. Eight pictures span far less than
    // either limit, so the interval forces no second key frame among the units HostFramePath
    // replays.
    session->setFrameRate(30, 60, 2);
    session->prepareToEncodeFrames();
    std::vector<Bytes> units;
    auto pictures = screenPictures(count);
    for (int i = 0; i < count; ++i) {
        session->encodeFrame(pictures[static_cast<size_t>(i)], platform::MediaTime::fromSeconds(i / 30.0), {},
                             [&](EncodedSample sample) {
                                 // A sample without data adds no unit, so the result can be
                                 // shorter than count.
                                 if (sample.data) units.push_back(*sample.data);
                             });
    }
    // Comes before the return because the output handlers hold a reference to the local units.
    session->completeFrames();
    return units;
}

// The units are encoded before the loop, so x265's time stays out of the result. Each iteration
// takes one unit through the gate and the sender, then moves virtual time on so that the paced
// sending is timed with it.
void HostFramePath(benchmark::State& state) {
    const auto units = encodedUnits(8);
    auto scheduler = VirtualScheduler::create();
    auto transport = std::make_shared<UdpSocketTransport>();
    auto channel = MessageChannel::create(transport, *scheduler);
    // Installed before the first unit goes out, so that sealing is part of the measured cost.
    channel->installCipher(std::make_shared<SessionCipher>(Bytes(32, 0x33), false));
    auto sender = VideoSender::create(std::make_shared<MessageChannelVideoLink>(channel),
                                      std::make_shared<IdleEncoder>(), 1'000'000, *scheduler);
    // In kbit/s: the same 20 Mbit/s that encodedUnits gives the encoder in bit/s.
    sender->setTargetBitrate(20'000);
    sender->setParityGroupSize(8);
    VideoPacingGate gate;
    int64_t pts = 1'000'000'000;
    size_t next = 1;  // delta frames; the key frame stays first
    int64_t bytes = 0;
    for (auto _ : state) {
        // One 30 fps frame interval in nanoseconds. The time keeps rising when the units repeat,
        // so the gate sees a steady stream.
        pts += 33'333'333;
        if (!gate.shouldSubmit(platform::MediaTime::fromNanos(pts), false)) state.SkipWithError("gate refused");
        const Bytes& unit = units[next];
        // With 8 units the index runs 1 to 7 and then returns to 1. At least two units are needed.
        next = next + 1 < units.size() ? next + 1 : 1;
        sender->sendAccessUnit(unit, platform::MediaTime::fromNanos(pts), EncodedFrameInfo{false, {}, false});
        // Three frame intervals: at the target rate 0.1 s carries 250,000 bytes, against about
        // 83,000 for an average frame.
        scheduler->advance(0.1);  // the pacer's chunks, on virtual time
        bytes += static_cast<int64_t>(unit.size());
    }
    // Access unit bytes only, without parity, headers or sealing.
    state.SetBytesProcessed(bytes);
    state.counters["datagrams/frame"] =
        benchmark::Counter(static_cast<double>(transport->datagrams) / static_cast<double>(state.iterations()));
}
BENCHMARK(HostFramePath)->Name("HostFramePath/1080p")->Unit(benchmark::kMicrosecond);

// Uses the same size, rate and key frame settings as encodedUnits. Rendering the pictures and the
// final completeFrames lie outside the timed loop.
void X265Encode(benchmark::State& state) {
    int status = 0;
    auto session = X265CompressionSession::create(1920, 1080, true, status);
    session->setAverageBitRate(20'000'000);
    session->setFrameRate(30, 60, 2);
    session->prepareToEncodeFrames();
    const auto pictures = screenPictures(8);
    int64_t index = 0;
    for (auto _ : state) {
        // The pictures repeat while the timestamps go on: index 8 encodes picture 0 again at 8 /
        // 30 s.
        session->encodeFrame(pictures[static_cast<size_t>(index % 8)], platform::MediaTime::fromSeconds(index / 30.0),
                             {}, [](EncodedSample sample) { benchmark::DoNotOptimize(sample.data); });
        ++index;
    }
    session->completeFrames();
}
BENCHMARK(X265Encode)->Name("X265Encode/1080p")->Unit(benchmark::kMillisecond);

}  // namespace
