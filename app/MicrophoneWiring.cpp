/*
 * Builds the microphone service from the ports given at start-up and the input services given at
 * the call, and forwards the other requests to the wrapped factory. The keyboard injector is known
 * only once the input services exist, which is why the hotkeys are put together inside
 * makeMicrophoneService and not in withMicrophone.
 */
#include "app/MicrophoneWiring.h"

#include "host/audio/HostMicrophoneService.h"
#include "host/audio/KeyboardInjectorHotkeys.h"
#include "host/input/HostInputServices.h"
#include "platform/linux/PulseAudioOutput.h"

namespace tavelo::app {

namespace {

class MicrophoneFactory final : public HostServiceFactory {
public:
    MicrophoneFactory(std::shared_ptr<HostServiceFactory> others, MicrophonePorts ports)
        : others_(std::move(others)), ports_(std::move(ports)) {}

    std::shared_ptr<InputServices> makeInputServices() override { return others_->makeInputServices(); }
    std::shared_ptr<StreamingServices> makeStreamingServices() override { return others_->makeStreamingServices(); }
    std::shared_ptr<AudioServices> makeAudioServices() override { return others_->makeAudioServices(); }
    std::shared_ptr<FocusServices> makeFocusServices() override { return others_->makeFocusServices(); }
    std::shared_ptr<MicrophoneService> makeMicrophoneService(InputServices& keyboard) override {
        KeyboardInjectorHotkeys::KeyHandler press;
        std::shared_ptr<platform::EventPoster> poster;
        // Other InputServices implementations fail this cast. Then `press` and `poster` both stay
        // empty and the hotkeys object is still made, so the microphone works without dictation
        // keys.
        if (auto* input = dynamic_cast<HostInputServices*>(&keyboard)) {
            // Keeps the injector itself in the closure, not the `keyboard` reference, which need
            // not outlive this call.
            press = [injector = input->keyboard()](const KeyEvent& event) { injector->handle(event); };
            poster = input->poster();
        }
        HostMicrophoneService::Environment env;
        env.scheduler = ports_.scheduler;
        env.devices = ports_.devices;
        // The outputs get the same device list as the service, so both look at one view of the
        // sound server.
        env.outputs = platform::PulseAudioOutputUnits::create({.server = ports_.server}, ports_.devices);
        env.permissions = ports_.permissions;
        env.settings = ports_.settings;
        env.hotkeys = std::make_shared<KeyboardInjectorHotkeys>(std::move(press), std::move(poster));
        // The ports are copied into the environment, not moved, so the factory can make another
        // service later.
        env.installer = ports_.installer;
        env.diagnostics = ports_.log;
        env.systemLog = ports_.systemLog;
        env.usesChinese = ports_.usesChinese;
        return HostMicrophoneService::create(std::move(env));
    }

private:
    std::shared_ptr<HostServiceFactory> others_;
    MicrophonePorts ports_;
};

}  // namespace

std::shared_ptr<HostServiceFactory> withMicrophone(std::shared_ptr<HostServiceFactory> others, MicrophonePorts ports) {
    return std::make_shared<MicrophoneFactory>(std::move(others), std::move(ports));
}

}  // namespace tavelo::app
