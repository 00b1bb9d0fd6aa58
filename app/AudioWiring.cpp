/*
 * Puts the machine's sound behind the host's service factory. openSystemAudio makes one PulseAudio
 * object and hands it out in two roles, withSystemAudio turns those into streamer options and a
 * factory that builds the audio services itself and forwards the other requests, and soundMenuOver
 * builds Sound submenus over a device list. The factory never calls `close`; that is left to
 * whoever holds a copy of the SystemAudio.
 */
#include "app/AudioWiring.h"

#include "host/audio/DeviceAudioCapturer.h"
#include "host/audio/FFmpegAACEncoder.h"
#include "host/audio/HostAudioStreamer.h"
#include "host/audio/HostSoundMenu.h"
#include "platform/linux/PulseAudioSystem.h"

namespace tavelo::app {

namespace {

class AudioServiceFactory final : public HostServiceFactory {
public:
    AudioServiceFactory(std::shared_ptr<HostServiceFactory> others, HostAudioStreamer::Options options,
                        std::shared_ptr<Scheduler> scheduler, SystemAudio audio)
        : others_(std::move(others)), options_(std::move(options)), scheduler_(std::move(scheduler)),
          audio_(std::move(audio)) {}

    std::shared_ptr<InputServices> makeInputServices() override { return others_->makeInputServices(); }
    std::shared_ptr<StreamingServices> makeStreamingServices() override { return others_->makeStreamingServices(); }
    std::shared_ptr<AudioServices> makeAudioServices() override {
        // The stored options have no capturer. Each call copies them and adds a new one, so two
        // streamers never share a capturer but do share the generation counter. The capturer gets
        // the scheduler by reference; scheduler_ keeps it alive for as long as this factory lives.
        auto options = options_;
        options.capturer = std::make_shared<DeviceAudioCapturer>(audio_.devices, audio_.capture, *scheduler_);
        return HostAudioStreamer::create(std::move(options));
    }
    std::shared_ptr<FocusServices> makeFocusServices() override { return others_->makeFocusServices(); }
    std::shared_ptr<MicrophoneService> makeMicrophoneService(InputServices& keyboard) override {
        return others_->makeMicrophoneService(keyboard);
    }

private:
    std::shared_ptr<HostServiceFactory> others_;
    HostAudioStreamer::Options options_;
    std::shared_ptr<Scheduler> scheduler_;
    SystemAudio audio_;
};

}  // namespace

SystemAudio openSystemAudio(std::shared_ptr<HostDiagnosticLog> log) {
    auto pulse = platform::PulseAudioSystem::create({}, log);
    // One object is both the device list and the capture source. The closure holds its own
    // reference, so `close` can still run after the other two pointers are gone.
    return {pulse, pulse, [pulse] { pulse->shutdown(); }};
}

std::shared_ptr<HostServiceFactory> withSystemAudio(std::shared_ptr<HostServiceFactory> others,
                                                    std::shared_ptr<Scheduler> scheduler,
                                                    std::shared_ptr<HostDiagnosticLog> log,
                                                    std::shared_ptr<RandomSource> random, SystemAudio audio,
                                                    std::function<void(const std::string&)> systemLog) {
    HostAudioStreamer::Options options;
    // Must be read before `scheduler` is moved into the factory at the end.
    options.mainQueue = scheduler->mainQueue();
    // Copies the device pointer, because `audio` is moved below, and asks again at each call, so
    // the answer follows a change of the default output.
    options.defaultOutputUID = [devices = audio.devices] { return devices->defaultOutputUID(); };
    options.monitoredDevices = audio.devices;
    options.generations = std::make_shared<AudioGenerationCounter>(*random);
    options.encoderFactory = FFmpegAACEncoder::factory();
    options.diagnosticLog = std::move(log);
    options.systemLog = std::move(systemLog);
    return std::make_shared<AudioServiceFactory>(std::move(others), std::move(options), std::move(scheduler),
                                                 std::move(audio));
}

host::SoundMenuFactory soundMenuOver(std::shared_ptr<platform::AudioDevices> devices,
                                     std::shared_ptr<SerialQueue> mainQueue, std::shared_ptr<const Clock> clock,
                                     std::shared_ptr<platform::SystemSettings> settings) {
    // The captures are copied, not moved, into new options, so one factory can make several menus.
    // The session stays weak: holding the options does not keep it alive.
    return [devices, mainQueue, clock, settings](std::weak_ptr<host::StatusMenuSession> session, bool usesChinese,
                                                 std::function<void()> manageDevices) {
        HostSoundMenu::Options options;
        options.devices = devices;
        options.mainQueue = mainQueue;
        options.clock = clock;
        options.session = std::move(session);
        options.usesChinese = usesChinese;
        options.manageDevices = std::move(manageDevices);
        options.openSystemSettings = [settings] { settings->openPane(platform::SystemSettingsPane::sound); };
        return HostSoundMenu::create(std::move(options));
    };
}

}  // namespace tavelo::app
