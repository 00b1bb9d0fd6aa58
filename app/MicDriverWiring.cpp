/*
 * Replaces driver installation and removal in the microphone service that `others` makes. The
 * factory forwards the other services untouched and wraps the microphone in InstallingMicrophone,
 * which passes its calls through except for the two driver requests, which go to the installer,
 * and the menu state, which it amends. A shared busy flag ties these together: begin() sets it,
 * the installer's completion clears it, and menuState() shows it.
 */
#include "app/MicDriverWiring.h"

namespace tavelo::app {

namespace {

// Main thread only, as the service it wraps.
class InstallingMicrophone final : public MicrophoneService {
public:
    // The flag lives on the heap so that the completion handed to the installer can clear it even
    // after this object is gone.
    InstallingMicrophone(std::shared_ptr<MicrophoneService> inner, std::shared_ptr<MicDriverInstaller> installer)
        : inner_(std::move(inner)), installer_(std::move(installer)), busy_(std::make_shared<bool>(false)) {}

    void start() override { inner_->start(); }
    void systemWillSleep() override { inner_->systemWillSleep(); }
    void connectionActivated(uint64_t generation) override { inner_->connectionActivated(generation); }
    void sessionDidBegin(const std::shared_ptr<MessageChannel>& channel, ClientCapabilities capabilities,
                         uint64_t generation) override {
        inner_->sessionDidBegin(channel, capabilities, generation);
    }
    void sessionDidEnd() override { inner_->sessionDidEnd(); }
    void prepareForTermination() override { inner_->prepareForTermination(); }
    bool handles(MessageType type) const override { return inner_->handles(type); }
    void route(const FrameHeader& header, ByteView payload, uint64_t session) override {
        inner_->route(header, payload, session);
    }

    MicrophoneMenuState menuState() override {
        MicrophoneMenuState state = inner_->menuState();
        // The inner service never sees requests made through this wrapper, so its own state cannot
        // report them. Either source is enough to show the menu as installing, and a removal shows
        // the same way.
        state.installing = state.installing || *busy_;
        return state;
    }
    void installDriver(std::function<void(std::optional<MicDriverInstallerError>)> completion) override {
        // begin() has to succeed before the completion is wrapped: wrapping a refused request and
        // running it would clear the flag of the request still under way.
        if (begin()) installer_->install(finishing(std::move(completion)));
    }
    void uninstallDriver(std::function<void(std::optional<MicDriverInstallerError>)> completion) override {
        if (begin()) installer_->uninstall(finishing(std::move(completion)));
    }

private:
    // Tests and sets the flag without a lock, which holds because callers stay on the main thread.
    // Installing and removing share it, so a removal asked for during an installation is refused
    // as well.
    bool begin() {
        if (*busy_) return false;
        *busy_ = true;
        return true;
    }
    MicDriverInstaller::Completion finishing(MicDriverInstaller::Completion completion) {
        // Captures the flag, not `this`. It is cleared before the caller's completion runs, so
        // that completion may start the next request at once and sees a menu state that is no
        // longer busy. An empty completion is allowed.
        return [busy = busy_, completion = std::move(completion)](std::optional<MicDriverInstallerError> error) {
            *busy = false;
            if (completion) completion(std::move(error));
        };
    }

    std::shared_ptr<MicrophoneService> inner_;
    std::shared_ptr<MicDriverInstaller> installer_;
    std::shared_ptr<bool> busy_;
};

class DriverInstallerFactory final : public HostServiceFactory {
public:
    DriverInstallerFactory(std::shared_ptr<HostServiceFactory> others, std::shared_ptr<MicDriverInstaller> installer)
        : others_(std::move(others)), installer_(std::move(installer)) {}

    std::shared_ptr<InputServices> makeInputServices() override { return others_->makeInputServices(); }
    std::shared_ptr<StreamingServices> makeStreamingServices() override { return others_->makeStreamingServices(); }
    std::shared_ptr<AudioServices> makeAudioServices() override { return others_->makeAudioServices(); }
    std::shared_ptr<FocusServices> makeFocusServices() override { return others_->makeFocusServices(); }
    std::shared_ptr<MicrophoneService> makeMicrophoneService(InputServices& keyboard) override {
        // Each service gets a wrapper with its own flag, while the installer is the one shared
        // object.
        return std::make_shared<InstallingMicrophone>(others_->makeMicrophoneService(keyboard), installer_);
    }

private:
    std::shared_ptr<HostServiceFactory> others_;
    std::shared_ptr<MicDriverInstaller> installer_;
};

}  // namespace

std::shared_ptr<HostServiceFactory> withDriverInstaller(std::shared_ptr<HostServiceFactory> others,
                                                        std::shared_ptr<MicDriverInstaller> installer) {
    return std::make_shared<DriverInstallerFactory>(std::move(others), std::move(installer));
}

}  // namespace tavelo::app
