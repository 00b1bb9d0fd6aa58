#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/link/IdentityStore.h"
#include "core/link/MessageChannel.h"
#include "core/link/NetworkTransport.h"
#include "core/link/PairingAttemptLimiter.h"
#include "core/link/PairingStateMachine.h"
#include "core/link/RelayTransport.h"
#include "core/link/RelayUdpLane.h"
#include "core/link/SessionCipher.h"
#include "core/link/UDPLane.h"
#include "core/runtime/ChangeSignal.h"
#include "core/runtime/MainRunLoop.h"
#include "core/runtime/RandomSource.h"
#include "core/runtime/RepeatingTimer.h"
#include "core/runtime/Scheduler.h"
#include "core/runtime/WorkItemSlot.h"
#include "core/wire/HelloMessages.h"
#include "core/wire/HostNoticeMessages.h"
#include "host/session/HostDiagnosticLog.h"
#include "host/session/HostPublishedState.h"
#include "host/session/HostServiceFactory.h"
#include "host/session/PairedDeviceRegistry.h"
#include "platform/DataFolder.h"
#include "platform/Permissions.h"
#include "platform/Settings.h"
#include "platform/SystemInfo.h"
#include "platform/WorkspaceEvents.h"

namespace tavelo {

// Everything the session controller is built from: the scheduler (main queue,
// clock, run loop), the random source, the platform ports, the diagnostic log
// and the factory of the other subsystems' components.
struct HostEnvironment {
    std::shared_ptr<Scheduler> scheduler;
    std::shared_ptr<RandomSource> random;
    std::shared_ptr<platform::DataFolder> dataFolder;
    std::shared_ptr<platform::Settings> settings;
    std::shared_ptr<platform::SystemInfo> systemInfo;
    std::shared_ptr<platform::Permissions> permissions;
    std::shared_ptr<platform::WorkspaceEvents> workspace;
    std::shared_ptr<HostDiagnosticLog> diagnosticLog;
    std::shared_ptr<HostServiceFactory> services;
    // The host's identity store; when none is given the controller opens the
    // file store "host.identity" in the data folder.
    std::shared_ptr<IdentityStore> identityStore;
    // The controller's system logger (category "session"); lines are dropped when none.
    std::function<void(const std::string&)> systemLog;
};

// The host's central object: it builds every host component, brings the host
// up in start() and owns the session state. It lives on the main thread; the
// few members other threads touch sit under the locks named beside them.
// Every timer, observer and queued block it installs holds it weakly.
class HostController : public std::enable_shared_from_this<HostController> {
public:
    static constexpr uint16_t protocolRevision = 15;
    static constexpr double permissionPollInterval = 2.0;
    static constexpr double workspaceCaptureRefreshDelay = 0.35;
    static constexpr const char* udpQueueLabel = "tavelo.udp.host";
    static constexpr const char* identityNamespace = "host.identity";
    static constexpr const char* legacyKeychainService = "com.tavelo.host.identity";
    static constexpr const char* defaultDeckName = "iPad";
    static constexpr const char* fallbackHostName = "Mac";
    static constexpr const char* fallbackModel = "Mac";
    static constexpr const char* inputWithoutAccessibilityStatus =
        "Warning: Input is arriving but Accessibility is OFF \u2014 enable TaveloHost in System Settings \u25B8 "
        "Privacy & Security \u25B8 Accessibility (no relaunch needed).";

    // Builds the controller in its fixed order on the main thread. Reads the
    // preferences and the paired-devices file, queries both permissions and
    // makes the UDP queue; starts nothing.
    static std::shared_ptr<HostController> create(HostEnvironment environment);
    // The teardown: see HostControllerLifecycle.cpp.
    ~HostController();
    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

    // Brings the host up once; later calls, and calls after termination, do nothing.
    void start();

