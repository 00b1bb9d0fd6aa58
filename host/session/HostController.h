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

#include "core/identity/IdentityStore.h"
#include "core/channel/MessageChannel.h"
#include "core/net/NetworkTransport.h"
#include "core/secure/PairingAttemptLimiter.h"
#include "core/secure/PairingStateMachine.h"
#include "core/relay/RelayTransport.h"
#include "core/relay/RelayUdpLane.h"
#include "core/secure/SessionCipher.h"
#include "core/net/UDPLane.h"
#include "base/runtime/ChangeSignal.h"
#include "base/runtime/MainRunLoop.h"
#include "base/runtime/RandomSource.h"
#include "base/runtime/RepeatingTimer.h"
#include "base/runtime/Scheduler.h"
#include "base/runtime/WorkItemSlot.h"
#include "core/wire/HelloMessages.h"
#include "core/wire/HostNoticeMessages.h"
#include "host/session/HostDiagnosticLog.h"
#include "host/session/RateLimitedLog.h"
#include "host/session/HostLanNetwork.h"
#include "host/session/HostPublishedState.h"
#include "host/session/HostRelayNetwork.h"
#include "host/session/HostServiceFactory.h"
#include "host/session/IdleSleepPreventionActivity.h"
#include "host/session/NetworkPathSnapshot.h"
#include "host/session/RemoteWakeCoordinator.h"
#include "host/session/PairedDeviceRegistry.h"
#include "host/session/PreAuthStreamState.h"
#include "platform/DataFolder.h"
#include "platform/NetworkPathMonitor.h"
#include "platform/Permissions.h"
#include "platform/Power.h"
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
    // Makes the LAN listener and the LAN datagram lane; without it the host
    // has no LAN presence.
    std::shared_ptr<HostLanNetwork> lanNetwork;
    // Power management; a machine without it when none is given.
    std::shared_ptr<platform::Power> power;
    // The machine's network path; without it no path change starts a
    // transport recovery (waking from sleep still does).
    std::shared_ptr<platform::NetworkPathMonitor> networkPaths;
    // Makes the relay registration and the relay datagram lane; without it the
    // host is not reachable through the relay.
    std::shared_ptr<HostRelayNetwork> relayNetwork;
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

    // Status text, permissions and host notices (HostNotices.cpp). Main thread.
    // Notices for the permissions follow the published flags.
    void refreshPermissionNotices();
    void requestAccessibilityPermission();
    void requestScreenRecordingPermission();
    // Sent once per code and text, to an encrypted deck that takes notices.
    void sendHostNotice(HostNoticeCode code, HostNoticeSeverity severity, const std::string& text,
                        HostNoticeAction action);
    // Withdraws the notice of `code` when one was sent.
    void clearHostNotice(HostNoticeCode code);
    void handleDeckAction(const DeckAction& action);
    // Installed by the status item: opens the settings a notice's button names.
    void setOpenHostSettingsHandler(std::function<void(std::optional<HostNoticeCode>)> handler);
    // Whether user texts are Chinese, from the preferred languages (read once).
    bool usesChinese();

    // Sleep prevention and remote wake (HostSleepPrevention.cpp). Main thread
    // except noteRemoteInput, which any thread may call.
    void setSleepPreventionMode(SleepPreventionMode mode);
    // Takes or gives back the video-session activity, then re-evaluates the claims.
    void refreshSessionSleepActivity();
    // The end of a session: a held video-session activity ends without a log
    // line, then the claims are re-evaluated.
    void endSessionSleepActivity();
    void noteRemoteInput(bool force) { remoteWakeCoordinator_->noteRemoteInput(force); }

    // The identity fingerprint of the deck of the current session, if any.
    const std::optional<std::string>& connectedPeerFingerprint() const { return connectedPeerFingerprint_; }
    // Forgets a paired deck: its trusted key and its registry record; publishes
    // the shorter list; replaces the PIN and the connection code; ends its
    // session when it is connected (HostControllerRevocation.cpp). Main thread.
    void revokePairedDevice(const std::string& fingerprint);

    // ---- LAN presence, admission and the session's life (main thread) ----
    static constexpr double helloTimeout = 15.0;
    static constexpr double pendingAdmissionTimeout = 45.0;
    static constexpr double retiredChannelLifetime = 60.0;
    // At most this many retired channels stay open; a further one stops the oldest.
    static constexpr size_t retiredChannelLimit = 8;
    // How often a retired channel that closes once sent looks at its backlog.
    static constexpr double retiredDrainCheckInterval = 0.1;
    // An active candidate that said Hello must finish pairing within this time,
    // as a pending one must.
    static constexpr double activePairingTimeout = 90.0;
    static constexpr double staleSessionSeconds = 6.0;
    // A pending candidate that said Hello, was offered pairing and has sent
    // nothing since is given this long before a newer deck's Hello may take
    // its place; one that has begun pairing keeps it.
    static constexpr double idlePendingGrace = 2.0;
    static constexpr const char* serverQueueLabel = "tavelo.server";
    static constexpr HostCapabilities advertisedCapabilities = HostCapabilities::advertised;

    // Ends the active session. Always queued on the main queue, also from the
    // main thread; with a generation other than the current one it does nothing.
    void endSession(std::optional<uint64_t> generation, bool retireChannel);
    // Starts the live session once pairing has installed the cipher (queued;
    // does nothing when the session moved on meanwhile).
    void beginSession();
    // Replays, once, the stream requests kept from before authentication.
    void applyPreAuthStreamState();
    // Detaches the channel from the controller and stops it 60 s later, at once
    // when its peer closes it, or, with `closeWhenSent` (a failed connection that
    // never authenticated), as soon as its last queued send has gone. At most
    // `retiredChannelLimit` stay open, the oldest stopped first; a channel
    // retired twice is stopped once.
    void retire(const std::shared_ptr<MessageChannel>& channel, bool closeWhenSent = false);
    // Clears the active session's resources before another connection takes its place.
    void replaceCurrentConnectionIfNeeded();
    // A live session silent for more than 6 s by uptime or by wall clock.
    bool activeSessionLooksStale() const;
    // Any thread: notes an inbound frame of the active channel.
    void noteSessionInbound();

    const std::shared_ptr<TCPServer>& listener() const { return server_; }
    const std::shared_ptr<UDPHostLane>& udpLane() const { return udpLane_; }
    uint16_t udpPort() const { return udpPort_; }
    uint64_t listenerGeneration() const { return listenerGeneration_; }
    int listenerRestartAttempts() const { return listenerRestartAttempts_; }
    bool listenerRestartPending() const { return listenerRestartWorkItem_.isPending(); }
    uint64_t sessionGeneration() const { return sessionGeneration_; }
    const std::shared_ptr<MessageChannel>& activeChannel() const { return channel_; }
    const std::shared_ptr<MessageChannel>& pendingChannel() const { return pendingChannel_; }
    bool pairingInProgress() const { return pairing_ != nullptr; }
    bool sessionIsEncrypted() const { return cipher_ != nullptr; }
    const std::string& clientName() const { return clientName_; }
    const std::string& clientModel() const { return clientModel_; }
    ClientCapabilities clientCapabilities() const { return clientCapabilities_; }
    const PreAuthStreamState& preAuthStreamState() const { return preAuthStreamState_; }
    size_t retiredChannelCount() const { return retiredChannels_.size(); }
    // Connections kept aside until they say Hello: one that arrived while the
    // pending candidate was asking or pairing, or a silent pending candidate that
    // a connection from another address stepped in front of. One silent one per
    // address (one whose peer has sent something keeps its place), at most
    // `waitingConnectionLimit`, each for `helloTimeout`.
    static constexpr size_t waitingConnectionLimit = 8;
    size_t waitingConnectionCount() const { return waitingConnections_.size(); }

    // ---- Transport recovery (HostTransportRecovery.cpp; main thread) ----
    static constexpr double pathChangeRecoveryDelay = 0.55;
    static constexpr double wakeRecoveryDelay = 0.9;
    static constexpr const char* networkPathQueueLabel = "tavelo.host.network-path";
    static constexpr const char* pathChangeRecoveryReason = "network path restored or changed";
    static constexpr const char* wakeRecoveryReason = "system wake";
    const std::optional<NetworkPathSnapshot>& lastNetworkPathSnapshot() const { return lastNetworkPathSnapshot_; }
    bool transportRecoveryPending() const { return transportRecoveryWorkItem_.isPending(); }
    const std::set<std::string>& transportRecoveryReasons() const { return transportRecoveryReasons_; }
    bool udpLaneRebuildPending() const { return udpLaneRebuildPending_; }
    // ---- Relay registration and relay datagram lane (HostRelayRegistration.cpp) ----
    static constexpr int relayBackoffSteps = 5;
    static constexpr double relayBackoffBase = 3.0;
    static constexpr double relayBackoffCap = 30.0;
    static constexpr double relayBackoffResetAfter = 30.0;
    static constexpr double relayReRegisterAfterSessionBegan = 0.1;
    static constexpr double relayReRegisterAfterClose = 0.3;
    // The registration waiting for a deck, nil while none is open.
    const std::shared_ptr<MessageChannel>& relayChannel() const { return relayChannel_; }
    const std::shared_ptr<RelayTransport>& relayTransport() const { return relayTransport_; }
    const std::shared_ptr<RelayTransport>& currentRelayTransport() const { return currentRelayTransport_; }
    const std::shared_ptr<RelayUdpLane>& relayUdpLane() const { return relayUdpLane_; }
    uint64_t relayUdpLaneGeneration() const { return relayUdpLaneGeneration_; }
    int relayRegistrationFailures() const { return relayRegistrationFailures_; }
    bool relayReRegisterPending() const { return relayRegisterWorkItem_.isPending(); }
    bool sessionIsRelay() const { return currentSessionIsRelay_; }

    // The video records of a live session, decoded here and handed to
    // streaming; the session dispatch routes them. On the channel's delivery
    // thread: VideoFrameAck, RequestKeyframe (reason loss when it does not
    // decode) and RequestVideoRecovery; false until the channel is encrypted
    // and for any other type. On the main thread: VideoStreamControl and
    // VideoStreamReady; false for any other type; a payload that does not
    // decode is dropped.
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

    // ---- Responder pairing, revocation and session dispatch (main thread) ----
    static constexpr size_t maximumPairedDevices = PairedDeviceRegistry::maximumDevices;
    static constexpr const char* clipboardNotReceivedMessage = "目标电脑未收到完整剪贴板内容";
    static constexpr const char* clipboardNotInstalledMessage = "目标电脑无法安装该剪贴板内容";

    const PairingAttemptLimiter& pairingAttemptLimiter() const { return pairingAttemptLimiter_; }
    const std::optional<Clipboard>& pendingClipboard() const { return pendingClipboard_; }

