/*
 * Runs voice input as a small state machine driven by controls and timed wakes. A control enters
 * through handle, which changes the meeting, the dictation, its ending or the queue and then calls
 * advance. That repeats step while something is due, sets the playback buffer to match the new
 * state and schedules one wake for the earliest deadline, which enters advance again. A dictation
 * turns into an ending when it stops, so at most one of the two is set between calls. Key presses
 * and input switches are saved as a recovery record, which recoverAfterCrash reads back.
 */
#include "host/audio/HostVoiceInputCoordinator.h"

#include <algorithm>
#include <cmath>

#include "host/audio/HostAudioDevices.h"
#include "host/audio/HostMicStatusPolicy.h"

namespace tavelo {

namespace {

bool isSupportedHotkey(KeyID key) {
    const auto& keys = MicControl::supportedHotkeys;
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The later of two frame boundaries: by sequence within a generation, else by generation.
MicJitterBuffer::Boundary later(MicJitterBuffer::Boundary a, MicJitterBuffer::Boundary b) {
    // The order comes from MicDictationPlan::seq, not from a plain comparison. Sequence numbers of
    // different generations are not compared with each other; the generation alone decides then.
    if (a.generation == b.generation) return MicDictationPlan::seq(a.seq, b.seq) ? a : b;
    return MicDictationPlan::seq(a.generation, b.generation) ? a : b;
}

}  // namespace

std::string HostVoiceInputCoordinator::keyName(KeyID key) {
    switch (key) {
        case KeyID::optionRight: return "optionRight";
        case KeyID::optionLeft: return "optionLeft";
        case KeyID::commandRight: return "commandRight";
        case KeyID::commandLeft: return "commandLeft";
        case KeyID::controlRight: return "controlRight";
        case KeyID::controlLeft: return "controlLeft";
        case KeyID::shiftRight: return "shiftRight";
        case KeyID::shiftLeft: return "shiftLeft";
        default: return "key" + std::to_string(static_cast<unsigned>(key));
    }
}

std::shared_ptr<HostVoiceInputCoordinator> HostVoiceInputCoordinator::create(Collaborators collaborators) {
    // The constructor is private, so make_shared cannot reach it. The object must be owned by a
    // shared_ptr because scheduleWake relies on weak_from_this.
    return std::shared_ptr<HostVoiceInputCoordinator>(new HostVoiceInputCoordinator(std::move(collaborators)));
}

HostVoiceInputCoordinator::HostVoiceInputCoordinator(Collaborators collaborators) : c_(std::move(collaborators)) {}

// ---- statuses

MicStatus HostVoiceInputCoordinator::status(uint32_t sessionID, MicStatusState state, MicStatusReason reason,
                                            std::string text) const {
    MicStatus s;
    s.sessionID = sessionID;
    s.state = state;
    s.reason = reason;
    s.flags = HostMicStatusPolicy::flags(c_.availability());
    s.text = std::move(text);
    return s;
}

void HostVoiceInputCoordinator::send(const MicStatus& s) {
    if (sendStatus) sendStatus(s);
}

// Closes a request without an error: even when the route device is down the reason stays ok and
// the text empty. sendUnavailable is the variant that explains why.
void HostVoiceInputCoordinator::sendIdle(uint32_t sessionID) {
    const bool live = c_.availability().routeDeviceLive;
    send(status(sessionID, live ? MicStatusState::ready : MicStatusState::unavailable, MicStatusReason::ok, ""));
}

void HostVoiceInputCoordinator::sendUnavailable(uint32_t sessionID, const HostMicAvailability& a) {
    if (auto reason = HostMicStatusPolicy::unavailableReason(a, c_.usesChinese)) {
        send(status(sessionID, MicStatusState::unavailable, reason->first, reason->second));
    } else {
        send(status(sessionID, MicStatusState::unavailable, MicStatusReason::generic,
                    text("The microphone is not available on the Mac.", "电脑上的麦克风不可用。")));
    }
}

void HostVoiceInputCoordinator::diagnostic(const std::string& line) {
    if (onDiagnostic) onDiagnostic(line);
}

// ---- controls

void HostVoiceInputCoordinator::handle(const MicControl& control, std::optional<uint32_t> generation) {
    const double t = c_.now();
    const uint32_t gen = generation.value_or(0);
    if (control.action == MicControlAction::start) {
        if (control.purpose == MicPurpose::meeting) {
            startMeeting(control);
        } else {
            requestDictation(control, t);
        }
        // Uses the same t as the request, so a press that needs no delay (pressAt equal to t)
        // happens within this call and not at a later wake.
        advance(t);
        return;
    }
    const bool cancel = control.action == MicControlAction::cancel;
    if (meetingSessionID_ == control.sessionID) {
        meetingSessionID_.reset();
        sendIdle(control.sessionID);
    }
    // A dictation is ended in one of three ways: a cancel ends it at once, a stop after the press
    // lets the audio up to lastSeq play first, and a stop before the press is recorded until the
    // press has happened. The false passed to endAtOnce leaves the idle status to step.
    if (dictation_ && dictation_->sessionID == control.sessionID) {
        if (cancel) {
            endAtOnce(t, false);
        } else if (dictation_->stop) {
            // A stop is already recorded.
        } else if (!dictation_->pressAt) {
            ending_ = Ending{MicDictationPlan(gen, control.lastSeq, t, switchedInput_.has_value()), dictation_->sessionID,
                             dictation_->gesture, false};
            dictation_.reset();
        } else if (control.lastSeq != 0) {
            // The key is not down yet, so there is nothing to release. The stop waits here until
            // step has pressed the key and let playback go, so that the held audio can still be
            // played.
            dictation_->stop = Stop{gen, control.lastSeq};
        } else {
            // A stop with lastSeq 0 ahead of the press names no audio to wait for, so the
            // dictation ends without its key being pressed.
            endAtOnce(t, false);
        }
    } else {
        const auto it = std::find_if(queue_.begin(), queue_.end(),
                                     [&](const Queued& q) { return q.control.sessionID == control.sessionID; });
        // A cancel applies to any queued request, a stop only to one that has none yet, so a
        // repeated stop cannot change the recorded end.
        if (it != queue_.end() && !(!cancel && it->stop)) {
            if (cancel || control.lastSeq == 0) {
                queue_.erase(it);
                sendIdle(control.sessionID);
            } else {
                // The request keeps its place: its audio is still to be played when its turn
                // comes, and begin then hands this stop to the new dictation.
                it->stop = Stop{gen, control.lastSeq};
            }
        }
    }
    advance(t);
}

void HostVoiceInputCoordinator::startMeeting(const MicControl& control) {
    if (meetingSessionID_ && *meetingSessionID_ != control.sessionID) sendIdle(*meetingSessionID_);
    // Set before availability is checked, so the meeting counts as running, and catch-up is on,
    // even if the device is not live and the answer is unavailable.
    meetingSessionID_ = control.sessionID;
    const auto a = c_.availability();
    if (a.routeDeviceLive) {
        send(status(control.sessionID, MicStatusState::active, MicStatusReason::ok, ""));
    } else {
        sendUnavailable(control.sessionID, a);
    }
}

void HostVoiceInputCoordinator::requestDictation(const MicControl& control, double t) {
    // A repeated start for a running or queued session is dropped without a new status or a second
    // press.
    if (dictation_ && dictation_->sessionID == control.sessionID) return;
    for (const auto& q : queue_) {
        if (q.control.sessionID == control.sessionID) return;
    }
    // A new request takes over from one that is still open, while a dictation already stopped is
    // left to play out its audio. The same holds for the queue, so only its last entry can be
    // without a stop.
    if (dictation_ && !dictation_->stop) endAtOnce(t, false);
    if (!queue_.empty() && !queue_.back().stop) {
        const uint32_t superseded = queue_.back().control.sessionID;
        queue_.pop_back();
        sendIdle(superseded);
    }
    std::optional<MicJitterBuffer::Boundary> holdAfter;
    // Read when the request arrives, not when it begins: during a meeting the audio up to this
    // boundary goes on playing while later frames are held. Without a meeting the hold starts at
    // once.
    if (meetingSessionID_) holdAfter = c_.playback->withState([](MicJitterBuffer& b) { return b.leadInBoundary(); });
    // An ending whose key is already released does not block: the request begins now and takes
    // over whatever is left of that ending.
    if (dictation_ || !queue_.empty() || (ending_ && !ending_->plan.releasedAt())) {
        // Checked before the push, so the queue stays within its limit: with 8 waiting, a ninth
        // request removes the first and the size is 8 again.
        if (queue_.size() >= queueLimit) {
            const uint32_t oldest = queue_.front().control.sessionID;
            queue_.erase(queue_.begin());
            sendIdle(oldest);
        }
        queue_.push_back(Queued{control, holdAfter, std::nullopt});
    } else {
        begin(control, holdAfter, std::nullopt, t, false);
    }
}

bool HostVoiceInputCoordinator::begin(const MicControl& control, std::optional<MicJitterBuffer::Boundary> holdAfter,
                                      std::optional<Stop> stop, double t, bool afterRelease) {
    // Dropping the ending also drops its pending input restore. switchedInput_ survives, and each
    // path below either keeps the virtual input for this dictation or calls restoreDefaultInput.
    // Callers must have released the old key by now. On false no dictation was set, and the
    // refusal has been sent.
    ending_.reset();
    const auto a = c_.availability();
    if (!a.routeDeviceLive) {
        restoreDefaultInput();
        sendUnavailable(control.sessionID, a);
        return false;
    }
    std::optional<Gesture> gesture;
    if (const auto key = control.effectiveHotkey()) {
        if (!a.canPressKeys) {
            restoreDefaultInput();
            send(status(control.sessionID, MicStatusState::error, MicStatusReason::generic,
                        text("Tavelo Host on the Mac has no Accessibility permission, so it cannot press the "
                             "voice-input key. On the Mac, open System Settings ▸ Privacy & Security ▸ "
                             "Accessibility and enable Tavelo Host.",
                             "电脑上的 Tavelo Host 缺少“辅助功能”权限，无法按下语音输入快捷键。请在 Mac "
                             "上打开“系统设置 ▸ 隐私与安全性 ▸ 辅助功能”，勾选 Tavelo Host。")));
            return false;
        }
        gesture = Gesture{*key, control.hotkeyMode};
    }
    // A press that follows the release of the previous dictation's key waits pressDelay, so the
    // two do not run together.
    double pressAt = afterRelease ? t + MicDictationPlan::pressDelay : t;
    if (control.flags.contains(MicControlFlags::switchDefaultInput) && a.loopbackInputUID) {
        const std::string& loopback = *a.loopbackInputUID;
        if (c_.inputs->defaultInputUID() != loopback) {
            // Settles an older switch first. If the default is no longer the device we chose, this
            // merely forgets the record, so the input found now becomes the one to return to.
            restoreDefaultInput();
            const auto current = c_.inputs->defaultInputUID();
            if (current != loopback) {
                // A record that is still there means the restore found nothing to go back to. Its
                // previous input is carried over, since the current one is a device we switched to
                // ourselves.
                const auto previous = switchedInput_ ? switchedInput_->previous : current;
                // The switch is recorded only once it has succeeded. If it fails, the dictation
                // goes on with the input as it is and without the extra delay.
                if (c_.inputs->deviceID(loopback) && c_.inputs->setDefaultInput(loopback)) {
                    switchedInput_ = SwitchedInput{previous, loopback};
                    saveRecovery();
                    pressAt = t + MicDictationPlan::pressDelay;
                }
            }
        }
    } else {
        restoreDefaultInput();
    }
    dictation_ = Dictation{control.sessionID, gesture, t, pressAt, stop};
    startHoldAfter_ = holdAfter;
    // Done here because applyPlayback runs only at the end of advance. Updating the flag too keeps
    // applyPlayback from setting it a second time.
    if (trimsBacklog_) {
        trimsBacklog_ = false;
        c_.playback->withState([](MicJitterBuffer& b) { b.setTrimsBacklog(false); });
    }
    if (a.typelessInstalled && !a.typelessRunning) {
        send(status(control.sessionID, MicStatusState::active, MicStatusReason::typelessNotRunning,
                    text("Typeless is not running on the Mac. Open Typeless there, then try again.",
                         "电脑上的 Typeless 没有运行，请先在 Mac 上打开 Typeless 再试。")));
    } else {
        send(status(control.sessionID, MicStatusState::active, MicStatusReason::ok, ""));
    }
    return true;
}

void HostVoiceInputCoordinator::beginQueued(double t, bool afterRelease) {
    // A request that begin refuses leaves dictation_ empty, so the loop moves on to the next one
    // until one begins or the queue is empty.
    while (!dictation_ && !queue_.empty()) {
        Queued next = queue_.front();
        queue_.erase(queue_.begin());
        begin(next.control, next.holdAfter, next.stop, t, afterRelease);
    }
}

void HostVoiceInputCoordinator::endAtOnce(double t, bool reported) {
    if (!dictation_) return;
    const Dictation& d = *dictation_;
    // While pressAt is set the key has not been pressed, so the gesture is left out: for a toggle
    // key the closing tap would otherwise start the tool. d refers into dictation_, so the reset
    // must come last. Pass reported as true when the caller sends the final status itself.
    ending_ = Ending{MicDictationPlan::immediate(t, switchedInput_.has_value()), d.sessionID,
                     d.pressAt ? std::nullopt : d.gesture, reported};
    dictation_.reset();
}

// ---- the timeline

void HostVoiceInputCoordinator::advance(double t) {
    // One pass can make the next one due, such as an ending that begins a queued request whose
    // press is due now. Eight passes bound the loop; a deadline still overdue after that gets a
    // wake at t.
    for (int i = 0; i < 8 && step(t); ++i) {
    }
    applyPlayback();
    scheduleWake(t);
    if (onActivityChange) onActivityChange();
}

// Does not save the recovery record. Each caller saves after it, so that a released key does not
// stay on record as held.
void HostVoiceInputCoordinator::releaseHeldKey() {
    if (!heldKey_) return;
    c_.keyboard->release(*heldKey_);
    heldKey_.reset();
}

bool HostVoiceInputCoordinator::step(double t) {
    bool progress = false;
    if (tapUpAt_ && *tapUpAt_ <= t) {
        tapUpAt_.reset();
        if (heldKey_) {
            releaseHeldKey();
            saveRecovery();
        }
        progress = true;
    }
    if (dictation_ && dictation_->pressAt && *dictation_->pressAt <= t) {
        if (dictation_->gesture && tapUpAt_) {
            // The previous tap still has its key down, so the press moves to at least tapLength
            // after that key-up. With the key-up due at 5.06 the press comes no earlier than 5.12.
            // That is in the future, so this counts as no progress.
            dictation_->pressAt = std::max(*dictation_->pressAt, *tapUpAt_ + tapLength);
        } else {
            dictation_->pressAt.reset();
            if (const auto gesture = dictation_->gesture) {
                if (stuckKey_) releaseStuckKey();
                if (heldKey_) {
                    tapUpAt_.reset();
                    releaseHeldKey();
                    saveRecovery();
                }
                // Recorded as held right after the press, so that the next run can release it
                // after a crash. A toggle key goes up after tapLength; a hold key stays down until
                // finishGesture. Pressed at 10.00, a toggle key goes up at 10.06 and playback is
                // let go at 10.12.
                c_.keyboard->press(gesture->key);
                heldKey_ = gesture->key;
                saveRecovery();
                if (gesture->mode == MicHotkeyMode::toggle) tapUpAt_ = t + tapLength;
            }
            unholdAt_ = t + unholdDelay;
            progress = true;
        }
    }
    if (unholdAt_ && *unholdAt_ <= t) {
        unholdAt_.reset();
        startHoldAfter_.reset();
        progress = true;
    }
    if (dictation_) {
        // An early stop takes effect only after the press and the end of the start hold. Before
        // that the audio it refers to is still held back.
        if (dictation_->stop && !dictation_->pressAt && !unholdAt_) {
            const Stop stop = *dictation_->stop;
            ending_ = Ending{MicDictationPlan(stop.generation, stop.lastSeq, t, switchedInput_.has_value()),
                             dictation_->sessionID, dictation_->gesture, false};
            dictation_.reset();
            progress = true;
        } else {
            const double started = dictation_->startedAt;
            // The last frame may date from before this dictation, so silence counts from the later
            // of the two. With a start at 100 and the last frame at 95, it counts from 100 and
            // does not time out at once.
            const double last = std::max(started, c_.playback->frameClock().value_or(started));
            // Copied because endAtOnce clears dictation_ before the status is sent.
            const uint32_t id = dictation_->sessionID;
            if (MicDictationPlan::hasTimedOut(last, t)) {
                endAtOnce(t, true);
                send(status(id, MicStatusState::error, MicStatusReason::generic,
                            text("No sound arrived from the iPad for 3 seconds, so voice input on the Mac was ended.",
                                 "超过 3 秒没有收到 iPad 的声音，电脑上的语音输入已结束。")));
                progress = true;
            } else if (t - started >= dictationLimit) {
                endAtOnce(t, true);
                send(status(id, MicStatusState::error, MicStatusReason::generic,
                            text("Voice input on the Mac ran for 10 minutes and was ended.",
                                 "电脑上的语音输入已持续 10 分钟，已自动结束。")));
                progress = true;
            }
        }
    }
    if (ending_) {
        if (!ending_->plan.releasedAt()) {
            struct Reading {
                std::optional<MicJitterBuffer::Passed> passed;
                int64_t buffered = 0;
            };
            const auto reading = c_.playback->withState([](MicJitterBuffer& b) {
                return Reading{b.lastPassed(), b.bufferedSamples()};
            });
            if (reading.passed) ending_->plan.notePlayed(reading.passed->generation, reading.passed->seq, reading.passed->at);
            const auto frameAt = c_.playback->frameClock();
            // Counts as drained when the buffer is empty and both the last frame and the stop are
            // at least drainQuiet old. With a stop at 20.00 and a last frame at 20.10, that is
            // 20.35 at the earliest. It lets the plan learn that playback has run dry even if
            // lastSeq was not seen.
            if (!ending_->plan.drainedAt() && reading.buffered == 0 && (!frameAt || t - *frameAt >= drainQuiet) &&
                t - ending_->plan.stoppedAt() >= drainQuiet && std::isfinite(t)) {
                ending_->plan.noteDrained(t);
            }
        }
        // Tests ending_ each time because beginQueued can clear it, even when the queued request
        // is then refused.
        while (ending_) {
            const auto action = ending_->plan.nextAction(t);
            if (!action) break;
            progress = true;
            if (*action == MicDictationPlan::Action::restoreDefaultInput) {
                restoreDefaultInput();
                continue;
            }
            const auto gesture = ending_->gesture;
            if (gesture) finishGesture(*gesture, t, false);
            // The old hold must be cleared before beginQueued, which sets a new startHoldAfter_
            // for the next dictation. The idle status also goes out first, so the old session
            // closes before the next one is answered.
            unholdAt_.reset();
            startHoldAfter_.reset();
            if (!ending_->reported) {
                ending_->reported = true;
                sendIdle(ending_->sessionID);
            }
            beginQueued(t, gesture.has_value());  // a begin replaces the ending
        }
        if (ending_ && ending_->plan.isFinished()) ending_.reset();
    }
    return progress;
}

void HostVoiceInputCoordinator::finishGesture(const Gesture& gesture, double t, bool immediately) {
    // The opening tap may still have its key down. It must go up first, or the closing press of a
    // toggle key would not be a separate one.
    if (tapUpAt_) {
        tapUpAt_.reset();
        releaseHeldKey();
        saveRecovery();
    }
    if (gesture.mode == MicHotkeyMode::hold) {
        // Posts the key-up directly, not through releaseHeldKey, so it goes out even when heldKey_
        // is already empty.
        c_.keyboard->release(gesture.key);
        heldKey_.reset();
        saveRecovery();
        return;
    }
    if (stuckKey_) releaseStuckKey();
    releaseHeldKey();
    c_.keyboard->press(gesture.key);
    heldKey_ = gesture.key;
    saveRecovery();
    // finishAll cancels the scheduler, so no later step could lift the key; press and release are
    // therefore posted back to back.
    if (immediately) {
        releaseHeldKey();
        saveRecovery();
    } else {
        tapUpAt_ = t + tapLength;
    }
}

void HostVoiceInputCoordinator::applyPlayback() {
    const bool wantsTrim = !dictation_ && !ending_;
    bool wantsCatchUp = catchesUp_;
    if (meetingSessionID_) {
        // A meeting turns catch-up on. After the meeting it stays on until no dictation, ending,
        // queued request or held key is left, so it does not change in the middle of one.
        wantsCatchUp = true;
    } else if (catchesUp_ && !dictation_ && !ending_ && !heldKey_ && queue_.empty()) {
        wantsCatchUp = false;
    }
    MicPlaybackHold hold = MicPlaybackHold::release();
    // The start hold covers the wait for the press and the unholdDelay after it, and has priority
    // over the hold of an ending.
    if ((dictation_ && dictation_->pressAt) || unholdAt_) {
        hold = startHoldAfter_ ? MicPlaybackHold::after(startHoldAfter_->generation, startHoldAfter_->seq)
                               : MicPlaybackHold::immediate();
    } else if (ending_ && !ending_->plan.releasedAt()) {
        const MicJitterBuffer::Boundary b{ending_->plan.generation(), ending_->plan.lastSeq()};
        if (!meetingSessionID_) {
            // Frames after the dictation's last one must not play while its key is still active,
            // so playback stops at that boundary until the key is released.
            hold = MicPlaybackHold::after(b.generation, b.seq);
        } else if (queue_.empty()) {
            hold = MicPlaybackHold::afterYielding(b.generation, b.seq);
        } else if (!queue_.front().holdAfter) {
            hold = MicPlaybackHold::after(b.generation, b.seq);
        } else {
            // During a meeting, the audio between the two dictations may still play, up to where
            // the next one starts. If the ending stops at 120 and the queued boundary is 150 in
            // the same generation, the hold comes after 150.
            const auto l = later(b, *queue_.front().holdAfter);
            hold = MicPlaybackHold::after(l.generation, l.seq);
        }
    }
    const bool trimChanged = wantsTrim != trimsBacklog_;
    const bool catchUpChanged = wantsCatchUp != catchesUp_;
    trimsBacklog_ = wantsTrim;
    catchesUp_ = wantsCatchUp;
    if (trimChanged || catchUpChanged) {
        c_.playback->withState([&](MicJitterBuffer& b) {
            if (trimChanged) b.setTrimsBacklog(wantsTrim);
            if (catchUpChanged) b.setCatchesUp(wantsCatchUp);
        });
    }
    c_.playback->setHold(hold);
}

void HostVoiceInputCoordinator::scheduleWake(double t) {
    std::optional<double> earliest;
    const auto consider = [&](std::optional<double> d) {
        if (d && std::isfinite(*d) && (!earliest || *d < *earliest)) earliest = d;
    };
    consider(tapUpAt_);
    if (dictation_) {
        consider(dictation_->pressAt);
        const double started = dictation_->startedAt;
        const double last = std::max(started, c_.playback->frameClock().value_or(started));
        // Measured from the same point as the check in step. The extra millisecond puts the wake
        // just past the limit, so the check does not run a moment too early and find nothing due.
        consider(last + MicDictationPlan::frameTimeout + 0.001);
        consider(started + dictationLimit + 0.001);
    }
    consider(unholdAt_);
    if (ending_) {
        if (!ending_->plan.releasedAt()) {
            consider(ending_->plan.releaseDeadline());
            // How far playback has got is read in step, not reported by a callback, so a waiting
            // ending is polled every drainPoll seconds.
            consider(t + drainPoll);
        } else {
            consider(ending_->plan.nextDeadline());
        }
    }
    if (!earliest) {
        c_.scheduler->cancel();
        return;
    }
    // An overdue deadline is moved up to t. The weak pointer keeps a pending wake from extending
    // the coordinator's life, and advance gets a fresh time because the wake may run later than
    // asked.
    c_.scheduler->wake(std::max(*earliest, t), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->advance(self->c_.now());
    });
}

// ---- ending everything

void HostVoiceInputCoordinator::finishAll(bool keepMeeting) {
    const double t = c_.now();
    // Collected before the state is cleared and answered only at the end, once keys, input and
    // playback are back in order. The running or ending session comes first, then the queue in its
    // order.
    std::vector<uint32_t> ids;
    for (const auto& q : queue_) ids.push_back(q.control.sessionID);
    queue_.clear();
    if (tapUpAt_) {
        tapUpAt_.reset();
        releaseHeldKey();
        saveRecovery();
    }
    if (dictation_) {
        ids.insert(ids.begin(), dictation_->sessionID);
        // Marked as reported because the session is already in ids; its idle status follows at the
        // end.
        endAtOnce(t, true);
    } else if (ending_ && !ending_->reported) {
        ids.insert(ids.begin(), ending_->sessionID);
    }
    if (ending_) {
        Ending ending = std::move(*ending_);
        ending_.reset();
        // Carries out the remaining actions of the plan now, without waiting for audio to play or
        // for a deadline.
        for (const auto action : ending.plan.finishNow(t)) {
            if (action == MicDictationPlan::Action::releaseHotkey) {
                if (ending.gesture) finishGesture(*ending.gesture, t, true);
            } else {
                restoreDefaultInput();
            }
        }
    }
    // Covers what no ending accounted for, such as a key still held or an input left switched
    // because no microphone was there to return to.
    tapUpAt_.reset();
    releaseHeldKey();
    saveRecovery();
    restoreDefaultInput();
    if (!keepMeeting) meetingSessionID_.reset();
    unholdAt_.reset();
    startHoldAfter_.reset();
    trimsBacklog_ = true;
    catchesUp_ = meetingSessionID_.has_value();
    c_.playback->setHold(MicPlaybackHold::release());
    // Set without comparing with the old values, so buffer and flags agree whatever state came
    // before.
    c_.playback->withState([&](MicJitterBuffer& b) {
        b.setTrimsBacklog(true);
        b.setCatchesUp(catchesUp_);
    });
    c_.scheduler->cancel();
    if (keepMeeting) {
        for (const uint32_t id : ids) sendIdle(id);
    }
    if (onActivityChange) onActivityChange();
}

// ---- default input and recovery

HostVoiceInputCoordinator::PutBack HostVoiceInputCoordinator::putBack(const std::string& ours,
                                                                      const std::optional<std::string>& previous) {
    // The previous input is tried first, then the fallback microphones in the order they are
    // listed. An input is set only if the device can be found at the moment.
    if (previous && *previous != ours && c_.inputs->deviceID(*previous) && c_.inputs->setDefaultInput(*previous)) {
        return PutBack::restored;
    }
    for (const auto& uid : host_audio::fallbackMicrophoneUIDs(c_.inputs->allDevices())) {
        // Skips the device being left, the previous input that was just tried, and our own
        // devices, which would leave the default on a virtual input.
        if (uid == ours || uid == previous || host_audio::isOwnDevice(uid)) continue;
        if (c_.inputs->deviceID(uid) && c_.inputs->setDefaultInput(uid)) return PutBack::movedElsewhere;
    }
    return PutBack::nothingToRestore;
}

void HostVoiceInputCoordinator::restoreDefaultInput() {
    if (!switchedInput_) return;
    const auto current = c_.inputs->defaultInputUID();
    // The default is no longer the device we set, so someone else has chosen since. That choice
    // stands and only our record is dropped.
    if (!current || *current != switchedInput_->ours) {
        switchedInput_.reset();
        saveRecovery();
        return;
    }
    switch (putBack(switchedInput_->ours, switchedInput_->previous)) {
        case PutBack::restored:
            switchedInput_.reset();
            break;
        case PutBack::movedElsewhere:
            diagnostic("default input: the previous input is gone, moved to another microphone");
            switchedInput_.reset();
            break;
        case PutBack::nothingToRestore:
            // switchedInput_ stays set here, so the next restoreDefaultInput tries again and the
            // recovery record still names the switch.
            diagnostic("default input: nothing to go back to, left switched until a microphone appears");
            break;
    }
    saveRecovery();
}

bool HostVoiceInputCoordinator::selectDefaultInput(const std::string& uid) {
    if (c_.inputs->defaultInputUID() != uid) {
        // On failure an earlier switch stays on record and can still be undone.
        if (!c_.inputs->deviceID(uid) || !c_.inputs->setDefaultInput(uid)) return false;
    }
    switchedInput_.reset();
    saveRecovery();
    return true;
}

void HostVoiceInputCoordinator::saveRecovery() {
    std::optional<MicVoiceInputRecovery> record;
    if (heldKey_ || stuckKey_ || switchedInput_) {
        record = MicVoiceInputRecovery{};
        if (switchedInput_) {
            record->previousInputUID = switchedInput_->previous;
            record->switchedInputUID = switchedInput_->ours;
        }
        // The record has room for one key, and the one held by this run goes before one left by an
        // earlier run.
        if (const auto key = heldKey_ ? heldKey_ : stuckKey_) record->heldKey = static_cast<uint16_t>(*key);
    }
    // The outer optional is empty until the first save of this run. That save is therefore written
    // even when there is nothing to record, which clears what an earlier run left; later ones are
    // written only on a change.
    if (savedRecovery_ && *savedRecovery_ == record) return;
    c_.recovery->setRecord(record);
    savedRecovery_ = record;
}

// True means that a release was attempted, not that it worked. If the keyboard refuses, the key
// stays on record and step tries again before the next press.
bool HostVoiceInputCoordinator::releaseStuckKey() {
    if (!stuckKey_ || !c_.availability().canPressKeys) return false;
    if (c_.keyboard->releaseStuck(*stuckKey_)) {
        stuckKey_.reset();
        saveRecovery();
    }
    return true;
}

void HostVoiceInputCoordinator::recoverAfterCrash() {
    const auto record = c_.recovery->record();
    if (!record) return;
    if (record->heldKey) {
        // A stored value that is not a supported hotkey is ignored, so no key-up is posted for it.
        if (const auto key = keyIDFromRaw(*record->heldKey); key && isSupportedHotkey(*key)) stuckKey_ = key;
    }
    // Restores the switch as if this run had made it, so restoreDefaultInput applies its usual
    // rule: the input is put back only if the default is still the recorded device.
    if (record->switchedInputUID) switchedInput_ = SwitchedInput{record->previousInputUID, *record->switchedInputUID};
    if (stuckKey_ && !releaseStuckKey()) {
        diagnostic("crash recovery: " + keyName(*stuckKey_) +
                   " is still down and cannot be released — Tavelo Host has no Accessibility permission; kept on "
                   "record");
    }
    restoreDefaultInput();
    // Writes what could not be undone, a stuck key or a switched input, and clears the record if
    // nothing is left.
    saveRecovery();
}

}  // namespace tavelo