    // Published state. snapshot() may be read from any thread; the change
    // signal fires on the main thread before each store.
    std::shared_ptr<const HostPublishedState> snapshot() const;
    ChangeSignal& objectWillChange() { return objectWillChange_; }
    // Writes published state (main thread): announces first, then stores.
    void updatePublished(const std::function<void(HostPublishedState&)>& change);
    // Any thread: the assignment is always queued on the main queue, so a
    // later status wins over one set before it.
    void setStatus(std::string text);

    // The machine's model identifier for HelloAck and the advertisement; "Mac" when none.
    std::string hardwareModel() const;
    const std::string& hostName() const { return hostName_; }
    // The long-term identity key, loaded or created on first use.
    const IdentityKey& identityKey();
    // The microphone service, made on first use.
    MicrophoneService& microphone();
    // The input services with the input router made (and its callbacks
    // installed) on first use.
    InputServices& inputRouter();

    // Back from the external desktop; the deck-sized virtual display removed.
    void restoreExternalDesktop(const std::string& reason, bool updateCapture);
    void removeDeckVirtualDisplay(const std::string& reason);

    // Quit: marks the controller as terminating (start() does nothing from
    // now on) and stops the power-source timer.
    void releaseSleepPreventionForTermination();

    // Restarts the capture after `delay` when the host runs, the system is
    // awake, no transport recovery is pending and a deck is connected.
    void scheduleCaptureRefresh(const std::string& reason, double delay);

    // Notices for the permissions follow the published flags.
    void refreshPermissionNotices();

    // Video messages of a live session, for the session dispatch: the deck's
    // feedback on the channel's delivery thread (false until the channel is
    // encrypted, or for another type), VideoStreamControl and VideoStreamReady
    // on the main thread.
    bool handleVideoFrameOffMain(const FrameHeader& header, ByteView payload,
                                 const std::shared_ptr<MessageChannel>& channel);
    bool handleVideoControlMessage(const FrameHeader& header, ByteView payload);
    StreamingServices& streaming() { return *streaming_; }

    bool isStarted() const { return started_; }
    bool systemIsSuspending() const { return systemIsSuspending_; }
    bool workspaceSessionIsActive() const { return workspaceSessionIsActive_; }
    const std::shared_ptr<SerialQueue>& udpQueue() const { return udpQueue_; }
    PairedDeviceRegistry& pairedDeviceRegistry() { return *pairedDeviceRegistry_; }
    HostDiagnosticLog& diagnosticLog() { return *diagnosticLog_; }

private:
    friend class HostControllerStreamingContext;

    explicit HostController(HostEnvironment environment);
    void construct();
    void attachStreamingSession();
    void installWorkspaceLifecycleObservers();
    void workspaceWillSleep();
    void workspaceDidWake();
    void workspaceSessionDidBecomeActive();
    void workspaceSessionDidResignActive();
    void pollPermissions();
    void systemLog(const std::string& line) const;
    std::string randomPairingCode();

    // Surroundings.
    HostEnvironment env_;
    std::shared_ptr<SerialQueue> mainQueue_;
    std::shared_ptr<MainRunLoop> mainRunLoop_;

    // Published state and its signal.
    mutable std::mutex publishedLock_;
    std::shared_ptr<const HostPublishedState> published_;
    ChangeSignal objectWillChange_;
    std::function<void(std::optional<HostNoticeCode>)> openHostSettingsHandler_;

    // LAN listener and LAN datagram lane.
    std::shared_ptr<TCPServer> server_;
    uint64_t listenerGeneration_ = 0;
    std::shared_ptr<SerialQueue> udpQueue_;
    std::shared_ptr<UDPHostLane> udpLane_;
    uint64_t udpLaneGeneration_ = 0;
    uint16_t udpPort_ = 0;
    WorkItemSlot listenerRestartWorkItem_;
    int listenerRestartAttempts_ = 0;

