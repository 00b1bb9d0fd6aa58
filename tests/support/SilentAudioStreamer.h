#pragma once

// The host's system-audio streamer on the simulated Mac, "Tavelo Speaker" the
// default output, over a speaker capture that starts at once and delivers
// nothing, for tests that run a whole host.

#include <memory>
#include <optional>
#include <string>

#include "base/runtime/RandomSource.h"
#include "host/audio/FFmpegAACEncoder.h"
#include "host/audio/HostAudioStreamer.h"
#include "host/audio/SpeakerAudioCapturing.h"
#include "platform/sim/SimAudioSystem.h"

namespace tavelo::test {

class SilentSpeaker final : public SpeakerAudioCapturing {
public:
    std::optional<std::string> start(Receive) override { return std::nullopt; }
    void stop() override {}
};

inline std::shared_ptr<HostAudioStreamer> makeSilentAudioStreamer(std::shared_ptr<SerialQueue> mainQueue,
                                                                  std::shared_ptr<platform::DiagnosticSink> log) {
    auto audio = platform::SimAudioSystem::create();
    audio->installDriver();
    audio->setDefaultOutput(std::string("com.tavelo.host.speaker"));
    HostAudioStreamer::Options options;
    options.mainQueue = std::move(mainQueue);
    options.capturer = std::make_shared<SilentSpeaker>();
    options.defaultOutputUID = [audio] { return audio->defaultOutputUID(); };
    options.monitoredDevices = audio;
    SeededRandomSource random(42);
    options.generations = std::make_shared<AudioGenerationCounter>(random);
    options.encoderFactory = FFmpegAACEncoder::factory();
    options.diagnosticLog = std::move(log);
    return HostAudioStreamer::create(std::move(options));
}

}  // namespace tavelo::test
