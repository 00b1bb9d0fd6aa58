#pragma once

#include <functional>
#include <string>

#include "host/session/HostServiceFactory.h"

namespace tavelo::app {

// The subsystems this build does not carry yet (screen streaming, input
// injection, audio, window focus): each call does nothing, and the
// notification-driven parts (device monitors, input-source observers) do not
// exist. A deck can pair and hold a session; it gets no picture, sound or input.
class UnavailableServiceFactory final : public HostServiceFactory {
public:
    // Receives the quit-time calls ("microphone.prepareForTermination", ...) when set.
    using Trace = std::function<void(const std::string&)>;
    explicit UnavailableServiceFactory(Trace trace = {}) : trace_(std::move(trace)) {}

    std::shared_ptr<InputServices> makeInputServices() override;
    std::shared_ptr<StreamingServices> makeStreamingServices() override;
    std::shared_ptr<AudioServices> makeAudioServices() override;
    std::shared_ptr<FocusServices> makeFocusServices() override;
    std::shared_ptr<MicrophoneService> makeMicrophoneService(InputServices& keyboard) override;

private:
    Trace trace_;
};

}  // namespace tavelo::app
