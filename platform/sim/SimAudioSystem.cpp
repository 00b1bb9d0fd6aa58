/*
 * Keeps a table of simulated devices and a second table of capture callbacks, each under its own
 * mutex. Changes to devices and defaults are made under lock_ and announced after it is released,
 * so a listener may call back into the system. Capture runs from open, which registers a callback,
 * through start on the returned handle, to deliver, which calls it; deleting the handle
 * unregisters it. procLock_ stays held while callbacks run. Methods that need both mutexes release
 * lock_ before taking procLock_.
 */
#include "platform/sim/SimAudioSystem.h"

#include <algorithm>

namespace tavelo::platform {

// Stands for one entry in procs_. It holds the system strongly, so the table and its mutex still
// exist when the destructor runs.
class SimAudioSystem::Handle final : public AudioCaptureProcHandle {
public:
    Handle(std::shared_ptr<SimAudioSystem> owner, uint64_t key) : owner_(std::move(owner)), key_(key) {}
    // Waits for a running deliver, so the callback and its client data are not used once this
    // returns. Deleting a handle inside a capture callback would lock procLock_ twice on one
    // thread.
    ~Handle() override {
        std::lock_guard guard(owner_->procLock_);
        owner_->procs_.erase(key_);
    }
    int32_t start() override {
        int32_t status = 0;
        {
            std::lock_guard guard(owner_->lock_);
            status = owner_->startStatus_;
        }
        // On failure the callback stays registered but not started, so deliver passes it over. The
        // status is not used up: starts keep failing until failStart(0).
        if (status != 0) return status;
        std::lock_guard guard(owner_->procLock_);
        owner_->procs_.at(key_).started = true;
        return 0;
    }

private:
    std::shared_ptr<SimAudioSystem> owner_;
    uint64_t key_;
};

// Holds the system weakly, so a subscription does not keep it alive and may outlive it; the
// destructor then has nothing to remove.
class SimAudioSystem::Listening final : public Subscription {
public:
    Listening(std::weak_ptr<SimAudioSystem> owner, uint64_t key) : owner_(std::move(owner)), key_(key) {}
    ~Listening() override {
        if (auto owner = owner_.lock()) {
            std::lock_guard guard(owner->lock_);
            owner->listeners_.erase(key_);
        }
    }

private:
    std::weak_ptr<SimAudioSystem> owner_;
    uint64_t key_;
};

std::shared_ptr<SimAudioSystem> SimAudioSystem::create() {
    return std::shared_ptr<SimAudioSystem>(new SimAudioSystem());
}

uint32_t SimAudioSystem::addDevice(AudioDevice device, bool systemKnows) {
    uint32_t id = 0;
    {
        std::lock_guard guard(lock_);
        // An id of 0 means unset: the first such device gets 100, the next 101. An id set by the
        // caller is kept and does not advance nextID_.
        if (device.id == 0) device.id = nextID_++;
        id = device.id;
        entries_.push_back({std::move(device), systemKnows});
    }
    announce(AudioSystemChange::deviceList);
    return id;
}

void SimAudioSystem::removeDevice(const std::string& uid) {
    {
        std::lock_guard guard(lock_);
        // Drops every entry with this UID. The announcement follows even when none matched, and
        // the default UIDs are left as they are.
        std::erase_if(entries_, [&](const Entry& e) { return e.device.uid == uid; });
    }
    announce(AudioSystemChange::deviceList);
}

void SimAudioSystem::installDriver() {
    const auto add = [this](const char* uid, const char* name, int in, int out, bool hidden) {
        AudioDevice device;
        device.uid = uid;
        device.name = name;
        device.inputChannels = in;
        device.outputChannels = out;
        device.isHidden = hidden;
        device.transportType = audio_transport::virtualDevice;
        std::lock_guard guard(lock_);
        // A second install adds no duplicates, though the device list is announced again.
        if (std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.device.uid == uid; })) return;
        device.id = nextID_++;
        // With systemKnows false, deviceID finds this entry only in its second pass, until
        // restartAudioService sets the flag.
        entries_.push_back({std::move(device), false});
    };
    add("com.tavelo.host.mic", "Tavelo Microphone", 1, 0, false);
    add("com.tavelo.host.mic.feed", "Tavelo Microphone Feed", 0, 1, true);
    add("com.tavelo.host.speaker", "Tavelo Speaker", 0, 2, false);
    add("com.tavelo.host.speaker.capture", "Tavelo Speaker Capture", 2, 0, true);
    announce(AudioSystemChange::deviceList);
}

void SimAudioSystem::restartAudioService() {
    {
        std::lock_guard guard(lock_);
        for (auto& entry : entries_) entry.systemKnows = true;
    }
    announce(AudioSystemChange::serviceRestarted);
}

void SimAudioSystem::setDefaultOutput(const std::optional<std::string>& uid) {
    {
        std::lock_guard guard(lock_);
        defaultOutput_ = uid;
    }
    announce(AudioSystemChange::defaultOutput);
}

void SimAudioSystem::refuseInputSwitches(bool refuse) {
    std::lock_guard guard(lock_);
    refuseInputSwitches_ = refuse;
}

