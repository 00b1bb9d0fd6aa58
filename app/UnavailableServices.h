#pragma once

#include <functional>
#include <memory>

#include "host/session/HostServiceFactory.h"

namespace tavelo::app {

// The subsystems this build does not carry yet (input injection, audio,
// window focus): each call does nothing, and the notification-driven parts
// (device monitors, input-source observers) do not exist. Screen streaming
// comes from `makeStreaming`.
class UnavailableServiceFactory final : public HostServiceFactory {
public:
    explicit UnavailableServiceFactory(std::function<std::shared_ptr<StreamingServices>()> makeStreaming)
        : makeStreaming_(std::move(makeStreaming)) {}

    std::shared_ptr<InputServices> makeInputServices() override;
    std::shared_ptr<StreamingServices> makeStreamingServices() override;
    std::shared_ptr<AudioServices> makeAudioServices() override;
    std::shared_ptr<FocusServices> makeFocusServices() override;
    std::shared_ptr<MicrophoneService> makeMicrophoneService(InputServices& keyboard) override;

private:
    std::function<std::shared_ptr<StreamingServices>()> makeStreaming_;
};

}  // namespace tavelo::app
