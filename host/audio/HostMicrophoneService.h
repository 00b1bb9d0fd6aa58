#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime/RepeatingTimer.h"
#include "base/runtime/Scheduler.h"
#include "host/audio/HostAudioDeviceMonitor.h"
#include "host/audio/HostMicAvailability.h"
#include "host/audio/HostMicPlayout.h"
#include "host/audio/HostMicReceiver.h"
#include "host/audio/HostMicrophoneInputFallback.h"
#include "host/audio/HostVoiceInputCoordinator.h"
#include "host/audio/MicControlLine.h"
#include "host/audio/MicDriverInstaller.h"
#include "host/audio/TypelessDetector.h"
#include "host/session/MicrophoneService.h"
#include "platform/ApplicationPresence.h"
#include "platform/AudioDevices.h"
#include "platform/AudioOutput.h"
#include "platform/DiagnosticSink.h"
#include "platform/Permissions.h"
#include "platform/Settings.h"

namespace tavelo {

// The deck's microphone on the Mac: receives its stream, plays it into the
// virtual microphone's feed while it is wanted, keeps the microphone's
// availability current and tells the deck, drives voice input through the
// coordinator, puts the user's real input back when no deck feeds ours, and
// gives the menus their state. Main thread, except route() and handles().
class HostMicrophoneService final : public MicrophoneService,
                                    public std::enable_shared_from_this<HostMicrophoneService> {
public:
    static constexpr const char* previousInputKey = "tavelo.host.microphone.previousSystemInput";
    static constexpr double housekeepingInterval = 1.0;
    static constexpr double idleStopAfter = 5.0;

    enum class Activity { idle, receiving, meeting, dictation };

    struct Environment {
        std::shared_ptr<Scheduler> scheduler;  // main queue, the microphone clock, the receiver's queue
        std::shared_ptr<platform::AudioDevices> devices;
        std::shared_ptr<platform::AudioOutputUnits> outputs;
        std::shared_ptr<platform::ApplicationPresence> applications;  // none: Typeless is never there
        std::shared_ptr<platform::Permissions> permissions;           // none: no Accessibility
        std::shared_ptr<platform::Settings> settings;
        std::shared_ptr<MicHotkeyKeyboard> hotkeys;
        std::shared_ptr<MicDriverInstaller> installer;  // none: installs fail as the driver is missing
        std::shared_ptr<platform::DiagnosticSink> diagnostics;
        std::function<void(const std::string&)> systemLog;
        HostMicReceiver::DecoderFactory decoders;  // the real decoder when absent
        bool usesChinese = false;
    };

    static std::shared_ptr<HostMicrophoneService> create(Environment environment);
    ~HostMicrophoneService() override;

    void start() override;
    void systemWillSleep() override;
    void connectionActivated(uint64_t generation) override;
    void sessionDidBegin(const std::shared_ptr<MessageChannel>& channel, ClientCapabilities capabilities,
                         uint64_t generation) override;
    void sessionDidEnd() override;
    void prepareForTermination() override;
    bool handles(MessageType type) const override { return HostMicReceiver::handles(type); }
    void route(const FrameHeader& header, ByteView payload, uint64_t session) override;

    MicrophoneMenuState menuState() override;
    MicrophonePanelState panelState(double now) override;
    bool selectSystemInput(const std::string& uid) override;
    void refreshAvailability() override;
    void installDriver(std::function<void(std::optional<MicDriverInstallerError>)> completion) override;
    void uninstallDriver(std::function<void(std::optional<MicDriverInstallerError>)> completion) override;

    Activity activity() const;
    const HostMicAvailability& availability() const { return availability_; }
    // The housekeeping tick (each second of a session).
    void housekeeping();
    // The parts, for the Sound menu and tests.
    HostMicReceiver& receiver() { return *receiver_; }
    HostVoiceInputCoordinator& coordinator() { return *coordinator_; }
    HostMicrophoneInputFallback& inputFallback();
    const HostMicPlayout& playout() const { return *playout_; }
    const std::shared_ptr<MicPlayoutBuffer>& buffer() const { return buffer_; }
    const std::optional<std::string>& playoutError() const { return playoutError_; }

private:
    struct Session {
        std::weak_ptr<MessageChannel> channel;
        uint64_t generation = 0;
        bool deckUnderstandsStatus = false;
    };

    explicit HostMicrophoneService(Environment environment);
    void wire();
    double now() const { return env_.scheduler->clock()->uptime(); }
    void record(const std::string& line) const;
    void systemLog(const std::string& line) const;
    // The hop to the main thread: everything the line holds, in order.
    void serveLine();
    void handleControl(const MicControl& control, std::optional<uint32_t> generation, uint64_t session);
    void deckActiveChanged(bool active, uint64_t session);
    void devicesChanged();
    void activityChanged();
    bool wantsPlayout() const;
    void ensurePlayout();
    void stopPlayout(const std::string& reason);
    void startHousekeeping();
    void announceIfChanged();
    void reportHeldOverflow();
    bool send(const MicStatus& status);
    bool coordinatorIdle() const { return coordinator_->isIdle(); }
    void runInstaller(bool install, std::function<void(std::optional<MicDriverInstallerError>)> completion);
    bool driverInstalled() const;

    const Environment env_;
    std::shared_ptr<SerialQueue> main_;
    std::shared_ptr<MicPlayoutBuffer> buffer_;
    std::shared_ptr<HostMicReceiver> receiver_;
    // Controls and deck-active changes from the receiver's queue, merged while they wait.
    std::shared_ptr<MicControlLine> line_ = std::make_shared<MicControlLine>();
    std::unique_ptr<HostMicPlayout> playout_;
    std::shared_ptr<TypelessDetector> typeless_;
    std::unique_ptr<HostMicrophoneInputFallback> inputFallback_;
    std::shared_ptr<MicRecoveryStore> recovery_;
    std::shared_ptr<MicWakeScheduling> wakeScheduler_;
    std::shared_ptr<HostVoiceInputCoordinator> coordinator_;
    std::unique_ptr<HostAudioDeviceMonitor> deviceMonitor_;
    std::optional<Session> session_;
    std::optional<MicStatus> lastAnnouncement_;
    HostMicAvailability availability_;
    std::optional<uint32_t> routeDeviceID_;
    std::optional<std::string> playoutError_;
    std::unique_ptr<RepeatingTimer> housekeepingTimer_;
    int64_t housekeepingTicks_ = 0;
    int64_t reportedHeldOverflow_ = 0;
    bool started_ = false;
    bool isInstallingDriver_ = false;
};

}  // namespace tavelo
