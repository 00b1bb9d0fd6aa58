#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime/Scheduler.h"
#include "host/audio/AACEncoder.h"
#include "host/audio/AudioGenerationCounter.h"
#include "host/audio/AudioPipeline.h"
#include "host/audio/HostAudioDeviceMonitor.h"
#include "host/audio/SpeakerAudioCapturing.h"
#include "host/session/AudioServices.h"
#include "platform/AudioDevices.h"
#include "platform/DiagnosticSink.h"

namespace tavelo {

// Streams the Mac's system sound to the deck while the virtual speaker is the
// default output, the deck can play audio and has asked for it. It owns one
// capturer, builds a fresh pipeline for every capture attempt, retries a
// failed start twice 1.5 s apart and then tells a deck that shows notices.
// Main thread only.
class HostAudioStreamer final : public AudioServices, public std::enable_shared_from_this<HostAudioStreamer> {
public:
    static constexpr double retryDelay = 1.5;
    static constexpr int maximumAttempts = 3;
    static constexpr const char* unavailableText = "无法采集 Tavelo Speaker，请在 Tavelo Host 窗口中检查虚拟音频设备。";

    struct Status {
        enum class Kind { idle, streaming, waitingForOutput, unsupportedByDeck, waitingForDeck, starting, muted, failed };
        Kind kind = Kind::idle;
        int bitrateKbps = 0;  // streaming only
        static Status streaming(int kbps) { return {Kind::streaming, kbps}; }
        bool operator==(const Status&) const = default;
    };

    struct Options {
        std::shared_ptr<SerialQueue> mainQueue;
        std::shared_ptr<SpeakerAudioCapturing> capturer;
        // The UID of the default output device; nothing when there is none.
        std::function<std::optional<std::string>()> defaultOutputUID;
        // Watched for device-list, service and default-output changes; none: no monitor.
        std::shared_ptr<platform::AudioDevices> monitoredDevices;
        std::shared_ptr<AudioGenerationCounter> generations;
        AACEncoderFactory encoderFactory;
        std::shared_ptr<platform::DiagnosticSink> diagnosticLog;
        std::function<void(const std::string&)> systemLog;
    };

    static std::shared_ptr<HostAudioStreamer> create(Options options);
    ~HostAudioStreamer() override;

    void sessionDidBegin(const std::shared_ptr<MessageChannel>& channel, ClientCapabilities capabilities,
                         bool isRelay) override;
    void sessionDidEnd() override;
    // Applied one main-queue turn later, holding the channel weakly.
    void handleStreamControl(const AudioStreamControl& control,
                             const std::shared_ptr<MessageChannel>& channel) override;
    // A deck control, applied now; ignored unless it came on the session's channel.
    void handle(const AudioStreamControl& control, const std::shared_ptr<MessageChannel>& from);

    const Status& status() const { return status_; }
    int consecutiveFailures() const { return consecutiveFailures_; }
    bool capturing() const { return pipeline_ != nullptr; }
    // The running pipeline (tests read its gain and mute).
    std::shared_ptr<AudioPipeline> pipeline() const { return pipeline_; }

private:
    struct Session {
        std::weak_ptr<MessageChannel> channel;
        bool deckCanPlay = false;
        bool deckShowsNotices = false;
        bool isRelay = false;
    };

    explicit HostAudioStreamer(Options options);
    void devicesChanged();
    void reconcile();
    bool desired() const;
    bool speakerSelected() const;
    std::shared_ptr<MessageChannel> sessionChannel() const;
    void startCapture();
    void stopCapture(const std::string& reason);
    void captureStarted(uint64_t generation);
    void captureFailed(uint64_t generation, const std::string& reason);
    void refreshStatus();
    void updateUnavailableNotice();
    void applyVolume(AudioPipeline& pipeline) const;
    void diagnostic(const std::string& line) const;

    Options options_;
    Status status_;
    std::optional<Session> session_;
    bool deckRequested_ = false;
    uint8_t volume_ = 100;
    std::shared_ptr<AudioPipeline> pipeline_;
    uint64_t captureGeneration_ = 0;
    std::shared_ptr<WorkItem> retryWorkItem_;
    int consecutiveFailures_ = 0;
    bool lastFailed_ = false;
    bool noticeShown_ = false;
    std::unique_ptr<HostAudioDeviceMonitor> deviceMonitor_;
};

}  // namespace tavelo
