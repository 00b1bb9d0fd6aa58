/*
 * Builds an output unit for a device, feeds its render callback from the jitter buffer and takes
 * it down again. start() sets the unit up fully before initialize() and keeps it only once it
 * runs. render() sees no HostMicPlayout, just a context of raw pointers to objects that options_
 * keeps alive.
 */
#include "host/audio/HostMicPlayout.h"

#include <algorithm>
#include <vector>

namespace tavelo {

HostMicPlayout::PlayoutError::PlayoutError(int32_t status, std::string stage)
    : status_(status), stage_(std::move(stage)), text_(stage_ + " (OSStatus " + std::to_string(status) + ")") {}

HostMicPlayout::HostMicPlayout(Options options)
    : options_(std::move(options)), context_{options_.buffer.get(), options_.clock.get()} {}

HostMicPlayout::~HostMicPlayout() { stop(); }

void HostMicPlayout::log(const std::string& line) const {
    if (options_.systemLog) options_.systemLog(line);
}

void HostMicPlayout::start(uint32_t deviceID) {
    if (unit_ && deviceID_ == deviceID) return;
    // The old unit goes before the new one is built, so a failed switch leaves nothing playing.
    stop();
    if (!options_.units->hasDeviceOutput()) {
        throw PlayoutError(platform::AudioOutputUnits::componentMissingStatus, "find HAL output unit");
    }
    auto made = options_.units->makeUnit();
    if (auto* status = std::get_if<int32_t>(&made)) throw PlayoutError(*status, "new HAL output unit");
    auto unit = std::move(std::get<std::unique_ptr<platform::AudioOutputUnit>>(made));
    if (!unit) throw PlayoutError(0, "new HAL output unit");
    // Every failure below disposes of the unit as it leaves scope.
    if (int32_t s = unit->setCurrentDevice(deviceID)) throw PlayoutError(s, "bind device " + std::to_string(deviceID));
    if (int32_t s = unit->setInputFormat({48'000, 1})) throw PlayoutError(s, "stream format");
    const auto device = options_.devices ? options_.devices->describe(deviceID) : std::nullopt;
    if (device && device->outputChannels >= 2) {
        // Each output channel reads source channel 0, so the mono stream reaches them all: two
        // channels give the map 0, 0. A failure here is logged and does not stop the start.
        const std::vector<int32_t> map(static_cast<size_t>(device->outputChannels), 0);
        if (int32_t s = unit->setChannelMap(map)) log("microphone channel map not applied (" + std::to_string(s) + ")");
    }
    if (int32_t s = unit->setRenderCallback(&HostMicPlayout::render, &context_)) throw PlayoutError(s, "render callback");
    if (int32_t s = unit->initialize()) throw PlayoutError(s, "initialize");
    if (int32_t s = unit->start()) {
        // Only a failed start() has an initialize() to undo.
        unit->uninitialize();
        throw PlayoutError(s, "start");
    }
    unit_ = std::move(unit);
    deviceID_ = deviceID;
    log("microphone playout started device=" + std::to_string(deviceID));
}

void HostMicPlayout::stop() {
    if (!unit_) return;
    unit_->stop();
    unit_->uninitialize();
    unit_.reset();
    deviceID_.reset();
    log("microphone playout stopped");
}

void HostMicPlayout::render(std::span<platform::AudioRenderBuffer> buffers, uint32_t frames, void* context) {
    if (buffers.empty()) return;
    const auto* self = static_cast<const RenderContext*>(context);
    const double now = self->clock->uptime();
    bool first = true;
    for (auto& buffer : buffers) {
        // The smaller of buffer room and request: 1'024 bytes hold 256 floats, so a request for
        // 512 frames fills 256.
        const size_t n = std::min<size_t>(buffer.byteSize / sizeof(float), frames);
        auto* samples = static_cast<float*>(buffer.data);
        // Only the first buffer pulls audio, as a second pull would use up further samples; the
        // others get silence.
        if (first) {
            first = false;
            if (samples) self->buffer->withState([&](MicJitterBuffer& b) { b.pull(std::span(samples, n), now); });
            continue;
        }
        if (samples) std::fill_n(samples, n, 0.0F);
    }
}

}  // namespace tavelo
