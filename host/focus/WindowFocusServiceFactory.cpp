/*
 * Builds window focus on top of services that another factory makes. The input and streaming
 * services are passed through and remembered weakly, and makeFocusServices then draws its poster,
 * pointer and video from them. It must therefore run after the other two, while their results are
 * still alive; otherwise it falls back to substitutes that post and stream nothing. A video or
 * poster set by hand goes before what those services offer.
 */
#include "host/focus/WindowFocusServiceFactory.h"

#include "host/focus/CaptureTargetFocusVideo.h"
#include "host/input/HostInputServices.h"
#include "host/video/HostVideoPipeline.h"

namespace tavelo {

namespace {

// Where events go when no input services inject any: nowhere.
class DroppingEventPoster final : public platform::EventPoster {
public:
    void postKeyboardEvent(const platform::KeyboardEvent&) override {}
    void postSystemDefinedEvent(const platform::SystemDefinedEvent&) override {}
};

}  // namespace

WindowFocusServiceFactory::WindowFocusServiceFactory(FocusPlatform platform, RunningAppPorts appPorts,
                                                     std::shared_ptr<Scheduler> scheduler,
                                                     std::shared_ptr<platform::DiagnosticSink> log,
                                                     std::shared_ptr<HostServiceFactory> others,
                                                     AppIconRenderer renderer)
    : platform_(std::move(platform)),
      appPorts_(std::move(appPorts)),
      scheduler_(std::move(scheduler)),
      log_(std::move(log)),
      others_(std::move(others)),
      renderer_(std::move(renderer)) {}

std::shared_ptr<InputServices> WindowFocusServiceFactory::makeInputServices() {
    auto input = others_->makeInputServices();
    // Held weakly, so that the caller alone decides how long the services live.
    input_ = input;
    return input;
}

std::shared_ptr<StreamingServices> WindowFocusServiceFactory::makeStreamingServices() {
    auto streaming = others_->makeStreamingServices();
    streaming_ = streaming;
    return streaming;
}

std::shared_ptr<FocusServices> WindowFocusServiceFactory::makeFocusServices() {
    WindowFocusServices::Ports ports;
    ports.platform = platform_;
    ports.log = log_;
    ports.scheduler = scheduler_;
    ports.apps = AppListService::create(appPorts_, scheduler_->mainQueue(), log_, renderer_);

    // Services of another type and services already gone both give null here, and are treated
    // alike.
    std::shared_ptr<HostVideoPipeline> pipeline = std::dynamic_pointer_cast<HostVideoPipeline>(streaming_.lock());
    std::shared_ptr<CaptureTargetFocusVideo> captureVideo;
    if (pipeline) captureVideo = std::make_shared<CaptureTargetFocusVideo>(pipeline);
    if (video_) {
        ports.video = video_;
    } else if (captureVideo) {
        ports.video = captureVideo;
    } else {
        ports.video = std::make_shared<NoFocusLayoutVideo>();
    }
    // Follows the pipeline even when the video was set by hand. Without a pipeline the answer is
    // display 1.
    ports.selectedDisplayID = [captureVideo] { return captureVideo ? captureVideo->selectedDisplayID() : uint32_t(1); };

    std::shared_ptr<HostInputServices> input = std::dynamic_pointer_cast<HostInputServices>(input_.lock());
    ports.poster = poster_ ? poster_ : input ? input->poster() : nullptr;
    // The port is filled in each case, so the double-click and Command-N need no special path when
    // there is no input.
    if (!ports.poster) ports.poster = std::make_shared<DroppingEventPoster>();
    if (input) {
        // The weak pointer keeps this port from prolonging the injector's life; a move requested
        // after it has gone does nothing. Without input services the port stays empty.
        ports.movePointer = [pointer = std::weak_ptr<PointerInjector>(input->pointer())](FocusPoint point) {
            if (auto injector = pointer.lock()) injector->move(PointerInjector::Point{point.x, point.y});
        };
    }
    focus_ = WindowFocusServices::create(std::move(ports));
    return focus_;
}

}  // namespace tavelo
