/*
 * Decides from the session, the deck's request and the default output whether system sound should
 * be captured, and drives the capturer and pipeline to match. Session, control and device events
 * change the state and end in reconcile(), which starts or stops the capture and then refreshes
 * the status and the notice. Samples go from the capturer's callback into an AudioPipeline built
 * on the session's channel. Each start and stop advances captureGeneration_, so that a result from
 * an earlier attempt can be told apart and ignored.
 */
#include "host/audio/HostAudioStreamer.h"

#include "core/wire/HostNoticeMessages.h"
#include "host/audio/HostAudioDevices.h"

namespace tavelo {

std::shared_ptr<HostAudioStreamer> HostAudioStreamer::create(Options options) {
    auto streamer = std::shared_ptr<HostAudioStreamer>(new HostAudioStreamer(std::move(options)));
    if (streamer->options_.monitoredDevices) {
        // The monitor is added after construction because its handler needs a weak pointer, which
        // exists only once a shared_ptr owns the streamer.
        std::weak_ptr<HostAudioStreamer> weak = streamer;
        streamer->deviceMonitor_ = std::make_unique<HostAudioDeviceMonitor>(
            *streamer->options_.monitoredDevices, streamer->options_.mainQueue,
            HostAudioDeviceMonitor::Watch{.defaultOutput = true, .defaultInput = false}, [weak] {
                if (auto self = weak.lock()) self->devicesChanged();
            });
    }
    return streamer;
}

HostAudioStreamer::HostAudioStreamer(Options options) : options_(std::move(options)) {
    // Made once here, so successive pipelines share one counter even when the caller gives none.
    if (!options_.generations) options_.generations = std::make_shared<AudioGenerationCounter>();
}

HostAudioStreamer::~HostAudioStreamer() {
    deviceMonitor_.reset();
    if (retryWorkItem_) retryWorkItem_->cancel();
    if (options_.capturer) options_.capturer->stop();
}

// The capture starts and stops with the deck's audio control, which it may
// send at will: each kind of line is counted past a short burst.
void HostAudioStreamer::diagnostic(const std::string& line) const {
    if (options_.diagnosticLog) options_.diagnosticLog->recordRepeatable("audio", line);
}

std::shared_ptr<MessageChannel> HostAudioStreamer::sessionChannel() const {
    // Null without a session and also once the channel itself is gone, as the session holds it
    // weakly.
    return session_ ? session_->channel.lock() : nullptr;
}

bool HostAudioStreamer::speakerSelected() const {
    const auto uid = options_.defaultOutputUID ? options_.defaultOutputUID() : std::nullopt;
    return uid && *uid == host_audio::speakerUID;
}

bool HostAudioStreamer::desired() const {
    return speakerSelected() && session_ && sessionChannel() && session_->deckCanPlay && deckRequested_;
}

void HostAudioStreamer::sessionDidBegin(const std::shared_ptr<MessageChannel>& channel,
                                        ClientCapabilities capabilities, bool isRelay) {
    // The running pipeline is bound to the old channel, so it goes before session_ is replaced.
    stopCapture("session replaced");
    session_ = Session{channel, capabilities.contains(ClientCapabilities::audioPlayback),
                       capabilities.contains(ClientCapabilities::hostNotices), isRelay};
    // The new deck has to ask for itself, so the reconcile() below starts no capture and only
    // settles the status.
    deckRequested_ = false;
    volume_ = 100;
    consecutiveFailures_ = 0;
    lastFailed_ = false;
    noticeShown_ = false;
    reconcile();
}

void HostAudioStreamer::sessionDidEnd() {
    // Without a session desired() is false, so reconcile() stops a running capture or a pending
    // retry. The notice is merely forgotten, as there is no channel left to withdraw it on.
    session_.reset();
    deckRequested_ = false;
    noticeShown_ = false;
    reconcile();
}

void HostAudioStreamer::handleStreamControl(const AudioStreamControl& control,
                                            const std::shared_ptr<MessageChannel>& channel) {
    std::weak_ptr<HostAudioStreamer> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = channel;
    options_.mainQueue->async([weak, weakChannel, control] {
        if (auto self = weak.lock()) self->handle(control, weakChannel.lock());
    });
}

void HostAudioStreamer::applyVolume(AudioPipeline& pipeline) const {
    pipeline.setGain(AudioPipeline::gainForVolume(volume_));
    pipeline.setMuted(volume_ == 0);
}

void HostAudioStreamer::handle(const AudioStreamControl& control, const std::shared_ptr<MessageChannel>& from) {
    const auto channel = sessionChannel();
    // A control queued before a change of session carries the old channel and is dropped here; one
    // whose channel has gone arrives as null.
    if (!channel || !from || from != channel) return;
    const bool wasRequested = deckRequested_;
    deckRequested_ = control.enabled;
    volume_ = control.volume;
    if (pipeline_) applyVolume(*pipeline_);
    if (control.enabled) {
        // An enable while already enabled only has the format sent again. Just the step from off
        // to on clears the failures, so repeated enables do not buy new attempts after the last
        // one failed.
        if (wasRequested) {
            if (pipeline_) pipeline_->resendFormat();
        } else {
            consecutiveFailures_ = 0;
            lastFailed_ = false;
        }
    }
    if (options_.diagnosticLog) {
        options_.diagnosticLog->recordRepeatable("audio", std::string("deck control enabled=") +
                                                              (control.enabled ? "true" : "false") +
                                                              " volume=" + std::to_string(volume_));
    }
    reconcile();
}

void HostAudioStreamer::devicesChanged() {
    // Stopping first leaves no pipeline, so reconcile() builds a new capture if one is still
    // wanted. Clearing the count also gives a capture that had used up its attempts three new
    // ones.
    stopCapture("system audio output or devices changed");
    consecutiveFailures_ = 0;
    lastFailed_ = false;
    reconcile();
}

void HostAudioStreamer::reconcile() {
    const bool wanted = desired();
    if (!wanted && (pipeline_ || retryWorkItem_)) stopCapture("speaker not selected or Deck not listening");
    // A pending retry blocks an early start, and a full failure count blocks any start until
    // something clears it.
    if (wanted && !pipeline_ && !retryWorkItem_ && consecutiveFailures_ < maximumAttempts) startCapture();
    refreshStatus();
    updateUnavailableNotice();
}

void HostAudioStreamer::startCapture() {
    const auto channel = sessionChannel();
    if (!channel) return;
    const uint64_t generation = ++captureGeneration_;
    // A relayed session gets the lower rate. The status shows it divided by 1'000, so 64'000 reads
    // as 64 kbps.
    const int bitrate = session_->isRelay ? 64'000 : 96'000;
    auto pipeline = std::make_shared<AudioPipeline>(channel, options_.generations, bitrate, options_.encoderFactory,
                                                    options_.diagnosticLog);
    applyVolume(*pipeline);
    std::weak_ptr<HostAudioStreamer> weak = weak_from_this();
    // The failure moves to the main queue with its generation, so one from a pipeline since
    // replaced is dropped. The streamer is held weakly because it owns the pipeline that stores
    // this callback; a strong pointer would keep both alive.
    pipeline->setOnCodecFailure([weak, generation, main = options_.mainQueue](const std::string& reason) {
        main->async([weak, generation, reason] {
            if (auto self = weak.lock()) self->captureFailed(generation, reason);
        });
    });
    // Must be set before the result is handled: captureStarted() and captureFailed() both return
    // at once when there is no pipeline.
    pipeline_ = pipeline;
    diagnostic("capture starting generation=" + std::to_string(generation) + " bitrate=" + std::to_string(bitrate) +
               " relay=" + (session_->isRelay ? "true" : "false"));
    // The callback shares ownership of the pipeline, so samples arriving after pipeline_ is reset
    // still find a live object.
    const auto failure = options_.capturer->start([pipeline](std::span<const float> samples, uint64_t captureMicros) {
        pipeline->processPCM(samples, 48'000, 2, captureMicros);
    });
    if (failure) {
        captureFailed(generation, *failure);
    } else {
        captureStarted(generation);
    }
}

void HostAudioStreamer::stopCapture(const std::string& reason) {
    // Advanced before anything else, so a codec failure already queued for this capture no longer
    // matches.
    ++captureGeneration_;
    if (retryWorkItem_) retryWorkItem_->cancel();
    // Cancelling is not enough: reconcile() takes any non-null item as a retry still due and would
    // not start.
    retryWorkItem_.reset();
    if (pipeline_) diagnostic("capture stopping reason=" + reason + " " + pipeline_->statisticsSummary());
    options_.capturer->stop();
    pipeline_.reset();
}

void HostAudioStreamer::captureStarted(uint64_t generation) {
    if (generation != captureGeneration_ || !pipeline_) return;
    consecutiveFailures_ = 0;
    lastFailed_ = false;
    if (options_.systemLog) options_.systemLog("system audio capture running");
    diagnostic("capture running generation=" + std::to_string(generation));
    // The default output is asked for again, as it may have changed while the capturer was
    // starting; reconcile() then stops the capture.
    if (desired()) {
        refreshStatus();
        updateUnavailableNotice();
    } else {
        reconcile();
    }
}

void HostAudioStreamer::captureFailed(uint64_t generation, const std::string& reason) {
    // The generation rejects older attempts. The pipeline check rejects a second failure of the
    // same attempt, so each attempt counts once.
    if (generation != captureGeneration_ || !pipeline_) return;
    ++consecutiveFailures_;
    lastFailed_ = true;
    if (options_.systemLog) options_.systemLog("system audio capture failed: " + reason);
    diagnostic("capture failed generation=" + std::to_string(generation) +
               " attempt=" + std::to_string(consecutiveFailures_) + " reason=" + reason);
    options_.capturer->stop();
    pipeline_.reset();
    // With three attempts allowed, the first and second failure in a row schedule a retry; the
    // third schedules none and the failure stands.
    if (desired() && consecutiveFailures_ < maximumAttempts) {
        std::weak_ptr<HostAudioStreamer> weak = weak_from_this();
        retryWorkItem_ = options_.mainQueue->asyncAfter(retryDelay, [weak] {
            if (auto self = weak.lock()) {
                // Cleared before reconcile(), which would otherwise see a retry still pending and
                // start nothing.
                self->retryWorkItem_.reset();
                self->reconcile();
            }
        });
    }
    refreshStatus();
    updateUnavailableNotice();
}

void HostAudioStreamer::refreshStatus() {
    using Kind = Status::Kind;
    // The first unmet condition names the status, so the order matters. Without a pipeline
    // lastFailed_ decides between failed and starting, so the wait before a retry shows as failed.
    if (!session_) {
        status_ = {Kind::idle};
    } else if (!session_->deckCanPlay) {
        status_ = {Kind::unsupportedByDeck};
    } else if (!deckRequested_) {
        status_ = {Kind::waitingForDeck};
    } else if (!speakerSelected()) {
        status_ = {Kind::waitingForOutput};
    } else if (!pipeline_) {
        status_ = {lastFailed_ ? Kind::failed : Kind::starting};
    } else if (volume_ == 0) {
        status_ = {Kind::muted};
    } else {
        status_ = Status::streaming(pipeline_->bitrateBitsPerSecond() / 1'000);
    }
}

void HostAudioStreamer::updateUnavailableNotice() {
    const auto channel = sessionChannel();
    if (!session_ || !session_->deckShowsNotices || !channel) return;
    // Holds only once the attempts are used up, not while a retry is due. Each call in this state
    // sends the notice again under the same ID.
    if (deckRequested_ && speakerSelected() && lastFailed_ && consecutiveFailures_ >= maximumAttempts) {
        HostNotice notice;
        notice.severity = HostNoticeSeverity::warning;
        notice.code = HostNoticeCode::audioUnavailable;
        notice.text = unavailableText;
        notice.action = HostNoticeAction::none;
        notice.noticeID = HostNotice::audioNoticeID;
        channel->send(notice, false);
        noticeShown_ = true;
    } else if (noticeShown_) {
        // The withdrawal repeats the code and ID at info severity and sets no text.
        HostNotice withdrawal;
        withdrawal.severity = HostNoticeSeverity::info;
        withdrawal.code = HostNoticeCode::audioUnavailable;
        withdrawal.noticeID = HostNotice::audioNoticeID;
        channel->send(withdrawal, false);
        noticeShown_ = false;
    }
}

}  // namespace tavelo
