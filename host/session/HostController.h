#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/runtime/ChangeSignal.h"
#include "base/runtime/RepeatingTimer.h"
#include "host/session/HostAdmission.h"
#include "host/session/HostEnvironment.h"
#include "host/session/HostHandshake.h"
#include "host/session/HostLanPresence.h"
#include "host/session/HostNotices.h"
#include "host/session/HostRequestBudget.h"
#include "host/session/HostRelayRegistration.h"
#include "host/session/HostSleepPrevention.h"
#include "host/session/HostTransportRecovery.h"
#include "host/session/HostWorkspaceObservers.h"
#include "host/session/RateLimitedLog.h"

namespace tavelo {

// The session controller: builds its parts and the other subsystems in a fixed
// order, wires their callbacks, owns the published state and the session's
// services, and answers the shell and the services. Main thread, except the
// members under the locks named beside them; all it installs holds it weakly.
class HostController : public std::enable_shared_from_this<HostController> {
public:
    static constexpr const char* fallbackHostName = "Mac";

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

    // Quit: marks the controller as terminating (start() does nothing from
    // now on) and stops the power-source timer.
    void releaseSleepPreventionForTermination();

    // Restarts the capture after `delay` when the host runs, the system is
    // awake, no transport recovery is pending and a deck is connected.
    void scheduleCaptureRefresh(const std::string& reason, double delay);

    // Status text, permissions and their notices (HostControllerPermissions.cpp). Main thread.
    // Notices for the permissions follow the published flags.
    void refreshPermissionNotices();
    void requestAccessibilityPermission();
    void requestScreenRecordingPermission();
    HostNotices& notices() { return *notices_; }
    // Whether user texts are Chinese, from the preferred languages (read once).
    bool usesChinese();

    // Sleep prevention and remote wake. Main thread except noteRemoteInput,
    // which any thread may call.
    void setSleepPreventionMode(SleepPreventionMode mode);
    // Takes or gives back the video-session activity, then re-evaluates the claims.
    void refreshSessionSleepActivity();
    // The end of a session: a held video-session activity ends without a log
    // line, then the claims are re-evaluated.
    void endSessionSleepActivity();
    void noteRemoteInput(bool force) { sleepPrevention_->noteRemoteInput(force); }
    const HostSleepPrevention& sleepPrevention() const { return *sleepPrevention_; }

    // The identity fingerprint of the deck of the current session, if any.
    const std::optional<std::string>& connectedPeerFingerprint() const { return slots_->peerFingerprint(); }
    // Forgets a paired deck: its trusted key and its registry record; publishes
    // the shorter list; replaces the PIN and the connection code; ends its
    // session when it is connected (HostControllerRevocation.cpp). Main thread.
    void revokePairedDevice(const std::string& fingerprint);

    // The session: admission ends it and retires channels (main thread).
    HostAdmission& admission() { return *admission_; }
    // Replays, once, the stream requests kept from before authentication.
    void applyPreAuthStreamState();
    uint64_t sessionGeneration() const { return slots_->generation(); }
    const std::shared_ptr<MessageChannel>& activeChannel() const { return slots_->activeChannel(); }
    const std::shared_ptr<MessageChannel>& pendingChannel() const { return slots_->pendingChannel(); }
    bool pairingInProgress() const { return slots_->activeIsPairing(); }
    bool sessionIsEncrypted() const { return slots_->cipher() != nullptr; }
    const HostSessionSlots& sessionSlots() const { return *slots_; }
    const HostHandshake& handshake() const { return *handshake_; }

    const HostLanPresence& lanPresence() const { return *lan_; }
    const HostTransportRecovery& transportRecovery() const { return *recovery_; }
    const HostRelayRegistration& relayRegistration() const { return *relay_; }
    const HostPairingResponder& pairingResponder() const { return *responder_; }
    StreamingServices& streaming() { return *streaming_; }
    FocusServices& focus() { return *focus_; }