private:
    friend class HostControllerStreamingContext;
    friend class HostControllerFocusContext;

    friend struct HostControllerTestPeer;
    explicit HostController(HostEnvironment environment);
    void construct();
    void attachStreamingSession();
    void attachFocusSession();
    void installWorkspaceLifecycleObservers();
    void workspaceWillSleep();
    void workspaceDidWake();
    void workspaceSessionDidBecomeActive();
    void workspaceSessionDidResignActive();
    void pollPermissions();
    void systemLog(const std::string& line) const;
    std::string randomPairingCode();
    // Sleep prevention (HostSleepPrevention.cpp).
    using PowerActivityToken = std::shared_ptr<platform::Power::Activity>;
    void buildSleepPrevention();
    void refreshStandbySleepActivity();
    void startPowerSourceTimer();
    void renewIdleLockPrevention();
    void stopIdleLockPrevention();
    void releaseSleepPreventionClaims();
    bool isOnACPower();
    bool hostNoticesDeliverable() const;

    // LAN listener and LAN datagram lane (HostLanPresence.cpp).
    void startListener();
    void acceptConnection(const std::shared_ptr<NWConnectionTransport>& connection, uint64_t generation,
                          const std::shared_ptr<TCPServer>& server);
    void listenerStateChanged(const TransportState& state, uint64_t generation,
                              const std::shared_ptr<TCPServer>& server);
    void scheduleListenerRestart(const std::string& reason);
    void stopListenerForRebuild();
    void startUDPLane();
    void attachUDPLane(const std::shared_ptr<UDPHostLane>& lane, uint64_t generation, UDPFlowID flow);
    void stopUDPLaneForRebuild();
    void rebuildUDPLaneIfDeferred();
    // A session's end: the bound flow dropped, the bind token forgotten, no sink.
    void resetLanDatagramLane();
    HostAdvertisement advertisement();
    void advertisingStatusChanged(const platform::AdvertisingStatus& status, uint64_t generation);
    // The status line of an idle host: it names the advertised instance only
    // while the listener's Bonjour publication has not been refused or lost.
    std::string waitingStatus() const;
    // Puts the idle status line in step with the advertising, unless another
    // status has replaced it.
    void refreshWaitingStatus();

    // Transport recovery (HostTransportRecovery.cpp).
    void startNetworkPathMonitoring();
    void networkPathChanged(const NetworkPathSnapshot& snapshot);
    void scheduleTransportRecovery(const std::string& reason, double delay);
    void performTransportRecovery();
    void rebuildRelayRegistrationAndListener();

    // Admission and the session's life (HostAdmission.cpp).
    void activateSession(const std::shared_ptr<MessageChannel>& channel,
                         const std::shared_ptr<NWConnectionTransport>& transport,
                         const std::shared_ptr<RelayTransport>& relayTransport, bool isRelay,
                         const std::string& status);
    void beginPendingSession(const std::shared_ptr<MessageChannel>& channel,
                             const std::shared_ptr<NWConnectionTransport>& transport,
                             const std::shared_ptr<RelayTransport>& relayTransport, bool isRelay);
    void channelState(const TransportState& state, uint64_t generation, const std::shared_ptr<MessageChannel>& channel);
    void pendingChannelState(const TransportState& state, uint64_t generation,
                             const std::shared_ptr<MessageChannel>& channel);
    void armHelloTimeout(uint64_t generation, const std::shared_ptr<MessageChannel>& channel);
    void armActivePairingTimeout(uint64_t generation, const std::shared_ptr<MessageChannel>& channel);
    void closeRetiredWhenSent(const std::shared_ptr<MessageChannel>& channel, double delay);
    void releaseRetired(const std::shared_ptr<MessageChannel>& channel);
    // The full log once the session is authenticated, the rate-limited one before.
    platform::DiagnosticSink& sessionLog();
    void armPendingTimeout(double seconds, const std::shared_ptr<MessageChannel>& channel);
    void clearPendingSession(bool stop, bool reRegisterRelay);
    struct WaitingConnection {
        std::shared_ptr<MessageChannel> channel;
        std::shared_ptr<NWConnectionTransport> transport;
        std::shared_ptr<RelayTransport> relayTransport;
        bool isRelay = false;
        std::string peer;  // the remote address, or "relay"
        std::shared_ptr<WorkItem> timeout;
        // Its Hello, once it said one while the pending place was taken: it
        // then waits in line for that place.
        std::optional<std::pair<FrameHeader, ByteReader>> hello;
    };
    static std::string peerOf(const std::shared_ptr<NWConnectionTransport>& transport, bool isRelay);
    void holdWaiting(WaitingConnection connection);
    // Gives the oldest waiting deck that said Hello the free (or idle) active
    // or pending place; later, from the main queue, so no caller is re-entered.
    void scheduleAdmitNextWaitingDeck(double delay = 0);
    void admitNextWaitingDeck();
    void dropWaiting(const std::shared_ptr<MessageChannel>& channel, const char* reason);
    void closeWaiting(const WaitingConnection& connection, const char* reason);
    bool isWaiting(const std::shared_ptr<MessageChannel>& channel) const;
    // "An iPad is connecting…", or "… over the internet…" for a relay peer.
    static std::string connectingStatus(bool isRelay);
    std::optional<WaitingConnection> takeWaiting(const std::shared_ptr<MessageChannel>& channel);
    void waitingMessage(const FrameHeader& header, ByteReader& reader, const std::shared_ptr<MessageChannel>& channel);
    void runBeginSession(uint64_t generation, const std::shared_ptr<MessageChannel>& channel);
    void runEndSession(std::optional<uint64_t> generation, bool retireChannel);
    void resetFocusAndStream(bool clearCaptureRegion);
    void refreshVideoSubmitSnapshot();

    // Frame routing of the active and the pending channel (HostSessionFrames.cpp).
    bool handleSessionFrameOffMain(const FrameHeader& header, ByteReader& reader, uint64_t generation,
                                   const std::shared_ptr<MessageChannel>& channel);
    void message(const FrameHeader& header, ByteReader& reader, uint64_t generation,
                 const std::shared_ptr<MessageChannel>& channel);
    // Frames of a live (encrypted) session on the main thread.
    void liveSessionMessage(const FrameHeader& header, ByteReader& reader);
    void pendingMessage(const FrameHeader& header, ByteReader& reader, uint64_t generation,
                        const std::shared_ptr<MessageChannel>& channel);

    // Hello and the pre-authentication state (HostHello.cpp).
    void preAuthMessage(const FrameHeader& header, ByteReader& reader);
    void handleHello(const Hello& hello);
    void adoptClient(const Hello& hello);
    HelloAck makeHelloAck(ClientCapabilities capabilities, bool isRelay) const;
    void closeActiveConnectionForProtocolMismatch();
    std::string pairingPrompt(const std::string& name, bool isRelay) const;

    // Relay registration and relay datagram lane (HostRelayRegistration.cpp).
    // Opens a registration; does nothing unless started, with no registration
    // open and no pending candidate.
    void startRelayRegistration();
    // Discards the open registration without any state report (its callbacks
    // are removed first) and the waiting re-registration; relayOnline false.
    // A transport rebuild calls this, then startRelayRegistration().
    void stopRelayRegistration(const std::string& reason);
    // Arms the re-registration `delay` seconds from now (cancel and replace).
    void scheduleRelayReRegister(double delay);
    void relayHelloRejected(const RelayHelloRejection& rejection);
    // Publishes whether the relay holds the registration (only on a change).
    void setRelayRegistration(RelayRegistration state);
    void relayRegistrationState(const TransportState& state, const std::shared_ptr<MessageChannel>& channel);
    void promoteRelaySession();
    double nextRelayRegistrationBackoff();
    // The relay datagram lane of the active relay session, bound with its token.
    void startRelayUdpLane(const Bytes& bindToken);
    void relayUdpLaneReady(uint64_t generation, const std::shared_ptr<RelayUdpLane>& lane,
                           const std::shared_ptr<RelayTransport>& transport);
    void relayUdpLaneLost(uint64_t generation, const std::shared_ptr<RelayUdpLane>& lane);

    // Takeover of a busy host by the pending candidate (HostTakeover.cpp).
    void pendingHelloReceived(ByteReader& reader);
    void takeoverRequested(ByteReader& reader);
    void beginPendingPairing();
    void emitPending(const std::vector<PairingStateMachine::Event>& events, const std::shared_ptr<MessageChannel>& channel);

    // Responder pairing (HostPairing.cpp).
    std::unique_ptr<PairingStateMachine> makeResponderPairing(bool isRelay);
    void emit(const std::vector<PairingStateMachine::Event>& events);
    void installPairedSession(const PairingSuccess& success);
    // Logs a failed pairing, counts a wrong secret, rotates the secrets as the
    // counts say and returns the status to show.
    std::string notePairingFailure(PairFailureReason reason, const std::string& route, const std::string& client);
    void rotateLANPIN(const std::string& reason);
    void rotateRelayCode(const std::string& reason);
    // Rebuilds pairings that have not received PairBegin, so they use the current secrets.
    void refreshIdleResponderPairings();
    // Trusted keys that no registry record lists are untrusted (start-up), or
    // listed again when the list was lost to a damaged file.
    void reconcileTrustWithRegistry();
    // Settles trusted keys that no record lists: after a damaged list each gets
    // a record again and keeps its trust; otherwise each is forgotten, since no
    // one could revoke it. Returns the fingerprints that stay trusted.
    std::vector<std::string> settleUnlistedTrust(const std::vector<std::string>& fingerprints);
    // Whether `fingerprint` has a record in the paired-device list.
    bool registryLists(const std::string& fingerprint) const;

    // Session dispatch of a live session (HostSessionDispatch.cpp).
    bool handleLiveFrameOffMain(const FrameHeader& header, ByteReader& reader, uint64_t generation,
                                const std::shared_ptr<MessageChannel>& channel);
    void handleClipboardCommand(const ClipboardCommand& command);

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
    std::vector<std::shared_ptr<MessageChannel>> retiredChannels_;  // oldest first
    WorkItemSlot helloTimeoutWorkItem_;
    std::optional<std::string> connectedPeerFingerprint_;
    std::shared_ptr<SessionCipher> cipher_;

    // Hello and pre-authentication.
    std::string clientName_ = defaultDeckName;
    std::string clientModel_ = defaultDeckName;
    ClientCapabilities clientCapabilities_{};
    PreAuthStreamState preAuthStreamState_;
    // A deck's clipboard kept for a later paste command.
    std::optional<Clipboard> pendingClipboard_;
    // The flow the LAN datagram lane bound last (main thread).
    std::optional<UDPFlowID> udpBoundFlow_;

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
    std::vector<WaitingConnection> waitingConnections_;  // oldest first
    std::unique_ptr<PairingStateMachine> pendingPairing_;
    bool pendingPairingReceivedBegin_ = false;
    bool pendingPairingUnderway_ = false;  // the pending deck sent a pairing frame
    double pendingPairingOfferedUptime_ = 0;
    // Offered pairing, silent since, for at least idlePendingGrace.
    bool pendingCandidateIsIdle() const;
    // The pending LAN candidate's peer has sent bytes (its Hello may be on the way).
    bool pendingPeerHasSent() const;

    // Relay.
    std::shared_ptr<RelayTransport> relayTransport_;
    std::shared_ptr<RelayUdpLane> relayUdpLane_;
    uint64_t relayUdpLaneGeneration_ = 0;
    std::shared_ptr<MessageChannel> relayChannel_;
    WorkItemSlot relayRegisterWorkItem_;
    int relayRegistrationFailures_ = 0;
    double relayRegistrationStartedUptime_ = 0;
    // A pending relay candidate was displaced by a newer one: the registration
    // it ended is opened again once the slot is free.
    bool relayRegistrationOwed_ = false;

    // Transport recovery.
    std::shared_ptr<SerialQueue> networkPathMonitorQueue_;
    std::unique_ptr<platform::NetworkPathMonitor::Watch> networkPathWatch_;
    std::optional<NetworkPathSnapshot> lastNetworkPathSnapshot_;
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
    std::shared_ptr<platform::Power> power_;
    std::shared_ptr<RemoteWakeCoordinator> remoteWakeCoordinator_;
    std::unique_ptr<IdleSleepPreventionActivity<PowerActivityToken>> standbySleepActivity_;
    std::unique_ptr<IdleSleepPreventionActivity<PowerActivityToken>> displaySleepActivity_;
    std::unique_ptr<RepeatingTimer> idleLockTimer_;
    uint32_t idleLockAssertionID_ = 0;
    PowerActivityToken sleepActivity_;  // the video-session activity
    std::optional<bool> lastKnownACPower_;
    std::optional<bool> usesChinese_;

    // Logging.
    std::string hostName_;
    std::shared_ptr<HostDiagnosticLog> diagnosticLog_;
    std::shared_ptr<RateLimitedLog> preAuthLog_;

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
