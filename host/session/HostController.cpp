/*
 * Assembles a host session controller from a supplied environment and keeps the state it
 * publishes. create() checks the environment, then construct() builds the parts and joins them by
 * hooks: admission hands frames to the handshake, whose results go back to admission, streaming
 * and the datagram lanes. Hooks look up their target when they run, so one may name a part built
 * later, provided it does not fire before that part exists. Published state is an immutable
 * snapshot that updatePublished() replaces on the main thread; other threads read it with
 * snapshot() or queue a text with setStatus().
 */
#include "host/session/HostController.h"

#include <stdexcept>

#include "core/identity/FileIdentityStore.h"
#include "core/secure/PairingCrypto.h"
#include "host/session/HostControllerSessionView.h"
#include "host/session/HostNoticeTexts.h"

namespace tavelo {

namespace {

constexpr const char* udpQueueLabel = "tavelo.udp.host";
constexpr const char* identityNamespace = "host.identity";
constexpr const char* fallbackModel = "Mac";

}  // namespace

// Construction has two phases because the hooks need weak_from_this(), which yields an empty
// pointer until a shared_ptr owns the object. The members not tested here are passed on as they
// come, apart from two handled in this file: a null identityStore is replaced by a local store,
// and an empty systemLog is skipped by systemLog().
std::shared_ptr<HostController> HostController::create(HostEnvironment environment) {
    if (!environment.scheduler || !environment.random || !environment.dataFolder || !environment.settings ||
        !environment.systemInfo || !environment.permissions || !environment.workspace ||
        !environment.diagnosticLog || !environment.services) {
        throw std::invalid_argument("HostController needs every part of its environment");
    }
    // std::make_shared cannot reach the private constructor, so the object is created with new and
    // handed to the shared_ptr at once.
    std::shared_ptr<HostController> controller(new HostController(std::move(environment)));
    // Must follow the shared_ptr above: hooks built from an empty weak pointer would find no
    // controller for the rest of its life.
    controller->construct();
    return controller;
}

// mainQueue_ is read from env_ and not from the moved-from parameter. This relies on env_ being
// declared before mainQueue_ in the class, since members are initialised in declaration order.
HostController::HostController(HostEnvironment environment)
    : env_(std::move(environment)),
      mainQueue_(env_.scheduler->mainQueue()) {}

// Builds the members in their declaration order; the steps with an effect
// outside the controller are numbered as the shell's diagnostics expect them.
void HostController::construct() {
    // 1. Published state: placeholders, both permissions as they are now, the
    // stored sleep-prevention mode.
    auto initial = std::make_shared<HostPublishedState>();
    initial->accessibilityGranted = env_.permissions->accessibilityTrusted();
    initial->screenRecordingGranted = env_.permissions->screenCaptureAccess();
    // Kept in a local because the string_view passed to restoredSleepPreventionMode() points into
    // this string, which has to outlive the call.
    const auto storedMode = env_.settings->string(sleep_prevention_keys::mode);
    // A missing legacy flag counts as false. Both the stored mode and the flag go to
    // restoredSleepPreventionMode(), which settles the mode to start with.
    const bool legacyPreventSleep = env_.settings->boolean(sleep_prevention_keys::legacyPreventComputerSleep).value_or(false);
    initial->sleepPreventionMode =
        restoredSleepPreventionMode(storedMode ? std::optional<std::string_view>(*storedMode) : std::nullopt,
                                    legacyPreventSleep);
    // Stored without publishedLock_: no hook has been installed yet and create() has not returned
    // the pointer, so no other thread can be reading. Later stores go through updatePublished().
    published_ = std::move(initial);
    // The workspace's events; observed from start().
    workspace_ = std::make_unique<HostWorkspaceObservers>(
        env_.workspace, mainQueue_, [weak = weak_from_this()](platform::WorkspaceEvent event) {
            // The controller owns the parts that hold these callbacks, so a strong capture would
            // make a cycle and keep both alive. Locking the weak pointer also keeps the controller
            // in existence until the call returns.
            if (auto self = weak.lock()) self->workspaceChanged(event);
        });
    // Lines that a peer causes before it authenticates pass at a bounded rate.
    preAuthLog_ = RateLimitedLog::create(env_.diagnosticLog, mainQueue_, env_.scheduler->clock());
    // Admission with the session slots, the connections waiting for their
    // Hello and the channels let go of.
    {
        // The hooks below name handshake_ and relay_, which are still null here. They go through
        // self when called instead of capturing the parts, so admission can be built first.
        std::weak_ptr<HostController> weak = weak_from_this();
        HostAdmission::Hooks hooks;
        hooks.started = [weak] {
            auto self = weak.lock();
            return self && self->started_;
        };
        // Reads the published snapshot, so the answer changes when the state is stored, not when a
        // change is announced.
        hooks.connectedDevice = [weak]() -> std::optional<std::string> {
            auto self = weak.lock();
            return self ? self->snapshot()->connectedDevice : std::nullopt;
        };
        hooks.setStatus = [weak](std::string text) {
            if (auto self = weak.lock()) self->setStatus(std::move(text));
        };
        // The result tells admission whether the handshake dealt with the frame on the channel's
        // thread. It is false when the controller is gone.
        hooks.activeFrameOffMain = [weak](const FrameHeader& header, ByteReader& reader, uint64_t generation,
                                          const std::shared_ptr<MessageChannel>& channel) {
            auto self = weak.lock();
            return self && self->handshake_->activeFrameOffMain(header, reader, generation, channel);
        };
        hooks.activeFrame = [weak](const FrameHeader& header, ByteReader& reader, uint64_t generation,
                                   const std::shared_ptr<MessageChannel>& channel) {
            if (auto self = weak.lock()) self->handshake_->activeFrame(header, reader, generation, channel);
        };
        hooks.pendingFrame = [weak](const FrameHeader& header, ByteReader& reader, uint64_t generation,
                                    const std::shared_ptr<MessageChannel>& channel) {
            if (auto self = weak.lock()) self->handshake_->pendingFrame(header, reader, generation, channel);
        };
        hooks.activating = [weak](uint64_t generation) {
            if (auto self = weak.lock()) self->activatingSession(generation);
        };
        hooks.activeChannelChanged = [weak] {
            if (auto self = weak.lock()) self->refreshVideoSubmitSnapshot();
        };
        hooks.sessionBegins = [weak](const std::shared_ptr<MessageChannel>& channel, uint64_t generation) {
            if (auto self = weak.lock()) self->sessionBegins(channel, generation);
        };
        hooks.ending = [weak](HostAdmission::Teardown teardown) {
            if (auto self = weak.lock()) self->sessionEnding(teardown);
        };
        hooks.ended = [weak](HostAdmission::Teardown teardown) {
            if (auto self = weak.lock()) self->sessionEnded(teardown);
        };
        // Without a relay channel the host is no longer registered for the next deck, so a
        // registration is noted as owed and then scheduled. The note matters later:
        // relayCandidateLeft consults it when a candidate that did not come by relay leaves.
        hooks.relayCandidateDisplaced = [weak] {
            auto self = weak.lock();
            if (!self || self->relay_->channel()) return;
            self->relay_->oweRegistration();
            self->relay_->scheduleReRegister(HostRelayRegistration::reRegisterAfterClose);
        };
        // Registers again when the leaving candidate came by relay or a registration is still
        // owed, and no relay channel exists. For example, a LAN candidate (cameByRelay false) that
        // leaves after displacing a relay one still triggers it through the owed mark; with
        // nothing owed it does not.
        hooks.relayCandidateLeft = [weak](bool cameByRelay) {
            auto self = weak.lock();
            if (self && (cameByRelay || self->relay_->registrationOwed()) && !self->relay_->channel()) {
                self->relay_->scheduleReRegister(HostRelayRegistration::reRegisterAfterClose);
            }
        };
        hooks.answerWhereItWaits = [weak](const std::shared_ptr<MessageChannel>& channel, bool isRelay,
                                          const FrameHeader& header, ByteReader& reader) {
            auto self = weak.lock();
            return self && self->handshake_->answerWaitingDeck(channel, isRelay, header, reader);
        };
        hooks.waitingDeckFrame = [weak](const FrameHeader& header, ByteReader& reader,
                                        const std::shared_ptr<MessageChannel>& channel) {
            if (auto self = weak.lock()) self->handshake_->waitingDeckFrame(header, reader, channel);
        };
        hooks.waitingDeckLeft = [weak](const std::shared_ptr<MessageChannel>& channel) {
            if (auto self = weak.lock()) self->handshake_->waitingDeckLeft(channel);
        };
        admission_ = HostAdmission::create(env_.scheduler, env_.random, env_.diagnosticLog, preAuthLog_, env_.systemLog,
                                           std::move(hooks));
        // The handshake is given these same slots further down, so admission, handshake and
        // controller share one record of the active and pending connections. This line must
        // therefore stand between the two create() calls.
        slots_ = admission_->slots();
    }
    // Host notices go to the active channel once the session is encrypted on
    // both the controller's and the channel's side and the deck takes them.
    notices_ = std::make_unique<HostNotices>(env_.diagnosticLog, [weak = weak_from_this()]() -> std::shared_ptr<MessageChannel> {
        auto self = weak.lock();
        // Both ciphers are tested because the session's slot and the channel hold theirs
        // separately. If the capability, either cipher or the channel is missing, the answer is
        // null and there is no channel for a notice.
        if (!self || !self->handshake_->deck().capabilities.contains(ClientCapabilities::hostNotices) ||
            !self->slots_->cipher() || !self->slots_->activeChannel() ||
            !self->slots_->activeChannel()->cipher()) {
            return nullptr;
        }
        return self->slots_->activeChannel();
    });

    // 2-3. Session members start empty (their initialisers); the identity store
    // reads nothing until the key is first needed.
    store_ = env_.identityStore;
    // A store supplied by the environment takes precedence; the local one in the data folder is
    // the fallback. store_ has to be set before the responder is created, which receives it.
    if (!store_) {
        store_ = std::make_shared<LocalIdentityStore>(
            identityNamespace, LocalIdentityStore::defaultDirectory(*env_.dataFolder), std::nullopt, env_.diagnosticLog);
    }
    // 4. The paired decks, loaded from their file.
    pairedDeviceRegistry_ = std::make_shared<PairedDeviceRegistry>(
        PairedDeviceRegistry::defaultFileURL(*env_.dataFolder), env_.diagnosticLog);
    // The pairing responder over that store and list; its secrets come with start().
    {
        std::weak_ptr<HostController> weak = weak_from_this();
        HostPairingResponder::Hooks hooks;
        hooks.identityKey = [weak]() -> const IdentityKey& { return weak.lock()->identityKey(); };
        hooks.publishPIN = [weak](const std::string& pin) {
            // Capturing pin by reference is enough because updatePublished() runs the change
            // before it returns. The same holds for the code and the device list below.
            if (auto self = weak.lock()) self->updatePublished([&](HostPublishedState& s) { s.pin = pin; });
        };
        hooks.publishRelayCode = [weak](const std::string& code) {
            if (auto self = weak.lock()) self->updatePublished([&](HostPublishedState& s) { s.relayCode = code; });
        };
        hooks.publishPairedDevices = [weak](const std::vector<PairedDeviceRecord>& devices) {
            if (auto self = weak.lock()) self->updatePublished([&](HostPublishedState& s) { s.pairedDevices = devices; });
        };
        // New secrets reach the handshake through this hook, so that pairings under way are
        // renewed along with them.
        hooks.secretsRotated = [weak] {
            if (auto self = weak.lock()) self->handshake_->renewPairings();
        };
        responder_ = HostPairingResponder::create(env_.scheduler, env_.random, store_, pairedDeviceRegistry_,
                                                  env_.diagnosticLog, preAuthLog_, env_.systemLog, std::move(hooks));
    }
    // The handshake of the active and the pending candidate over the slots and the responder.
    {
        std::weak_ptr<HostController> weak = weak_from_this();
        HostHandshake::Hooks hooks;
        hooks.published = [weak]() -> std::shared_ptr<const HostPublishedState> {
            auto self = weak.lock();
            // Returns a default state instead of null once the controller is gone, so the
            // handshake can read the result without a test.
            return self ? self->snapshot() : std::make_shared<const HostPublishedState>();
        };
        hooks.setStatus = [weak](std::string text) {
            if (auto self = weak.lock()) self->setStatus(std::move(text));
        };
        // Gathered afresh on each call, because the display count and the UDP port can differ from
        // one handshake to the next. streaming_ and lan_ are built after the handshake, so this
        // must not run during construct().
        hooks.hostFacts = [weak] {
            auto self = weak.lock();
            if (!self) return HostHandshake::HostFacts{};
            return HostHandshake::HostFacts{self->streaming_->activeDisplayCount(), self->lan_->udpPort(),
                                            self->hardwareModel()};
        };
        hooks.deckAdopted = [weak](ClientCapabilities caps) {
            auto self = weak.lock();
            if (!self) return;
            // Set for both outcomes, so a deck without the capability does not inherit the setting
            // of the deck before it. The loss record is cleared for the same reason.
            self->streaming_->setEncoderLTREnabled(caps.contains(ClientCapabilities::videoLTRRecovery));
            self->streaming_->resetLossRecord();
            const bool detectsGaps = caps.contains(ClientCapabilities::detectsVideoFrameGaps);
            // A deck that detects gaps gets the interval 60, any other gets 2. The second
            // therefore receives periodic key frames thirty times as often, which bounds how long
            // it decodes from a damaged picture without noticing.
            self->streaming_->setPeriodicKeyframeInterval(detectsGaps ? 60 : 2);
        };
        hooks.activeChannelDropped = [weak] {
            if (auto self = weak.lock()) self->refreshVideoSubmitSnapshot();
        };
        // A relay deck turned away must not leave the host unreachable.
        hooks.relayDeckTurnedAway = [weak] {
            auto self = weak.lock();
            if (self && !self->relay_->channel()) {
                self->relay_->scheduleReRegister(HostRelayRegistration::reRegisterAfterClose);
            }
        };
        // Only the connection's own address may bind a datagram flow with the token.
        hooks.sealed = [weak](const Bytes& bindToken) {
            auto self = weak.lock();
            if (!self) return;
            // The token is announced to the LAN lane when the active connection has a LAN
            // transport, and the relay lane is started with it when the session came by relay.
            // Which lane opens is thus decided by the slots at the moment the session is sealed.
            if (const auto& transport = self->slots_->activeConnection().transport)
                self->lan_->expectToken(bindToken, transport->remoteHost().value_or(""));
            if (self->slots_->activeIsRelay()) self->relay_->startLane(bindToken);
        };
        // The step from handshake to live session: admission begins it and calls back into
        // sessionBegins() through its own hook.
        hooks.authenticated = [weak] {
            if (auto self = weak.lock()) self->admission_->beginSession();
        };
        hooks.endSession = [weak](uint64_t generation, bool retireChannel) {
            if (auto self = weak.lock()) self->admission_->endSession(generation, retireChannel);
        };
        hooks.clearPending = [weak](bool stop, bool reRegisterRelay) {
            if (auto self = weak.lock()) self->admission_->clearPendingSession(stop, reRegisterRelay);
        };
        hooks.retire = [weak](const std::shared_ptr<MessageChannel>& channel) {
            if (auto self = weak.lock()) self->admission_->retire(channel, true);
        };
        hooks.takeOver = [weak](const HostSessionSlots::Connection& connection, const std::string& status) {
            if (auto self = weak.lock()) self->admission_->takeOver(connection, status);
        };
        hooks.admitNextWaitingDeck = [weak](double delay) {
            if (auto self = weak.lock()) self->admission_->scheduleAdmitNextWaitingDeck(delay);
        };
        hooks.waitingDeckStepped = [weak](const std::shared_ptr<MessageChannel>& channel) {
            if (auto self = weak.lock()) self->admission_->waitingDeckStepped(channel);
        };
        // Returns the connection admission has made of the waiting deck, or nullopt if the
        // controller is gone or admission gives none.
        hooks.waitingDeckPaired = [weak](const std::shared_ptr<MessageChannel>& channel,
                                         const std::string& name) -> std::optional<HostSessionSlots::Connection> {
            auto self = weak.lock();
            if (!self) return std::nullopt;
            return self->admission_->admitPairedWaitingDeck(channel, name);
        };
        hooks.waitingDeckFailed = [weak](const std::shared_ptr<MessageChannel>& channel) {
            if (auto self = weak.lock()) self->admission_->waitingDeckFailed(channel);
        };
        // Heartbeats, input, microphone traffic, frame acknowledgements and
        // key-frame requests of a live session are served on the channel's thread.
        hooks.liveFrameOffMain = [weak](const FrameHeader& header, ByteReader& reader, uint64_t generation,
                                        const std::shared_ptr<MessageChannel>& channel) {
            // As with activeFrameOffMain, the result says whether the frame was dealt with on this
            // thread; liveFrame below is the main-thread counterpart.
            auto self = weak.lock();
            return self && self->handleLiveFrameOffMain(header, reader, generation, channel);
        };
        hooks.liveFrame = [weak](const FrameHeader& header, ByteReader& reader) {
            if (auto self = weak.lock()) self->liveSessionMessage(header, reader);
        };
        handshake_ = HostHandshake::create(env_.scheduler, slots_, responder_, env_.diagnosticLog, preAuthLog_,
                                           env_.systemLog, std::move(hooks));
    }

    // 6-8. Keyboard injector (subscribes to input-source and activation
    // changes), then the pointer injector on the main display.
    input_ = env_.services->makeInputServices();
    // 9, 13. Cursor tracker, capturer, encoder and the video state.
    streaming_ = env_.services->makeStreamingServices();
    // 14. The queue of both datagram lanes.
    udpQueue_ = env_.scheduler->makeQueue(udpQueueLabel);
    // Transport recovery with the network path monitor's queue; the monitor
    // itself starts with start().
    {
        std::weak_ptr<HostController> weak = weak_from_this();
        HostTransportRecovery::Hooks hooks;
        hooks.started = [weak] {
            auto self = weak.lock();
            return self && self->started_;
        };
        hooks.networkUnavailable = [weak] {
            if (auto self = weak.lock()) self->streaming_->clearRetainedCaptureFrame("network unavailable");
        };
        hooks.recover = [weak](const std::string& reason) {
            if (auto self = weak.lock()) self->performTransportRecovery(reason);
        };
        recovery_ = HostTransportRecovery::create(*env_.scheduler, env_.networkPaths, env_.diagnosticLog,
                                                  env_.systemLog, std::move(hooks));
    }
    // The relay registration and the relay datagram lane; nothing opens before start().
    {
        std::weak_ptr<HostController> weak = weak_from_this();
        HostRelayRegistration::Hooks hooks;
        hooks.started = [weak] {
            auto self = weak.lock();
            return self && self->started_;
        };
        hooks.identityKey = [weak]() -> const IdentityKey& { return weak.lock()->identityKey(); };
        hooks.publishOnline = [weak](bool online) {
            if (auto self = weak.lock()) self->updatePublished([online](HostPublishedState& s) { s.relayOnline = online; });
        };
        hooks.publishRegistered = [weak](bool registered) {
            // Goes through setRelayRegistration(), which drops a repeated value, so listeners are
            // not told of a change that did not happen.
            if (auto self = weak.lock()) {
                self->setRelayRegistration(registered ? RelayRegistration::registered : RelayRegistration::notRegistered);
            }
        };
        hooks.peerJoined = [weak](std::shared_ptr<MessageChannel> channel, std::shared_ptr<RelayTransport> transport) {
            if (auto self = weak.lock()) self->admission_->relayPeerJoined(channel, transport);
        };
        hooks.setStatus = [weak](std::string text) {
            if (auto self = weak.lock()) self->setStatus(std::move(text));
        };
        // The active connection's relay transport, looked up on each call; null when the
        // controller is gone or the active connection has none.
        hooks.sessionTransport = [weak]() -> std::shared_ptr<RelayTransport> {
            auto self = weak.lock();
            return self ? self->slots_->activeConnection().relayTransport : nullptr;
        };
        hooks.laneLost = [weak] {
            // Frames sent on the lost lane may not have arrived. A key frame decodes without
            // earlier ones, so the picture can recover from it; flowBound of the LAN lane asks for
            // one too.
            if (auto self = weak.lock()) self->streaming_->requestKeyframeIfStreaming();
        };
        relay_ = HostRelayRegistration::create(env_.scheduler, env_.random, env_.relayNetwork, udpQueue_,
                                               env_.diagnosticLog, preAuthLog_, env_.systemLog, std::move(hooks));
    }
    // 16. The computer's name.
    hostName_ = env_.systemInfo->localizedHostName().value_or("");
    if (hostName_.empty()) hostName_ = fallbackHostName;
    // The LAN listener and the LAN datagram lane; nothing opens before start().
    {
        std::weak_ptr<HostController> weak = weak_from_this();
        HostLanPresence::Hooks hooks;
        hooks.started = [weak] {
            auto self = weak.lock();
            return self && self->started_;
        };
        hooks.deckConnected = [weak] {
            auto self = weak.lock();
            return self && self->snapshot()->connectedDevice.has_value();
        };
        hooks.advertisement = [weak] { return weak.lock()->advertisement(); };
        hooks.admit = [weak](const std::shared_ptr<NWConnectionTransport>& connection) {
            if (auto self = weak.lock()) self->admission_->admitLanConnection(connection);
        };
        hooks.setStatus = [weak](std::string text) {
            if (auto self = weak.lock()) self->setStatus(std::move(text));
        };
        hooks.sessionTransport = [weak]() -> std::shared_ptr<NWConnectionTransport> {
            auto self = weak.lock();
            return self ? self->slots_->activeConnection().transport : nullptr;
        };
        hooks.flowBound = [weak] {
            if (auto self = weak.lock()) self->streaming_->requestKeyframeIfStreaming();
        };
        // Starting or stopping the advertisement changes which idle line is right, so the status
        // is worked out again, but left alone if it shows something else.
        hooks.advertisingChanged = [weak] {
            if (auto self = weak.lock()) self->refreshWaitingStatus();
        };
        lan_ = HostLanPresence::create(env_.scheduler, env_.lanNetwork, udpQueue_, hostName_, env_.diagnosticLog,
                                       env_.systemLog, std::move(hooks));
    }
    // 18. The diagnostic log.
    diagnosticLog_ = env_.diagnosticLog;
    requestBudget_ = std::make_unique<HostRequestBudget>(env_.scheduler->clock());
    // 19. The audio streamer and its device monitor.
    audio_ = env_.services->makeAudioServices();
    // 23. Window focus, then the virtual display and external desktop controllers.
    focus_ = env_.services->makeFocusServices();
    streaming_->buildDisplayControllers();
    // The streaming and focus services are given a weak pointer, as the hooks are, so the view
    // does not by itself extend the controller's life.
    streaming_->attachSession(makeStreamingSessionView(weak_from_this()));
    focus_->attachSession(makeFocusSessionView(weak_from_this()));
    // The power claims, not held yet, and the remote-wake coordinator.
    std::weak_ptr<HostController> weak = weak_from_this();
    // Passed as functions, so sleep prevention sees the values of the moment instead of copies
    // from construction. Without a controller they answer with the system default mode and false,
    // which gives no ground for keeping the machine awake.
    HostSleepPrevention::Conditions conditions;
    conditions.mode = [weak] {
        auto self = weak.lock();
        return self ? self->snapshot()->sleepPreventionMode : SleepPreventionMode::systemDefault;
    };
    conditions.started = [weak] {
        auto self = weak.lock();
        return self && self->started_;
    };
    conditions.suspending = [weak] {
        auto self = weak.lock();
        return self && self->workspace_->systemIsSuspending();
    };
    conditions.workspaceSessionActive = [weak] {
        auto self = weak.lock();
        return self && self->workspace_->workspaceSessionIsActive();
    };
    sleepPrevention_ = HostSleepPrevention::create(*env_.scheduler, env_.power, env_.diagnosticLog, env_.systemLog,
                                                   std::move(conditions));
}

// Built anew on each call. The first call may load or create the identity key, since the
// fingerprint is taken from its public half; the private key itself does not enter the
// advertisement.
HostAdvertisement HostController::advertisement() {
    HostAdvertisement ad;
    ad.protocolRevision = HostHandshake::protocolRevision;
    ad.hostName = hostName_;
    ad.model = hardwareModel();
    ad.pairState = HostPairState::required;
    ad.fingerprint = PairingCrypto::fingerprint(identityKey().publicKey());
    return ad;
}

// The lock covers just the copying of the pointer. The state behind it is const and gets replaced,
// not edited, so a reader keeps a consistent set of values for as long as it holds the result.
std::shared_ptr<const HostPublishedState> HostController::snapshot() const {
    std::lock_guard guard(publishedLock_);
    return published_;
}

// Copies the current state, edits the copy and swaps it in. Two threads doing this together would
// start from the same copy and one change would be lost, hence the main-thread rule. A listener
// must not publish from within the signal either, because the store below would replace its result
// with a copy made earlier.
void HostController::updatePublished(const std::function<void(HostPublishedState&)>& change) {
    auto next = std::make_shared<HostPublishedState>(*snapshot());
    change(*next);
    // Sent before the lock is taken, since publishedLock_ is not recursive and a listener that
    // calls snapshot() would otherwise deadlock. Such a listener still sees the old state.
    objectWillChange_.emit();
    std::lock_guard guard(publishedLock_);
    published_ = std::move(next);
}

void HostController::refreshWaitingStatus() {
    const std::string current = snapshot()->statusText;
    // Replaces just an idle waiting line. A text about a session or a failure does not match and
    // stays, even if the advertisement changes meanwhile.
    if (!HostLanPresence::isWaitingStatus(current, hostName_)) return;
    const std::string wanted = lan_->waitingStatus();
    if (wanted != current) updatePublished([&](HostPublishedState& s) { s.statusText = wanted; });
}

void HostController::setRelayRegistration(RelayRegistration state) {
    if (snapshot()->relayRegistration == state) return;
    updatePublished([state](HostPublishedState& s) { s.relayRegistration = state; });
}

void HostController::setStatus(std::string text) {
    std::weak_ptr<HostController> weak = weak_from_this();
    // Queued even from the main thread, so a caller that reads statusText straight afterwards
    // still sees the old text. The weak capture turns a block that outlives the controller into a
    // no-op.
    mainQueue_->async([weak, text = std::move(text)] {
        if (auto self = weak.lock()) self->updatePublished([&](HostPublishedState& s) { s.statusText = text; });
    });
}

std::string HostController::hardwareModel() const {
    auto model = env_.systemInfo->hardwareModel();
    // No model and an empty model are treated alike: both give "Mac".
    if (!model || model->empty()) return fallbackModel;
    return *model;
}

const IdentityKey& HostController::identityKey() {
    // The key is cached, so the store is asked on first use and later calls return a reference to
    // the member. No lock guards this check, which is why it belongs to the main thread.
    if (!identityKey_) identityKey_ = store_->ownIdentityKey();
    return *identityKey_;
}

MicrophoneService& HostController::microphone() {
    // Depends on input_, which construct() has made, so this must not be called before that.
    if (!microphone_) microphone_ = env_.services->makeMicrophoneService(*input_);
    return *microphone_;
}

InputServices& HostController::inputRouter() {
    if (inputRouterMade_) return *input_;
    // Set before the router is created, so a nested call during creation returns the services
    // instead of creating a second router.
    inputRouterMade_ = true;
    std::weak_ptr<HostController> weak = weak_from_this();
    InputRouterCallbacks callbacks;
    // Deck input counts as user activity; text entry always does.
    callbacks.onActivity = [wake = std::weak_ptr<RemoteWakeCoordinator>(sleepPrevention_->remoteWake())] {
        if (auto coordinator = wake.lock()) coordinator->noteRemoteInput(false);
    };
    callbacks.onTextInput = [wake = std::weak_ptr<RemoteWakeCoordinator>(sleepPrevention_->remoteWake())] {
        if (auto coordinator = wake.lock()) coordinator->noteRemoteInput(true);
    };
    callbacks.onFirstInput = [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Asks the system anew instead of reading the published flag, which may lag behind a
        // change of the permission. setStatus() queues the text, so the thread of the first input
        // does not matter.
        if (!self->env_.permissions->accessibilityTrusted()) self->setStatus(inputWithoutAccessibilityStatus());
    };
    callbacks.escapeInterceptor = [weak](const KeyEvent& event) {
        auto self = weak.lock();
        if (!self) return false;
        // Just a plain press of Escape gets past this test. Shift+Escape has modifier bits and a
        // key release has down false, so both return false without touching any window.
        if (event.keyID != KeyID::escape || !event.down || event.modifiers.rawValue != 0) return false;
        return self->focus_->exitFullscreenOfFrontmostWindow();
    };
    input_->createInputRouter(std::move(callbacks));
    // Taken over once, when the router is made; later calls leave through the early return at the
    // top and do not read the mode again.
    input_->setEscapeExitsFullscreen(focus_->windowFocusModeEnabled());
    return *input_;
}

void HostController::releaseSleepPreventionForTermination() {
    sleepPrevention_->releaseForTermination();
}

void HostController::refreshSessionSleepActivity() {
    // The first argument requires a connected deck, an encrypted session and requested video; the
    // second is the video request alone. With video requested but no cipher yet, the call receives
    // false and true.
    sleepPrevention_->refreshSessionSleepActivity(
        snapshot()->connectedDevice && slots_->cipher() && streaming_->videoRequested(),
        streaming_->videoRequested());
}

void HostController::endSessionSleepActivity() { sleepPrevention_->endSessionSleepActivity(); }

void HostController::setSleepPreventionMode(SleepPreventionMode mode) {
    if (sleepPrevention_->isTerminating()) return;
    // Choosing the current mode again writes no setting and no log line, but still re-evaluates
    // the claims below. On a real change the state must be published before that, because the mode
    // condition reads it from the snapshot.
    if (mode != snapshot()->sleepPreventionMode) {
        updatePublished([&](HostPublishedState& s) { s.sleepPreventionMode = mode; });
        env_.settings->setString(sleep_prevention_keys::mode, std::string(rawValue(mode)));
        diagnosticLog_->record("power", "user sleep-mode=" + std::string(rawValue(mode)));
    }
    sleepPrevention_->refreshStandbySleepActivity();
}

void HostController::scheduleCaptureRefresh(const std::string& reason, double delay) {
    // A request that fails either test is dropped, not kept for later. The tests look at the
    // moment of the call, not at the moment the delay runs out.
    if (!started_ || workspace_->systemIsSuspending() || recovery_->pending()) return;
    if (!snapshot()->connectedDevice || !slots_->activeChannel()) return;
    streaming_->scheduleCaptureRefresh(reason, delay);
}

void HostController::systemLog(const std::string& line) const {
    // The system log is optional in the environment, and calling an empty std::function would
    // throw std::bad_function_call.
    if (env_.systemLog) env_.systemLog(line);
}

}  // namespace tavelo