void SimAudioSystem::announce(AudioSystemChange change) {
    // Listeners are copied so they can run without lock_, which lets them query devices or end a
    // subscription. One removed after the copy is made can still receive this change.
    std::vector<std::function<void(AudioSystemChange)>> listeners;
    {
        std::lock_guard guard(lock_);
        for (auto& [key, listener] : listeners_) listeners.push_back(listener);
    }
    for (auto& listener : listeners) listener(change);
}

// Expects the caller to hold lock_. A device with an empty UID is treated as absent, and an empty
// name is replaced by the UID.
std::optional<AudioDevice> SimAudioSystem::describeLocked(uint32_t id) const {
    for (const auto& entry : entries_) {
        if (entry.device.id != id) continue;
        if (entry.device.uid.empty()) return std::nullopt;
        AudioDevice device = entry.device;
        if (device.name.empty()) device.name = device.uid;
        return device;
    }
    return std::nullopt;
}

std::vector<AudioDevice> SimAudioSystem::allDevices() {
    std::lock_guard guard(lock_);
    std::vector<AudioDevice> out;
    for (const auto& entry : entries_) {
        // Going through describeLocked keeps this list in line with describe: entries without a
        // UID are left out.
        if (auto device = describeLocked(entry.device.id)) out.push_back(std::move(*device));
    }
    return out;
}

std::optional<AudioDevice> SimAudioSystem::describe(uint32_t id) {
    std::lock_guard guard(lock_);
    return describeLocked(id);
}

std::optional<uint32_t> SimAudioSystem::deviceID(const std::string& uid) {
    std::lock_guard guard(lock_);
    // The system's translations know a device once the audio service has seen it.
    for (const auto& entry : entries_) {
        // This pass covers the whole table first, so an entry the system knows wins over an
        // earlier one known only to the plug-in, and the lookup is not counted.
        if (entry.systemKnows && entry.device.uid == uid && entry.device.id != 0) return entry.device.id;
    }
    // The driver's plug-in knows its own devices from the moment they exist.
    for (const auto& entry : entries_) {
        if (!entry.systemKnows && entry.device.uid == uid && entry.device.id != 0) {
            ++plugInLookups_;
            return entry.device.id;
        }
    }
    return std::nullopt;
}

std::optional<std::string> SimAudioSystem::defaultOutputUID() {
    std::lock_guard guard(lock_);
    return defaultOutput_;
}

std::optional<std::string> SimAudioSystem::defaultInputUID() {
    std::lock_guard guard(lock_);
    return defaultInput_;
}

bool SimAudioSystem::setDefaultInput(const std::string& uid) {
    // deviceID takes lock_ itself, so it must run before the guard below. For a device only the
    // plug-in knows, this check also raises plugInLookups_ by one.
    if (!deviceID(uid)) return false;
    {
        std::lock_guard guard(lock_);
        // A refused switch keeps the old default and announces nothing.
        if (refuseInputSwitches_) return false;
        defaultInput_ = uid;
    }
    announce(AudioSystemChange::defaultInput);
    return true;
}

std::unique_ptr<AudioDevices::Subscription> SimAudioSystem::subscribe(std::function<void(AudioSystemChange)> listener) {
    std::lock_guard guard(lock_);
    // The key ties the listener to the returned subscription, whose deletion erases it. The
    // listener hears later changes only; nothing is reported on subscribing.
    const uint64_t key = nextListener_++;
    listeners_[key] = std::move(listener);
    return std::make_unique<Listening>(weak_from_this(), key);
}

std::variant<std::unique_ptr<AudioCaptureProcHandle>, int32_t> SimAudioSystem::open(uint32_t device,
                                                                                  AudioCaptureProc proc,
                                                                                  void* clientData) {
    {
        std::lock_guard guard(lock_);
        // The scripted status comes before the device check, so it is returned even for an unknown
        // device, and it lasts until failOpen(0).
        if (openStatus_ != 0) return openStatus_;
        if (!describeLocked(device)) return badDeviceStatus;
    }
    std::lock_guard guard(procLock_);
    const uint64_t key = nextProc_++;
    // started keeps its default of false, so deliver ignores this entry until start succeeds on
    // the handle.
    procs_[key] = Proc{device, proc, clientData};
    return std::unique_ptr<AudioCaptureProcHandle>(std::make_unique<Handle>(shared_from_this(), key));
}

void SimAudioSystem::deliver(uint32_t device, std::span<const AudioCaptureBuffer> buffers, uint64_t hostTimeNanos) {
    std::lock_guard guard(procLock_);
    // Callbacks run in the order they were opened, as keys only grow. With procLock_ held, a
    // callback must not open, start or delete a handle, nor call registeredProcs.
    for (auto& [key, proc] : procs_) {
        if (proc.device == device && proc.started) proc.proc(buffers, hostTimeNanos, proc.clientData);
    }
}

size_t SimAudioSystem::registeredProcs() const {
    std::lock_guard guard(procLock_);
    return procs_.size();
}

int SimAudioSystem::plugInLookups() const {
    std::lock_guard guard(lock_);
    return plugInLookups_;
}

}  // namespace tavelo::platform
