/*
 * Joins the receiver, the voice-input coordinator, the playout and the default-input fallback, and
 * keeps their shared state on the main thread. Deck controls go from the receiver's queue onto a
 * line, which serveLine() empties on the main thread and passes to the coordinator, whose statuses
 * return through send(). Audio takes another path: the receiver and the playout share one buffer.
 * refreshAvailability() recomputes the device state that playout, announcements and menus are
 * decided from. For each connection, connectionActivated() comes first, then sessionDidBegin(),
 * then sessionDidEnd().
 */
#include "host/audio/HostMicrophoneService.h"

#include <cmath>
#include <filesystem>

#include "host/audio/HostAudioDevices.h"
#include "host/audio/HostMicStatusPolicy.h"
#include "host/audio/MainQueueWakeScheduler.h"
#include "host/audio/SettingsMicRecoveryStore.h"

namespace tavelo {

namespace {

const std::string feedUID(host_audio::microphoneFeedUID);
const std::string microphoneUID(host_audio::virtualMicrophoneUID);

const char* actionName(MicControlAction a) {
    switch (a) {
        case MicControlAction::start: return "start";
        case MicControlAction::stop: return "stop";
        case MicControlAction::cancel: return "cancel";
    }
    return "unknown";
}
const char* purposeName(MicPurpose p) { return p == MicPurpose::meeting ? "meeting" : "dictation"; }
const char* modeName(MicHotkeyMode m) { return m == MicHotkeyMode::hold ? "hold" : "toggle"; }
const char* stateName(MicStatusState s) {
    switch (s) {
        case MicStatusState::unavailable: return "unavailable";
        case MicStatusState::ready: return "ready";
        case MicStatusState::active: return "active";
        case MicStatusState::error: return "error";
    }
    return "unknown";
}
const char* reasonName(MicStatusReason r) {
    switch (r) {
        case MicStatusReason::ok: return "ok";
        case MicStatusReason::driverNotInstalled: return "driverNotInstalled";
        case MicStatusReason::deviceUnavailable: return "deviceUnavailable";
        case MicStatusReason::typelessNotRunning: return "typelessNotRunning";
        case MicStatusReason::unsupportedHost: return "unsupportedHost";
        case MicStatusReason::generic: return "generic";
    }
    return "unknown";
}

}  // namespace

std::shared_ptr<HostMicrophoneService> HostMicrophoneService::create(Environment environment) {
    auto service = std::shared_ptr<HostMicrophoneService>(new HostMicrophoneService(std::move(environment)));
    // wire() needs weak_from_this(), which is empty until a shared_ptr owns the object. Called
    // from the constructor, it would give callbacks that never find the service.
    service->wire();
    return service;
}

HostMicrophoneService::HostMicrophoneService(Environment environment)
    : env_(std::move(environment)), main_(env_.scheduler->mainQueue()), buffer_(std::make_shared<MicPlayoutBuffer>()) {
    typeless_ = TypelessDetector::create(env_.applications);
    recovery_ = std::make_shared<SettingsMicRecoveryStore>(env_.settings);
    wakeScheduler_ = std::make_shared<MainQueueWakeScheduler>(main_, env_.scheduler->clock());
    playout_ = std::make_unique<HostMicPlayout>(
        HostMicPlayout::Options{buffer_, env_.outputs, env_.devices, env_.scheduler->clock(), env_.systemLog});
}

HostMicrophoneService::~HostMicrophoneService() {
    housekeepingTimer_.reset();
    // Destroyed here rather than with the other members, so the buffer and the environment it was
    // built from still exist while it shuts down.
    playout_.reset();
}

void HostMicrophoneService::wire() {
    // The service owns the objects that keep these callbacks. A strong pointer in them would form
    // a cycle and the service would never be destroyed.
    std::weak_ptr<HostMicrophoneService> weak = weak_from_this();
    HostMicReceiver::Options options;
    options.buffer = buffer_;
    options.queue = env_.scheduler->makeQueue(HostMicReceiver::queueLabel);
    options.clock = env_.scheduler->clock();
    options.diagnostics = env_.diagnostics;
    options.systemLog = env_.systemLog;
    options.decoders = env_.decoders;
    // The receiver's queue hands what the main thread acts on to the line;
    // one hop to the main thread waits at a time and takes all of it.
    const auto hop = [weak, main = main_] {
        main->async([weak] {
            if (auto self = weak.lock()) self->serveLine();
        });
    };
    // Captures the line itself and not the service, so the receiver's queue does not touch members
    // that belong to the main thread. The add calls return true when a hop has to be posted.
    options.onControl = [line = line_, hop](const MicControl& control, std::optional<uint32_t> generation,
                                            uint64_t session) {
        if (line->addControl(control, generation, session)) hop();
    };
    options.onFramesFlowing = [line = line_, hop](uint64_t session) {
        if (line->addFramesFlowing(session)) hop();
    };
    options.onDeckActiveChanged = [line = line_, hop](bool active, uint64_t session) {
        if (line->addDeckActive(active, session)) hop();
    };
    // Counterpart of resumeIntake() in serveLine(): a full line pauses the receiver until the main
    // thread has taken what waits.
    options.holdBack = [line = line_] { return line->full(); };
    receiver_ = HostMicReceiver::create(std::move(options));

    HostVoiceInputCoordinator::Collaborators c;
    c.now = [clock = env_.scheduler->clock()] { return clock->uptime(); };
    c.scheduler = wakeScheduler_;
    c.keyboard = env_.hotkeys;
    c.inputs = env_.devices;
    c.recovery = recovery_;
    c.playback = buffer_;
    // Asked anew at each use, so the coordinator sees the result of the latest
    // refreshAvailability() and not a copy from the time of wiring.
    c.availability = [weak] {
        auto self = weak.lock();
        return self ? self->availability_ : HostMicAvailability{};
    };
    c.usesChinese = env_.usesChinese;
    coordinator_ = HostVoiceInputCoordinator::create(std::move(c));
    coordinator_->sendStatus = [weak](const MicStatus& status) {
        if (auto self = weak.lock()) self->send(status);
    };
    coordinator_->onActivityChange = [weak] {
        if (auto self = weak.lock()) self->activityChanged();
    };
    coordinator_->onDiagnostic = [weak](const std::string& line) {
        if (auto self = weak.lock()) self->record(line);
    };
}

HostMicrophoneInputFallback& HostMicrophoneService::inputFallback() {
    if (!inputFallback_) {
        std::optional<std::string> previous;
        // An input named in the recovery record goes before the saved setting. The choice is made
        // once, at the first call; later calls return the same object without reading either
        // again.
        if (const auto recovered = recovery_->record(); recovered && recovered->previousInputUID) {
            previous = recovered->previousInputUID;
        } else {
            previous = env_.settings->string(previousInputKey);
        }
        inputFallback_ = std::make_unique<HostMicrophoneInputFallback>(
            env_.devices, previous,
            [settings = env_.settings](const std::string& uid) { settings->setString(previousInputKey, uid); });
    }
    return *inputFallback_;
}

void HostMicrophoneService::record(const std::string& line) const {
    // Voice input and playout start and stop at the deck's microphone
    // controls, which it may send at will: counted past a short burst.
    if (env_.diagnostics) env_.diagnostics->recordRepeatable("microphone", line);
}

void HostMicrophoneService::systemLog(const std::string& line) const {
    if (env_.systemLog) env_.systemLog(line);
}

// ---- lifecycle

void HostMicrophoneService::start() {
    if (started_) return;
    started_ = true;
    if (recovery_->record()) record("recovering a hotkey or default input the last run left");
    coordinator_->recoverAfterCrash();
    // Comes after the coordinator's recovery call, so the fallback judges the default input as
    // recovery left it.
    inputFallback().observeSystemInput();
    std::weak_ptr<HostMicrophoneService> weak = weak_from_this();
    deviceMonitor_ = std::make_unique<HostAudioDeviceMonitor>(*env_.devices, main_,
                                                              HostAudioDeviceMonitor::Watch{false, true}, [weak] {
                                                                  if (auto self = weak.lock()) self->devicesChanged();
                                                              });
    // Running or installed state is part of the status flags, so a change may have to be announced
    // to the deck.
    typeless_->onChange = [weak] {
        if (auto self = weak.lock()) self->refreshAvailability();
    };
    refreshAvailability();
}

void HostMicrophoneService::connectionActivated(uint64_t generation) {
    // Voice input still open from an earlier connection is ended before the new generation begins.
    if (!coordinatorIdle()) coordinator_->finishAll(false);
    // Must precede beginSession(): a reset after it could discard controls the new session has
    // already put on the line.
    line_->reset();
    // The receiver starts the session with a fresh jitter buffer: nothing of it is reported yet.
    reportedHeldOverflow_ = 0;
    receiver_->beginSession(generation);
}

void HostMicrophoneService::sessionDidBegin(const std::shared_ptr<MessageChannel>& channel,
                                            ClientCapabilities capabilities, uint64_t generation) {
    // Set before refreshAvailability() below, because announceIfChanged() sends nothing without a
    // session.
    session_ = Session{channel, generation, capabilities.contains(ClientCapabilities::microphoneUplink)};
    receiver_->setChannel(channel);
    // Forgets what was announced last, so the new deck gets a status even when it equals the one
    // sent before.
    lastAnnouncement_.reset();
    auto& fallback = inputFallback();
    // A format this session's deck sent before this ran tells; what an
    // ended session left on the receiver's queue does not.
    const auto telemetry = receiver_->telemetry();
    // A deck counts as active until it says otherwise. With generation 8, telemetry of session 7
    // is ignored and gives true; telemetry of session 8 with deckActive false gives false.
    fallback.deckAvailable = telemetry.session == generation ? telemetry.deckActive.value_or(true) : true;
    if (fallback.deckAvailable) fallback.restorePending = false;
    fallback.observeSystemInput();
    refreshAvailability();
    startHousekeeping();
}

void HostMicrophoneService::sessionDidEnd() {
    // Nothing of the deck's waits for the main thread any more.
    line_->reset();
    // session_ is still set here, so statuses the coordinator sends while finishing can still go
    // out through send().
    coordinator_->finishAll(false);
    // Cleared before observing, because observeSystemInput() leaves an own device in place while a
    // deck is available.
    inputFallback().deckAvailable = false;
    inputFallback().observeSystemInput();
    // Playout stops before the receiver ends the session, so its record carries the session's counts.
    stopPlayout("session ended");
    receiver_->endSession();
    reportedHeldOverflow_ = 0;
    session_.reset();
    lastAnnouncement_.reset();
    housekeepingTimer_.reset();
}

void HostMicrophoneService::systemWillSleep() {
    // Calls restore() directly, since observeSystemInput() would not restore while a deck is
    // available.
    inputFallback().restore();
    // A meeting alone does not pass this test: finishAll() is called only for a dictation, one
    // that is ending, or a key still held down.
    if (!coordinator_->dictation() && !coordinator_->ending() && !coordinator_->heldKey()) return;
    record("dictation ended: system will sleep");
    coordinator_->finishAll(true);
}

void HostMicrophoneService::prepareForTermination() {
    coordinator_->finishAll(false);
    // As at the end of a session, the flag has to be false for the next line to hand the default
    // input back to a real microphone.
    inputFallback().deckAvailable = false;
    inputFallback().observeSystemInput();
    // Stops the playout directly, without the buffer rewind and the statistics record of
    // stopPlayout().
    playout_->stop();
    housekeepingTimer_.reset();
}

void HostMicrophoneService::route(const FrameHeader& header, ByteView payload, uint64_t session) {
    // Called on the channel thread, so it must not touch main-thread state; the receiver does its
    // own locking.
    receiver_->route(header, payload, session);
}

// ---- receiver and coordinator callbacks

void HostMicrophoneService::serveLine() {
    MicControlLine::Batch batch = line_->take();
    // After take(), so the receiver finds room on the line. In the other order holdBack could
    // still see it full and pause again.
    receiver_->resumeIntake();
    for (const auto& item : batch.items) {
        if (item.deckActive) {
            deckActiveChanged(*item.deckActive, item.session);
        } else if (item.control) {
            handleControl(*item.control, item.formatGeneration, item.session);
        }
    }
    // Sessions merged away on the line end as the coordinator ends a superseded request.
    for (const uint32_t id : batch.idleAnswers) {
        MicStatus status;
        status.sessionID = id;
        status.state = availability_.routeDeviceLive ? MicStatusState::ready : MicStatusState::unavailable;
        status.reason = MicStatusReason::ok;
        status.flags = HostMicStatusPolicy::flags(availability_);
        send(status);
    }
    // Looked at after the items, so their controls and activity changes are already applied.
    // Frames of another generation do not start playout.
    if (batch.framesFlowing && session_ && session_->generation == *batch.framesFlowing) ensurePlayout();
}

void HostMicrophoneService::handleControl(const MicControl& control, std::optional<uint32_t> generation,
                                          uint64_t session) {
    // The record crossed from another thread, and the session may have ended or been replaced
    // since it was queued.
    if (!session_ || session_->generation != session) return;
    if (env_.diagnostics) {
        env_.diagnostics->recordRepeatable(
            "microphone",
            "control session=" + std::to_string(control.sessionID) + " action=" + actionName(control.action) +
                " purpose=" + purposeName(control.purpose) + " flags=" + std::to_string(control.flags.rawValue) +
                " hotkey=" + (control.hotkey ? std::to_string(static_cast<unsigned>(*control.hotkey)) : "none") +
                " mode=" + modeName(control.hotkeyMode) + " lastSeq=" + std::to_string(control.lastSeq));
    }
    if (control.action == MicControlAction::start) {
        // A start from a deck that has reported itself inactive is answered with an error and does
        // not reach the coordinator. Stop and cancel are passed on regardless.
        if (!inputFallback().deckAvailable) {
            MicStatus status;
            status.sessionID = control.sessionID;
            status.state = MicStatusState::error;
            status.reason = MicStatusReason::generic;
            status.text = env_.usesChinese ? "Deck 已暂停" : "Deck is inactive";
            send(status);
            return;
        }
        // Done before the coordinator handles the start, so a real default input is remembered
        // before voice input can switch it.
        inputFallback().observeSystemInput();
        const auto feed = env_.devices->deviceID(feedUID);
        // Covers a feed with a new ID and a feed that is gone. With 50 cached and 57 found, the
        // refresh stores 57, provided the virtual microphone is present too, and ensurePlayout()
        // below starts on 57.
        if ((feed && routeDeviceID_ != feed) || (!feed && routeDeviceID_)) {
            record("route device changed under the cached state, re-reading");
            refreshAvailability();
        }
        ensurePlayout();
    }
    coordinator_->handle(control, generation);
    // When a meeting's stop or cancel leaves nothing running, the real microphone is put back at
    // once. restore() is needed here, because the deck is usually still available and observing
    // would do nothing.
    if (control.purpose == MicPurpose::meeting && control.action != MicControlAction::start && coordinatorIdle()) {
        inputFallback().restore();
    }
}

void HostMicrophoneService::deckActiveChanged(bool active, uint64_t session) {
    if (!session_ || session_->generation != session) return;
    auto& fallback = inputFallback();
    if (active) {
        fallback.deckAvailable = true;
        fallback.restorePending = false;
    } else {
        // Voice input is finished before the flag falls and the default input is observed, so the
        // fallback looks at what the coordinator left behind.
        coordinator_->finishAll(true);
        fallback.deckAvailable = false;
    }
    fallback.observeSystemInput();
}

void HostMicrophoneService::activityChanged() {
    // Acts only when voice input becomes busy. Going idle does not stop playout here;
    // housekeeping() does that once the buffer has run empty.
    if (coordinatorIdle()) return;
    if (session_) ensurePlayout();
}

void HostMicrophoneService::devicesChanged() {
    inputFallback().observeSystemInput();
    // An input still switched, with no dictation running, ending or queued, is waiting to be put
    // back. Each device change is a chance to do it.
    if (coordinator_->switchedInput() && !coordinator_->dictation() && !coordinator_->ending() &&
        coordinator_->queue().empty()) {
        coordinator_->restoreDefaultInput();
    }
    // A changed device list deserves a new attempt. Left set, the error would keep routeDeviceLive
    // false and stop housekeeping() from starting playout.
    playoutError_.reset();
    refreshAvailability();
    if (playout_->running()) {
        // refreshAvailability() has just renewed routeDeviceID_. Empty means the route is gone and
        // playout ends; a different ID means playout moves to it.
        if (!routeDeviceID_) {
            stopPlayout("device gone");
        } else if (playout_->deviceID() != routeDeviceID_) {
            playout_->stop();
            ensurePlayout();
        }
    } else if (wantsPlayout()) {
        ensurePlayout();
    }
}

// ---- playout

bool HostMicrophoneService::wantsPlayout() const {
    if (!session_) return false;
    if (!coordinatorIdle()) return true;
    // With the coordinator idle, recent frames alone justify playout. If no frame has arrived yet,
    // the clock is empty and the answer is false.
    const auto frameAt = buffer_->frameClock();
    return frameAt && now() - *frameAt < idleStopAfter;
}

void HostMicrophoneService::ensurePlayout() {
    if (!session_) return;
    if (!routeDeviceID_) {
        if (playout_->running()) stopPlayout("no device");
        return;
    }
    if (playout_->running() && playout_->deviceID() == routeDeviceID_) return;
    const uint32_t device = *routeDeviceID_;
    try {
        playout_->start(device);
        // The old error had made the route count as not live, so availability is computed again to
        // let the deck hear that it works.
        if (playoutError_) {
            playoutError_.reset();
            refreshAvailability();
        }
        record("playout started device=" + std::to_string(device) + " route=Tavelo Microphone");
    } catch (const HostMicPlayout::PlayoutError& error) {
        // Set before the refresh below, which then reports the route as not live. routeDeviceID_
        // survives the failure, so this error is what keeps housekeeping() from trying again at
        // every tick.
        playoutError_ = error.description();
        systemLog("microphone playout failed: " + error.description());
        record("playout failed device=" + std::to_string(device) + " error=" + error.description());
        refreshAvailability();
    }
    // Also reached after a failed start, so availability keeps being refreshed.
    startHousekeeping();
}

void HostMicrophoneService::stopPlayout(const std::string& reason) {
    if (!playout_->running()) return;
    playout_->stop();
    // Rewound after the stop, when playout no longer reads from the buffer, so the next start
    // begins from a consistent position.
    buffer_->withState([](MicJitterBuffer& b) { b.rewindForRestart(); });
    record("playout stopped reason=" + reason + " " + receiver_->statisticsSummary());
}

void HostMicrophoneService::startHousekeeping() {
    // Both sessionDidBegin() and ensurePlayout() call this; a timer already running keeps its
    // rhythm.
    if (housekeepingTimer_) return;
    std::weak_ptr<HostMicrophoneService> weak = weak_from_this();
    housekeepingTimer_ = std::make_unique<RepeatingTimer>(env_.scheduler->mainRunLoop(), TimerMode::defaultMode,
                                                          env_.scheduler->clock(), [weak] {
                                                              if (auto self = weak.lock()) self->housekeeping();
                                                          });
    housekeepingTimer_->start(housekeepingInterval, housekeepingInterval);
}

void HostMicrophoneService::housekeeping() {
    if (playout_->running() && coordinatorIdle()) {
        const auto frameAt = buffer_->frameClock();
        const bool empty = buffer_->withState([](MicJitterBuffer& b) { return b.writeIndex() == b.readIndex(); });
        // Needs both a pause in the frames and an empty buffer. With write index 4800 and read
        // index 3840, 960 are still unplayed and playout goes on.
        if ((!frameAt || now() - *frameAt >= idleStopAfter) && empty) stopPlayout("idle");
    } else if (!playout_->running() && !playoutError_ && routeDeviceID_ && wantsPlayout()) {
        ensurePlayout();
    }
    reportHeldOverflow();
    housekeepingTicks_ += 1;
    // The full refresh asks the file system and the device list, so it runs at every fifth tick
    // only.
    if (housekeepingTicks_ % 5 == 0) refreshAvailability();
}

void HostMicrophoneService::reportHeldOverflow() {
    // Read on the receiver's queue: a jitter buffer it replaced is never compared with the old count.
    const int64_t held = receiver_->heldOverflowSamples();
    // The count is cumulative, so only growth is reported. From 480 reported to 1440 held, n is
    // 960 samples, or 960 * 1000 / 48000 = 20 ms.
    if (held <= reportedHeldOverflow_) return;
    const int64_t n = held - reportedHeldOverflow_;
    reportedHeldOverflow_ = held;
    const long long ms = std::llround(static_cast<double>(n) * 1000.0 / 48'000.0);
    systemLog("microphone playout overflowed under a hold: " + std::to_string(n) + " samples");
    record("held audio overflowed the playout ring: " + std::to_string(n) + " samples (" + std::to_string(ms) +
           " ms) dropped");
    std::optional<uint32_t> sessionID;
    // A dictation goes before a meeting as the addressee. With neither, the loss is logged above
    // and no status is sent.
    if (coordinator_->dictation()) {
        sessionID = coordinator_->dictation()->sessionID;
    } else if (coordinator_->meetingSessionID()) {
        sessionID = coordinator_->meetingSessionID();
    }
    if (!sessionID) return;
    MicStatus status;
    status.sessionID = *sessionID;
    status.state = MicStatusState::error;
    status.reason = MicStatusReason::generic;
    status.flags = HostMicStatusPolicy::flags(availability_);
    status.text = env_.usesChinese ? "电脑没能及时处理 iPad 传来的声音，有一段已经丢失，语音输入已结束，请重新说一次。"
                                   : "The Mac could not keep up with the sound from the iPad and part of it was lost, "
                                     "so voice input was ended. Please say it again.";
    send(status);
}

// ---- availability

bool HostMicrophoneService::driverInstalled() const {
    if (!env_.installer) return false;
    std::error_code ignored;
    // The overload with an error code does not throw: a path that cannot be examined counts as not
    // installed.
    return std::filesystem::is_directory(env_.installer->installedDriverPath(), ignored);
}

void HostMicrophoneService::refreshAvailability() {
    HostMicAvailability a;
    a.driverInstalled = driverInstalled();
    const auto feed = env_.devices->deviceID(feedUID);
    const auto microphone = env_.devices->deviceID(microphoneUID);
    // The feed and the microphone are two ends of one route, so one without the other does not
    // count as live.
    a.virtualMicrophoneLive = feed && microphone;
    a.route = HostMicAvailability::VirtualMicrophone{};
    a.routeDeviceLive = a.virtualMicrophoneLive && !playoutError_;
    if (a.virtualMicrophoneLive) a.loopbackInputUID = microphoneUID;
    // Depends on the devices alone and not on playoutError_, so after a failure ensurePlayout()
    // still knows which device to try.
    routeDeviceID_ = a.virtualMicrophoneLive ? feed : std::nullopt;
    a.typelessInstalled = typeless_->isInstalled();
    a.typelessRunning = typeless_->isRunning();
    a.canPressKeys = env_.permissions && env_.permissions->accessibilityTrusted();
    // Stored whole before the announcement, which reads availability_ and not the local copy.
    availability_ = a;
    announceIfChanged();
    // A key left down can be released only once the program may press keys. Every refresh tries
    // again until the coordinator no longer reports one.
    if (a.canPressKeys && coordinator_->stuckKey()) {
        coordinator_->releaseStuckKey();
        if (!coordinator_->stuckKey()) record("crash recovery: released the hotkey the last run left down");
    }
}

bool HostMicrophoneService::send(const MicStatus& status) {
    if (!session_ || !session_->deckUnderstandsStatus) return false;
    auto channel = session_->channel.lock();
    if (!channel) return false;
    // The result true means the status was handed to the channel, not that the deck received it.
    channel->send(status);
    return true;
}

void HostMicrophoneService::announceIfChanged() {
    // Returns before lastAnnouncement_ is touched, so a status that could not be sent is not
    // remembered as announced.
    if (!session_ || !session_->deckUnderstandsStatus || session_->channel.expired()) return;
    MicStatus status;
    status.flags = HostMicStatusPolicy::flags(availability_);
    if (const auto reason = HostMicStatusPolicy::unavailableReason(availability_, env_.usesChinese)) {
        status.state = MicStatusState::unavailable;
        status.reason = reason->first;
        status.text = reason->second;
    } else {
        status.state = MicStatusState::ready;
        status.reason = MicStatusReason::ok;
    }
    // Compares the whole status, so a change in the flags alone is announced too, while the
    // periodic refreshes stay silent if nothing changed.
    if (lastAnnouncement_ == status) return;
    lastAnnouncement_ = status;
    send(status);
    record(std::string("announce state=") + stateName(status.state) + " reason=" + reasonName(status.reason) +
           " flags=" + std::to_string(status.flags.rawValue));
}

// ---- menus

HostMicrophoneService::Activity HostMicrophoneService::activity() const {
    // The order is the precedence: dictation hides a meeting, and either hides plain receiving.
    if (coordinator_->dictation() || coordinator_->ending() || coordinator_->heldKey()) return Activity::dictation;
    if (coordinator_->meetingSessionID()) return Activity::meeting;
    if (playout_->running()) return Activity::receiving;
    return Activity::idle;
}

MicrophoneMenuState HostMicrophoneService::menuState() {
    refreshAvailability();
    MicrophoneMenuState state;
    state.driverInstalled = availability_.driverInstalled;
    state.virtualMicrophoneLive = availability_.virtualMicrophoneLive;
    // driverInstalled() is false without an installer, so the && also guards the pointer used
    // after it.
    state.driverNeedsUpdate = driverInstalled() && env_.installer->needsUpdate();
    state.installing = isInstallingDriver_;
    return state;
}

MicrophonePanelState HostMicrophoneService::panelState(double at) {
    MicrophonePanelState panel;
    auto& fallback = inputFallback();
    panel.fallbackInputUID = fallback.previousInputUID();
    panel.restorePending = fallback.restorePending;
    // Without a session only the two fallback fields are filled in; the rest keep their defaults.
    if (!session_) return panel;
    const auto telemetry = receiver_->telemetry();
    panel.deckAvailable = fallback.deckAvailable;
    if (const auto& switched = coordinator_->switchedInput()) {
        panel.temporaryInputUID = switched->ours;
        panel.restoreInputUID = switched->previous;
    }
    // Telemetry can still be that of an ended session, whose source name must not appear under the
    // new one.
    if (telemetry.session == session_->generation) panel.sourceName = telemetry.sourceName;
    const bool dictating = coordinator_->dictation() || coordinator_->ending() || coordinator_->heldKey();
    // Tested before the availability reason: a playout error also makes the route not live, and
    // the general text would hide its cause.
    if (playoutError_) {
        panel.transfer = MicrophoneTransferState::failed;
        panel.detail = playoutError_;
    } else if (const auto reason = HostMicStatusPolicy::unavailableReason(availability_, env_.usesChinese)) {
        panel.transfer = MicrophoneTransferState::unavailable;
        panel.detail = reason->second;
    } else if (telemetry.decodingFailed && !coordinatorIdle()) {
        panel.transfer = MicrophoneTransferState::failed;
        panel.detail = env_.usesChinese ? "未能解码麦克风音频" : "Could not decode microphone audio";
    } else if (telemetry.lastDecodedAt && at - *telemetry.lastDecodedAt >= 0 && at - *telemetry.lastDecodedAt < 0.5 &&
               playout_->running()) {
        panel.transfer = dictating ? MicrophoneTransferState::dictation : MicrophoneTransferState::receiving;
        panel.level = telemetry.level(at);
    } else {
        panel.transfer = coordinatorIdle() ? MicrophoneTransferState::idle : MicrophoneTransferState::waiting;
    }
    return panel;
}

bool HostMicrophoneService::selectSystemInput(const std::string& uid) {
    // An own device carries no sound without an active deck, so choosing it then is refused.
    if (host_audio::isOwnDevice(uid) && (!session_ || !inputFallback().deckAvailable)) return false;
    // Observed on both sides of the change: before it, to remember a real input about to be
    // replaced; after it, to record a newly chosen one.
    inputFallback().observeSystemInput();
    const bool selected = coordinator_->selectDefaultInput(uid);
    inputFallback().observeSystemInput();
    return selected;
}

// ---- driver

void HostMicrophoneService::installDriver(std::function<void(std::optional<MicDriverInstallerError>)> completion) {
    runInstaller(true, std::move(completion));
}

void HostMicrophoneService::uninstallDriver(std::function<void(std::optional<MicDriverInstallerError>)> completion) {
    runInstaller(false, std::move(completion));
}

void HostMicrophoneService::runInstaller(bool install,
                                         std::function<void(std::optional<MicDriverInstallerError>)> completion) {
    if (isInstallingDriver_) return;
    if (!env_.installer) {
        if (completion) completion(MicDriverInstallerError::of(MicDriverInstallerError::Kind::bundledDriverMissing));
        return;
    }
    isInstallingDriver_ = true;
    // Read before stopPlayout(), after which it would be false and playout would not resume when
    // the installer is done.
    const bool wasPlaying = playout_->running();
    stopPlayout(install ? "installing driver" : "removing driver");
    record(install ? "driver install requested" : "driver removal requested");
    std::weak_ptr<HostMicrophoneService> weak = weak_from_this();
    auto done = [weak, install, wasPlaying, completion = std::move(completion)](
                    std::optional<MicDriverInstallerError> error) {
        auto self = weak.lock();
        if (!self) return;
        self->isInstallingDriver_ = false;
        self->record(std::string("driver ") + (install ? "install" : "removal") + " " +
                     (error ? "failed: " + error->description(false) : std::string("succeeded")));
        // An error from the earlier driver must not mark the route as failed after the change.
        self->playoutError_.reset();
        self->refreshAvailability();
        // Devices may appear or vanish some time after the installer reports back, so the state is
        // read again at 0.5, 1.5 and 4 seconds. Playout resumes if it ran before or voice input is
        // busy.
        for (const double delay : {0.5, 1.5, 4.0}) {
            self->main_->asyncAfter(delay, [weak, wasPlaying] {
                auto again = weak.lock();
                if (!again) return;
                again->refreshAvailability();
                if (wasPlaying || !again->coordinatorIdle()) again->ensurePlayout();
            });
        }
        // Runs last, so the caller finds the installing flag cleared and the availability renewed.
        // The error is moved only here, after its text has been recorded.
        if (completion) completion(std::move(error));
    };
    if (install) {
        env_.installer->install(std::move(done));
    } else {
        env_.installer->uninstall(std::move(done));
    }
}

}  // namespace tavelo
