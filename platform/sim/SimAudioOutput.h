#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioOutput.h"

namespace tavelo::platform {

// The simulated Mac's output units: every unit made is recorded, each step
// can be scripted to fail, and a test renders cycles of the running unit on
// demand. Thread-safe.
class SimAudioOutputUnits final : public AudioOutputUnits, public std::enable_shared_from_this<SimAudioOutputUnits> {
public:
    enum class Step { makeUnit, currentDevice, inputFormat, channelMap, renderCallback, initialize, start };

    struct UnitRecord {
        std::optional<uint32_t> device;
        std::optional<AudioStreamFormat> format;
        std::optional<std::vector<int32_t>> channelMap;
        bool hasRenderCallback = false;
        bool initialized = false;
        bool started = false;
        bool disposed = false;
    };

    static std::shared_ptr<SimAudioOutputUnits> create();

    void removeComponent() { std::lock_guard g(lock_); componentMissing_ = true; }
    // The next `step` of any unit answers `status` (0 clears).
    void fail(Step step, int32_t status);
    std::vector<UnitRecord> units() const;
    // Renders one cycle of `frames` frames into `bufferCount` buffers of the
    // started unit; nothing when none runs.
    std::optional<std::vector<std::vector<float>>> render(uint32_t frames, int bufferCount = 1);

    bool hasDeviceOutput() override;
    std::variant<std::unique_ptr<AudioOutputUnit>, int32_t> makeUnit() override;

private:
    class Unit;
    struct State {
        UnitRecord record;
        AudioRenderProc proc = nullptr;
        void* context = nullptr;
    };
    SimAudioOutputUnits() = default;
    int32_t take(Step step);

    mutable std::mutex lock_;
    bool componentMissing_ = false;
    std::map<Step, int32_t> failures_;
    std::vector<std::shared_ptr<State>> units_;
};

}  // namespace tavelo::platform
