#include "app/UnavailableServices.h"

namespace tavelo::app {

namespace {

using Trace = UnavailableServiceFactory::Trace;
// An empty trace is allowed and drops the text. The trace runs on the caller's thread, before the
// traced call returns.
void note(const Trace& trace, const std::string& call) {
    if (trace) trace(call);
}

// Answers as a host with one display, ID 1, and no video sender. Only the two calls that undo
// display changes are traced, so their order in a session's end can be followed; the rest leave no
// sign that they ran.
class NoStreaming final : public StreamingServices {
public:
    explicit NoStreaming(Trace trace) : trace_(std::move(trace)) {}
    void attachSession(std::shared_ptr<StreamingSessionContext>) override {}
    void handleVideoRecoveryRequestOffMain(bool, KeyframeRequestReason, const std::shared_ptr<MessageChannel>&) override {}
    void acknowledgeVideoFrameOffMain(uint32_t, const std::shared_ptr<MessageChannel>&) override {}
    void acknowledgeVideoStreamReady(const VideoStreamReady&) override {}
    void buildDisplayControllers() override {}
    void clearRetainedCaptureFrame(const std::string&) override {}
    void scheduleCaptureRefresh(const std::string&, double) override {}
    void cancelCaptureRefresh() override {}
    void cancelCaptureRecovery() override {}
    void scheduleDisplayRecovery() override {}
    void detachCaptureHandlers() override {}
    // The last word tells the flag: reason "ended" with updateCapture true gives
    // "streaming.restoreExternalDesktop ended update", and with false it ends in "keep".
    void restoreExternalDesktop(const std::string& reason, bool updateCapture) override {
        note(trace_, "streaming.restoreExternalDesktop " + reason + (updateCapture ? " update" : " keep"));
    }
    void removeDeckVirtualDisplay(const std::string& reason) override {
        note(trace_, "streaming.removeDeckVirtualDisplay " + reason);
    }
    void scheduleExternalDesktopRemoval() override {}
    void scheduleDeckVirtualDisplayRemoval(const std::string&) override {}
    void stopVideo(bool) override {}
    void holdVideoWarm() override {}
    void startCursorChannelIfSupported(const std::shared_ptr<MessageChannel>&, ClientCapabilities) override {}
    void stopCursorChannel() override {}
    std::string connectedStatus(const std::string& deckName) const override { return "Connected to " + deckName; }
    int activeDisplayCount() const override { return 1; }
    void setEncoderLTREnabled(bool) override {}
    void setPeriodicKeyframeInterval(double) override {}
    void resetLossRecord() override {}
    void requestKeyframeIfStreaming() override {}
    // Stays false whatever was called before, as no method here starts a video stream.
    bool hasVideoSender() const override { return false; }
    void setVideoPerformanceTarget(uint32_t) override {}
    void selectDisplay(uint32_t) override {}
    void applyVideoStreamControl(const VideoStreamControl&) override {}
    void refreshVideoSubmitSnapshot(const std::shared_ptr<MessageChannel>&, uint64_t) override {}
    void resetClientKeyframeRequestTime() override {}
    void setDisplayCaptureTarget(bool, bool) override {}
    uint32_t pointerDisplayID() const override { return 1; }
    void sendDisplayList() override {}
    void sendDisplayGeometry() override {}
    void cancelDisplayChangeWork() override {}
    void cancelVirtualDisplayRemoval() override {}
    void resetStreamForSessionEnd(bool) override {}

private:
    Trace trace_;
};

// Drops all input. It does not override pointerFollowsCapture, movePointer or
// lastAppliedPointerSeq, which the streaming wiring calls on an input service, so the versions of
// InputServices apply to those.
class NoInput final : public InputServices {
public:
    explicit NoInput(Trace trace) : trace_(std::move(trace)) {}
    void copySelection() override {}
    void pasteCurrentClipboard() override {}
    // Nothing is installed or pasted, so the completion gets false. It runs before this method
    // returns; a caller must be ready for that, for example by holding no lock the completion also
    // takes.
    void installClipboardAndPaste(const Clipboard&, std::function<void(bool)> completion) override {
        if (completion) completion(false);
    }
    void captureCurrentClipboard(std::function<void(Clipboard)>) override {}
    void releaseAllKeys() override {}
    void updatePointerDisplay(uint32_t) override {}
    void resetPointerSession() override {}
    void releaseAllPointerInput() override {}
    void clearPointerMappingRect() override {}
    void createInputRouter(InputRouterCallbacks) override {}
    void setEscapeExitsFullscreen(bool) override {}
    void beginInputSession(uint64_t) override {}
    void routeInput(const FrameHeader&, ByteView, uint64_t) override {}
    // Returns at once even when asked to wait, since no key or button is ever held here; the flag
    // only shows in the trace as "wait" or "nowait".
    void endInputSession(bool waitUntilReleased) override {
        note(trace_, std::string("input.endInputSession ") + (waitUntilReleased ? "wait" : "nowait"));
    }

private:
    Trace trace_;
};

// Takes no trace, so audio calls leave no record.
class NoAudio final : public AudioServices {
public:
    void sessionDidBegin(const std::shared_ptr<MessageChannel>&, ClientCapabilities, bool) override {}
    void sessionDidEnd() override {}
    void handleStreamControl(const AudioStreamControl&, const std::shared_ptr<MessageChannel>&) override {}
};

// Has no microphone stream or driver, but keeps the audio devices for selectSystemInput. The
// devices may be null.
class NoMicrophone final : public MicrophoneService {
public:
    NoMicrophone(Trace trace, std::shared_ptr<platform::AudioDevices> devices)
        : trace_(std::move(trace)), devices_(std::move(devices)) {}
    void start() override {}
    void systemWillSleep() override {}
    void connectionActivated(uint64_t) override {}
    void sessionDidBegin(const std::shared_ptr<MessageChannel>&, ClientCapabilities, uint64_t) override {}
    void sessionDidEnd() override {}
    void prepareForTermination() override { note(trace_, "microphone.prepareForTermination"); }
    // Claims no message type, which fits the empty route() below.
    bool handles(MessageType) const override { return false; }
    void route(const FrameHeader&, ByteView, uint64_t) override {}
    MicrophoneMenuState menuState() override { return {}; }
    // Choosing an input in the Sound menu still switches the system's input.
    bool selectSystemInput(const std::string& uid) override { return devices_ && devices_->setDefaultInput(uid); }
    // Reports bundledDriverMissing before returning, and an empty completion is allowed.
    // uninstallDriver gives the same error, so neither call can look like a success.
    void installDriver(std::function<void(std::optional<MicDriverInstallerError>)> completion) override {
        if (completion) completion(MicDriverInstallerError::of(MicDriverInstallerError::Kind::bundledDriverMissing));
    }
    void uninstallDriver(std::function<void(std::optional<MicDriverInstallerError>)> completion) override {
        if (completion) completion(MicDriverInstallerError::of(MicDriverInstallerError::Kind::bundledDriverMissing));
    }

private:
    Trace trace_;
    std::shared_ptr<platform::AudioDevices> devices_;
};


}  // namespace

// Each call makes a new object with its own copy of the trace; the factory keeps no reference to
// what it hands out.
std::shared_ptr<InputServices> UnavailableServiceFactory::makeInputServices() { return std::make_shared<NoInput>(trace_); }
std::shared_ptr<StreamingServices> UnavailableServiceFactory::makeStreamingServices() {
    return std::make_shared<NoStreaming>(trace_);
}
std::shared_ptr<AudioServices> UnavailableServiceFactory::makeAudioServices() { return std::make_shared<NoAudio>(); }
// Window focus is always stacked on top of these (app/FocusWiring).
std::shared_ptr<FocusServices> UnavailableServiceFactory::makeFocusServices() { return nullptr; }
std::shared_ptr<MicrophoneService> UnavailableServiceFactory::makeMicrophoneService(InputServices&) {
    return std::make_shared<NoMicrophone>(trace_, audioDevices_);
}

}  // namespace tavelo::app