    bool isStarted() const { return started_; }
    bool systemIsSuspending() const { return workspace_->systemIsSuspending(); }
    bool workspaceSessionIsActive() const { return workspace_->workspaceSessionIsActive(); }
    const std::shared_ptr<SerialQueue>& udpQueue() const { return udpQueue_; }
    const std::optional<Clipboard>& pendingClipboard() const { return pendingClipboard_; }

private:
    friend struct HostControllerTestPeer;
    explicit HostController(HostEnvironment environment);
    void construct();  // the parts in their order and their hooks (HostController.cpp)
    void systemLog(const std::string& line) const;

    // What the workspace's events and the permission poll change (HostControllerLifecycle.cpp).
    void workspaceChanged(platform::WorkspaceEvent event);
    void pollPermissions();

    // The LAN presence's advertisement and its idle status line; the relay's registration state.
    HostAdvertisement advertisement();
    void refreshWaitingStatus();
    void setRelayRegistration(RelayRegistration state);  // published only on a change

    // What a transport recovery rebuilds (HostControllerRecovery.cpp).
    void performTransportRecovery(const std::string& reason);
    void rebuildUDPLaneIfDeferred();

    // The session's services as admission takes a connection in, begins the
    // live session and tears it down (HostControllerSession.cpp).
    void activatingSession(uint64_t generation);
    void sessionBegins(const std::shared_ptr<MessageChannel>& channel, uint64_t generation);
    void sessionEnding(HostAdmission::Teardown teardown);
    void sessionEnded(HostAdmission::Teardown teardown);
    void resetFocusAndStream(bool clearCaptureRegion);
    void refreshVideoSubmitSnapshot();

    // The frames of a live session: on the channel's thread, then on the main
    // thread (HostSessionDispatch.cpp).
    bool handleLiveFrameOffMain(const FrameHeader& header, ByteReader& reader, uint64_t generation,
                                const std::shared_ptr<MessageChannel>& channel);
    void liveSessionMessage(const FrameHeader& header, ByteReader& reader);
    void handleClipboardCommand(const ClipboardCommand& command);

    HostEnvironment env_;
    std::shared_ptr<SerialQueue> mainQueue_;
    mutable std::mutex publishedLock_;  // guards published_
    std::shared_ptr<const HostPublishedState> published_;
    ChangeSignal objectWillChange_;

    // The parts and their surroundings, in the order the teardown relies on.
    std::shared_ptr<SerialQueue> udpQueue_;  // both datagram lanes
    std::shared_ptr<HostLanPresence> lan_;
    std::shared_ptr<HostAdmission> admission_;
    std::shared_ptr<HostSessionSlots> slots_;  // admission's, read by the dispatch
    std::shared_ptr<HostHandshake> handshake_;
    std::optional<Clipboard> pendingClipboard_;  // a deck's clipboard kept for a later paste command
    std::unique_ptr<HostRequestBudget> requestBudget_;  // the deck's costly actions per kind
    std::shared_ptr<IdentityStore> store_;
    std::optional<IdentityKey> identityKey_;
    std::shared_ptr<PairedDeviceRegistry> pairedDeviceRegistry_;
    std::shared_ptr<HostPairingResponder> responder_;
    std::shared_ptr<HostRelayRegistration> relay_;
    std::shared_ptr<HostTransportRecovery> recovery_;
    bool started_ = false;
    std::unique_ptr<RepeatingTimer> accessibilityTimer_;
    std::unique_ptr<HostWorkspaceObservers> workspace_;
    std::unique_ptr<HostNotices> notices_;
    std::shared_ptr<HostSleepPrevention> sleepPrevention_;
    std::optional<bool> usesChinese_;
    std::string hostName_;
    std::shared_ptr<HostDiagnosticLog> diagnosticLog_;
    std::shared_ptr<RateLimitedLog> preAuthLog_;  // lines a peer causes before it authenticates

    // Other subsystems' components.
    std::shared_ptr<InputServices> input_;
    bool inputRouterMade_ = false;
    std::shared_ptr<MicrophoneService> microphone_;
    std::shared_ptr<StreamingServices> streaming_;
    std::shared_ptr<AudioServices> audio_;
    std::shared_ptr<FocusServices> focus_;
};

}  // namespace tavelo
