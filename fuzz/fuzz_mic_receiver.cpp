// Feeds arbitrary microphone records to the receiver of one session: the input
// is a sequence of [type, length, payload] with the type chosen among MicFormat,
// MicControl and MicFrame (and, rarely, another session). Nothing may fail, the
// stash never exceeds its limit, the counters stay consistent and the level
// stays within 0...1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "host/audio/HostMicReceiver.h"

namespace {

using namespace tavelo;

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

class SteppingClock final : public Clock {
public:
    double uptime() const override { return now_ += 0.01; }
    WallTime now() const override { return WallTime{}; }

private:
    mutable double now_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HostMicReceiver::Options options;
    options.buffer = std::make_shared<MicPlayoutBuffer>();
    options.queue = std::make_shared<InlineQueue>();
    options.clock = std::make_shared<SteppingClock>();
    auto receiver = HostMicReceiver::create(std::move(options));
    receiver->beginSession(1);
    size_t i = 0;
    while (i + 2 <= size) {
        const uint8_t pick = data[i];
        const size_t length = std::min<size_t>(data[i + 1], size - i - 2);
        const ByteView payload(data + i + 2, length);
        i += 2 + length;
        static constexpr MessageType types[] = {MessageType::micFormat, MessageType::micControl, MessageType::micFrame};
        const MessageType type = types[pick % 3];
        receiver->route(FrameHeader{channelOf(type), type, 0}, payload, pick >= 0xF0 ? 2 : 1);
    }
    const auto s = receiver->statistics();
    if (s.stashed > s.frames || s.late > s.frames || s.undecodable > s.frames) std::abort();
    const double level = receiver->telemetry().level(1e9);
    if (!(level >= 0 && level <= 1)) std::abort();
    receiver->endSession();
    return 0;
}
