#include "host/audio/DeviceAudioCapturer.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "host/audio/HostAudioDevices.h"

namespace tavelo {

// What one capture's drain timer works with; `live` turns false at stop, so a
// tick already queued does nothing.
struct DeviceAudioCapturer::Drain {
    std::shared_ptr<SpeakerCaptureBuffer> buffer;
    Receive receive;
    std::atomic<bool> live{true};
    // Held while a drain runs: stop() takes it to wait for a running drain
    // without needing a thread of the pool to run anything for it.
    std::mutex running;
    std::vector<float> samples;  // reused by every read
};

DeviceAudioCapturer::DeviceAudioCapturer(std::shared_ptr<platform::AudioDevices> devices,
                                         std::shared_ptr<platform::AudioCapture> capture, Scheduler& scheduler)
    : devices_(std::move(devices)),
      capture_(std::move(capture)),
      queue_(scheduler.makeQueue("tavelo.audio.speaker")),
      clock_(scheduler.clock()),
      buffer_(std::make_shared<SpeakerCaptureBuffer>()) {}

DeviceAudioCapturer::~DeviceAudioCapturer() { stop(); }

void DeviceAudioCapturer::ioProc(std::span<const platform::AudioCaptureBuffer> buffers, uint64_t hostTimeNanos,
                                 void* clientData) {
    if (clientData == nullptr) return;
    static_cast<SpeakerCaptureBuffer*>(clientData)->write(buffers, hostTimeNanos);
}

std::optional<std::string> DeviceAudioCapturer::start(Receive receive) {
    stop();
    const auto device = devices_->deviceID(std::string(host_audio::speakerCaptureUID));
    if (!device) return "请在 Tavelo Host 窗口中更新虚拟音频设备，以启用 Tavelo Speaker。";
    buffer_->reset();
    auto opened = capture_->open(*device, &DeviceAudioCapturer::ioProc, buffer_.get());
    if (const auto* status = std::get_if<int32_t>(&opened)) {
        return "无法打开 Tavelo 扬声器采集（" + std::to_string(*status) + "）。";
    }
    auto proc = std::move(std::get<std::unique_ptr<platform::AudioCaptureProcHandle>>(opened));
    if (!proc) return "无法打开 Tavelo 扬声器采集（0）。";
    if (const int32_t status = proc->start(); status != 0) {
        return "无法启动 Tavelo 扬声器采集（" + std::to_string(status) + "）。";
    }
    proc_ = std::move(proc);

    auto drain = std::make_shared<Drain>();
    drain->buffer = buffer_;
    drain->receive = std::move(receive);
    drain_ = drain;
    timer_ = std::make_unique<RepeatingTimer>(queue_, clock_, [drain] {
        std::lock_guard running(drain->running);
        for (int i = 0; i < readsPerDrain && drain->live.load(std::memory_order_acquire); ++i) {
            const auto captureMicros = drain->buffer->read(drain->samples);
            if (!captureMicros) break;
            drain->receive(drain->samples, *captureMicros);
        }
    });
    timer_->start(0, drainInterval);
    return std::nullopt;
}

void DeviceAudioCapturer::stop() {
    proc_.reset();
    if (drain_) drain_->live.store(false, std::memory_order_release);
    if (timer_) timer_->cancel();
    timer_.reset();
    // A drain that is running finishes its receive calls before this returns
    // (unless this is that drain stopping its own capture).
    if (drain_ && !queue_->isCurrent()) std::lock_guard wait(drain_->running);
    drain_.reset();
}

}  // namespace tavelo
