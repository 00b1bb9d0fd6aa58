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
#include "platform/DiagnosticSink.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_operation;

namespace tavelo::platform {

// The user's sound server as the Mac's audio hardware. Sinks and sources are
// the devices (UID = name, name = description; sink monitors, the speaker's
// capture twin and the microphone's feed hidden; null and remapped devices
// virtual). At start it loads whichever of the virtual audio
// driver's devices are missing (null sinks with remapped sources over their
// monitors) and at the end unloads only what it loaded. Capture is a record
// stream whose read callback plays the capture callback. Without a server it
// has no devices and says so once; a lost connection is announced as a
// restart of the audio service and reopened at the next call.
class PulseAudioSystem final : public AudioDevices,
                               public AudioCapture,
                               public std::enable_shared_from_this<PulseAudioSystem> {
public:
    struct Options {
        std::string server;  // empty: the user's own (PULSE_SERVER, the runtime folder)
        std::string clientName = "Tavelo Host";
        bool loadDriverDevices = true;
    };
    static std::shared_ptr<PulseAudioSystem> create(Options options, std::shared_ptr<DiagnosticSink> log = nullptr);
    ~PulseAudioSystem() override;
    PulseAudioSystem(const PulseAudioSystem&) = delete;
    PulseAudioSystem& operator=(const PulseAudioSystem&) = delete;

    bool connected();
    // Unloads what it loaded and closes the connection; later calls find no
    // devices. Also done when the object goes.
    void shutdown();
    // Module indices this object loaded, in loading order.
    std::vector<uint32_t> loadedModules() const;

    std::vector<AudioDevice> allDevices() override;
    std::optional<AudioDevice> describe(uint32_t id) override;
    std::optional<uint32_t> deviceID(const std::string& uid) override;
    std::optional<std::string> defaultOutputUID() override;
    std::optional<std::string> defaultInputUID() override;
    bool setDefaultInput(const std::string& uid) override;
    std::unique_ptr<Subscription> subscribe(std::function<void(AudioSystemChange)> listener) override;
    std::variant<std::unique_ptr<AudioCaptureProcHandle>, int32_t> open(uint32_t device, AudioCaptureProc proc,
                                                                      void* clientData) override;

    // Device ids: sources count from 1, sinks carry the top bit.
    static constexpr uint32_t sinkFlag = 0x8000'0000U;

private:
    struct Defaults {
        std::string sink;
        std::string source;
    };
    class Stream;
    class Listening;

    PulseAudioSystem(Options options, std::shared_ptr<DiagnosticSink> log);
    // Mainloop lock held by the caller for the functions ending in Locked.
    bool ensureConnected();
    bool connectLocked();
    void dropContextLocked();
    std::vector<AudioDevice> listLocked();
    std::optional<Defaults> defaultsLocked();
    void loadDriverDevicesLocked();
    void unloadLoadedLocked();
    bool waitLocked(pa_operation* operation);
    void announce(AudioSystemChange change);
    void onContextState();
    void onSubscription(unsigned type, uint32_t index);

    Options options_;
    std::shared_ptr<DiagnosticSink> log_;
    pa_threaded_mainloop* mainloop_ = nullptr;
    // Under the mainloop lock.
    pa_context* context_ = nullptr;
    bool wasReady_ = false;
    bool reportedNoServer_ = false;
    bool shutDown_ = false;
    std::vector<uint32_t> loaded_;
    Defaults lastDefaults_;

    mutable std::mutex listenersLock_;
    std::map<uint64_t, std::function<void(AudioSystemChange)>> listeners_;
    uint64_t nextListener_ = 1;
};

}  // namespace tavelo::platform
