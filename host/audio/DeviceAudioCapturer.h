#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/runtime/RepeatingTimer.h"
#include "base/runtime/Scheduler.h"
#include "host/audio/SpeakerAudioCapturing.h"
#include "host/audio/SpeakerCaptureBuffer.h"
#include "platform/AudioCapture.h"
#include "platform/AudioDevices.h"

namespace tavelo {

// Reads the virtual speaker's capture twin: a real-time callback fills the
// ring, a 10 ms timer on "tavelo.audio.speaker" drains it into the receive
// handler. start and stop on the main thread.
class DeviceAudioCapturer final : public SpeakerAudioCapturing {
public:
    static constexpr double drainInterval = 0.010;
    // Enough reads to empty a full ring: a busy machine runs the timer tenths
    // of a second late while the sound server's thread goes on writing, and a
    // tick that read less than came in meanwhile would leave the ring to
    // overflow.
    static constexpr int readsPerDrain =
        static_cast<int>((SpeakerCaptureBuffer::capacity + SpeakerCaptureBuffer::maximumReadFrames - 1) /
                         SpeakerCaptureBuffer::maximumReadFrames);

    DeviceAudioCapturer(std::shared_ptr<platform::AudioDevices> devices, std::shared_ptr<platform::AudioCapture> capture,
                        Scheduler& scheduler);
    ~DeviceAudioCapturer() override;

    std::optional<std::string> start(Receive receive) override;
    void stop() override;

    SpeakerCaptureBuffer& buffer() { return *buffer_; }

private:
    struct Drain;
    static void ioProc(std::span<const platform::AudioCaptureBuffer> buffers, uint64_t hostTimeNanos,
                       void* clientData);

    std::shared_ptr<platform::AudioDevices> devices_;
    std::shared_ptr<platform::AudioCapture> capture_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<SpeakerCaptureBuffer> buffer_;
    std::unique_ptr<platform::AudioCaptureProcHandle> proc_;
    std::shared_ptr<Drain> drain_;
    std::unique_ptr<RepeatingTimer> timer_;
};

}  // namespace tavelo
