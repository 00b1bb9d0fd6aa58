/*
 * Simulates audio output units so that a test can script failures and pull audio by hand. makeUnit
 * creates one state shared by the unit it hands out and the owner's list, so a unit's record
 * outlives the unit. The configuring calls go through one helper that consumes a scripted failure
 * first and changes the record only if there was none. render then calls the callback stored by
 * the first started unit. One mutex in the owner guards the records, the scripted failures and the
 * callback pointers.
 */
#include "platform/sim/SimAudioOutput.h"

namespace tavelo::platform {

class SimAudioOutputUnits::Unit final : public AudioOutputUnit {
public:
    Unit(std::shared_ptr<SimAudioOutputUnits> owner, std::shared_ptr<State> state)
        : owner_(std::move(owner)), state_(std::move(state)) {}
    // Marks the record instead of removing it, so units() still reports a deleted unit, as
    // disposed. Taking the lock makes deletion wait for a running render, so the callback must not
    // delete its own unit.
    ~Unit() override {
        std::lock_guard g(owner_->lock_);
        state_->record.started = false;
        state_->record.disposed = true;
    }
    int32_t setCurrentDevice(uint32_t device) override {
        return step(Step::currentDevice, [&](UnitRecord& r) { r.device = device; });
    }
    int32_t setInputFormat(const AudioStreamFormat& format) override {
        return step(Step::inputFormat, [&](UnitRecord& r) { r.format = format; });
    }
    int32_t setChannelMap(std::span<const int32_t> map) override {
        return step(Step::channelMap, [&](UnitRecord& r) { r.channelMap = std::vector<int32_t>(map.begin(), map.end()); });
    }
    int32_t setRenderCallback(AudioRenderProc proc, void* context) override {
        return step(Step::renderCallback, [&](UnitRecord& r) {
            r.hasRenderCallback = true;
            state_->proc = proc;
            state_->context = context;
        });
    }
    int32_t initialize() override {
        return step(Step::initialize, [](UnitRecord& r) { r.initialized = true; });
    }
    void uninitialize() override {
        std::lock_guard g(owner_->lock_);
        state_->record.initialized = false;
    }
    int32_t start() override {
        return step(Step::start, [](UnitRecord& r) { r.started = true; });
    }
    void stop() override {
        std::lock_guard g(owner_->lock_);
        state_->record.started = false;
    }

private:
    template <typename F>
    int32_t step(Step which, F&& apply) {
        std::lock_guard g(owner_->lock_);
        // A scripted failure leaves the record untouched. After fail(Step::start, -5), start()
        // returns -5 with started still false, and the next start() succeeds.
        if (const int32_t status = owner_->take(which)) return status;
        apply(state_->record);
        return 0;
    }
    std::shared_ptr<SimAudioOutputUnits> owner_;
    std::shared_ptr<State> state_;
};

std::shared_ptr<SimAudioOutputUnits> SimAudioOutputUnits::create() {
    return std::shared_ptr<SimAudioOutputUnits>(new SimAudioOutputUnits());
}

void SimAudioOutputUnits::fail(Step step, int32_t status) {
    std::lock_guard g(lock_);
    if (status == 0) {
        failures_.erase(step);
    } else {
        failures_[step] = status;
    }
}

// Expects the caller to hold lock_, which is not recursive. Erasing the entry makes each scripted
// failure good for one call.
int32_t SimAudioOutputUnits::take(Step step) {
    const auto it = failures_.find(step);
    if (it == failures_.end()) return 0;
    const int32_t status = it->second;
    failures_.erase(it);
    return status;
}

std::vector<SimAudioOutputUnits::UnitRecord> SimAudioOutputUnits::units() const {
    std::lock_guard g(lock_);
    std::vector<UnitRecord> out;
    for (const auto& unit : units_) out.push_back(unit->record);
    return out;
}

std::optional<std::vector<std::vector<float>>> SimAudioOutputUnits::render(uint32_t frames, int bufferCount) {
    // The lock is held for the cycle, as stop() waits for a running cycle on a real device.
    std::lock_guard g(lock_);
    for (const auto& unit : units_) {
        if (!unit->record.started || !unit->proc) continue;
        // Samples the callback leaves unwritten stay at -1, which tells them apart from silence
        // written as zeros.
        std::vector<std::vector<float>> out(static_cast<size_t>(bufferCount), std::vector<float>(frames, -1.0F));
        std::vector<AudioRenderBuffer> buffers;
        // These buffers point into out, and their size is in bytes: 512 frames of 4-byte floats
        // give 2048.
        for (auto& b : out) buffers.push_back({b.data(), static_cast<uint32_t>(b.size() * sizeof(float))});
        unit->proc(buffers, frames, unit->context);
        return out;
    }
    return std::nullopt;
}

bool SimAudioOutputUnits::hasDeviceOutput() {
    std::lock_guard g(lock_);
    return !componentMissing_;
}

std::variant<std::unique_ptr<AudioOutputUnit>, int32_t> SimAudioOutputUnits::makeUnit() {
    std::lock_guard g(lock_);
    // A scripted failure returns before anything is added to units_, so a failed attempt leaves no
    // record.
    if (const int32_t status = take(Step::makeUnit)) return status;
    auto state = std::make_shared<State>();
    units_.push_back(state);
    return std::unique_ptr<AudioOutputUnit>(std::make_unique<Unit>(shared_from_this(), state));
}

}  // namespace tavelo::platform