    // Active session.
    std::shared_ptr<MessageChannel> channel_;
    std::shared_ptr<NWConnectionTransport> transport_;
    std::shared_ptr<RelayTransport> currentRelayTransport_;
    bool currentSessionIsRelay_ = false;
    uint64_t sessionGeneration_ = 0;
    std::vector<std::shared_ptr<MessageChannel>> retiredChannels_;
    WorkItemSlot helloTimeoutWorkItem_;
    std::optional<std::string> connectedPeerFingerprint_;
    std::shared_ptr<SessionCipher> cipher_;

    // Hello and pre-authentication.
    std::string clientName_ = defaultDeckName;
    std::string clientModel_ = defaultDeckName;
    ClientCapabilities clientCapabilities_{};

    // Pairing.
    std::unique_ptr<PairingStateMachine> pairing_;
    bool pairingReceivedBegin_ = false;
    PairingAttemptLimiter pairingAttemptLimiter_;
    std::shared_ptr<IdentityStore> store_;
    std::optional<IdentityKey> identityKey_;
    std::unique_ptr<PairedDeviceRegistry> pairedDeviceRegistry_;

    // Pending session and takeover.
    std::shared_ptr<MessageChannel> pendingChannel_;
    std::shared_ptr<NWConnectionTransport> pendingTransport_;
    std::shared_ptr<RelayTransport> pendingRelayTransport_;
    bool pendingSessionIsRelay_ = false;
    uint64_t pendingSessionGeneration_ = 0;
    std::optional<Hello> pendingHello_;
    std::string pendingClientName_ = defaultDeckName;
    WorkItemSlot pendingTimeoutWorkItem_;
    std::unique_ptr<PairingStateMachine> pendingPairing_;
    bool pendingPairingReceivedBegin_ = false;

    // Relay.
    std::shared_ptr<RelayTransport> relayTransport_;
    std::shared_ptr<RelayUdpLane> relayUdpLane_;
    uint64_t relayUdpLaneGeneration_ = 0;
    std::shared_ptr<MessageChannel> relayChannel_;
    WorkItemSlot relayRegisterWorkItem_;
    int relayRegistrationFailures_ = 0;
    double relayRegistrationStartedUptime_ = 0;

    // Transport recovery.
    WorkItemSlot transportRecoveryWorkItem_;
    std::set<std::string> transportRecoveryReasons_;
    bool udpLaneRebuildPending_ = false;

    // Life cycle and observers.
    bool started_ = false;
    std::unique_ptr<RepeatingTimer> accessibilityTimer_;
    std::unique_ptr<platform::WorkspaceEvents::Observation> screenParameterObserver_;
    std::unique_ptr<platform::WorkspaceEvents::Observation> appActivationObserver_;
    std::unique_ptr<platform::WorkspaceEvents::Observation> hostWindowObserver_;
    std::vector<std::unique_ptr<platform::WorkspaceEvents::Observation>> workspaceLifecycleObservers_;
    bool networkPathMonitorStarted_ = false;
    bool systemIsSuspending_ = false;
    bool workspaceSessionIsActive_ = true;

    // Status and notices.
    std::map<HostNoticeCode, std::string> activeHostNotices_;

    // Power.
    std::unique_ptr<RepeatingTimer> powerSourceTimer_;
    bool sleepPreventionIsTerminating_ = false;

    // Logging.
    std::string hostName_;
    std::shared_ptr<HostDiagnosticLog> diagnosticLog_;

    // Read and written off the main thread: the channel's thread notes inbound
    // frames; the main thread tests staleness and attaches the LAN datagram lane.
    mutable std::mutex sessionInboundLock_;
    double lastSessionInboundUptime_ = 0;
    WallTime lastSessionInboundDate_{};
    std::weak_ptr<NWConnectionTransport> lanDatagramSink_;

    // Other subsystems' components.
    std::shared_ptr<InputServices> input_;
    bool inputRouterMade_ = false;
    std::shared_ptr<MicrophoneService> microphone_;
    std::shared_ptr<StreamingServices> streaming_;
    std::shared_ptr<AudioServices> audio_;
    std::shared_ptr<FocusServices> focus_;
};

}  // namespace tavelo
