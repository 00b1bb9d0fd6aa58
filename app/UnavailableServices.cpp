#include "app/UnavailableServices.h"

namespace tavelo::app {

namespace {

class NoInput final : public InputServices {
public:
    void copySelection() override {}
    void pasteCurrentClipboard() override {}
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
    void endInputSession(bool) override {}
};

class NoAudio final : public AudioServices {
public:
    void sessionDidBegin(const std::shared_ptr<MessageChannel>&, ClientCapabilities, bool) override {}
    void sessionDidEnd() override {}
    void handleStreamControl(const AudioStreamControl&, const std::shared_ptr<MessageChannel>&) override {}
};

class NoMicrophone final : public MicrophoneService {
public:
    void start() override {}
    void systemWillSleep() override {}
    void connectionActivated(uint64_t) override {}
    void sessionDidBegin(const std::shared_ptr<MessageChannel>&, ClientCapabilities, uint64_t) override {}
    void sessionDidEnd() override {}
    void prepareForTermination() override {}
    bool handles(MessageType) const override { return false; }
    void route(const FrameHeader&, ByteView, uint64_t) override {}
    MicrophoneMenuState menuState() override { return {}; }
    void installDriver(std::function<void(std::optional<std::string>)> completion) override {
        if (completion) completion(std::string("The audio driver is not available in this build."));
    }
    void uninstallDriver(std::function<void(std::optional<std::string>)> completion) override {
        if (completion) completion(std::string("The audio driver is not available in this build."));
    }
};

class NoFocus final : public FocusServices {
public:
    bool exitFullscreenOfFrontmostWindow() override { return false; }
    void restoreFocusedWindows() override {}
    void resetForSessionEnd() override {}
    void invalidateWindowFocusTimer() override {}
    void cancelFocusLayoutTransitionTimeout() override {}
    void sendRunningApps() override {}
    void activateDockApp(uint32_t, const std::string&) override {}
    void sendAppIcons(const std::vector<std::string>&) override {}
    void setWindowFocusMode(const WindowFocusMode&) override {}
    void performWindowControl(WindowControlAction) override {}
    bool windowFocusModeEnabled() const override { return false; }
    void applicationActivated() override {}
    void hostWindowBecameKey() override {}
};

}  // namespace

std::shared_ptr<InputServices> UnavailableServiceFactory::makeInputServices() { return std::make_shared<NoInput>(); }
std::shared_ptr<StreamingServices> UnavailableServiceFactory::makeStreamingServices() {
    return makeStreaming_();
}


std::shared_ptr<AudioServices> UnavailableServiceFactory::makeAudioServices() { return std::make_shared<NoAudio>(); }
std::shared_ptr<FocusServices> UnavailableServiceFactory::makeFocusServices() { return std::make_shared<NoFocus>(); }
std::shared_ptr<MicrophoneService> UnavailableServiceFactory::makeMicrophoneService(InputServices&) {
    return std::make_shared<NoMicrophone>();
}

}  // namespace tavelo::app
