#pragma once

#include <functional>
#include <string>

#include "host/session/HostServiceFactory.h"
#include "platform/AudioDevices.h"

namespace tavelo::app {

// Stand-ins whose calls do nothing: audio and the microphone (without a sound
// server; no device monitors or input-source observers exist), and under the
// test seam input and streaming, so the quit-time calls can be traced. Window
// focus is not among them: it is always stacked on top of this factory
// (app/FocusWiring), as are the real input and streaming services in
// tavelo-host.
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
    // The devices whose default input the microphone stand-in switches.
    void useAudioDevices(std::shared_ptr<platform::AudioDevices> devices) { audioDevices_ = std::move(devices); }

private:
    Trace trace_;
    std::shared_ptr<platform::AudioDevices> audioDevices_;
};

}  // namespace tavelo::app
