#include "host/session/HostController.h"

#include <stdexcept>

#include "core/identity/FileIdentityStore.h"
#include "core/secure/PairingCrypto.h"

namespace tavelo {

std::shared_ptr<HostController> HostController::create(HostEnvironment environment) {
    if (!environment.scheduler || !environment.random || !environment.dataFolder || !environment.settings ||
        !environment.systemInfo || !environment.permissions || !environment.workspace ||
        !environment.diagnosticLog || !environment.services) {
        throw std::invalid_argument("HostController needs every part of its environment");
    }
    std::shared_ptr<HostController> controller(new HostController(std::move(environment)));
    controller->construct();
    return controller;
}

HostController::HostController(HostEnvironment environment)
    : env_(std::move(environment)),
      mainQueue_(env_.scheduler->mainQueue()),
      mainRunLoop_(env_.scheduler->mainRunLoop()) {}

// Builds the members in their declaration order; the steps with an effect
// outside the controller are numbered as the shell's diagnostics expect them.
void HostController::construct() {
    // 1. Published state: placeholders, both permissions as they are now, the
    // stored sleep-prevention mode.
    auto initial = std::make_shared<HostPublishedState>();
    initial->accessibilityGranted = env_.permissions->accessibilityTrusted();
    initial->screenRecordingGranted = env_.permissions->screenCaptureAccess();
    const auto storedMode = env_.settings->string(sleep_prevention_keys::mode);
    const bool legacyPreventSleep = env_.settings->boolean(sleep_prevention_keys::legacyPreventComputerSleep).value_or(false);
    initial->sleepPreventionMode =
        restoredSleepPreventionMode(storedMode ? std::optional<std::string_view>(*storedMode) : std::nullopt,
                                    legacyPreventSleep);
    published_ = std::move(initial);

    // 2-3. Session members start empty (their initialisers); the identity store
    // reads nothing until the key is first needed.
    store_ = env_.identityStore;
    if (!store_) {
        store_ = std::make_shared<LocalIdentityStore>(
            identityNamespace, LocalIdentityStore::defaultDirectory(*env_.dataFolder), std::nullopt, env_.diagnosticLog);
    }
    // 4. The paired decks, loaded from their file.
    pairedDeviceRegistry_ = std::make_unique<PairedDeviceRegistry>(
        PairedDeviceRegistry::defaultFileURL(*env_.dataFolder), env_.diagnosticLog);

    // 6-8. Keyboard injector (subscribes to input-source and activation
    // changes), then the pointer injector on the main display.
    input_ = env_.services->makeInputServices();
    // 9, 13. Cursor tracker, capturer, encoder and the video state.
    streaming_ = env_.services->makeStreamingServices();
    // 14. The queue of both datagram lanes.
    udpQueue_ = env_.scheduler->makeQueue(udpQueueLabel);
    // The network path monitor's queue; the monitor itself starts with start().
    networkPathMonitorQueue_ = env_.scheduler->makeQueue(networkPathQueueLabel);
    // 16. The computer's name.
    hostName_ = env_.systemInfo->localizedHostName().value_or("");
    if (hostName_.empty()) hostName_ = fallbackHostName;
    // 18. The diagnostic log.
    diagnosticLog_ = env_.diagnosticLog;
    // Lines that a peer causes before it authenticates pass at a bounded rate.
    preAuthLog_ = RateLimitedLog::create(diagnosticLog_, mainQueue_, env_.scheduler->clock());
    // 19. The audio streamer and its device monitor.
    audio_ = env_.services->makeAudioServices();
    // 23. Window focus, then the virtual display and external desktop controllers.
    focus_ = env_.services->makeFocusServices();
    streaming_->buildDisplayControllers();
    attachStreamingSession();
    attachFocusSession();
    // The power claims, not held yet, and the remote-wake coordinator.
    buildSleepPrevention();
}

std::shared_ptr<const HostPublishedState> HostController::snapshot() const {
    std::lock_guard guard(publishedLock_);
    return published_;
}

void HostController::updatePublished(const std::function<void(HostPublishedState&)>& change) {
    auto next = std::make_shared<HostPublishedState>(*snapshot());
    change(*next);
    objectWillChange_.emit();
    std::lock_guard guard(publishedLock_);
    published_ = std::move(next);
}

void HostController::setStatus(std::string text) {
    std::weak_ptr<HostController> weak = weak_from_this();
    mainQueue_->async([weak, text = std::move(text)] {
        if (auto self = weak.lock()) self->updatePublished([&](HostPublishedState& s) { s.statusText = text; });
    });
}

std::string HostController::hardwareModel() const {
    auto model = env_.systemInfo->hardwareModel();
    if (!model || model->empty()) return fallbackModel;
    return *model;
}

const IdentityKey& HostController::identityKey() {
    if (!identityKey_) identityKey_ = store_->ownIdentityKey();
    return *identityKey_;
}

MicrophoneService& HostController::microphone() {
    if (!microphone_) microphone_ = env_.services->makeMicrophoneService(*input_);
    return *microphone_;
}

InputServices& HostController::inputRouter() {
    if (inputRouterMade_) return *input_;
    inputRouterMade_ = true;
    std::weak_ptr<HostController> weak = weak_from_this();
    InputRouterCallbacks callbacks;
    // Deck input counts as user activity; text entry always does.
    callbacks.onActivity = [wake = std::weak_ptr<RemoteWakeCoordinator>(remoteWakeCoordinator_)] {
        if (auto coordinator = wake.lock()) coordinator->noteRemoteInput(false);
    };
    callbacks.onTextInput = [wake = std::weak_ptr<RemoteWakeCoordinator>(remoteWakeCoordinator_)] {
        if (auto coordinator = wake.lock()) coordinator->noteRemoteInput(true);
    };
    callbacks.onFirstInput = [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (!self->env_.permissions->accessibilityTrusted()) self->setStatus(inputWithoutAccessibilityStatus);
    };
    callbacks.escapeInterceptor = [weak](const KeyEvent& event) {
        auto self = weak.lock();
        if (!self) return false;
        if (event.keyID != KeyID::escape || !event.down || event.modifiers.rawValue != 0) return false;
        return self->focus_->exitFullscreenOfFrontmostWindow();
    };
    input_->createInputRouter(std::move(callbacks));
    input_->setEscapeExitsFullscreen(focus_->windowFocusModeEnabled());
    return *input_;
}

void HostController::restoreExternalDesktop(const std::string& reason, bool updateCapture) {
    streaming_->restoreExternalDesktop(reason, updateCapture);
}

void HostController::removeDeckVirtualDisplay(const std::string& reason) { streaming_->removeDeckVirtualDisplay(reason); }

void HostController::releaseSleepPreventionForTermination() {
    sleepPreventionIsTerminating_ = true;
    powerSourceTimer_.reset();
    releaseSleepPreventionClaims();
}

void HostController::scheduleCaptureRefresh(const std::string& reason, double delay) {
    if (!started_ || systemIsSuspending_ || transportRecoveryWorkItem_.isPending()) return;
    if (!snapshot()->connectedDevice || !channel_) return;
    streaming_->scheduleCaptureRefresh(reason, delay);
}

void HostController::systemLog(const std::string& line) const {
    if (env_.systemLog) env_.systemLog(line);
}

std::string HostController::randomPairingCode() {
    std::string code;
    code.reserve(PairingCrypto::pairingCodeSymbols + 1);
    for (size_t i = 0; i < PairingCrypto::pairingCodeSymbols; ++i) {
        if (i == PairingCrypto::pairingCodeSymbols / 2) code.push_back('-');
        code.push_back(PairingCrypto::pairingCodeAlphabet[env_.random->uniform(32)]);
    }
    return code;
}

}  // namespace tavelo
