#pragma once

#include <memory>
#include <string>

#include "platform/AudioDevices.h"
#include "platform/AudioOutput.h"

struct pa_threaded_mainloop;
struct pa_context;

namespace tavelo::platform {

// Output units over the user's sound server: each unit is a playback stream
// into one sink (a device of `devices` with output channels), whose write
// callback runs the render callback on the server connection's thread. The
// connection is opened on the first unit and kept.
class PulseAudioOutputUnits final : public AudioOutputUnits,
                                    public std::enable_shared_from_this<PulseAudioOutputUnits> {
public:
    struct Options {
        std::string server;  // empty: the user's own
        std::string clientName = "Tavelo Host";
    };
    static std::shared_ptr<PulseAudioOutputUnits> create(Options options, std::shared_ptr<AudioDevices> devices);
    ~PulseAudioOutputUnits() override;
    PulseAudioOutputUnits(const PulseAudioOutputUnits&) = delete;
    PulseAudioOutputUnits& operator=(const PulseAudioOutputUnits&) = delete;

    bool hasDeviceOutput() override { return true; }
    std::variant<std::unique_ptr<AudioOutputUnit>, int32_t> makeUnit() override;

private:
    class Unit;
    PulseAudioOutputUnits(Options options, std::shared_ptr<AudioDevices> devices);
    // Mainloop lock held.
    int32_t connectLocked();
    void dropContextLocked();

    Options options_;
    std::shared_ptr<AudioDevices> devices_;
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;  // under the mainloop lock
};

}  // namespace tavelo::platform
