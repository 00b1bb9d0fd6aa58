#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioCapture.h"
#include "platform/AudioDevices.h"

namespace tavelo::platform {

// The simulated Mac's audio hardware: a device table, default devices, the
// virtual audio driver's devices after a simulated install, and capture
// callbacks a test drives from a thread of its own. Thread-safe; listeners
// are called on the thread that made the change.
class SimAudioSystem final : public AudioDevices,
                             public AudioCapture,
                             public std::enable_shared_from_this<SimAudioSystem> {
public:
    static std::shared_ptr<SimAudioSystem> create();

    // Adds a device (its id is assigned unless set) and announces the new list.
    // `systemKnows` false: only the driver's plug-in translates its UID.
    uint32_t addDevice(AudioDevice device, bool systemKnows = true);
    void removeDevice(const std::string& uid);
    // The virtual audio driver's four devices, known at first only to its plug-in.
    void installDriver();
    // The audio service restarted: every device is known system-wide.
    void restartAudioService();
    void setDefaultOutput(const std::optional<std::string>& uid);
    void refuseInputSwitches(bool refuse);
    // The next opens fail with this status at registration or at start.
    void failOpen(int32_t status) { std::lock_guard g(lock_); openStatus_ = status; }
    void failStart(int32_t status) { std::lock_guard g(lock_); startStatus_ = status; }

    // Calls the started capture callbacks of `device` on the calling thread.
    void deliver(uint32_t device, std::span<const AudioCaptureBuffer> buffers, uint64_t hostTimeNanos);
    size_t registeredProcs() const;
    // How many lookups only the plug-in answered.
    int plugInLookups() const;

    std::vector<AudioDevice> allDevices() override;
    std::optional<AudioDevice> describe(uint32_t id) override;
    std::optional<uint32_t> deviceID(const std::string& uid) override;
    std::optional<std::string> defaultOutputUID() override;
    std::optional<std::string> defaultInputUID() override;
    bool setDefaultInput(const std::string& uid) override;
    std::unique_ptr<Subscription> subscribe(std::function<void(AudioSystemChange)> listener) override;
    std::variant<std::unique_ptr<AudioCaptureProcHandle>, int32_t> open(uint32_t device, AudioCaptureProc proc,
                                                                      void* clientData) override;

    // Unknown device, as CoreAudio's kAudioHardwareBadDeviceError.
    static constexpr int32_t badDeviceStatus = 0x21646576;

private:
    struct Entry {
        AudioDevice device;
        bool systemKnows = true;
    };
    struct Proc {
        uint32_t device;
        AudioCaptureProc proc;
        void* clientData;
        bool started = false;
    };
    class Handle;
    class Listening;

    SimAudioSystem() = default;
    void announce(AudioSystemChange change);
    std::optional<AudioDevice> describeLocked(uint32_t id) const;

    mutable std::mutex lock_;
    std::vector<Entry> entries_;
    uint32_t nextID_ = 100;
    std::optional<std::string> defaultOutput_;
    std::optional<std::string> defaultInput_;
    bool refuseInputSwitches_ = false;
    int32_t openStatus_ = 0;
    int32_t startStatus_ = 0;
    int plugInLookups_ = 0;
    std::map<uint64_t, std::function<void(AudioSystemChange)>> listeners_;
    uint64_t nextListener_ = 1;

    mutable std::mutex procLock_;  // held while callbacks run
    std::map<uint64_t, Proc> procs_;
    uint64_t nextProc_ = 1;
};

}  // namespace tavelo::platform
