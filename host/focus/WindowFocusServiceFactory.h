#pragma once

#include <memory>

#include "host/focus/RunningAppList.h"
#include "host/focus/WindowFocusServices.h"
#include "host/session/HostServiceFactory.h"

namespace tavelo {

// Makes window focus mode and app control over a desktop: the layout and its
// video side over the video pipeline that `others` makes (none: nothing is
// streamed), Command-N, the title-bar double-click and the pointer over the
// input services `others` makes (their event poster and pointer injector).
// Every other subsystem comes from `others`.
class WindowFocusServiceFactory final : public HostServiceFactory {
public:
    WindowFocusServiceFactory(FocusPlatform platform, RunningAppPorts appPorts, std::shared_ptr<Scheduler> scheduler,
                              std::shared_ptr<platform::DiagnosticSink> log, std::shared_ptr<HostServiceFactory> others,
                              AppIconRenderer renderer = AppIconRenderer());

    // Used instead of what the pipeline and the input services give.
    void useVideo(std::shared_ptr<FocusLayoutVideo> video) { video_ = std::move(video); }
    void usePoster(std::shared_ptr<platform::EventPoster> poster) { poster_ = std::move(poster); }

    std::shared_ptr<InputServices> makeInputServices() override;
    std::shared_ptr<StreamingServices> makeStreamingServices() override;
    std::shared_ptr<AudioServices> makeAudioServices() override { return others_->makeAudioServices(); }
    std::shared_ptr<FocusServices> makeFocusServices() override;
    std::shared_ptr<MicrophoneService> makeMicrophoneService(InputServices& keyboard) override {
        return others_->makeMicrophoneService(keyboard);
    }

    // The services of the last makeFocusServices call.
    std::shared_ptr<WindowFocusServices> focus() const { return focus_; }

private:
    FocusPlatform platform_;
    RunningAppPorts appPorts_;
    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<platform::DiagnosticSink> log_;
    std::shared_ptr<HostServiceFactory> others_;
    AppIconRenderer renderer_;
    std::shared_ptr<FocusLayoutVideo> video_;
    std::shared_ptr<platform::EventPoster> poster_;
    std::weak_ptr<InputServices> input_;
    std::weak_ptr<StreamingServices> streaming_;
    std::shared_ptr<WindowFocusServices> focus_;
};

}  // namespace tavelo
