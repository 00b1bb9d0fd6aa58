/*
 * Stands in for the host's services: a call is turned into a line of text in the log, and answers
 * come from public fields that the test sets. The test creates one CallLog and hands it to the
 * factory, which passes it on to the fakes it makes, while the restart hook and the two decorators
 * receive it directly. Only the log has a lock; the fakes' own fields do not, so a test should not
 * change them while another thread is calling the fake.
 */
#pragma once

// Recording fakes of the subsystems the session controller talks to, all
// writing into one shared call log so that tests can check the order of calls
// across subsystems ("input.make", "streaming.clearRetainedCaptureFrame system
// will sleep", ...).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/session/HostServiceFactory.h"
#include "host/session/RestartRecoveryHook.h"
#include "platform/Permissions.h"
#include "platform/Settings.h"

namespace tavelo::test {

// An ordered list of call texts, shared through shared_ptr by the fakes that write to it. Each
// method holds the mutex for its whole run, so the order of the entries is the order in which the
// adds got the lock, also across threads.
class CallLog {
public:
    void add(std::string call) {
        std::lock_guard guard(lock_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> calls() const {
        std::lock_guard guard(lock_);
        // A copy taken under the lock; calls added later do not show up in it.
        return calls_;
    }
    // The calls that start with `prefix`, in order.
    std::vector<std::string> withPrefix(const std::string& prefix) const;
    // Counts exact matches of the whole text, arguments included: after "streaming.stopVideo
    // clear", counting "streaming.stopVideo" gives 0, whereas withPrefix finds the entry.
    size_t count(const std::string& call) const;
    // Lets a test drop the calls of its setup and then check only what follows.
    void clear() {
        std::lock_guard guard(lock_);
        calls_.clear();
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
};

// Logs streaming calls with the arguments that tests compare and starts no capture or video. The
// plain getters answer from fields or constants without logging, so a query does not disturb an
// expected call sequence. Its one real effect is sending empty display records, and only when
// sendsDisplayRecords is set.
class RecordingStreamingServices final : public StreamingServices {
public:
    explicit RecordingStreamingServices(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    void attachSession(std::shared_ptr<StreamingSessionContext> session) override {
        log_->add("streaming.attachSession");
        // Kept so that displayRecordsChannel can later find the session's current channel; until
        // this call no display record is sent.
        session_ = std::move(session);
    }
    void buildDisplayControllers() override { log_->add("streaming.buildDisplayControllers"); }
    void clearRetainedCaptureFrame(const std::string& reason) override {
        log_->add("streaming.clearRetainedCaptureFrame " + reason);
    }
    void scheduleCaptureRefresh(const std::string& reason, double delay) override {
        // std::to_string prints a double with six decimals, so a delay of 0.5 is logged as
        // "0.500000" and an expected text must spell it that way.
        log_->add("streaming.scheduleCaptureRefresh " + reason + " " + std::to_string(delay));
    }
    void cancelCaptureRefresh() override { log_->add("streaming.cancelCaptureRefresh"); }
    void cancelCaptureRecovery() override { log_->add("streaming.cancelCaptureRecovery"); }
    void resetCaptureRecoveryAttempt() override { log_->add("streaming.resetCaptureRecoveryAttempt"); }
    void clearExternalDisplay1080p() override { log_->add("streaming.clearExternalDisplay1080p"); }
    void scheduleDisplayRecovery() override { log_->add("streaming.scheduleDisplayRecovery"); }
    void detachCaptureHandlers() override { log_->add("streaming.detachCaptureHandlers"); }
    void restoreExternalDesktop(const std::string& reason, bool updateCapture) override {
        // The flag becomes the last word: reason "sleep" with updateCapture false gives
        // "streaming.restoreExternalDesktop sleep keep".
        log_->add("streaming.restoreExternalDesktop " + reason + (updateCapture ? " update" : " keep"));
    }
    void removeDeckVirtualDisplay(const std::string& reason) override {
        log_->add("streaming.removeDeckVirtualDisplay " + reason);
    }
    void scheduleExternalDesktopRemoval() override { log_->add("streaming.scheduleExternalDesktopRemoval"); }
    void scheduleDeckVirtualDisplayRemoval(const std::string& reason) override {
        log_->add("streaming.scheduleDeckVirtualDisplayRemoval " + reason);
    }
    // The wrapping std::string makes the + a string concatenation; two plain literals or char
    // pointers could not be added.
    void stopVideo(bool clearRequest) override { log_->add(std::string("streaming.stopVideo ") + (clearRequest ? "clear" : "keep")); }
    void holdVideoWarm() override { log_->add("streaming.holdVideoWarm"); }
    void startCursorChannelIfSupported(const std::shared_ptr<MessageChannel>&, ClientCapabilities) override {
        log_->add("streaming.startCursorChannelIfSupported");
    }
    void stopCursorChannel() override { log_->add("streaming.stopCursorChannel"); }
    std::string connectedStatus(const std::string& deckName) const override {
        // A fixed size whatever the display state, so the status text depends on the deck name
        // alone. The escapes are the middle dot and the multiplication sign.
        return "Connected to " + deckName + " \u00B7 stream 1920\u00D71080";
    }
    bool videoRequested() const override { return requested; }

    bool requested = false;  // the deck's video request, as a test sets it

    // Session admission, Hello and the teardowns.
    int activeDisplayCount() const override { return displayCount; }
    void setEncoderLTREnabled(bool enabled) override {
        log_->add(std::string("streaming.setEncoderLTREnabled ") + (enabled ? "true" : "false"));
    }
    void setPeriodicKeyframeInterval(double seconds) override {
        // The cast drops the fraction before logging, so 2.0 and 2.5 both appear as "2".
        log_->add("streaming.setPeriodicKeyframeInterval " + std::to_string(static_cast<int>(seconds)));
    }
    void resetLossRecord() override { log_->add("streaming.resetLossRecord"); }
    void requestKeyframeIfStreaming() override {
        // The suffix tells whether a sender existed at the moment of the call: " sender" when
        // videoSender is set, otherwise nothing.
        log_->add(std::string("streaming.requestKeyframeIfStreaming") + (videoSender ? " sender" : ""));
    }
    bool hasVideoSender() const override { return videoSender; }
    void setVideoPerformanceTarget(uint32_t kbps) override {
        log_->add("streaming.setVideoPerformanceTarget " + std::to_string(kbps));
    }
    void selectDisplay(uint32_t displayID) override { log_->add("streaming.selectDisplay " + std::to_string(displayID)); }
    void applyVideoStreamControl(const VideoStreamControl& control) override {
        // Only the enabled flag of the control is logged; its other contents cannot be checked
        // through this entry.
        log_->add(std::string("streaming.applyVideoStreamControl ") + (control.enabled ? "on" : "off"));
    }
    void refreshVideoSubmitSnapshot(const std::shared_ptr<MessageChannel>& channel, uint64_t generation) override {
        // The channel is reduced to whether there is one: generation 7 with a null channel is
        // logged as "streaming.refreshVideoSubmitSnapshot 7 none".
        log_->add("streaming.refreshVideoSubmitSnapshot " + std::to_string(generation) + (channel ? " channel" : " none"));
    }
    void resetClientKeyframeRequestTime() override { log_->add("streaming.resetClientKeyframeRequestTime"); }
    void setDisplayCaptureTarget(bool restartIfNeeded, bool preserveFocusedViewport) override {
        // Two words follow the name, first the restart flag and then the viewport flag: true and
        // false give "restart reset".
        log_->add(std::string("streaming.setDisplayCaptureTarget ") + (restartIfNeeded ? "restart" : "norestart") +
                  (preserveFocusedViewport ? " preserve" : " reset"));
    }
    // A constant that is independent of selectDisplay, which only logs the ID it is given.
    uint32_t pointerDisplayID() const override { return 1; }
    void sendDisplayList() override {
        // Logged before the channel is looked up, so the entry appears whether or not a record
        // goes out.
        log_->add("streaming.sendDisplayList");
        if (auto channel = displayRecordsChannel()) channel->send(DisplayList{}, false);
    }
    void sendDisplayGeometry() override {
        log_->add("streaming.sendDisplayGeometry");
        // Follows the same conditions as the display list, with an empty geometry as the record.
        if (auto channel = displayRecordsChannel()) channel->send(DisplayGeometry{}, false);
    }
    void cancelDisplayChangeWork() override { log_->add("streaming.cancelDisplayChangeWork"); }
    void cancelVirtualDisplayRemoval() override { log_->add("streaming.cancelVirtualDisplayRemoval"); }
    void resetStreamForSessionEnd(bool clearCaptureRegion) override {
        // With clearCaptureRegion false there is no suffix, so an exact count of the bare name
        // matches only the calls that keep the region.
        log_->add(std::string("streaming.resetStreamForSessionEnd") + (clearCaptureRegion ? " region" : ""));
    }

    // Session dispatch.
    void handleVideoRecoveryRequestOffMain(bool recovery, KeyframeRequestReason reason,
                                           const std::shared_ptr<MessageChannel>&) override {
        // The first word is the recovery flag, the second the reason. Any reason other than resync
        // is logged as "loss", so recovery true with resync gives "recovery resync".
        log_->add(std::string("streaming.handleVideoRecoveryRequestOffMain ") + (recovery ? "recovery" : "keyframe") +
                  (reason == KeyframeRequestReason::resync ? " resync" : " loss"));
    }
    void acknowledgeVideoFrameOffMain(uint32_t frameID, const std::shared_ptr<MessageChannel>&) override {
        log_->add("streaming.acknowledgeVideoFrameOffMain " + std::to_string(frameID));
    }
    void openAirPlayPicker(uint16_t width, uint16_t height) override {
        log_->add("streaming.openAirPlayPicker " + std::to_string(width) + "x" + std::to_string(height));
    }
    void acknowledgeVideoStreamReady(const VideoStreamReady& ready) override {
        // The epoch comes first, then the frame ID: epoch 3 and frame 42 end the entry with "3
        // 42".
        log_->add("streaming.acknowledgeVideoStreamReady " + std::to_string(ready.epoch) + " " +
                  std::to_string(ready.frameID));
    }

    // The answer of activeDisplayCount; nothing in this fake updates it, so a test that selects or
    // removes displays must set it itself.
    int displayCount = 1;
    // Drives two things at once: the answer of hasVideoSender and the " sender" suffix of the
    // keyframe request entry.
    bool videoSender = false;
    // When set, the display list and geometry calls also send an empty
    // DisplayList or DisplayGeometry inside an encrypted session.
    bool sendsDisplayRecords = false;

private:
    // Returns the channel for display records, or null when none may be sent. Four things must
    // hold: the test asked for records, a session is attached, that session has a cipher, and its
    // current channel exists with a cipher of its own. The last check keeps a record from going
    // out on a channel without one.
    std::shared_ptr<MessageChannel> displayRecordsChannel() const {
        if (!sendsDisplayRecords || !session_ || !session_->hasSessionCipher()) return nullptr;
        auto channel = session_->currentChannel();
        return channel && channel->cipher() ? channel : nullptr;
    }
    // Shared ownership: the fake keeps the attached session context alive until another is
    // attached or the fake is destroyed.
    std::shared_ptr<StreamingSessionContext> session_;
    std::shared_ptr<CallLog> log_;
};

// Logs input calls and plays the clipboard side of the host. Clipboard completions run at once by
// default; with holdClipboardCompletions set they are kept instead, so a test can let other events
// happen before the work finishes.
class RecordingInputServices final : public InputServices {
public:
    explicit RecordingInputServices(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    void copySelection() override { log_->add("input.copySelection"); }
    void pasteCurrentClipboard() override { log_->add("input.pasteCurrentClipboard"); }
    void installClipboardAndPaste(const Clipboard& clipboard, std::function<void(bool)> completion) override {
        log_->add("input.installClipboardAndPaste");
        // Stored before the hold check, so the test sees the clipboard even while its completion
        // is still held.
        installedClipboards.push_back(clipboard);
        if (holdClipboardCompletions) {
            // One slot only: a second held paste replaces the completion of the first, so call or
            // move it out in between if both matter.
            heldPaste = std::move(completion);
        } else if (completion) {
            // Runs inside this call, before it returns to the caller, with the value pasteSucceeds
            // has at that moment. An empty completion is skipped by the check above.
            completion(pasteSucceeds);
        }
    }
    void captureCurrentClipboard(std::function<void(Clipboard)> completion) override {
        log_->add("input.captureCurrentClipboard");
        // The flag is shared with the paste call, but the held completion goes to its own slot, so
        // a test can hold one of each and finish them in either order.
        if (holdClipboardCompletions) {
            heldCapture = std::move(completion);
        } else if (completion) {
            // Hands over capturedClipboard as it stands now; a test sets it before the capture is
            // requested.
            completion(capturedClipboard);
        }
    }
    void releaseAllKeys() override { log_->add("input.releaseAllKeys"); }
    void updatePointerDisplay(uint32_t displayID) override {
        log_->add("input.updatePointerDisplay " + std::to_string(displayID));
    }
    void resetPointerSession() override { log_->add("input.resetPointerSession"); }
    void releaseAllPointerInput() override { log_->add("input.releaseAllPointerInput"); }
    void clearPointerMappingRect() override { log_->add("input.clearPointerMappingRect"); }
    void createInputRouter(InputRouterCallbacks callbacks) override {
        log_->add("input.createInputRouter");
        // The parameter hides the member of the same name, hence this->. The stored callbacks let
        // the test act as the input router and call back into the controller.
        this->callbacks = std::move(callbacks);
    }
    void setEscapeExitsFullscreen(bool enabled) override {
        log_->add(std::string("input.setEscapeExitsFullscreen ") + (enabled ? "true" : "false"));
    }
    void beginInputSession(uint64_t generation) override {
        log_->add("input.beginInputSession " + std::to_string(generation));
    }
    void routeInput(const FrameHeader&, ByteView, uint64_t session) override {
        // The session number is all that is logged; the header and payload are ignored, so this
        // entry shows that input was routed and to which session, not what it held.
        log_->add("input.routeInput " + std::to_string(session));
    }
    void endInputSession(bool waitUntilReleased) override {
        log_->add(std::string("input.endInputSession ") + (waitUntilReleased ? "wait" : "nowait"));
    }

    // Default-constructed until createInputRouter is called, and replaced by each later call.
    InputRouterCallbacks callbacks;
    // Clipboard work: what the Mac's pasteboard holds, whether installing
    // succeeds, and (when held) the completions kept for the test to call.
    Clipboard capturedClipboard;
    // Read only when a paste completes at once; for a held paste the test chooses the result
    // itself when it calls heldPaste.
    bool pasteSucceeds = true;
    // Switching this back to false does not run completions that are already held.
    bool holdClipboardCompletions = false;
    // Empty until a paste is held, and calling an empty std::function throws, so check that the
    // paste has arrived first. It stays set after being called.
    std::function<void(bool)> heldPaste;
    // The test supplies the clipboard as the argument here; capturedClipboard is not used for a
    // held capture.
    std::function<void(Clipboard)> heldCapture;
    // In call order, with repeated installs of the same clipboard kept as separate entries.
    std::vector<Clipboard> installedClipboards;

private:
    std::shared_ptr<CallLog> log_;
};

// Logs the audio calls without using the channel, the capabilities or the contents of a stream
// control.
class RecordingAudioServices final : public AudioServices {
public:
    explicit RecordingAudioServices(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    void sessionDidBegin(const std::shared_ptr<MessageChannel>&, ClientCapabilities, bool isRelay) override {
        // Only the route is kept: "relay" when isRelay is true, "lan" otherwise.
        log_->add(std::string("audio.sessionDidBegin ") + (isRelay ? "relay" : "lan"));
    }
    void sessionDidEnd() override { log_->add("audio.sessionDidEnd"); }
    void handleStreamControl(const AudioStreamControl&, const std::shared_ptr<MessageChannel>&) override {
        log_->add("audio.handleStreamControl");
    }

private:
    std::shared_ptr<CallLog> log_;
};

// Logs the microphone calls and reports driver work as finished without an error. handles is the
// exception that leaves no entry, since it only answers a question about a message type.
class RecordingMicrophoneService final : public MicrophoneService {
public:
    explicit RecordingMicrophoneService(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    void start() override { log_->add("microphone.start"); }
    void systemWillSleep() override { log_->add("microphone.systemWillSleep"); }
    void connectionActivated(uint64_t generation) override {
        log_->add("microphone.connectionActivated " + std::to_string(generation));
    }
    void sessionDidBegin(const std::shared_ptr<MessageChannel>&, ClientCapabilities, uint64_t generation) override {
        log_->add("microphone.sessionDidBegin " + std::to_string(generation));
    }
    void sessionDidEnd() override { log_->add("microphone.sessionDidEnd"); }
    void prepareForTermination() override { log_->add("microphone.prepareForTermination"); }
    bool handles(MessageType type) const override {
        // Claims exactly these three message types. A new microphone message must be added here,
        // or code that asks handles first will not see it as the microphone's.
        return type == MessageType::micFormat || type == MessageType::micControl || type == MessageType::micFrame;
    }
    void route(const FrameHeader&, ByteView, uint64_t session) override {
        log_->add("microphone.route " + std::to_string(session));
    }
    MicrophoneMenuState menuState() override {
        // Unlike the plain getters of the other fakes this query is logged, so building a menu
        // adds an entry to an expected sequence.
        log_->add("microphone.menuState");
        return {};
    }
    void installDriver(std::function<void(std::optional<MicDriverInstallerError>)> completion) override {
        log_->add("microphone.installDriver");
        // No error means success. The completion runs before installDriver returns, so the caller
        // must be ready for it to be called from within its own call.
        if (completion) completion(std::nullopt);
    }
    void uninstallDriver(std::function<void(std::optional<MicDriverInstallerError>)> completion) override {
        log_->add("microphone.uninstallDriver");
        if (completion) completion(std::nullopt);
    }

private:
    std::shared_ptr<CallLog> log_;
};

// Logs focus and window calls; its two answers come from the public flags below, and no window is
// touched.
class RecordingFocusServices final : public FocusServices {
public:
    explicit RecordingFocusServices(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    bool exitFullscreenOfFrontmostWindow() override {
        log_->add("focus.exitFullscreenOfFrontmostWindow");
        // The call is logged whichever answer the test has chosen.
        return exitsFullscreen;
    }
    void restoreFocusedWindows() override { log_->add("focus.restoreFocusedWindows"); }
    void resetForSessionEnd() override { log_->add("focus.resetForSessionEnd"); }
    void invalidateWindowFocusTimer() override { log_->add("focus.invalidateWindowFocusTimer"); }
    void cancelFocusLayoutTransitionTimeout() override { log_->add("focus.cancelFocusLayoutTransitionTimeout"); }
    void sendRunningApps() override { log_->add("focus.sendRunningApps"); }
    void activateDockApp(uint32_t pid, const std::string& bundleIdentifier) override {
        log_->add("focus.activateDockApp " + std::to_string(pid) + " " + bundleIdentifier);
    }
    void sendAppIcons(const std::vector<std::string>& ids) override {
        // Logs how many icons were asked for, not which: three identifiers give
        // "focus.sendAppIcons 3".
        log_->add("focus.sendAppIcons " + std::to_string(ids.size()));
    }
    // Does not change focusModeEnabled; a test that needs the mode to read as on sets that flag as
    // well.
    void setWindowFocusMode(const WindowFocusMode&) override { log_->add("focus.setWindowFocusMode"); }
    void performWindowControl(WindowControlAction) override { log_->add("focus.performWindowControl"); }
    bool windowFocusModeEnabled() const override { return focusModeEnabled; }
    void applicationActivated() override { log_->add("focus.applicationActivated"); }
    void hostWindowBecameKey() override { log_->add("focus.hostWindowBecameKey"); }

    bool exitsFullscreen = true;
    bool focusModeEnabled = false;

private:
    std::shared_ptr<CallLog> log_;
};

// Logs the host ID for which recovery is presented. The factory does not make it, so the test
// constructs it with the shared log.
class RecordingRestartRecoveryHook final : public RestartRecoveryHook {
public:
    explicit RecordingRestartRecoveryHook(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    void presentRestartRecovery(const std::string& hostID) override {
        log_->add("restartRecovery.present " + hostID);
    }

private:
    std::shared_ptr<CallLog> log_;
};

// Makes the recording fakes and keeps them for the test to inspect.
class RecordingHostServiceFactory final : public HostServiceFactory {
public:
    // The log must not be null, because the make calls and the fakes write to it unchecked.
    explicit RecordingHostServiceFactory(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    std::shared_ptr<InputServices> makeInputServices() override {
        // Logged before the fake is built, so the log also shows the order in which the services
        // are made.
        log_->add("factory.input");
        // Kept under its concrete type, while the caller gets the interface. Both share one
        // object, so a field set through input changes what the caller sees. A second call puts a
        // new fake here.
        input = std::make_shared<RecordingInputServices>(log_);
        return input;
    }
    std::shared_ptr<StreamingServices> makeStreamingServices() override {
        log_->add("factory.streaming");
        streaming = std::make_shared<RecordingStreamingServices>(log_);
        return streaming;
    }
    std::shared_ptr<AudioServices> makeAudioServices() override {
        log_->add("factory.audio");
        audio = std::make_shared<RecordingAudioServices>(log_);
        return audio;
    }
    std::shared_ptr<FocusServices> makeFocusServices() override {
        log_->add("factory.focus");
        focus = std::make_shared<RecordingFocusServices>(log_);
        return focus;
    }
    // The input services are not used, so this fake has no link to the recorded input fake.
    std::shared_ptr<MicrophoneService> makeMicrophoneService(InputServices&) override {
        log_->add("factory.microphone");
        microphone = std::make_shared<RecordingMicrophoneService>(log_);
        return microphone;
    }

    // Null until the matching make call has run, as are the four below, so a test can reach their
    // fields only after the services have been created. The factory's share keeps a fake readable
    // after its user has let go of it.
    std::shared_ptr<RecordingInputServices> input;
    std::shared_ptr<RecordingStreamingServices> streaming;
    std::shared_ptr<RecordingAudioServices> audio;
    std::shared_ptr<RecordingFocusServices> focus;
    std::shared_ptr<RecordingMicrophoneService> microphone;

private:
    std::shared_ptr<CallLog> log_;
};

// Port decorators that note each query in the shared log before forwarding.
class RecordingPermissions final : public platform::Permissions {
public:
    // Both pointers are needed: each query writes to the log and then calls inner without a check.
    RecordingPermissions(std::shared_ptr<platform::Permissions> inner, std::shared_ptr<CallLog> log)
        : inner_(std::move(inner)), log_(std::move(log)) {}
    bool accessibilityTrusted() const override {
        log_->add("permissions.accessibilityTrusted");
        // The answer of inner is passed on unchanged, so the test controls permissions through the
        // object it wrapped.
        return inner_->accessibilityTrusted();
    }
    bool screenCaptureAccess() const override {
        log_->add("permissions.screenCaptureAccess");
        return inner_->screenCaptureAccess();
    }
    bool requestAccessibility() override {
        log_->add("permissions.requestAccessibility");
        return inner_->requestAccessibility();
    }
    bool requestScreenCaptureAccess() override {
        log_->add("permissions.requestScreenCaptureAccess");
        return inner_->requestScreenCaptureAccess();
    }

private:
    std::shared_ptr<platform::Permissions> inner_;
    std::shared_ptr<CallLog> log_;
};

// Logs the operation and key of each access and then forwards it. Values and results are not
// logged; a test reads them from the wrapped settings.
class RecordingSettings final : public platform::Settings {
public:
    RecordingSettings(std::shared_ptr<platform::Settings> inner, std::shared_ptr<CallLog> log)
        : inner_(std::move(inner)), log_(std::move(log)) {}
    std::optional<std::string> string(std::string_view key) const override {
        log_->add("settings.string " + std::string(key));
        // A missing value is passed on as inner reports it, and the entry looks the same whether
        // or not the key was set.
        return inner_->string(key);
    }
    std::optional<bool> boolean(std::string_view key) const override {
        log_->add("settings.boolean " + std::string(key));
        return inner_->boolean(key);
    }
    void setString(std::string_view key, std::string value) override {
        log_->add("settings.setString " + std::string(key));
        // The value is moved into inner, which is why the entry above is built from the key alone.
        inner_->setString(key, std::move(value));
    }
    void setBoolean(std::string_view key, bool value) override {
        log_->add("settings.setBoolean " + std::string(key));
        inner_->setBoolean(key, value);
    }
    void remove(std::string_view key) override {
        log_->add("settings.remove " + std::string(key));
        inner_->remove(key);
    }

private:
    std::shared_ptr<platform::Settings> inner_;
    std::shared_ptr<CallLog> log_;
};

}  // namespace tavelo::test
