#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime/Scheduler.h"
#include "host/audio/MicPlayoutBuffer.h"
#include "platform/AudioDevices.h"
#include "platform/AudioOutput.h"

namespace tavelo {

// Plays the deck's microphone audio into the virtual microphone's feed device:
// one output unit bound to it, whose render callback pulls 48 kHz mono samples
// from the shared jitter buffer. Started and stopped on the main thread.
class HostMicPlayout {
public:
    class PlayoutError : public std::exception {
    public:
        PlayoutError(int32_t status, std::string stage);
        int32_t status() const { return status_; }
        const std::string& stage() const { return stage_; }
        // The stage, then " (OSStatus <status>)".
        const std::string& description() const { return text_; }
        const char* what() const noexcept override { return text_.c_str(); }

    private:
        int32_t status_;
        std::string stage_;
        std::string text_;
    };

    struct Options {
        std::shared_ptr<MicPlayoutBuffer> buffer;
        std::shared_ptr<platform::AudioOutputUnits> units;
        std::shared_ptr<platform::AudioDevices> devices;  // output channel counts
        std::shared_ptr<const Clock> clock;               // the microphone clock
        std::function<void(const std::string&)> systemLog;
    };

    explicit HostMicPlayout(Options options);
    ~HostMicPlayout();
    HostMicPlayout(const HostMicPlayout&) = delete;
    HostMicPlayout& operator=(const HostMicPlayout&) = delete;

    // Plays into `deviceID` (nothing to do when it already does); throws PlayoutError
    // naming the failed stage, after disposing of the partly built unit.
    void start(uint32_t deviceID);
    void stop();
    bool running() const { return unit_ != nullptr; }
    std::optional<uint32_t> deviceID() const { return deviceID_; }

private:
    struct RenderContext {
        MicPlayoutBuffer* buffer = nullptr;
        const Clock* clock = nullptr;
    };
    static void render(std::span<platform::AudioRenderBuffer> buffers, uint32_t frames, void* context);
    void log(const std::string& line) const;

    Options options_;
    RenderContext context_;
    std::unique_ptr<platform::AudioOutputUnit> unit_;
    std::optional<uint32_t> deviceID_;
};

}  // namespace tavelo
