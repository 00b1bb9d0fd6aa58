/*
 * Lets one real app list service stand in for part of a full set of focus services. The wrapper
 * answers the app list and icon calls from an AppListService and hands its other inline calls to a
 * second FocusServices object, so a caller sees a single interface. The factory repeats the
 * pattern one level up: input, streaming, audio and microphone services come straight from the
 * wrapped factory, while the ports, scheduler, log and renderer it keeps are what an app list
 * service is made from.
 */
#pragma once

#include <memory>

#include "host/focus/AppListService.h"
#include "host/session/HostServiceFactory.h"

namespace tavelo {

// Focus services whose app list and icon requests are the real ones; every
// other call goes to `others`.
class AppListFocusServices final : public FocusServices {
public:
    AppListFocusServices(std::shared_ptr<AppListService> apps, std::shared_ptr<FocusServices> others);

    void attachSession(std::shared_ptr<FocusSessionContext> session) override;
    void sendRunningApps() override { apps_->sendRunningApps(); }
    void sendAppIcons(const std::vector<std::string>& appIdentifiers) override { apps_->sendAppIcons(appIdentifiers); }

    // `others_` is used without a null check here and in the forwards below, so the wrapper needs
    // a non-null FocusServices from construction on. Results are passed back unchanged.
    bool exitFullscreenOfFrontmostWindow() override { return others_->exitFullscreenOfFrontmostWindow(); }
    void restoreFocusedWindows() override { others_->restoreFocusedWindows(); }
    void resetForSessionEnd() override { others_->resetForSessionEnd(); }
    void invalidateWindowFocusTimer() override { others_->invalidateWindowFocusTimer(); }
    void cancelFocusLayoutTransitionTimeout() override { others_->cancelFocusLayoutTransitionTimeout(); }
    void activateDockApp(uint32_t pid, const std::string& bundleIdentifier) override {
        others_->activateDockApp(pid, bundleIdentifier);
    }
    void setWindowFocusMode(const WindowFocusMode& mode) override { others_->setWindowFocusMode(mode); }
    void performWindowControl(WindowControlAction action) override { others_->performWindowControl(action); }
    bool windowFocusModeEnabled() const override { return others_->windowFocusModeEnabled(); }
    void applicationActivated() override { others_->applicationActivated(); }
    void hostWindowBecameKey() override { others_->hostWindowBecameKey(); }

    // Dereferences without a check. The reference is good while this object, or another owner of
    // the service, is alive.
    AppListService& apps() { return *apps_; }

private:
    std::shared_ptr<AppListService> apps_;
    std::shared_ptr<FocusServices> others_;
};

// Makes AppListFocusServices over `others`' focus services; every other
// subsystem comes from `others`.
class AppListServiceFactory final : public HostServiceFactory {
public:
    AppListServiceFactory(RunningAppPorts ports, std::shared_ptr<Scheduler> scheduler,
                          std::shared_ptr<platform::DiagnosticSink> log, std::shared_ptr<HostServiceFactory> others,
                          AppIconRenderer renderer = AppIconRenderer());

    std::shared_ptr<InputServices> makeInputServices() override { return others_->makeInputServices(); }
    std::shared_ptr<StreamingServices> makeStreamingServices() override { return others_->makeStreamingServices(); }
    std::shared_ptr<AudioServices> makeAudioServices() override { return others_->makeAudioServices(); }
    std::shared_ptr<FocusServices> makeFocusServices() override;
    std::shared_ptr<MicrophoneService> makeMicrophoneService(InputServices& keyboard) override {
        return others_->makeMicrophoneService(keyboard);
    }

    // The services of the last makeFocusServices call.
    std::shared_ptr<AppListService> apps() const { return apps_; }

private:
    RunningAppPorts ports_;
    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<platform::DiagnosticSink> log_;
    std::shared_ptr<HostServiceFactory> others_;
    AppIconRenderer renderer_;
    // Null by default, so a caller of apps() must expect null before the first makeFocusServices
    // call.
    std::shared_ptr<AppListService> apps_;
};

}  // namespace tavelo
